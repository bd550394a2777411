"""Measures the exported models on the held-out recordings.

The models run in OpenCV DNN (the library's engine, one thread, one frame per run with the
state fed back, through ocv_run.cpp); everything around the model runs is the Python feature
pipeline of features.py, i.e. the runners' per-frame steps.

Noise reduction: held-out utterances mixed with held-out noise at 0, 5 and 10 dB SNR (RMS over
the utterance), SI-SDR of the output (delay of 256 samples removed) minus SI-SDR of the input;
clean utterances: SI-SDR and RMS level change.

AGC: held-out utterances concatenated into 10 s streams, scaled so that their speech level
(features.speech_level_db: power mean of the 16 ms frame peaks over the active frames, i.e.
frames within 25 dB of the 95th-percentile frame energy of the clean stream) is the input
level; the output level is the same measure taken over the frames from 3 s on.
Noise only: held-out noise files (10 s) at several RMS levels; the output RMS minus the input
RMS over the whole stream and over its last 5 s.

usage (from the repo root):
  /usr/bin/python3 tools/models/eval.py --corpus ../shared/corpus
"""
import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402
import features as F  # noqa: E402
import ocv  # noqa: E402


def nr_state_len(path):
    import onnx
    m = onnx.load(path)
    for i in m.graph.input:
        if i.name == "inp_state1":
            return int(np.prod([d.dim_value for d in i.type.tensor_type.shape.dim]))
    raise SystemExit("no inp_state1")


def run_nr(path, x, state_len):
    """Runs the noise-reduction runner over x; returns the output aligned with x and the
    mean forward time per frame in microseconds."""
    xp = np.concatenate([x, np.zeros(F.HOP + (-len(x)) % F.HOP, np.float32)])
    spec = F.nr_analyze(xp)
    a = F.nr_input1(spec)
    got, us = ocv.run(path, len(a), [("input1", [512], a, None),
                                     ("inp_state1", [state_len], np.zeros(state_len), "out_state1")],
                      ["output1"])
    y = F.nr_synth(F.nr_apply(spec, got["output1"]))
    return y[F.HOP:F.HOP + len(x)], us


def eval_nr(args, sp):
    path = os.path.join(args.data, "ainr.onnx")
    sl = nr_state_len(path)
    rng = np.random.default_rng(7)
    speech = corpus.load_many(args.corpus, "speech", sp["speech_test"])
    noise = corpus.load_many(args.corpus, "noise", sp["noise_test"])
    res = {}
    times = []
    for snr in args.snrs:
        imp, base = [], []
        for i, s in enumerate(speech):
            n = noise[i % len(noise)]
            if len(n) < len(s):
                n = np.tile(n, len(s) // len(n) + 1)
            o = rng.integers(len(n) - len(s) + 1)
            n = n[o:o + len(s)]
            n = n * 10 ** ((F.rms_db(s) - snr - F.rms_db(n)) / 20)
            x = (s + n).astype(np.float32)
            y, us = run_nr(path, x, sl)
            times.append(us)
            b = F.si_sdr(x, s)
            imp.append(F.si_sdr(y, s) - b)
            base.append(b)
        res[snr] = (np.mean(imp), np.median(imp), np.mean(base))
        print("NR  SNR %4.1f dB: SI-SDR in %6.2f dB, improvement mean %5.2f dB (median %5.2f) "
              "over %d files" % (snr, np.mean(base), np.mean(imp), np.median(imp), len(speech)),
              flush=True)
    sd, ld = [], []
    for s in speech:
        y, us = run_nr(path, s, sl)
        times.append(us)
        sd.append(F.si_sdr(y, s))
        ld.append(F.rms_db(y) - F.rms_db(s))
    print("NR  clean speech: SI-SDR mean %.2f dB (min %.2f), level change mean %+.2f dB "
          "(range %+.2f .. %+.2f)" % (np.mean(sd), np.min(sd), np.mean(ld), np.min(ld),
                                       np.max(ld)))
    import onnx
    m = onnx.load(path)
    nw = sum(int(np.prod(i.dims)) for i in m.graph.initializer)
    print("NR  weights %d floats (%.2f MB), image %d bytes, OpenCV forward %.1f us/frame "
          "(one thread, mean over all runs)" % (nw, nw * 4 / 1e6, os.path.getsize(path),
                                               np.mean(times)))
    return res


def run_agc(data, x, target_db, max_gain_db):
    fr = F.agc_frames(x)
    t = len(fr)
    mag, ph = F.agc_spectral_in(fr)
    z = np.zeros(32, np.float32)
    r1, _ = ocv.run(os.path.join(data, "aiagc_p1.onnx"), t,
                    [("mag", [1, 1, 129], mag, None),
                     ("h1_in", [1, 1, 32], z, "out_state1@0"),
                     ("h2_in", [1, 1, 32], z, "out_state1@32")], ["y1", "out_state1"])
    q = F.agc_spectral_out(r1["y1"], ph)
    tl = np.float32(10.0) ** np.float32(np.float64(np.float32(target_db)) / 20.0)
    r2, _ = ocv.run(os.path.join(data, "aiagc_p2.onnx"), t,
                    [("y1", [1, 256, 1], q, None),
                     ("h1_in", [1, 1, 32], z, "out_state2@0"),
                     ("h2_in", [1, 1, 32], z, "out_state2@32"),
                     ("target_level_dbfs", [1], np.array([tl], np.float32), None)],
                    ["y", "out_state2"])
    rule = F.AgcGainRule(max_gain_db)
    out = np.concatenate([rule.apply(fr[i], r2["y"][i]) for i in range(t)])
    return out


def speech_streams(args, sp, count, seconds):
    rng = np.random.default_rng(11)
    names = sp["speech_test"]
    streams = []
    for _ in range(count):
        parts, total = [], 0
        while total < seconds * 16000:
            s = corpus.load(args.corpus, "speech", names[rng.integers(len(names))])
            parts.append(s)
            total += len(s)
        streams.append(np.concatenate(parts)[: seconds * 16000])
    return streams


def eval_agc(args, sp):
    streams = speech_streams(args, sp, args.agc_streams, 10)
    three = 3 * 16000 // F.AGC_N
    for target in args.targets:
        print("AGC target %d dBFS, max gain %d dB (speech level = power mean of 16 ms frame "
              "peaks over active frames)" % (target, args.max_gain))
        for lin in args.levels:
            outs, early = [], []
            for s in streams:
                act = F.active_frames(s)
                x = (s * 10 ** ((lin - F.speech_level_db(s, act)) / 20)).astype(np.float32)
                y = run_agc(args.data, x, target, args.max_gain)
                outs.append(F.speech_level_db(y[three * F.AGC_N:], act[three:]))
                early.append(F.speech_level_db(y[:three * F.AGC_N], act[:three]))
            outs = np.array(outs)
            note = "" if lin <= target else "  (input above target: the gain rule never attenuates)"
            print("  input %4d dBFS: output level after 3 s mean %6.2f (range %6.2f .. %6.2f), "
                  "max |error| %5.2f dB; first 3 s mean %6.2f%s" %
                  (lin, outs.mean(), outs.min(), outs.max(), np.max(np.abs(outs - target)),
                   np.mean(early), note), flush=True)
    target = args.targets[0]
    print("AGC noise only, target %d dBFS, max gain %d dB: output RMS - input RMS" %
          (target, args.max_gain))
    worst = -1e9
    for name in sp["noise_test"]:
        n = corpus.load(args.corpus, "noise", name)
        if len(n) < 160000:
            n = np.tile(n, 160000 // len(n) + 1)
        n = n[:160000]
        row = []
        for lvl in args.noise_levels:
            x = (n * 10 ** ((lvl - F.rms_db(n)) / 20)).astype(np.float32)
            y = run_agc(args.data, x, target, args.max_gain)
            d_all = F.rms_db(y) - F.rms_db(x)
            d_end = F.rms_db(y[-80000:]) - F.rms_db(x[-80000:])
            worst = max(worst, d_all, d_end)
            row.append("%+5.2f/%+5.2f" % (d_all, d_end))
        print("  %-36s %s" % (name, "  ".join("%d dBFS: %s" % (l, r) for l, r in
                                              zip(args.noise_levels, row))), flush=True)
    print("  largest rise (whole stream or last 5 s): %+.2f dB" % worst)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default="../shared/corpus")
    ap.add_argument("--data", default="data")
    ap.add_argument("--only", choices=["nr", "agc"], default=None)
    ap.add_argument("--snrs", type=float, nargs="+", default=[0.0, 5.0, 10.0])
    ap.add_argument("--targets", type=int, nargs="+", default=[-6, -15])
    ap.add_argument("--max-gain", type=int, default=45)
    ap.add_argument("--levels", type=int, nargs="+",
                    default=[-45, -40, -35, -30, -25, -20, -15, -10])
    ap.add_argument("--agc-streams", type=int, default=6)
    ap.add_argument("--noise-levels", type=int, nargs="+", default=[-60, -45, -30])
    a = ap.parse_args()
    sp = corpus.split(a.corpus)
    print("held out: %d speech files, noise %s" % (len(sp["speech_test"]),
                                                  ", ".join(sp["noise_test"])))
    if a.only in (None, "nr"):
        eval_nr(a, sp)
    if a.only in (None, "agc"):
        eval_agc(a, sp)


if __name__ == "__main__":
    main()
