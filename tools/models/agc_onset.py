#!/usr/bin/python3
"""How fast the uplink's AGC takes a talker who starts over background voices.

Scenes (48 kHz, two microphones), each with a reference scene that lacks the background:
  lab     the scene lab's `lab.py scene --segments silence:12,near:18 --near-db -40 --seed S`:
          12 s without the talker, then 18 s of a talker at -40 dBFS, under the lab's diffuse
          babble 15 dB below the talker (--diffuse pink: pink noise instead); reference: the same
          scene with diffuse off. Held-out corpus speech.
  rooms   agc_uplink.py's image-method rooms (RT60 0.3-0.8 s, a pink floor at -70 dBFS): 5 or 10
          background voices throughout, and a talker 0.3-1 m away at 70-110 degrees who starts
          5-15 s in at an active level of -45..-30 dBFS at microphone 1, 10-20 dB over the voices
          (all drawn from the scene's seed); 30 s. Reference: the same without the voices.
          Sources: --speech as in agc_uplink.py.
Every scene runs through the uplink with murmex_host's defaults (AGC toward -20 dBFS, at most
20 dB) and with the AGC off, each run the first instance of a fresh process.

Figures (tools/lab/metrics.py onset_gain): the outputs aligned to the input; frames of 800
samples from the talker's onset; only the frames where the talker at microphone 1 is 10 dB or
more over everything else there count. Gain per frame: output power with the AGC over without,
dB; per 0.5 s window from the onset, the median over its frames.
  last 6 s  the median gain over the counted frames of the scene's last 6 s
  engage    seconds after the onset until no window gain is more than 3 dB under the last-6-s
            gain any more: the start of the first window from which no later window is; a gain
            the background has already raised when the talker starts, coming down from there,
            has engaged the talker at once
  settle    the same, with windows more than 3 dB over the last-6-s gain counting too: the start
            of the first window from which every later window with a value is within 3 dB of it
  diff      last-6-s gain of the scene minus that of its reference

usage (from the repository root, after a release build):
  /usr/bin/python3 tools/models/agc_onset.py [--group lab|rooms ...] [--seeds 1-8] [--jobs 3]
      [--speech val|test|independent] [--voices 5 10] [--rooms-per 6] [--lib LIB] [--p1 IMAGE]
"""
import argparse
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agc_uplink as AU  # noqa: E402  (puts tools/lab on the path)
import metrics  # noqa: E402
import scene as scn  # noqa: E402
import suite  # noqa: E402
import uplink  # noqa: E402

RATE = AU.RATE
FRAME = 800
LAB_SCENE = dict(segments="silence:12,near:18", near_db=-40.0)
ROOM_SEED0 = 5000


def parse_seeds(text):
    """'1-8' or '1,3,5-6' -> [1, ..., 8]"""
    out = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        out += list(range(int(a), int(b or a) + 1))
    return out


# ---- scenes: a scene is (group, seed, variant); its signals are (mic (n, 2), talker at mic 1,
# everything else at mic 1, onset sample)

def lab_scene(seed, diffuse, corpus_dir):
    """The folder of a lab scene, built once (suite.cached_scene)."""
    return suite.cached_scene(dict(LAB_SCENE, seed=seed, diffuse=diffuse), corpus_dir)


def room_scene(k, seed, speech, corpus_dir):
    """{near, voices, floor: (n, 2); info: [onset s, talker dB, voices dB, RT60]}, cached."""
    def make():
        src = AU.load_sources_cached(speech, corpus_dir)
        rng = np.random.default_rng(seed)
        n16 = int(AU.SECONDS * 16000)
        rm = AU.Room(rng)
        v = AU.Voices(rng, src["voices"])
        onset16 = int(round(rng.uniform(5.0, 15.0) * 16000))
        level, over = rng.uniform(-45.0, -30.0), rng.uniform(10.0, 20.0)
        t = AU.Voices(rng, src["speech"]).talker(n16, [(onset16, n16)])
        near = rm.render(t, rng.uniform(70, 110), rng.uniform(0.3, 1.0))
        near *= 10 ** ((level - metrics.active_level_db(near[:, 0], RATE)) / 20)
        bg = AU.voices(rm, v, k, rng, n16)
        bg *= 10 ** ((level - over - metrics.power_db(bg[:, 0])) / 20)
        floor = AU.pink_floor(rng, n16, near.shape[0])
        return dict(near=near, voices=bg, floor=floor,
                    info=np.array([onset16 / 16000, level, level - over, rm.rt60]))
    return AU.cached_arrays(("onset", k, speech, seed, AU.SECONDS, 1), make)


def signals(scene, a):
    group, seed, variant = scene
    if group == "lab":
        meta, sig = scn.load(lab_scene(seed, variant, a.corpus))
        onset = int(round(next(s["start"] for s in meta["segments"] if s["kind"] == "near") * RATE))
        return sig["mic"], sig["near"][:, 0], sig["mic"][:, 0] - sig["near"][:, 0], onset
    k, seed = seed
    z = room_scene(k, seed, a.speech, a.corpus)
    rest = z["floor"].astype(np.float64) + (z["voices"] if variant == "voices" else 0.0)
    near = z["near"].astype(np.float64)
    return near + rest, near[:, 0], rest[:, 0], int(round(z["info"][0] * 16000)) * 3


def build(job):
    scene, a = job
    group, seed, variant = scene
    if group == "lab":
        lab_scene(seed, variant, a.corpus)
    else:
        room_scene(seed[0], seed[1], a.speech, a.corpus)


def run(job):
    """One uplink run on a fresh instance: (lag, mic-1 output aligned to the input)."""
    scene, agc, a, lib = job
    mic = signals(scene, a)[0]
    mode = uplink.Mode() if agc else uplink.Mode().copy(agc=0)
    y = uplink.Library(lib).run(mode, mic.astype(np.float32))[0][:, 0].astype(np.float64)
    lag, _ = metrics.find_lag(y, mic[:, 0], int(0.2 * RATE), -int(0.01 * RATE), RATE)
    return lag, metrics.shift(y, lag, mic.shape[0]).astype(np.float32)


# ---- table

def fmt(v, spec):
    return spec % v if np.isfinite(v) else "-".rjust(len(spec % 0.0))


def summary(rows):
    """Over a group's scenes: engage and settle, median and max, and how many over 2 s and 4 s
    (a scene without a last-6-s gain counts as over); the largest |diff|."""
    parts = []
    for key in ("engage", "settle"):
        e = np.array([r["scene"][key] for r in rows])
        f = e[np.isfinite(e)]
        parts.append("%s median %s max %s, >2 s %d/%d, >4 s %d/%d" % (
            key, fmt(np.median(f) if len(f) else np.nan, "%.1f"), fmt(f.max() if len(f) else np.nan, "%.1f"),
            np.sum(~(e <= 2.0)), len(e), np.sum(~(e <= 4.0)), len(e)))
    d = np.abs([r["diff"] for r in rows])
    return "  summary: %s; largest |diff| %s dB" % (
        "; ".join(parts), fmt(np.nanmax(d) if np.isfinite(d).any() else np.nan, "%.1f"))


COLS = "  %-26s %6s %6s %6s | %6s %6s %6s | %6s"


def header():
    return COLS % ("scene", "engage", "settle", "last6", "engage", "settle", "last6", "diff")


def line(name, r):
    s, f = r["scene"], r["ref"]
    return COLS % (name, fmt(s["engage"], "%.1f"), fmt(s["settle"], "%.1f"), fmt(s["final"], "%+.1f"),
                   fmt(f["engage"], "%.1f"), fmt(f["settle"], "%.1f"), fmt(f["final"], "%+.1f"),
                   fmt(r["diff"], "%+.1f"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--group", choices=["lab", "rooms"], action="append",
                    help="scene group; repeatable [both]")
    ap.add_argument("--seeds", default="1-8", help="lab scene seeds, e.g. 1-8 or 1,3,5 [1-8]")
    ap.add_argument("--diffuse", choices=["babble", "pink"], nargs="+", default=["babble"],
                    help="the lab scenes' diffuse noise; the reference has none [babble]")
    ap.add_argument("--speech", choices=["val", "test", "independent"], default="val",
                    help="rooms' talkers and voices (agc_uplink.py): val for choosing [val]")
    ap.add_argument("--voices", type=int, nargs="+", default=[5, 10], help="rooms' voice counts [5 10]")
    ap.add_argument("--rooms-per", type=int, default=6, help="rooms per voice count [6]")
    ap.add_argument("--corpus", default=os.path.normpath(os.path.join(AU.ROOT, "..", "shared", "corpus")))
    ap.add_argument("--lib", default=uplink.default_library())
    ap.add_argument("--p1", help="spectral model image to run instead of the built-in one")
    ap.add_argument("--jobs", type=int, default=3)
    a = ap.parse_args()
    groups = a.group or ["lab", "rooms"]
    t0 = time.time()
    lib = AU.library_with(a.p1, os.path.abspath(a.lib))

    # (name, scene, reference scene) per group; a room's seed follows from its voice count and
    # index alone, so that --voices and --rooms-per add scenes without changing the others
    table = {}
    if "lab" in groups:
        for d in a.diffuse:
            table["lab " + d] = [("seed %d" % s, ("lab", s, d), ("lab", s, "off"))
                                 for s in parse_seeds(a.seeds)]
    if "rooms" in groups:
        for k in a.voices:
            table["rooms %d voices" % k] = [
                ("%d voices #%d" % (k, j + 1), ("rooms", (k, ROOM_SEED0 + 100 * k + j), "voices"),
                 ("rooms", (k, ROOM_SEED0 + 100 * k + j), "none")) for j in range(a.rooms_per)]
    scenes = list(dict.fromkeys(s for rows in table.values() for _, sc, rf in rows for s in (sc, rf)))
    builds = list(dict.fromkeys((g, s, v if g == "lab" else "") for g, s, v in scenes))  # a room holds both
    with ProcessPoolExecutor(a.jobs) as pool:
        list(pool.map(build, [(s, a) for s in builds]))
    t1 = time.time()
    # a process per run: the comfort noise's generator is per thread and would carry over
    jobs = [(s, agc, a, lib) for s in scenes for agc in (1, 0)]
    with ProcessPoolExecutor(a.jobs, max_tasks_per_child=1) as pool:
        out = dict(zip([(s, agc) for s, agc, _, _ in jobs], pool.map(run, jobs)))
    t2 = time.time()

    fig = {}
    for s in scenes:
        _, near, rest, onset = signals(s, a)
        fig[s] = metrics.onset_gain(out[s, 1][1], out[s, 0][1], near, rest, onset, RATE, FRAME)
    lags = sorted(set(v[0] for v in out.values()))
    print("AGC onset: library %s%s; rooms' sources %s; output lag %s samples" % (
        a.lib, "; p1 " + a.p1 if a.p1 else "", a.speech, ", ".join(map(str, lags))))
    for g, rows in table.items():
        ref = "diffuse off" if g.startswith("lab") else "no voices; after each room its onset, " \
            "the talker's and the voices' dBFS"
        print("%s: engage, settle s, last6 dB; left the scene, right the reference (%s)" % (g, ref))
        print(header())
        res = []
        for name, sc, rf in rows:
            r = dict(scene=fig[sc], ref=fig[rf], diff=fig[sc]["final"] - fig[rf]["final"])
            if sc[0] == "rooms":
                info = room_scene(sc[1][0], sc[1][1], a.speech, a.corpus)["info"]
                name += " %.1fs %+.0f/%+.0f" % (info[0], info[1], info[2])
            print(line(name, r))
            res.append(r)
        print(summary(res))
    print("scenes %.0f s, runs %.0f s (%d runs, %d jobs)" % (t1 - t0, t2 - t1, len(jobs), a.jobs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
