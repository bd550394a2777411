#!/usr/bin/python3
"""Far-end ERLE of the uplink with and without the AGC: the README's table for rooms 101-108.

Each room is the scene of
  lab.py scene --kind far --seconds 30 --seed S --near-db -28 --esr-db 0 --path-change speaker
(far-end single talk over the lab's babble, the loudspeaker moving half way), and each row the
"ERLE median from 3 s after far-end onset" of
  lab.py run DIR --stage echo [ROW'S OPTIONS]
with the rows' options: AGC off `--agc off --ref-agc off`; AGC on (none); AGC on with the echo's
reference run without it `--ref-agc off`. The options go through lab.py's own parsers, and each scene
runs through figures.Runner as lab.py run does, in a fresh process: run A (the output) is the first
instance on its thread; runs C and E (the echo going in) have the echo path off, so the echo
suppressor's comfort noise, the one draw from the per-thread generator, is A's alone.

usage (from the repository root, after a release build):
  /usr/bin/python3 tools/lab/agc_erle.py [--lib build/release/libmurmex.so] [--p1 IMAGE] [--jobs 3]
Scenes are kept under the system temp folder (suite.cached_scene), so a rerun with another library
or model only reruns the library.
"""
import argparse
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "models"))
import figures  # noqa: E402
import lab  # noqa: E402
import suite  # noqa: E402
import uplink  # noqa: E402
from agc_uplink import library_with  # noqa: E402

SCENE = "--kind far --seconds 30 --near-db -28 --esr-db 0 --path-change speaker"
STAGE = "--stage echo"
ROWS = [("AGC off (`--agc off --ref-agc off`)", "--agc off --ref-agc off"),
        ("AGC on", ""),
        ("AGC on, the echo's reference run without it (`--ref-agc off`)", "--ref-agc off")]
FIGURE = "erle_median_db"


def scene_kwargs(seed, corpus=None):
    """lab.py scene's parameters of the room with this seed."""
    ap = argparse.ArgumentParser()
    lab.add_scene_options(ap)
    args = ap.parse_args(SCENE.split() + ["--seed", str(seed)] + (["--corpus", corpus] if corpus else []))
    return lab.scene_kwargs(args)


def modes(options):
    """lab.py run's (test mode, reference mode) with these options."""
    ap = argparse.ArgumentParser()
    lab.add_run_options(ap)
    return lab.modes_from(ap.parse_args(STAGE.split() + options.split()))


def _make_scene(job):
    seed, corpus = job
    kw = scene_kwargs(seed, corpus)
    return suite.cached_scene(kw, kw.get("corpus"))


def _run(job):
    d, options, lib_path = job
    mode, ref_mode = modes(options)
    return figures.Runner(uplink.Library(lib_path), mode, ref_mode, write=False).scene(d)["figures"][FIGURE]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lib", default=uplink.default_library())
    ap.add_argument("--p1", help="AGC spectral model image to run instead of the built-in one")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--seeds", default="101-108", help="rooms: FIRST-LAST or a comma list [101-108]")
    ap.add_argument("--corpus", help="corpus directory [../shared/corpus from the repository]")
    a = ap.parse_args(argv)
    if "-" in a.seeds:
        first, last = (int(v) for v in a.seeds.split("-"))
        seeds = list(range(first, last + 1))
    else:
        seeds = [int(v) for v in a.seeds.split(",")]
    lib = library_with(a.p1, os.path.abspath(a.lib))
    t0 = time.time()
    with ProcessPoolExecutor(a.jobs) as pool:
        dirs = list(pool.map(_make_scene, [(s, a.corpus) for s in seeds]))
    t1 = time.time()
    jobs = [(d, options, lib) for _, options in ROWS for d in dirs]
    # a process per scene and row: the comfort noise's generator is per thread and would carry over
    with ProcessPoolExecutor(a.jobs, max_tasks_per_child=1) as pool:
        res = list(pool.map(_run, jobs))
    t2 = time.time()

    print("far-end ERLE median from 3 s after the far end starts, dB: lab.py scene %s --seed S; "
          "lab.py run DIR %s [row's options]" % (SCENE, STAGE))
    print("library %s%s" % (a.lib, "; p1 " + a.p1 if a.p1 else ""))
    print()
    print("| room | %s |" % " | ".join(str(s) for s in seeds))
    print("|---|" + "---|" * len(seeds))
    for i, (label, _) in enumerate(ROWS):
        row = res[i * len(seeds):(i + 1) * len(seeds)]
        print("| %s | %s |" % (label, " | ".join("-" if v is None else "%.1f" % v for v in row)))
    print()
    print("scenes %.0f s, runs %.0f s (%d scene runs, %d at a time)" % (t1 - t0, t2 - t1, len(jobs), a.jobs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
