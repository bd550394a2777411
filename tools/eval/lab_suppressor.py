#!/usr/bin/python3
"""The statistical noise suppressor alone on a lab scene's microphone 1, as the uplink would run it if
the spatial stage handed on microphone 1's own spectrum.

  /usr/bin/python3 tools/eval/lab_suppressor.py SCENE_DIR [--tool build/release/denoise_eval]

Prints SI-SDR and STOI in near single talk (first 0.5 s of each segment skipped) against the near talker
at microphone 1 (room response included), before (microphone 1) and after, and the noise-only
attenuation in frames 0.3 s away from any speech, with the lab's own metrics (tools/lab/metrics.py).
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
import figures  # noqa: E402
import metrics  # noqa: E402
import scene as scn  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("scene_dir")
    ap.add_argument("--tool", default=os.path.join(HERE, "..", "..", "build", "release", "denoise_eval"))
    a = ap.parse_args()
    meta, sig = scn.load(a.scene_dir)
    mic = figures._to16(sig["mic"][:, 0])
    near = figures._to16(sig["near"][:, 0])
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in.f32"), os.path.join(tmp, "out.f32")
        mic.astype("<f4").tofile(src)
        subprocess.run([a.tool, "suppress", src, dst], check=True)
        out = np.fromfile(dst, "<f4").astype(np.float64)
    n = min(len(mic), len(out), len(near))
    mic, out, near = mic[:n], out[:n], near[:n]
    ns = figures._segment_mask(meta["segments"], ("near",), n)
    act = figures._active(near)
    quiet = ~figures._dilate(act, int(figures.QUIET_GUARD_S * figures.RATE16 / figures.FRAME16))
    quiet[:int(figures.SKIP_S * figures.RATE16 / figures.FRAME16)] = False
    qs = np.repeat(quiet, figures.FRAME16)[:n]
    qs = np.concatenate([qs, np.zeros(n - len(qs), bool)])
    print("scene %s: RT60 %.2f s" % (a.scene_dir, meta["room"]["rt60_measured"]))
    print("  SI-SDR near single talk: before %.2f dB, after %.2f dB" %
          (metrics.si_sdr(mic[ns], near[ns]), metrics.si_sdr(out[ns], near[ns])))
    print("  STOI near single talk:   before %.3f, after %.3f" %
          (metrics.stoi(near[ns], mic[ns], figures.RATE16), metrics.stoi(near[ns], out[ns], figures.RATE16)))
    if qs.any():
        print("  noise-only attenuation:  %.2f dB" % (10 * np.log10(np.mean(mic[qs] ** 2) / np.mean(out[qs] ** 2))))


if __name__ == "__main__":
    main()
