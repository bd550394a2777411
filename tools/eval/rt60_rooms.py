#!/usr/bin/python3
"""Reverberant burst trains for measuring the RT60 estimator (denoise_eval rt60 DIR).

For RT60 0.2 to 1.2 s: a 6 x 5 x 3 m shoebox room rendered at 16 kHz by the scene lab's image-source
method (tools/lab/room.py, wall reflection calibrated to the target decay), a talker 1.5 m from the
microphone, and 40 bursts of 300 ms of speech-shaped noise (white noise with the long-term spectrum
of the corpus's held-out speech when the corpus is there, else -6 dB per octave above 500 Hz), one
every 2.2 s plus up to 224 ms of jitter. Writes per room DIR/room_K.f32 (float32, little-endian,
scaled so that the signal's RMS while the bursts play is 1) and DIR/rooms.txt, one line per room:
target RT60, RT60 of the rendered response (Schroeder, T20), file name, burst starts (samples).

  /usr/bin/python3 tools/eval/rt60_rooms.py DIR [--seed N]
"""
import argparse
import os
import sys

import numpy as np
from scipy import fft as sfft
from scipy.signal import oaconvolve

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
import room  # noqa: E402
import sources  # noqa: E402

RATE = 16000
DIMS = (6.0, 5.0, 3.0)
TALKER = (2.0, 2.5, 1.5)
MIC = (3.5, 2.5, 1.2)
BURSTS = 40
BURST_S = 0.3
PERIOD_S = 2.2
JITTER_S = 0.224


def speech_spectrum(nf):
    """Magnitude shaping on an nf-point grid: the held-out speech's average spectrum, or a fallback."""
    f = sfft.rfftfreq(nf, 1.0 / RATE)
    corpus_dir = sources.default_corpus_dir()
    try:
        names = sources.corpus.split(corpus_dir)["speech_test"]
    except (OSError, SystemExit):
        names = []
    if not names:
        return np.where(f < 500.0, 1.0, 500.0 / np.maximum(f, 1.0))
    acc = np.zeros(len(f))
    for name in names:
        x = sources.corpus.load(corpus_dir, "speech", name)
        acc += np.abs(sfft.rfft(x, nf)) ** 2
    return np.sqrt(acc / len(names))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    rng = np.random.default_rng(a.seed)
    burst_n = int(BURST_S * RATE)
    nf = 1 << 16
    shape = speech_spectrum(nf)
    lines = []
    for k in range(11):
        rt = 0.2 + 0.1 * k
        beta, _ = room.calibrate_reflection(DIMS, TALKER, MIC, rt)
        h = room.impulse_response(DIMS, TALKER, MIC, beta, RATE, 1.2 * rt)
        measured = room.rir_rt60(h, RATE)
        starts, pos = [], int(0.5 * RATE)
        for _ in range(BURSTS):
            starts.append(pos)
            pos += int(PERIOD_S * RATE) + int(rng.integers(0, int(JITTER_S * RATE) + 1))
        dry = np.zeros(pos)
        for s in starts:
            w = sfft.irfft(sfft.rfft(rng.standard_normal(nf)) * shape, nf)[:burst_n]
            ramp = np.minimum(1.0, np.minimum(np.arange(burst_n), burst_n - 1 - np.arange(burst_n)) / 80.0)
            dry[s:s + burst_n] = w * ramp
        wet = oaconvolve(dry, h)[:pos + len(h)]
        on = np.zeros(len(wet), bool)
        for s in starts:
            on[s:s + burst_n] = True
        wet /= np.sqrt(np.mean(wet[on] ** 2))
        name = "room_%d.f32" % k
        wet.astype("<f4").tofile(os.path.join(a.out, name))
        lines.append("%.1f %.3f %s %s" % (rt, measured, name, " ".join(str(s) for s in starts)))
        print(lines[-1][:40], flush=True)
    with open(os.path.join(a.out, "rooms.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
