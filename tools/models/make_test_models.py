#!/usr/bin/python3
"""Writes the small ONNX fixtures of the neural tests to tests/data/.

Run with Debian's interpreter (python3-onnx): /usr/bin/python3 tools/models/make_test_models.py
The fixtures are committed, so building and testing never need python3-onnx.
Every model uses elementary element-wise ops only, so its behaviour is exact
and known in closed form:

  nr_ramp.onnx       noise-reduction contract, state of 512 floats:
                     out_state1 = inp_state1 + 0.25
                     output1    = inp_state1 * w + 0 * input1, w = 1 for the real
                                  half (entries 0..255) and 2 for the imaginary half
                     so in frame n (from 0) the masks are tanh(0.25 n) and tanh(0.5 n)
                     exactly when the state fed in is the previous frame's output.
  nr_bad_names.onnx  noise-reduction shapes, but its inputs are "input_1" and
                     "inp_state1": two input names with an underscore.
  agc_p1_pass.onnx   spectral model: y1 = mag, out_state1 = [h1_in + 1, h2_in + 2]
  agc_p2_gain.onnx   level model: y = y1 * target_level_dbfs,
                     out_state2 = [h1_in + 1, h2_in + 2]; so the models' output is
                     the input raised by exactly the target level in dB.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")


def const(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.float32), name)


def save(graph, file_name):
    model = helper.make_model(graph, producer_name="make_test_models.py",
                              opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    path = os.path.join(OUT, file_name)
    onnx.save(model, path)
    print(path, os.path.getsize(path))


def f32(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def nr_model(input_name, file_name):
    n = 512
    w = np.concatenate([np.ones(256), 2 * np.ones(256)])
    # OpenCV adds two computed tensors only with two or more dimensions: the
    # sum runs on [1, 512] views.
    nodes = [
        helper.make_node("Add", ["inp_state1", "step"], ["out_state1"]),
        helper.make_node("Reshape", ["inp_state1", "row"], ["state_row"]),
        helper.make_node("Reshape", [input_name, "row"], ["input_row"]),
        helper.make_node("Mul", ["state_row", "w"], ["masked"]),
        helper.make_node("Mul", ["input_row", "zero"], ["ignored"]),
        helper.make_node("Add", ["masked", "ignored"], ["mask_row"]),
        helper.make_node("Reshape", ["mask_row", "flat"], ["output1"]),
    ]
    graph = helper.make_graph(
        nodes, "nr_test",
        [f32(input_name, [n]), f32("inp_state1", [n])],
        [f32("output1", [n]), f32("out_state1", [n])],
        [const("step", np.full(n, 0.25)), const("w", w.reshape(1, n)), const("zero", np.zeros((1, n))),
         numpy_helper.from_array(np.array([1, n], dtype=np.int64), "row"),
         numpy_helper.from_array(np.array([n], dtype=np.int64), "flat")])
    save(graph, file_name)


def state_nodes(out_name):
    return [
        helper.make_node("Add", ["h1_in", "one"], ["h1_next"]),
        helper.make_node("Add", ["h2_in", "two"], ["h2_next"]),
        helper.make_node("Concat", ["h1_next", "h2_next"], ["h_cat"], axis=2),
        helper.make_node("Reshape", ["h_cat", "flat64"], [out_name]),
    ]


def state_consts():
    return [const("one", np.ones((1, 1, 32))), const("two", np.full((1, 1, 32), 2.0)),
            numpy_helper.from_array(np.array([64], dtype=np.int64), "flat64")]


def agc_p1():
    nodes = [helper.make_node("Mul", ["mag", "unit"], ["y1_3d"]),
             helper.make_node("Reshape", ["y1_3d", "flat129"], ["y1"])] + state_nodes("out_state1")
    graph = helper.make_graph(
        nodes, "agc_p1_test",
        [f32("mag", [1, 1, 129]), f32("h1_in", [1, 1, 32]), f32("h2_in", [1, 1, 32])],
        [f32("y1", [129]), f32("out_state1", [64])],
        [const("unit", np.ones((1, 1, 129))),
         numpy_helper.from_array(np.array([129], dtype=np.int64), "flat129")] + state_consts())
    save(graph, "agc_p1_pass.onnx")


def agc_p2():
    # OpenCV does not broadcast a computed [1] over [256]; a [256, 1] x [1, 1]
    # product does the same scaling.
    nodes = [helper.make_node("Reshape", ["y1", "column"], ["y1_col"]),
             helper.make_node("Reshape", ["target_level_dbfs", "one_by_one"], ["target_11"]),
             helper.make_node("MatMul", ["y1_col", "target_11"], ["y_col"]),
             helper.make_node("Reshape", ["y_col", "flat256"], ["y"])] + state_nodes("out_state2")
    graph = helper.make_graph(
        nodes, "agc_p2_test",
        [f32("y1", [1, 256, 1]), f32("h1_in", [1, 1, 32]), f32("h2_in", [1, 1, 32]),
         f32("target_level_dbfs", [1])],
        [f32("y", [256]), f32("out_state2", [64])],
        [numpy_helper.from_array(np.array([256], dtype=np.int64), "flat256"),
         numpy_helper.from_array(np.array([256, 1], dtype=np.int64), "column"),
         numpy_helper.from_array(np.array([1, 1], dtype=np.int64), "one_by_one")] + state_consts())
    save(graph, "agc_p2_gain.onnx")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        OUT = sys.argv[1]
    os.makedirs(OUT, exist_ok=True)
    nr_model("input1", "nr_ramp.onnx")
    nr_model("input_1", "nr_bad_names.onnx")
    agc_p1()
    agc_p2()
