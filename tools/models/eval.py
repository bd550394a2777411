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
RMS over the whole stream and over its last 5 s. Background voices: 3, 5 and 10 held-out
talkers at once (babble.py, in rooms of their own) at -55, -43 and -30 dBFS, in the same
measure at the uplink's default target and maximum gain (-20 dBFS, 20 dB).

Downlink scenes (--only scenes): the library's downlink itself (build/release/murmex_host
with a copy of libmurmex.so beside the model under test in its stored form), at 16 kHz and at
48 kHz (the scene upsampled by 3, through the downlink's resamplers). One stream per scene:
every held-out utterance after 1 s of noise alone, the noise scaled per utterance to the
scene's SNR (utterance RMS over the noise RMS of that second and the utterance); babble is 10
held-out talkers summed (--babble-talkers; utterances drawn at random from the same list),
pink noise is synthetic and full band (to 8 kHz), "real" cycles through the 7 held-out noise
files. Per utterance: SI-SDR gain and STOI before and after; per scene: the noise stream alone
through the downlink, output over input energy after its first 2 s. Clean speech: the
utterances after 1 s of digital silence each, SI-SDR and level change per utterance, and
SI-SDR over the first 100 ms from each talker's onset.
With --split independent the same scenes are built from recordings outside the corpus
(independent.py: another talker's prompts, babble of three more talkers, machinery, train and
harbour noise), which neither training nor choosing a checkpoint ever saw, plus three scenes in
the recorded noise of a crowd at 0, 5 and 10 dB SNR.

Dropouts (--only gaps): how long 100 ms of digital silence inside an utterance changes what follows
(eval_gaps). CPU per second of audio: the library's downlink
benchmark (build/release/murmex_bench, 480-frame calls, one thread) run with each model file
beside it in turn, three rounds, median of the CPU time per call.

usage (from the repo root):
  /usr/bin/python3 tools/models/eval.py --corpus ../shared/corpus
  /usr/bin/python3 tools/models/eval.py --only scenes --models old=/tmp/old.onnx new=data/ainr.onnx
  /usr/bin/python3 tools/models/eval.py --only scenes --split val --no-bench --models a=a.onnx
    (the same scenes on training files, for choosing a checkpoint)
"""
import argparse
import os
import json
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from scipy.io import wavfile
from scipy.signal import resample_poly

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import babble  # noqa: E402
import corpus  # noqa: E402
import independent  # noqa: E402
import features as F  # noqa: E402
import ocv  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "lab"))
import metrics  # noqa: E402  (the scene lab's STOI)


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
    print("AGC background voices, target -20 dBFS, max gain 20 dB: output RMS - input RMS "
          "(whole / last 5 s), two streams each")
    utt = corpus.load_many(args.corpus, "speech", sp["speech_test"])
    rooms = babble.room_bank(40, 73, os.path.join(HERE, "checkpoints"))
    rng = np.random.default_rng(19)
    for k in (3, 5, 10):
        clips = [babble.clip(utt, rooms, 160000, rng, k)[0] for _ in range(2)]
        cells = []
        for lvl in (-55, -43, -30):
            rises = []
            for c in clips:
                x = (c * 10 ** (lvl / 20)).astype(np.float32)
                y = run_agc(args.data, x, -20, 20)
                rises.append("%+5.2f/%+5.2f" % (F.rms_db(y) - F.rms_db(x),
                                                F.rms_db(y[-80000:]) - F.rms_db(x[-80000:])))
            cells.append("%d dBFS: %s" % (lvl, " ".join(rises)))
        print("  %2d voices  %s" % (k, "  ".join(cells)), flush=True)


# ---------------------------------------------------------------- downlink scenes
DOWNLINK_DELAY = {16000: 512, 48000: 1920}  # queue block + framing hop (+ resampling)
SCENES = [("babble", 0.0), ("babble", 5.0), ("babble", 10.0), ("pink", 0.0), ("pink", 10.0),
          ("real", 0.0), ("real", 10.0)]
CROWD_SCENES = [("crowd", 0.0), ("crowd", 5.0), ("crowd", 10.0)]


def stored_form(image):
    """The model file's stored form: halves swapped, every byte complemented."""
    b = np.frombuffer(image, np.uint8)
    h = len(b) // 2
    return (255 - np.concatenate([b[h:], b[:h]])).astype(np.uint8).tobytes()


class Downlink:
    """The library's downlink (murmex_host) with one model file beside libmurmex.so."""

    def __init__(self, build, model):
        self.dir = tempfile.mkdtemp(prefix="nr_eval_")
        shutil.copy(os.path.join(build, "libmurmex.so"), self.dir)
        with open(model, "rb") as f:
            img = f.read()
        with open(os.path.join(self.dir, "ainr.onnx.mbin"), "wb") as f:
            f.write(stored_form(img))
        self.host = os.path.join(build, "murmex_host")
        # the benchmark links the library statically and reads models beside itself
        self.bench = os.path.join(self.dir, "murmex_bench")
        shutil.copy(os.path.join(build, "murmex_bench"), self.bench)

    def cpu_ms_per_second(self, rate):
        r = subprocess.run([self.bench, "--benchmark_filter=BM_DownlinkCall/rate:%d/frames:480/"
                            "ch:1$" % rate, "--benchmark_format=json"], capture_output=True,
                           text=True)
        if r.returncode != 0:
            raise SystemExit("benchmark failed: " + r.stderr)
        b = json.loads(r.stdout[r.stdout.index("{"):])["benchmarks"][0]
        us = b["cpu_time"] * {"us": 1.0, "ms": 1000.0, "ns": 0.001}[b["time_unit"]]
        return us / 1000.0 / (480.0 / rate)

    def run(self, x, rate):
        fin = os.path.join(self.dir, "in.wav")
        fout = os.path.join(self.dir, "out.wav")
        wavfile.write(fin, rate, np.asarray(x, np.float32))
        # The host's RPATH names the build folder, which the loader searches before
        # LD_LIBRARY_PATH: preloading the copy makes it the library the host binds to, and the
        # library looks for its model files beside the copy.
        env = dict(os.environ, LD_LIBRARY_PATH=self.dir,
                   LD_PRELOAD=os.path.join(self.dir, "libmurmex.so"))
        r = subprocess.run([self.host, "downlink", "--in", fin, "--out", fout], env=env,
                           capture_output=True, text=True)
        if r.returncode != 0 or "NR file doesn't exist" in r.stdout:
            raise SystemExit("downlink run failed: " + r.stdout + r.stderr)
        _, y = wavfile.read(fout)
        d = DOWNLINK_DELAY[rate]
        y = np.concatenate([y.astype(np.float32), np.zeros(d, np.float32)])[d:d + len(x)]
        return y

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def pink_noise(n, rng):
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / 16000)
    f[0] = f[1]
    return np.fft.irfft(spec / np.sqrt(f), n).astype(np.float32)


def babble_stream(speech, n, rng, talkers=10):
    acc = np.zeros(n, np.float64)
    for _ in range(talkers):
        parts, total = [], 0
        while total < n:
            u = speech[rng.integers(len(speech))]
            parts.append(u / np.sqrt(np.mean(u.astype(np.float64) ** 2)))
            total += len(u)
        acc += np.concatenate(parts)[:n] * 10 ** (rng.uniform(-3, 3) / 20)
    return acc.astype(np.float32)


def recorded_stream(files, spans, n, pause, rng):
    """Utterance i and the second before it get a stretch of recording i % len(files)."""
    out = np.zeros(n, np.float32)
    seg_start = 0
    for i, (a, b) in enumerate(spans):
        end = spans[i + 1][0] - pause if i + 1 < len(spans) else n
        f = files[i % len(files)]
        if len(f) < end - seg_start:
            f = np.tile(f, (end - seg_start) // len(f) + 1)
        for _ in range(50):  # a stretch that is not a near-silent gap of the recording
            o = rng.integers(len(f) - (end - seg_start) + 1)
            if F.rms_db(f[o:o + end - seg_start]) > F.rms_db(f) - 10:
                break
        out[seg_start:end] = f[o:o + end - seg_start]
        seg_start = end
    return out


def build_scenes(speech, noise_files, seed=5, talkers=10, babble=None, crowd=None):
    """Returns (clean stream, utterance spans, {scene: noise stream}) at 16 kHz. The babble's
    talkers are drawn from `babble`, or from `speech` where it is not given; recordings of a
    crowd, where given, add the crowd scenes."""
    rng = np.random.default_rng(seed)
    pause = 16000
    parts, spans, pos = [], [], 0
    for u in speech:
        parts += [np.zeros(pause, np.float32), u]
        spans.append((pos + pause, pos + pause + len(u)))
        pos += pause + len(u)
    parts.append(np.zeros(pause // 2, np.float32))
    s = np.concatenate(parts)
    n = len(s)
    base = {"babble": babble_stream(speech if babble is None else babble, n, rng, talkers),
            "pink": pink_noise(n, rng)}
    base["real"] = recorded_stream(noise_files, spans, n, pause, rng)
    scenes = list(SCENES)
    if crowd is not None:
        base["crowd"] = recorded_stream(crowd, spans, n, pause, rng)
        scenes += CROWD_SCENES
    noises = {}
    for kind, snr in scenes:
        v = base[kind].copy()
        seg_start = 0
        for i, (a, b) in enumerate(spans):
            end = spans[i + 1][0] - pause if i + 1 < len(spans) else n
            g = 10 ** ((F.rms_db(s[a:b]) - snr - F.rms_db(v[seg_start:end])) / 20)
            v[seg_start:end] *= g
            seg_start = end
        noises[(kind, snr)] = v
    return s, spans, noises


def speech_onset(u):
    """First sample of the first 16 ms frame within 30 dB of the utterance's loudest frame (the
    recordings begin with some room noise before the talker starts)."""
    f = F.agc_frames(u).astype(np.float64)
    e = 10 * np.log10(np.mean(f * f, axis=1) + 1e-20)
    return int(np.argmax(e > e.max() - 30.0)) * F.AGC_N


def up3(x):
    return resample_poly(np.asarray(x, np.float64), 3, 1).astype(np.float32)


def eval_scenes(args, sp):
    if args.split == "independent":
        src = sp["independent"]
        speech, babble, noise, crowd = src.speech, src.babble, src.noise, src.crowd
    else:
        speech = corpus.load_many(args.corpus, "speech", sp["speech_test"][:args.utterances])
        noise = corpus.load_many(args.corpus, "noise", sp["noise_test"])
        babble = crowd = None
    s, spans, noises = build_scenes(speech, noise, talkers=args.babble_talkers, babble=babble,
                                    crowd=crowd)
    models = dict(m.split("=", 1) for m in args.models)
    rates = tuple(args.rates)
    s48 = up3(s)
    print("scenes: %d utterances, %.0f s per stream" % (len(spans), len(s) / 16000))
    # input figures do not depend on the model
    base = {}
    for key, v in noises.items():
        x = s + v
        base[key] = (np.mean([F.si_sdr(x[a:b], s[a:b]) for a, b in spans]),
                     np.mean([metrics.stoi(s[a:b], x[a:b], 16000) for a, b in spans]))
    table = {}
    per_file = {}
    for name, path in models.items():
        dl = Downlink(args.build, path)
        try:
            for rate in rates:
                ref = s if rate == 16000 else s48
                k = rate // 16000
                for key, v in noises.items():
                    x = s + v
                    xr = x if rate == 16000 else up3(x)
                    y = dl.run(xr, rate)
                    gains = [F.si_sdr(y[a * k:b * k], ref[a * k:b * k]) -
                             F.si_sdr(xr[a * k:b * k], ref[a * k:b * k]) for a, b in spans]
                    gain = np.mean(gains)
                    if key[0] == "real":  # utterance i has noise file i % len(noise)
                        per_file[(name, rate, key)] = [np.mean(gains[j::len(noise)])
                                                       for j in range(len(noise))]
                    st = np.mean([metrics.stoi(ref[a * k:b * k], y[a * k:b * k], rate)
                                  for a, b in spans])
                    vr = v if rate == 16000 else up3(v)
                    yn = dl.run(vr, rate)
                    skip = 2 * rate
                    alone = F.rms_db(yn[skip:]) - F.rms_db(vr[skip:])
                    table[(name, rate, key)] = (gain, st, alone)
                y = dl.run(ref, rate)
                sd = [F.si_sdr(y[a * k:b * k], ref[a * k:b * k]) for a, b in spans]
                on = []
                for a, b in spans:
                    o = (a + speech_onset(s[a:b])) * k
                    on.append(F.si_sdr(y[o:o + 1600 * k], ref[o:o + 1600 * k]))
                lv = [F.rms_db(y[a * k:b * k]) - F.rms_db(ref[a * k:b * k]) for a, b in spans]
                table[(name, rate, "clean")] = (np.mean(sd), np.min(sd), np.mean(on),
                                                np.mean(lv), np.min(lv), np.max(lv))
        finally:
            dl.close()
    dls = {name: Downlink(args.build, path) for name, path in models.items()}
    if not args.bench:
        for rate in rates:
            for name in models:
                table[(name, rate, "cpu")] = float("nan")
        dls = {}
    try:
        for rate in rates:
            runs = {name: [] for name in models}
            for _ in range(3):
                for name, dl in dls.items():
                    runs[name].append(dl.cpu_ms_per_second(rate))
            for name in models:
                table[(name, rate, "cpu")] = float(np.median(runs[name]))
    finally:
        for dl in dls.values():
            dl.close()
    names = list(models)
    cols = ["%s %dk" % (n, r // 1000) for n in names for r in rates]
    print("| scene (SNR) | SI-SDR gain, dB: %s | STOI in -> out: %s | noise alone, output vs "
          "input dB: %s |" % (" / ".join(cols), " / ".join(cols), " / ".join(cols)))
    print("|---|---|---|---|")
    for key in noises:
        g = " / ".join("%.1f" % table[(n, r, key)][0] for n in names for r in rates)
        t = " / ".join("%.3f" % table[(n, r, key)][1] for n in names for r in rates)
        a = " / ".join("%.1f" % table[(n, r, key)][2] for n in names for r in rates)
        print("| %s %g dB | %s | %.3f -> %s | %s |" % (key[0], key[1], g, base[key][1], t, a))
    c = " / ".join("%.1f" % table[(n, r, "clean")][0] for n in names for r in rates)
    lo = " / ".join("%.1f" % table[(n, r, "clean")][1] for n in names for r in rates)
    on = " / ".join("%.1f" % table[(n, r, "clean")][2] for n in names for r in rates)
    lv = " / ".join("%+.2f (%+.2f..%+.2f)" % table[(n, r, "clean")][3:] for n in names
                    for r in rates)
    print("| clean speech | SI-SDR %s dB (lowest %s), first 100 ms of talk %s dB | level %s dB | |" %
          (c, lo, on, lv))
    cpu = " / ".join("%.1f" % table[(n, r, "cpu")] for n in names for r in rates)
    print("| CPU per second of audio (downlink benchmark) | %s ms | | |" % cpu)
    for key in [k for k in noises if k[0] == "real"]:
        print("SI-SDR gain per held-out noise file, real %g dB (%s):" % (key[1], " / ".join(cols)))
        for j, f in enumerate(sp["noise_test"]):
            print("  %-36s %s" % (f, " / ".join("%.1f" % per_file[(n, r, key)][j]
                                                for n in names for r in rates)))
    print("input SI-SDR per scene: " + ", ".join("%s %g dB: %.2f" % (k[0], k[1], base[k][0])
                                                for k in noises))
    return table


# one training recording per held-out kind (no music-on-hold: those stay out of tuning)
VALIDATION_NOISE = ["sc_doing_the_dishes.wav", "sms_piano.wav", "mg_autumn_sunny_day.wav",
                    "mg_autumn_rain.wav", "mg_desert2_night.wav", "kbd_typing_assembled_1.wav",
                    "lc_TraficHigh1.wav"]


def validation_split(sp, n=62, seed=77):
    """Training files standing in for the held-out ones in the scenes, so that checkpoints are
    chosen on them and the held-out figures stay a measurement. They were trained on, so they
    rank checkpoints rather than predict the held-out figures."""
    rng = np.random.default_rng(seed)
    pick = sorted(rng.permutation(len(sp["speech_train"]))[:n].tolist())
    missing = [f for f in VALIDATION_NOISE if f not in sp["noise_train"]]
    if missing:
        raise SystemExit("validation noise files missing from the training files: %s" % missing)
    return {"speech_test": [sp["speech_train"][i] for i in pick],
            "noise_test": list(VALIDATION_NOISE)}


def dropout_stream(u, noise, i):
    """Utterance i of the dropout measurements at 16 kHz: 1 s before it and 0.5 s after it, with the
    noise files in turn at 20, 10 or 5 dB SNR under it (noise None: digital silence). Returns
    (stream, the sample 40 % of the way into the utterance)."""
    x = np.concatenate([np.zeros(16000, np.float32), u, np.zeros(8000, np.float32)])
    if noise is not None:
        nz = noise[i % len(noise)]
        nz = np.tile(nz, len(x) // len(nz) + 1)[:len(x)]
        snr = (20.0, 10.0, 5.0)[i % 3]
        x = x + nz * np.float32(10 ** ((F.rms_db(u) - snr - F.rms_db(nz)) / 20))
    return x, 16000 + int(len(u) * 0.4)


def eval_gaps(args, sp):
    """Dropouts: each held-out utterance after 1 s of noise alone (the held-out noise files in
    turn, at 20, 10 or 5 dB SNR), once as it is and once with 100 ms of digital silence 40 % of
    the way into the utterance; recovery is the time from the end of the gap until every later
    16 ms block of the output louder than -60 dBFS is within 1 dB of the run without the gap."""
    speech = corpus.load_many(args.corpus, "speech", sp["speech_test"][:args.utterances])
    noise = corpus.load_many(args.corpus, "noise", sp["noise_test"])
    models = dict(m.split("=", 1) for m in args.models)
    print("| dropout of 100 ms, 16 kHz | recovery to within 1 dB: median | 90th percentile | "
          "largest |")
    print("|---|---|---|---|")
    for name, path in models.items():
        dl = Downlink(args.build, path)
        rec = []
        try:
            for i, u in enumerate(speech):
                x, at = dropout_stream(u, noise, i)
                xg = x.copy()
                xg[at:at + 1600] = 0.0
                y, yg = dl.run(x, 16000), dl.run(xg, 16000)
                end = last = at + 1600
                for b in range(end, len(x) - 255, 256):
                    r = F.rms_db(y[b:b + 256])
                    if r >= -60.0 and abs(F.rms_db(yg[b:b + 256]) - r) > 1.0:
                        last = b + 256
                rec.append((last - end) / 16.0)
        finally:
            dl.close()
        print("| %s | %.0f ms | %.0f ms | %.0f ms |" % (name, np.median(rec), np.percentile(rec, 90),
                                                      np.max(rec)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default="../shared/corpus")
    ap.add_argument("--data", default="data")
    ap.add_argument("--only", choices=["nr", "agc", "scenes", "gaps"], default=None)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--models", nargs="+", default=["new=data/ainr.onnx"],
                    help="NAME=PATH of noise-reduction images for the downlink scenes")
    ap.add_argument("--utterances", type=int, default=None, help="first N held-out utterances")
    ap.add_argument("--rates", type=int, nargs="+", default=[16000, 48000])
    ap.add_argument("--no-bench", dest="bench", action="store_false")
    ap.add_argument("--babble-talkers", type=int, default=10,
                    help="talkers summed into the downlink scenes' babble")
    ap.add_argument("--snrs", type=float, nargs="+", default=[0.0, 5.0, 10.0])
    ap.add_argument("--targets", type=int, nargs="+", default=[-6, -15])
    ap.add_argument("--max-gain", type=int, default=45)
    ap.add_argument("--levels", type=int, nargs="+",
                    default=[-45, -40, -35, -30, -25, -20, -15, -10])
    ap.add_argument("--agc-streams", type=int, default=6)
    ap.add_argument("--noise-levels", type=int, nargs="+", default=[-60, -45, -30])
    ap.add_argument("--split", choices=["test", "val", "independent"], default="test",
                    help="val: the same figures on training files (validation_split), for "
                         "choosing between checkpoints without looking at the held-out files; "
                         "independent: the downlink scenes on recordings from outside the "
                         "corpus (independent.py), --only scenes")
    a = ap.parse_args()
    sp = corpus.split(a.corpus)
    if a.split == "val":
        sp = dict(sp, **validation_split(sp))
    if a.split == "independent":
        if a.only != "scenes":
            ap.error("--split independent measures the downlink scenes only: add --only scenes")
        src = independent.sources(a.utterances)  # loaded once, for the scenes too
        sp = dict(sp, speech_test=src.names, noise_test=src.noise_names, independent=src)
    print("%s: %d speech files, noise %s" % ({"test": "held out", "val": "validation",
                                              "independent": "independent"}[a.split],
                                             len(sp["speech_test"]),
                                             ", ".join(sp["noise_test"])))
    if a.only in (None, "nr"):
        eval_nr(a, sp)
    if a.only in (None, "scenes"):
        eval_scenes(a, sp)
    if a.only in (None, "gaps"):
        eval_gaps(a, sp)
    if a.only in (None, "agc"):
        eval_agc(a, sp)


if __name__ == "__main__":
    main()
