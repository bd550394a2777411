"""Checks exported images: graph input/output names and shapes, weight size, and that OpenCV
DNN run frame by frame (state fed back) matches the PyTorch export form.

usage: check_onnx.py [--data DIR] [--untrained]"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import numpy_helper
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nets  # noqa: E402
import ocv  # noqa: E402

CONTRACT = {
    "ainr": ({"input1": [512], "inp_state1": [nets.NR_STATE]},
             {"output1": 512, "out_state1": nets.NR_STATE}),
    "aiagc_p1": ({"mag": [1, 1, 129], "h1_in": [1, 1, 32], "h2_in": [1, 1, 32]},
                 {"y1": 129, "out_state1": 64}),
    "aiagc_p2": ({"y1": [1, 256, 1], "h1_in": [1, 1, 32], "h2_in": [1, 1, 32],
                  "target_level_dbfs": [1]}, {"y": 256, "out_state2": 64}),
}


def graph_io(path):
    m = onnx.load(path)
    inits = {i.name for i in m.graph.initializer}
    ins = {i.name: [d.dim_value for d in i.type.tensor_type.shape.dim]
           for i in m.graph.input if i.name not in inits}
    outs = {o.name: [d.dim_value for d in o.type.tensor_type.shape.dim] for o in m.graph.output}
    nweights = sum(int(np.prod(i.dims)) for i in m.graph.initializer)
    nbytes = sum(numpy_helper.to_array(i).nbytes for i in m.graph.initializer)
    ops = sorted({n.op_type for n in m.graph.node})
    for i in m.graph.input:
        assert i.type.tensor_type.elem_type == onnx.TensorProto.FLOAT
    return ins, outs, nweights, nbytes, ops


def is_int8(path):
    return any(i.data_type == onnx.TensorProto.INT8 for i in onnx.load(path).graph.initializer)


def nr_state_len(path):
    ins = graph_io(path)[0]
    return int(np.prod(ins.get("inp_state1", [0])))


def check_contract(name, path):
    ins, outs, nw, nbytes, ops = graph_io(path)
    want_in, want_out = CONTRACT[name]
    if name == "ainr" and nr_state_len(path) != nets.NR_STATE:  # a GRU model, of any width
        sl = nr_state_len(path)
        want_in = {"input1": [512], "inp_state1": [sl]}
        want_out = {"output1": 512, "out_state1": sl}
    assert ins == want_in, (name, ins)
    assert set(outs) == set(want_out), (name, outs)
    for k, n in want_out.items():
        assert int(np.prod(outs[k])) == n, (name, k, outs[k])
    if name == "ainr":
        assert [k for k in ins if "_" in k] == ["inp_state1"]
    print("%-9s inputs %s outputs %s weights %d (%.2f MB) ops %s" %
          (name, ins, outs, nw, nbytes / 1e6, ",".join(ops)))
    return nw


def stepwise(module, frames_in, state_names, out_names, const=()):
    """Runs the export form frame by frame in PyTorch, feeding states back."""
    states = [torch.zeros(s) for s in state_names[1]]
    res = {n: [] for n in out_names}
    with torch.no_grad():
        for f in frames_in:
            outs = module(*f, *states, *const) if const else module(*f, *states)
            for n, o in zip(out_names, outs):
                res[n].append(o.reshape(-1).numpy())
            states = state_names[2](outs)
    return {n: np.stack(v) for n, v in res.items()}


def compare(name, path, module, frames=40, seed=0):
    rng = np.random.default_rng(seed)
    if name == "ainr":
        x = rng.standard_normal(frames * 256).astype(np.float32) * 0.05
        x[:3 * 256] = 0.0  # digital silence first and inside (the silence gate's cases)
        x[20 * 256:26 * 256] = 0.0
        from features import nr_analyze, nr_input1
        a = nr_input1(nr_analyze(x))
        ref = []
        sl = nr_state_len(path)
        st = torch.zeros(sl)
        with torch.no_grad():
            for f in a:
                o, st = module(torch.from_numpy(f), st)
                ref.append(o.numpy())
        got, us = ocv.run(path, frames, [("input1", [512], a, None),
                                         ("inp_state1", [sl], np.zeros(sl), "out_state1")],
                          ["output1", "out_state1"])
        d = np.abs(np.stack(ref) - got["output1"]).max()
    elif name == "aiagc_p1":
        mag = np.abs(rng.standard_normal((frames, 129))).astype(np.float32) * 3
        ref = []
        h1 = torch.zeros(1, 1, 32)
        h2 = torch.zeros(1, 1, 32)
        with torch.no_grad():
            for m in mag:
                y, st = module(torch.from_numpy(m).reshape(1, 1, 129), h1, h2)
                ref.append(y.numpy())
                h1 = st[:32].reshape(1, 1, 32)
                h2 = st[32:].reshape(1, 1, 32)
        z = np.zeros(32, np.float32)
        got, us = run_split_state(path, frames, [("mag", [1, 1, 129], mag)], "out_state1",
                                  ["y1"], z)
        d = np.abs(np.stack(ref) - got["y1"]).max()
    else:
        y1 = rng.standard_normal((frames, 256)).astype(np.float32) * 0.01
        tl = np.array([0.1], np.float32)
        ref, refst = [], []
        h1 = torch.zeros(1, 1, 32)
        h2 = torch.zeros(1, 1, 32)
        with torch.no_grad():
            for v in y1:
                y, st = module(torch.from_numpy(v).reshape(1, 256, 1), h1, h2,
                               torch.from_numpy(tl))
                ref.append(y.numpy())
                refst.append(st.numpy())
                h1 = st[:32].reshape(1, 1, 32)
                h2 = st[32:].reshape(1, 1, 32)
        got, us = run_split_state(path, frames, [("y1", [1, 256, 1], y1),
                                                 ("target_level_dbfs", [1], tl)],
                                  "out_state2", ["y"], np.zeros(32, np.float32))
        # the gain may stay at exactly 0 dB on this input, so the states are compared too
        d = max(np.abs(np.stack(ref) - got["y"]).max(),
                np.abs(np.stack(refst) - got["out_state2"]).max())
    print("%-9s OpenCV vs PyTorch max abs diff %.3g over %d frames, %.1f us/frame" %
          (name, d, frames, us))
    return d, us


def run_split_state(path, frames, inputs, state_out, outs, z):
    """The AGC models take their 64-float state as two 32-float inputs."""
    ins = [(n, s, a, None) for n, s, a in inputs]
    ins += [("h1_in", [1, 1, 32], z, state_out + "@0"), ("h2_in", [1, 1, 32], z, state_out + "@32")]
    return ocv.run(path, frames, ins, outs + [state_out])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(os.path.dirname(__file__), "..", "..", "data"))
    ap.add_argument("--untrained", action="store_true",
                    help="export freshly initialised models into --data first")
    a = ap.parse_args()
    torch.manual_seed(0)
    fresh = {}
    if a.untrained:
        fresh = {"ainr": nets.NrNet(), "aiagc_p1": nets.P1Net(), "aiagc_p2": nets.P2Net()}
        nets.export_nr(fresh["ainr"], os.path.join(a.data, "ainr.onnx"))
        nets.export_p1(fresh["aiagc_p1"], os.path.join(a.data, "aiagc_p1.onnx"))
        nets.export_p2(fresh["aiagc_p2"], os.path.join(a.data, "aiagc_p2.onnx"))
        fresh = {"ainr": nets.NrExport(fresh["ainr"]).eval(),
                 "aiagc_p1": nets.P1Export(fresh["aiagc_p1"]).eval(),
                 "aiagc_p2": nets.P2Export(fresh["aiagc_p2"]).eval()}
    ok = True
    for name, load in (("ainr", "nr"), ("aiagc_p1", "p1"), ("aiagc_p2", "p2")):
        path = os.path.join(a.data, name + ".onnx")
        check_contract(name, path)
        mod = fresh.get(name) or load_export(name, a.data, path)
        if mod is None:
            continue
        d, _ = compare(name, path, mod)
        ok &= d < 1e-4
    print("OK" if ok else "MISMATCH")
    return 0 if ok else 1


def load_export(name, data, path):
    ck = os.path.join(os.path.dirname(os.path.abspath(__file__)), "checkpoints", name + ".pt")
    if name == "aiagc_p1":  # the image's own weights when the checkpoint is gone
        return nets.P1Export(nets.load_p1(ck) if os.path.exists(ck)
                             else nets.load_p1_onnx(path)).eval()
    if not os.path.exists(ck):
        return None
    sd = torch.load(ck)
    if name == "ainr" and nr_state_len(path) != nets.NR_STATE:
        net = nets.load_nr_gru(ck)
        if is_int8(path):  # the image holds the weights' 8-bit codes
            net = nets.dequantized(net)
        return nets.NrGruExport(net).eval()
    if name == "ainr":
        n = nets.NrNet(); n.load_state_dict(sd); return nets.NrExport(n).eval()
    n = nets.P2Net(); n.load_state_dict(sd); return nets.P2Export(n).eval()


if __name__ == "__main__":
    sys.exit(main())
