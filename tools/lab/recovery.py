#!/usr/bin/python3
"""Recovery of the uplink after a 100 ms burst of NaN in one of its inputs.

Rooms: --rooms scenes of the scene lab (scene.generate, seeds 1, 2, ...), 34 s each (long enough
for each of the first eight to have three onsets with 8 s after them), from the corpus's held-out
speech: the near talker broadside (angle 90) at -28 dBFS, the lab's diffuse babble 20 dB under it
(and the lab's default pink floor 40 dB under it), the far end talking throughout with the
loudspeaker's echo at the talker's active level at microphone 1 (esr 0 dB), the echo path fixed
(no path change). The far end talks alone for the scene's first 5 s (the lab's lead-in), the
near talker from then on. "no echo" runs the same scene without the echo and with a silent
reference (mic minus echo.wav), so that both see the same talker and babble.

Onsets: a talker onset is the start of a 16 ms block (768 samples) of the clean near talker at
microphone 1 (near.wav) whose power is above the scene's activity threshold (its active level
less 35 dB, as scene.json's activity) after at least 19 blocks (0.304 s) all below it. Each room
takes its first three onsets from 7 s on (2 s into the talker, so that the AGC has heard him).

Bursts: 100 ms of NaN ending 32 ms (two blocks) into an onset, in microphone 1, microphone 2, or
both channels of the reference; one burst per run. Every run, with or without a burst, is the
first uplink instance of a fresh process (the comfort noise's generator is per thread).

A burst's recovery: the output's first channel (the two are the same) in 16 ms blocks, from the
end of the burst for 8 s (500 blocks); a block is off when the run without the burst has it
louder than -60 dBFS and the burst's run differs from it by more than 1 dB in power. Recovery is
the end of the last off block, measured from the end of the burst (so the chain's latency
counts); with no off block it is 0, and an off block at the end of the window makes it 8 s. A
cell is the median over rooms x 3 bursts, the slowest in brackets; where a row holds several
modes, their medians are joined by " / " and the bracket is the slowest of all of them.

Late differences, per configuration over all its bursts: the share of the gated blocks (as
above) beginning 1 s or more after the burst that are more than 1 dB and more than 6 dB off;
and of the 14 half-seconds from 1 s to 8 s after the burst, those louder than -60 dBFS in the run
without the burst (with echo, the suppressor leaves some half-seconds at -100 dBFS and below,
whose differences in dB say nothing), each's power difference from that run in dB, their median
and largest size.

Configurations: murmex_host's uplink defaults (AGC on toward -20 dBFS, at most 20 dB) with the
fields each row names (mode: nsMode; "spatial switch on" and the last row keep the default
spatial switch on). The first three rows name no far end and run without echo, as the fourth.
--agc-off runs every row with the AGC off, for setting its medians beside the table's.

Downlink (--downlink): eval.py's dropout streams (dropout_stream): each of the 62 held-out
utterances after 1 s of noise (the held-out noise files in turn at 20, 10 or 5 dB SNR) or of
digital silence ("clean"), 0.5 s after it; 100 ms of NaN from 40 % into the utterance; at
16 kHz and at 48 kHz (the stream upsampled by 3). Recovery as above, in 16 ms blocks from the
burst's end to the end of the stream (no 8 s window; the latency counts). The downlink draws no
random numbers, so its runs share processes.

usage (from the repository root, after a release build):
  /usr/bin/python3 tools/lab/recovery.py [--lib build/release/libmurmex.so] [--p1 IMAGE] [--jobs 3]
      [--rooms 8] [--only ROW ...] [--agc-off]
  /usr/bin/python3 tools/lab/recovery.py --downlink [--lib ...] [--jobs 3]
Scenes are built once and kept under the system temp folder (suite.cached_scene), keyed
by their parameters, so another library or model reruns only the library.
"""
import argparse
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "models"))
import metrics  # noqa: E402
import scene as scn  # noqa: E402
import sources  # noqa: E402
import suite  # noqa: E402
import uplink  # noqa: E402

RATE = uplink.RATE
BLOCK = uplink.BLOCK
WINDOW_S = 8.0
WINDOW_BLOCKS = int(round(WINDOW_S * RATE / BLOCK))
GATE_DB = -60.0
TOLERANCE_DB = 1.0
LATE_S = 1.0
LATE_FIRST_BLOCK = -(-int(LATE_S * RATE) // BLOCK)  # the first block that begins 1 s or more after
HALF = RATE // 2
BURST = int(0.1 * RATE)
INTO_ONSET = 2 * BLOCK  # the burst ends 32 ms into the onset
PAUSE_BLOCKS = -(-int(0.3 * RATE) // BLOCK)
ONSETS_FROM_S = 7.0
BURSTS_PER_ROOM = 3
INPUTS = ["microphone 1", "microphone 2", "reference"]

SCENE = dict(kind="double", seconds=34.0, angle=90.0, near_db=-28.0, diffuse="babble", diffuse_snr=20.0,
             esr_db=0.0, path_change="none")

_DEF = uplink.Mode()
ROWS = [  # (row name, [(mode, echo)], ...)
    ("bypass (processing off)", [(_DEF.copy(processing=0), False)]),
    ("spatial switch and echo path off, mode 0", [(_DEF.copy(spatial=0, echo_path=0, ns_mode=0), False)]),
    ("spatial switch and echo path off, mode 1", [(_DEF.copy(spatial=0, echo_path=0, ns_mode=1), False)]),
    ("spatial switch on, echo path off, mode 0 / mode 1, no echo",
     [(_DEF.copy(echo_path=0, ns_mode=m), False) for m in (0, 1)]),
    ("the same with echo", [(_DEF.copy(echo_path=0, ns_mode=m), True) for m in (0, 1)]),
    ("echo path on, mode 0 / 1 / 2, echo", [(_DEF.copy(ns_mode=m), True) for m in (0, 1, 2)]),
    ("echo path off, mode 2, echo", [(_DEF.copy(echo_path=0, ns_mode=2), True)]),
]


# ---- the figures ------------------------------------------------------------------------------------

def block_db(y, block=BLOCK):
    """Power of each whole 16 ms block, dBFS."""
    return 10.0 * np.log10(metrics.frame_powers(y, block) + metrics.EPS)


def off_blocks(ref_db, burst_db, first, count, tolerance_db=TOLERANCE_DB):
    """Of the blocks first .. first + count: louder than the gate without the burst (mask), and of
    those, which are more than tolerance_db off."""
    r = ref_db[first:first + count]
    b = burst_db[first:first + count]
    if len(r) < count or len(b) < count:
        raise ValueError("the output ends inside the window")
    loud = r > GATE_DB
    return loud, loud & (np.abs(b - r) > tolerance_db)


def recovery_s(ref_db, burst_db, first, count=WINDOW_BLOCKS):
    """Seconds from the start of block `first` (the end of the burst) to the end of the last of the
    `count` blocks from there that is loud in the run without the burst and more than 1 dB off in
    the run with it. The blocks are 16 ms long."""
    _, off = off_blocks(ref_db, burst_db, first, count)
    idx = np.flatnonzero(off)
    return 0.0 if len(idx) == 0 else (idx[-1] + 1) * 0.016


def half_seconds_db(y, end):
    """Power of the half-seconds from 1 s to 8 s after sample `end`, dB."""
    a = end + int(LATE_S * RATE)
    return np.array([metrics.power_db(y[a + k * HALF:a + (k + 1) * HALF])
                     for k in range(int((WINDOW_S - LATE_S) * RATE) // HALF)])


# ---- scenes -----------------------------------------------------------------------------------------

def onsets(near1, start, last):
    """Sample indices (block starts) of the talker onsets at or after `start` and at most `last`."""
    p = block_db(near1)
    active = p > metrics.active_level_db(near1, RATE) - scn.ACTIVE_BELOW_DB
    out = []
    for b in range(PAUSE_BLOCKS, len(p)):
        if active[b] and not active[b - PAUSE_BLOCKS:b].any() and start <= b * BLOCK <= last:
            out.append(b * BLOCK)
    return out


def scene_dir(seed, corpus_dir):
    """The cached scene of room `seed`, built if missing (suite.cached_scene)."""
    path = suite.cached_scene(dict(SCENE, seed=seed), corpus_dir)
    if scn.load(path)[0]["sources"] == "synthetic":
        raise SystemExit("no corpus speech in %s: the figures are measured on held-out speech"
                         % corpus_dir)
    return path


def room_plan(job):
    """(scene folder, burst ends) of one room."""
    seed, corpus_dir = job
    path = scene_dir(seed, corpus_dir)
    _, sig = scn.load(path)
    n = sig["mic"].shape[0]
    on = onsets(sig["near"][:, 0], int(ONSETS_FROM_S * RATE), n - INTO_ONSET - WINDOW_BLOCKS * BLOCK)
    if len(on) < BURSTS_PER_ROOM:
        raise SystemExit("room %d: only %d talker onsets to put a burst in" % (seed, len(on)))
    return path, [o + INTO_ONSET for o in on[:BURSTS_PER_ROOM]]


def run(job):
    """One run in a process of its own: (block powers, {end: half-second powers})."""
    lib, path, mode, echo, burst_input, burst_end, ends = job
    _, sig = scn.load(path)
    mic, ref = sig["mic"], sig["ref"]
    if not echo:
        mic, ref = mic - sig["echo"], np.zeros_like(ref)
    if burst_input is not None:
        mic, ref = mic.copy(), ref.copy()
        a = burst_end - BURST
        if burst_input == 0:
            mic[a:burst_end, 0] = np.nan
        elif burst_input == 1:
            mic[a:burst_end, 1] = np.nan
        else:
            ref[a:burst_end, :] = np.nan
    y = uplink.Library(lib).run(mode, mic, ref)[0][:, 0].astype(np.float64)
    return block_db(y), {e: half_seconds_db(y, e) for e in ends}


_LIB = {}


def downlink_recovery(job):
    """Recovery of the downlink at each rate after a burst 40 % into one utterance's stream."""
    lib, x16, at16, rates = job
    from scipy.signal import resample_poly
    if lib not in _LIB:
        _LIB[lib] = uplink.Library(lib)
    out = []
    for rate in rates:
        k = rate // 16000
        x = (x16 if k == 1 else resample_poly(x16.astype(np.float64), k, 1)).astype(np.float32)
        end = at16 * k + rate // 10
        xb = x.copy()
        xb[end - rate // 10:end] = np.nan
        block = rate * 16 // 1000
        y, yb = (_LIB[lib].run_downlink(s, rate)[end:] for s in (x, xb))
        ref_db = block_db(y, block)
        out.append(recovery_s(ref_db, block_db(yb, block), 0, len(ref_db)))
    return out


def downlink(lib, corpus_dir, jobs, rates=(16000, 48000)):
    """Prints the downlink's recovery after a burst, in noise and clean."""
    import corpus
    import eval as model_eval
    sp = corpus.split(corpus_dir)
    speech = corpus.load_many(corpus_dir, "speech", sp["speech_test"])
    noise = corpus.load_many(corpus_dir, "noise", sp["noise_test"])
    print()
    print("Downlink: a burst of 100 ms of NaN 40 %% into each of %d held-out utterances "
          "(eval.py's dropout streams), recovery to the end of the stream:" % len(speech))
    for what, nz in (("after 1 s of noise (20, 10, 5 dB SNR)", noise), ("clean", None)):
        streams = [model_eval.dropout_stream(u, nz, i) for i, u in enumerate(speech)]
        with ProcessPoolExecutor(jobs) as pool:
            rec = np.array(list(pool.map(downlink_recovery, [(lib, x, at, rates) for x, at in streams])))
        print("  %-40s %s; slowest %s s" % (what, ", ".join(
            "%s s at %d kHz" % (fmt(np.median(rec[:, j])), r // 1000) for j, r in enumerate(rates)),
            fmt(rec.max())))


def fmt(v):
    if v == 0:
        return "0"
    if v == int(v):
        return "%d" % v  # the window's end: "8"
    t = "%.2f" % v if v < 1 else "%.1f" % v
    return "%.2f" % v if float(t) == int(float(t)) and float(t) >= WINDOW_S else t


def cell(per_mode):
    """'a / b s (c s)' of lists of recovery times, one list per mode."""
    meds = [float(np.median(r)) for r in per_mode]
    top = max(max(r) for r in per_mode)
    if top == 0:
        return "0"
    return "%s s (%s s)" % (" / ".join(fmt(m) for m in meds), fmt(top))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lib", default=uplink.default_library())
    ap.add_argument("--p1", help="AGC spectral model image to run instead of the built-in one")
    ap.add_argument("--corpus", default=sources.default_corpus_dir())
    ap.add_argument("--rooms", type=int, default=8)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--only", type=int, nargs="+", metavar="ROW",
                    help="rows to run, numbered from 1 in the table's order")
    ap.add_argument("--agc-off", action="store_true",
                    help="every configuration with the AGC off, to set its medians beside the table's")
    ap.add_argument("--downlink", action="store_true",
                    help="measure the downlink's recovery instead (--p1 does not touch it)")
    a = ap.parse_args()
    import agc_uplink
    t0 = time.time()
    if a.downlink:
        print("library %s" % a.lib)
        downlink(os.path.abspath(a.lib), a.corpus, a.jobs)
        print("(%.0f s)" % (time.time() - t0))
        return 0
    lib = agc_uplink.library_with(a.p1, os.path.abspath(a.lib))
    rows = [(name, [(m.copy(agc=0) if a.agc_off else m, e) for m, e in modes])
            for i, (name, modes) in enumerate(ROWS) if not a.only or i + 1 in a.only]
    with ProcessPoolExecutor(a.jobs) as pool:
        plans = list(pool.map(room_plan, [(1 + i, a.corpus) for i in range(a.rooms)]))
    jobs, keys = [], []
    for ri, (name, modes) in enumerate(rows):
        for mi, (mode, echo) in enumerate(modes):
            for room, (path, ends) in enumerate(plans):
                jobs.append((lib, path, mode, echo, None, None, ends))
                keys.append((ri, mi, room, None, None))
                for inp in range(len(INPUTS)):
                    for e in ends:
                        jobs.append((lib, path, mode, echo, inp, e, ends))
                        keys.append((ri, mi, room, inp, e))
    # a process per run: every run is the first uplink instance on its thread
    with ProcessPoolExecutor(a.jobs, max_tasks_per_child=1) as pool:
        results = dict(zip(keys, pool.map(run, jobs, chunksize=1)))

    print("library %s%s; %d rooms, %d bursts per input, %d s window%s"
          % (a.lib, "; p1 " + a.p1 if a.p1 else "", a.rooms, a.rooms * BURSTS_PER_ROOM, WINDOW_S,
             "; AGC off" if a.agc_off else ""))
    for room, (path, ends) in enumerate(plans):
        meta, _ = scn.load(path)
        print("  room %d: RT60 %.2f s, bursts end at %s s" % (
            meta["seed"], meta["room"]["rt60_measured"], ", ".join("%.3f" % (e / RATE) for e in ends)))
    print()
    print("| configuration | burst in microphone 1 | microphone 2 | reference |")
    print("|---|---|---|---|")
    late = []
    for ri, (name, modes) in enumerate(rows):
        cells = []
        rec = [[[] for _ in modes] for _ in INPUTS]
        for mi, (mode, echo) in enumerate(modes):
            gated = over1 = over6 = 0
            halves = []
            for room, (_, ends) in enumerate(plans):
                ref_db, ref_half = results[(ri, mi, room, None, None)]
                for inp in range(len(INPUTS)):
                    for e in ends:
                        b_db, b_half = results[(ri, mi, room, inp, e)]
                        first = e // BLOCK
                        rec[inp][mi].append(recovery_s(ref_db, b_db, first))
                        loud, off1 = off_blocks(ref_db, b_db, first + LATE_FIRST_BLOCK,
                                                WINDOW_BLOCKS - LATE_FIRST_BLOCK)
                        _, off6 = off_blocks(ref_db, b_db, first + LATE_FIRST_BLOCK,
                                             WINDOW_BLOCKS - LATE_FIRST_BLOCK, 6.0)
                        gated += int(loud.sum())
                        over1 += int(off1.sum())
                        over6 += int(off6.sum())
                        heard = ref_half[e] > GATE_DB
                        halves.extend(np.abs(b_half[e] - ref_half[e])[heard])
            label = name if len(modes) == 1 else "%s: mode %d" % (name, mode.ns_mode)
            late.append((label, 100.0 * over1 / max(gated, 1), 100.0 * over6 / max(gated, 1),
                         float(np.median(halves)), float(np.max(halves))))
        for inp in range(len(INPUTS)):
            cells.append(cell(rec[inp]))
        print("| %s | %s |" % (name, " | ".join(cells)))
    print()
    print("From 1 s after the burst on (all bursts of a configuration): blocks more than 1 dB and more "
          "than 6 dB off; half-second level differences, median and largest:")
    for label, p1, p6, hm, hx in late:
        print("  %-70s %5.1f %%  %5.2f %%  %5.2f dB  %5.1f dB" % (label, p1, p6, hm, hx))
    print("  largest: %.1f %% more than 1 dB off, %.2f %% more than 6 dB off; median half second "
          "within %.2f dB; every half second within %.1f dB"
          % (max(r[1] for r in late), max(r[2] for r in late), max(r[3] for r in late),
             max(r[4] for r in late)))
    print("(%d runs in %.0f s)" % (len(jobs), time.time() - t0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
