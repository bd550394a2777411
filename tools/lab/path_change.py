#!/usr/bin/python3
"""Does the AGC raise the residual echo while the canceller re-converges after an echo-path change?

Scenes (scene.generate, held-out corpus speech): far-end single talk, 20 s, the echo at -28 dBFS at
microphone 1 (active level), diffuse pink noise or the lab's babble 15 dB under it (-43 dBFS), the
microphones' own noise 40 dB under it; 10 s in the loudspeaker moves ("loudspeaker moves"), or the
whole device moves ("device moves"). A fixed list of rooms: seeds 201-216, and 201-232 for the device
move (the same seed is the same room, talker and noise in every set). "louder echo": the loudspeaker
moves and the echo is 10 dB louder (-18 dBFS); everything else, the noise included, is as before.

Runs of every scene (each the first instance in a fresh process: the echo suppressor's comfort noise
draws from one generator per thread):
  everything on     murmex_host's defaults: echo path, spatial, ns-mode 2, AGC toward -20 dBFS, max 20 dB
  AGC off           the same with the AGC off
  echo path alone   the echo canceller and suppressor on, everything else off (spatial off, ns-mode 0,
                    AGC off): what the echo stages alone leave of the echo
  on + reset        everything on, and the host's echo-canceller reset event (code 12, value 1) sent
                    before the block that starts at the change (block 625)

Figure per room: output power over microphone 1's power on 1 s windows starting at the change and
every 0.1 s after, the last one ending with the scene; the output (channel 1) is aligned to the
microphone by the uplink's latency, as the lab aligns a run whose output no longer resembles its input
(figures.resolve_lags): its own lag where the output still resembles the microphone, else the lag
of the same mode run on the first scene's microphones with a silent reference, where the echo
passes and the output follows the input (the latency does not depend on the signal). The room's figure is its
largest window; it "rose" if that is above 0 dB; "last above" is the end of its last window above
0 dB, in seconds after the change (10 s: up to the scene's end). For comparison, the rooms whose
output rose above microphone 1 before the change: windows from 3 s in (the canceller converged)
to the change.

Printed per noise, path change and run: the rooms that rose out of N, the largest rise, the median
[min, max] of the figure over the rooms, and the range of "last above" over the rooms that rose.

usage (from the repository root, after a release build):
  /usr/bin/python3 tools/lab/path_change.py [--lib build/release/libmurmex.so] [--p1 IMAGE] [--jobs 3]
Scenes are kept under the system temp folder (suite.cached_scene), so a rerun with another library
or model only reruns the library.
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
import figures  # noqa: E402
import metrics  # noqa: E402
import scene as scn  # noqa: E402
import suite  # noqa: E402
import uplink  # noqa: E402
from agc_uplink import library_with  # noqa: E402

SECONDS = 20.0
CHANGE_S = 10.0
ECHO_DB = -28.0
NOISE_UNDER_DB = 15.0
WIN_S, HOP_S = 1.0, 0.1
BEFORE_FROM_S = 3.0
AEC_RESET = 12  # CORE_EVENT_AEC_RESET in include/murmex.h
NOISES = ["pink", "babble"]

# name: (label, scene parameters, rooms)
SETS = [
    ("speaker", "loudspeaker moves", dict(path_change="speaker", esr_db=0.0), range(201, 217)),
    ("louder", "louder echo (-18)", dict(path_change="speaker", esr_db=10.0), range(201, 217)),
    ("pair", "device moves", dict(path_change="pair", esr_db=0.0), range(201, 233)),
]
RUNS = [
    ("on", "everything on", uplink.Mode(), False),
    ("off", "AGC off", uplink.Mode(agc=0), False),
    ("echo", "echo path alone", uplink.Mode(spatial=0, ns_mode=0, agc=0), False),
    ("reset", "on + reset", uplink.Mode(), True),
]


def scene_params(noise, extra, seed):
    p = dict(kind="far", seconds=SECONDS, seed=seed, near_db=ECHO_DB, diffuse=noise,
             diffuse_snr=NOISE_UNDER_DB, path_change_at=CHANGE_S)
    p.update(extra)
    return p


def room_figure(starts, ratios, change_s, win_s=WIN_S):
    """(largest window in dB, end of the last window above 0 dB in seconds after the change, or None)
    of one room's windows (start times, output over microphone 1 in dB)."""
    above = np.flatnonzero(ratios > 0.0)
    last = float(starts[above[-1]] + win_s - change_s) if len(above) else None
    return float(np.max(ratios)), last


def reset_block(change_s):
    """The block before which the reset is sent: the one that starts at the change (or just after)."""
    return int(np.ceil(change_s * uplink.RATE / uplink.BLOCK - 1e-9))


def _make_scene(job):
    p, corpus = job
    return suite.cached_scene(p, corpus)


def _max_lags():
    return int(figures.MAX_LAG_S * scn.RATE), -int(0.01 * scn.RATE)


def _passed(job):
    """The lag of a run's mode where the output follows the microphone: the microphones of a scene
    with a silent reference (the echo passes as if it were a talker), in a fresh process."""
    d, run, lib_path = job
    mode = next(r for r in RUNS if r[0] == run)[2]
    _, sig = scn.load(d)
    out = uplink.Library(lib_path).run(mode, sig["mic"].astype(np.float32), None)[0][:, 0]
    return metrics.find_lag(out.astype(np.float64), sig["mic"][:, 0], *_max_lags(), scn.RATE)


def _run(job):
    """One run in a fresh process: (largest dB, last above s, lag used)."""
    d, run, lib_path, passed = job
    _, _, mode, reset = next(r for r in RUNS if r[0] == run)
    meta, sig = scn.load(d)
    change = meta["path_change"]["at"]
    events = [(reset_block(change), AEC_RESET, 1)] if reset else []
    out = uplink.Library(lib_path).run(mode, sig["mic"].astype(np.float32), sig["ref"].astype(np.float32),
                                       events=events)[0][:, 0].astype(np.float64)
    # The latency does not depend on the signal: this run's own peak where the output still
    # resembles the microphone, else that of its mode with the echo passing.
    found = {"A": metrics.find_lag(out, sig["mic"][:, 0], *_max_lags(), scn.RATE), "P": passed}
    lag = figures.resolve_lags(found, {"A": "P"})["A"][0]
    n = sig["mic"].shape[0]
    y = metrics.shift(out, lag, n)
    starts, ratios = metrics.window_ratios_db(y, sig["mic"][:, 0], scn.RATE, change, WIN_S, HOP_S)
    largest, last = room_figure(starts, ratios, change)
    # the same before the change, once the canceller has had BEFORE_FROM_S to converge
    c = int(round(change * scn.RATE))
    _, before = metrics.window_ratios_db(y[:c], sig["mic"][:c, 0], scn.RATE, BEFORE_FROM_S, WIN_S, HOP_S)
    return largest, last, lag, float(np.max(before))


def _db(v):
    return "%+.1f" % v if round(v, 1) != 0 else "0.0"


def _rose(values):
    values = np.asarray(values)
    rose = values > 0.0
    return "%5s  %8s" % ("%d/%d" % (rose.sum(), len(values)), _db(values.max()) if rose.any() else "-")


def summary_line(figs):
    """'rose K/N, largest, median [min, max], last above' of one condition's (largest, last) pairs,
    then 'rose K/N, largest' of the largest windows before the change where figs hold them."""
    largest = np.array([f[0] for f in figs])
    lasts = [f[1] for f in figs if f[0] > 0.0]
    line = "%s  %-24s %-11s" % (
        _rose(largest), "%s [%s, %s]" % (_db(np.median(largest)), _db(largest.min()), _db(largest.max())),
        "%.1f-%.1f s" % (min(lasts), max(lasts)) if lasts else "-")
    if len(figs[0]) > 3:
        line += "  " + _rose([f[3] for f in figs])
    return line.rstrip()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lib", default=uplink.default_library())
    ap.add_argument("--p1", help="AGC spectral model image to run instead of the built-in one")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--corpus", help="corpus directory [../shared/corpus from the repository]")
    ap.add_argument("--rooms", action="store_true", help="also print every room's figure")
    a = ap.parse_args(argv)
    lib = library_with(a.p1, os.path.abspath(a.lib))
    t0 = time.time()

    scenes = [(noise, name, seed, scene_params(noise, extra, seed))
              for noise in NOISES for name, _, extra, seeds in SETS for seed in seeds]
    with ProcessPoolExecutor(a.jobs) as pool:
        dirs = list(pool.map(_make_scene, [(p, a.corpus) for _, _, _, p in scenes]))
    t1 = time.time()
    # a process per run: the comfort noise's generator is per thread and would carry over
    with ProcessPoolExecutor(a.jobs, max_tasks_per_child=1) as pool:
        passed = dict(zip([r[0] for r in RUNS], pool.map(_passed, [(dirs[0], r[0], lib) for r in RUNS])))
        jobs = [(d, run, lib, passed[run]) for d in dirs for run, _, _, _ in RUNS]
        res = list(pool.map(_run, jobs))
    t2 = time.time()
    fig = {}
    for (d, run, _, _), r in zip(jobs, res):
        fig[(d, run)] = r
    lags = sorted({r[2] for r in res})

    print("echo-path change in far-end single talk: %g s, echo %g dBFS at mic 1 (louder: %+g dB), "
          "diffuse noise %g dB under it, change at %g s" % (SECONDS, ECHO_DB, SETS[1][2]["esr_db"],
                                                            NOISE_UNDER_DB, CHANGE_S))
    print("library %s%s" % (a.lib, "; p1 " + a.p1 if a.p1 else ""))
    print("figure per room: largest %g s window (hop %g s) from the change on of output power over mic 1 "
          "power; rose: > 0 dB; last above: end of the last window > 0 dB, s after the change "
          "(scene ends %g s after it)" % (WIN_S, HOP_S, SECONDS - CHANGE_S))
    print("output latency (samples at 48 kHz): %s (with the echo passing: %s)" % (
        ", ".join(str(v) for v in lags), ", ".join("%s %d" % (k, v[0]) for k, v in passed.items())))
    print("before the change: the same figure on the windows from %g s to the change" % BEFORE_FROM_S)
    print("%-7s %-18s %-16s %5s  %8s  %-24s %-11s  %5s  %8s" % (
        "noise", "path change", "run", "rose", "largest", "median [min, max] dB", "last above", "before:",
        "largest"))
    for noise in NOISES:
        for name, label, _, seeds in SETS:
            ds = [d for (nz, nm, _, _), d in zip(scenes, dirs) if nz == noise and nm == name]
            for run, rlabel, _, _ in RUNS:
                figs = [fig[(d, run)] for d in ds]
                print("%-7s %-18s %-16s %s" % (noise, label, rlabel, summary_line(figs)))
                if a.rooms:
                    print("        rooms %s" % " ".join(
                        "%d:%s" % (s, _db(f[0])) for s, f in zip(seeds, figs)))
    print("scenes %.0f s, runs %.0f s (%d runs, %d at a time)" % (t1 - t0, t2 - t1, len(jobs) + len(RUNS),
                                                                    a.jobs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
