#!/usr/bin/python3
"""Writes neutral stand-ins for the three built-in model images to data/.

Run with Debian's interpreter (python3-onnx):
    /usr/bin/python3 tools/models/make_placeholder_models.py
They meet the runners' tensor contracts and change nothing audible: the
noise-reduction mask saturates tanh to 1 and passes the state through, the
spectral model returns its magnitudes and the level model its samples, so the
gain control sees no level difference. The trained images replace them.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data")
NR_STATE = 15872


def f32(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def const(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(values, dtype=dtype), name)


def save(graph, file_name):
    model = helper.make_model(graph, producer_name="make_placeholder_models.py",
                              opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    path = os.path.join(OUT, file_name)
    onnx.save(model, path)
    print(path, os.path.getsize(path))


def nr():
    # tanhf(20) rounds to exactly 1.0f. OpenCV's element-wise layers want
    # two or more dimensions: the arithmetic runs on [1, n] rows.
    nodes = [helper.make_node("Reshape", ["input1", "row512"], ["in_row"]),
             helper.make_node("Mul", ["in_row", "zero"], ["ignored"]),
             helper.make_node("Add", ["ignored", "twenty"], ["mask_row"]),
             helper.make_node("Reshape", ["mask_row", "flat512"], ["output1"]),
             helper.make_node("Reshape", ["inp_state1", "row_state"], ["state_row"]),
             helper.make_node("Mul", ["state_row", "one"], ["next_row"]),
             helper.make_node("Reshape", ["next_row", "flat_state"], ["out_state1"])]
    graph = helper.make_graph(
        nodes, "nr_placeholder",
        [f32("input1", [512]), f32("inp_state1", [NR_STATE])],
        [f32("output1", [512]), f32("out_state1", [NR_STATE])],
        [const("zero", np.zeros((1, 512))), const("twenty", np.full((1, 512), 20.0)),
         const("one", np.ones((1, NR_STATE))), const("row512", [1, 512], np.int64),
         const("flat512", [512], np.int64), const("row_state", [1, NR_STATE], np.int64),
         const("flat_state", [NR_STATE], np.int64)])
    save(graph, "ainr.onnx")


def state(out_name):
    return ([helper.make_node("Concat", ["h1_in", "h2_in"], ["h_cat"], axis=2),
             helper.make_node("Reshape", ["h_cat", "flat64"], [out_name])],
            [const("flat64", [64], np.int64)])


def p1():
    nodes, inits = state("out_state1")
    nodes += [helper.make_node("Reshape", ["mag", "flat129"], ["y1"])]
    graph = helper.make_graph(
        nodes, "agc_p1_placeholder",
        [f32("mag", [1, 1, 129]), f32("h1_in", [1, 1, 32]), f32("h2_in", [1, 1, 32])],
        [f32("y1", [129]), f32("out_state1", [64])],
        inits + [const("flat129", [129], np.int64)])
    save(graph, "aiagc_p1.onnx")


def p2():
    # y = y1 * (0 * target + 1): the target is read but has no effect.
    nodes, inits = state("out_state2")
    nodes += [helper.make_node("Reshape", ["y1", "column"], ["y1_col"]),
              helper.make_node("Reshape", ["target_level_dbfs", "one_by_one"], ["t11"]),
              helper.make_node("Mul", ["t11", "zero"], ["t0"]),
              helper.make_node("Add", ["t0", "unit"], ["t1"]),
              helper.make_node("MatMul", ["y1_col", "t1"], ["y_col"]),
              helper.make_node("Reshape", ["y_col", "flat256"], ["y"])]
    graph = helper.make_graph(
        nodes, "agc_p2_placeholder",
        [f32("y1", [1, 256, 1]), f32("h1_in", [1, 1, 32]), f32("h2_in", [1, 1, 32]),
         f32("target_level_dbfs", [1])],
        [f32("y", [256]), f32("out_state2", [64])],
        inits + [const("column", [256, 1], np.int64), const("one_by_one", [1, 1], np.int64),
                 const("flat256", [256], np.int64), const("zero", [[0.0]]), const("unit", [[1.0]])])
    save(graph, "aiagc_p2.onnx")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        OUT = sys.argv[1]
    os.makedirs(OUT, exist_ok=True)
    nr()
    p1()
    p2()
