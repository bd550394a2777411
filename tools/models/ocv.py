"""Runs exported images through OpenCV DNN (the C++ engine the library uses) via ocv_run.cpp.

The helper is compiled on first use into the system temp folder, never into the repo."""
import os
import subprocess
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "ocv_run.cpp")


def binary():
    exe = os.path.join(tempfile.gettempdir(), "voice_models_ocv_run")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(SRC):
        subprocess.run(["g++", "-O2", "-I/usr/include/opencv4", SRC, "-o", exe,
                        "-lopencv_dnn", "-lopencv_core"], check=True)
    return exe


def run(model, frames, inputs, outputs):
    """inputs: list of (name, shape, array, state_output_or_None). A state input takes its
    initial value from array and afterwards the named output of the previous frame; other
    inputs hold one row per frame (or a single row used for every frame).
    Returns ({output name: [frames, count] array}, microseconds per frame)."""
    with tempfile.TemporaryDirectory() as d:
        args = [binary(), model, str(frames)]
        for i, (name, shape, arr, state) in enumerate(inputs):
            f = os.path.join(d, "in%d.f32" % i)
            np.ascontiguousarray(arr, dtype=np.float32).tofile(f)
            spec = "%s:%s:%s" % (name, "x".join(str(s) for s in shape), f)
            if state:
                spec += ":state=" + state
            args.append(spec)
        args.append("--")
        outputs = list(outputs)
        for _, _, _, state in inputs:  # state sources must be fetched to be fed back
            if state and state.split("@")[0] not in outputs:
                outputs.append(state.split("@")[0])
        files = {}
        for name in outputs:
            files[name] = os.path.join(d, "out_%s.f32" % name)
            args.append("%s:%s" % (name, files[name]))
        r = subprocess.run(args, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("ocv_run failed: " + r.stderr)
        us = float(r.stdout.split()[-1])
        res = {n: np.fromfile(f, np.float32).reshape(frames, -1) for n, f in files.items()}
    return res, us
