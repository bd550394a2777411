"""N seeded scenes of every kind, one run each, one summary table.

Each kind draws its own ranges of parameters from the scene's seed (`suite_params`); the talker
alternates between broadside (odd-numbered scenes: 85-95 degrees) and off broadside (even: 20-45 or
135-160 degrees), so that both direction figures get scenes.
"""
import hashlib
import json
import os
import shutil
import tempfile
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import figures
import scene as scn
import uplink
from sources import DIFFUSE_NOISES, POINT_NOISES, default_corpus_dir

KIND_ORDER = ["near", "far", "double", "silence", "mixed"]


def suite_params(kind, index, seed):
    """Scene parameters of scene `index` (from 1) of `kind` in a suite seeded with `seed`."""
    scene_seed = seed * 1000 + KIND_ORDER.index(kind) * 100 + index
    rng = np.random.default_rng(scene_seed + 7)
    p = dict(kind=kind, seed=scene_seed, seconds=float(rng.uniform(20.0, 60.0)))
    if index % 2 == 1:
        p["angle"] = float(rng.uniform(85.0, 95.0))
    else:
        off = float(rng.uniform(20.0, 45.0))
        p["angle"] = off if rng.uniform() < 0.5 else 180.0 - off
    p["diffuse"] = str(rng.choice(["babble"] + DIFFUSE_NOISES))
    interferer = str(rng.choice(["off", "speech", "noise"]))
    p["interferer"] = str(rng.choice(POINT_NOISES)) if interferer == "noise" else interferer
    p["interferer_snr"] = float(rng.uniform(5.0, 20.0))
    p["stationary_snr"] = float(rng.uniform(40.0, 50.0))
    p["esr_db"] = float(rng.uniform(-5.0, 5.0))
    p["nonlinear"] = float(rng.uniform(0.1, 0.4)) if rng.uniform() < 0.5 else 0.0
    p["path_change"] = "pair" if index % 3 == 0 else "speaker"
    if kind in ("near", "silence"):
        p["diffuse_snr"] = float(rng.uniform(0.0, 20.0))
    elif kind == "far":
        # quiet enough for the echo figures to reach well past 20 dB
        p["diffuse_snr"] = float(rng.uniform(30.0, 40.0))
        p["interferer"] = "off"
        p["esr_db"] = float(rng.uniform(0.0, 10.0))
    elif kind == "double":
        p["diffuse_snr"] = float(rng.uniform(20.0, 35.0))
        p["interferer"] = "off"
    else:
        p["diffuse_snr"] = float(rng.uniform(10.0, 25.0))
    if kind in ("near", "silence"):
        p["path_change"] = "none"
    return p


def _cell(values, key):
    vals = [v for v in values if v is not None]
    if key in ("erle_t20_s", "erle_after_t20_s"):
        if not values:
            return "-"
        if not vals:
            return "never 0/%d" % len(values)
        return "%.2f %d/%d" % (float(np.median(vals)), len(vals), len(values))
    if not vals:
        return "-"
    fmt = "%.3f" if key.startswith("stoi") else "%.1f"

    def text(v):
        t = fmt % v
        return t[1:] if t.startswith("-") and float(t) == 0 else t
    med = text(float(np.median(vals)))
    if len(vals) == 1:
        return med
    return "%s [%s,%s]" % (med, text(min(vals)), text(max(vals)))


# Spatial rows split by where the talker stands.
def _broadside(r):
    a = r["figures"].get("talker_angle_deg")
    return a is not None and abs(a - 90.0) <= 10.0


def _off_broadside(r):
    a = r["figures"].get("talker_angle_deg")
    return a is not None and abs(a - 90.0) >= 30.0


def _summary_rows():
    rows = []
    for k, g, l, u in figures.FIGURES:
        if k == "talker_angle_deg":
            continue
        if k == "gate_effect_db":
            rows.append((k, g, l + ": off broadside", u, _off_broadside))
            rows.append((k, g, l + ": broadside", u, _broadside))
        elif k == "near_level_dbfs":
            rows.append((k, g, l + ": broadside", u, _broadside))
        else:
            rows.append((k, g, l, u, None))
    return rows


SUMMARY_ROWS = _summary_rows()


def summary_table(results, mode_text, ref_mode_text):
    """Rows: figures; columns: kinds of scene. A cell: median [min,max] over the scenes where the figure
    applies; times to 20 dB: median over the scenes that reach it, and how many did."""
    kinds = [k for k in KIND_ORDER if any(r["kind"] == k for r in results)]
    w = 24
    lines = ["suite: %d scenes (%s)" % (len(results), ", ".join(
        "%d %s" % (sum(r["kind"] == k for r in results), k) for k in kinds)),
        "test mode:      " + mode_text, "reference mode: " + ref_mode_text,
        "cells: median [min,max] over the scenes where a figure applies; t20: median of those reaching 20 dB, "
        "reached/scenes",
        "%-12s %-52s %-5s" % ("group", "figure", "unit") + "".join("%-*s" % (w, k) for k in kinds)]
    for key, group, label, unit, pick in SUMMARY_ROWS:
        cells = []
        for k in kinds:
            rs = [r for r in results if r["kind"] == k and (pick is None or pick(r))]
            vals = [r["figures"].get(key) for r in rs]
            if key in ("erle_t20_s", "erle_after_t20_s"):
                lim = key[:-2] + "_limit_s"
                vals = [v for v, r in zip(vals, rs) if v is not None or r["figures"].get(lim) is not None]
            cells.append(_cell(vals, key))
        lines.append("%-12s %-52s %-5s" % (group, label, unit) + "".join("%-*s" % (w, c) for c in cells))
    return "\n".join(lines) + "\n"


def generated_with(d, p, corpus=None, synthetic=False):
    """Whether scene directory d already holds the scene of parameters p from the same kind of sources."""
    try:
        with open(os.path.join(d, "scene.json")) as f:
            meta = json.load(f)
    except (OSError, ValueError):
        return False
    want_synthetic = synthetic or not os.path.isdir(os.path.join(corpus or default_corpus_dir(), "speech"))
    return (meta["sources"] == "synthetic") == want_synthetic and \
        all(meta["params"].get(k) == v for k, v in p.items()) and \
        all(os.path.exists(os.path.join(d, f)) for f in meta["files"])


SCENE_CACHE = os.path.join(tempfile.gettempdir(), "murmex_lab_scenes")


def cached_scene(p, corpus=None, synthetic=False, root=None):
    """The directory of the scene of parameters p (set values only, as scene.generate takes them) under
    root [the system temp folder's murmex_lab_scenes], generated first unless it is already there. The
    name follows from the parameters and the sources, so that commands comparing modes or models build
    each scene once. A scene is written to a folder of its own and then renamed into place, so that a
    process that stops half way, or another process building the same scene, leaves no half scene."""
    p = {k: v for k, v in p.items() if v is not None and k not in ("corpus", "synthetic")}
    root = root or SCENE_CACHE
    key = repr((sorted(p.items()), os.path.abspath(corpus or default_corpus_dir()), bool(synthetic)))
    d = os.path.join(root, hashlib.sha1(key.encode()).hexdigest()[:16])
    if not generated_with(d, p, corpus, synthetic):
        os.makedirs(root, exist_ok=True)
        tmp = tempfile.mkdtemp(prefix="new_", dir=root)
        scn.generate(tmp, corpus=corpus, synthetic=synthetic, **p)
        shutil.rmtree(d, ignore_errors=True)
        try:
            os.rename(tmp, d)
        except OSError:  # built meanwhile by another process
            shutil.rmtree(tmp, ignore_errors=True)
    return d


def _scene_job(job):
    """One scene of a suite, in a worker process: (result, directory)."""
    d, p, corpus, synthetic, reuse, lib_path, mode, ref_mode, tag, events = job
    if not (reuse and generated_with(d, p, corpus, synthetic)):
        scn.generate(d, corpus=corpus, synthetic=synthetic, **p)
    runner = figures.Runner(uplink.Library(lib_path), mode, ref_mode, tag, events=events)
    return runner.scene(d), d


def run_suite(out_dir, runner, n, seed, kinds=KIND_ORDER, corpus=None, synthetic=False, log=None, reuse=False,
              jobs=1):
    """Generates (or, with reuse, keeps what is already there) and runs the scenes, `jobs` at a time;
    returns the results and the summary table, both also written to out_dir. CPU time is measured per
    thread, so parallel scenes do not count each other's work (they do share the machine's caches)."""
    todo = []
    for kind in kinds:
        for i in range(1, n + 1):
            d = os.path.join(out_dir, "%s-%02d" % (kind, i))
            todo.append((d, suite_params(kind, i, seed), corpus, synthetic, reuse, runner.lib.path, runner.mode,
                         runner.ref_mode, runner.tag, runner.events))
    results = []
    if jobs > 1:
        with ProcessPoolExecutor(max_workers=jobs) as pool:
            for r, d in pool.map(_scene_job, todo):
                results.append(r)
                if log:
                    log("%s done" % d)
    else:
        for job in todo:
            r, d = _scene_job(job)
            results.append(r)
            if log:
                log("%s done" % d)
    text = summary_table(results, runner.mode.describe(), runner.ref_mode.describe())
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "summary_%s.txt" % runner.tag), "w") as f:
        f.write(text)
    with open(os.path.join(out_dir, "summary_%s.json" % runner.tag), "w") as f:
        json.dump(dict(mode=runner.mode.to_dict(), ref_mode=runner.ref_mode.to_dict(), scenes=results), f, indent=1)
    return results, text
