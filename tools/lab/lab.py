#!/usr/bin/python3
"""Uplink scene lab: two-microphone room scenes and the figures that judge the uplink.

  lab.py scene --out DIR [scene options]        write one seeded scene (WAVs + scene.json)
  lab.py run DIR [mode options]                 run the uplink on a scene, print its table
  lab.py suite --out DIR [--n N] [mode options] N scenes of every kind, one summary table

Run with Debian's Python (/usr/bin/python3, numpy and scipy: tools/install-deps.sh --lab) after a
release build (build/release/libmurmex.so). `lab.py COMMAND --help` lists every option; the module
docstrings of scene.py and figures.py say what is generated and how every figure is computed.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import figures  # noqa: E402
import scene as scn  # noqa: E402
import suite  # noqa: E402
import uplink  # noqa: E402

STAGES = {"echo": dict(echo_path=0), "spatial": dict(spatial=0), "noise": dict(ns_mode=0),
          "all": dict(echo_path=0, spatial=0, ns_mode=0)}


def _switch(v):
    if v in ("on", "1"):
        return 1
    if v in ("off", "0"):
        return 0
    raise argparse.ArgumentTypeError("takes on or off, not %r" % v)


def add_mode_options(ap, prefix="", what="test"):
    g = ap.add_argument_group(
        "%s mode" % what,
        "the EffectMode of the runs under test (defaults: murmex_host's)" if not prefix else
        "the reference mode: the test mode with the --stage stages off, then these changes")
    d = None if prefix else argparse.SUPPRESS

    def opt(name, **kw):
        g.add_argument("--" + prefix + name, dest=(prefix + name).replace("-", "_"), default=d, **kw)
    opt("processing", type=_switch, metavar="on|off", help="whole chain [on]")
    opt("capture-gain", type=int, metavar="DB", help="gain on both microphones [0]")
    opt("output-gain", type=int, metavar="DB", help="gain before the output limiter [0]")
    opt("echo-path", type=_switch, metavar="on|off", help="echo canceller and suppressor [on]")
    opt("spatial", type=_switch, metavar="on|off", help="spatial direction gains [on]")
    opt("ns-mode", type=int, metavar="N", help="noise-suppression mode [2]")
    opt("agc", type=_switch, metavar="on|off", help="neural AGC [on]")
    opt("agc-target", type=int, metavar="DB", help="AGC target, dBFS [-20]")
    opt("agc-max-gain", type=int, metavar="DB", help="AGC maximum gain [20]")
    opt("eq", type=_switch, metavar="on|off", help="six-band equaliser [off]")
    g.add_argument("--" + prefix + "eq-band", dest=(prefix + "eq_band").replace("-", "_"), action="append",
                   default=[], metavar="I:TYPE:FREQ:GAIN:Q",
                   help="band I (0..5); TYPE %s or 0..9; repeatable" % ", ".join(uplink.EQ_TYPES))


def _apply(mode, args, prefix):
    for f in uplink.Mode.FIELDS:
        v = getattr(args, prefix + f, None)
        if v is not None:
            setattr(mode, f, v)
    for b in getattr(args, prefix + "eq_band", []):
        i, band = uplink.parse_eq_band(b)
        mode.eq_bands[i] = band
    return mode


def modes_from(args):
    mode = _apply(uplink.Mode(), args, "")
    ref = mode.copy(**STAGES[args.stage])
    return mode, _apply(ref, args, "ref_")


def add_run_options(ap):
    ap.add_argument("--stage", choices=sorted(STAGES), default="all",
                    help="the stage under test, switched off in the reference mode: echo (echo path), "
                         "spatial, noise (ns-mode 0) or all three [all]")
    ap.add_argument("--tag", default="run", help="name of this run's output files [run]")
    ap.add_argument("--lib", default=None, help="libmurmex.so [build/release/libmurmex.so]")
    ap.add_argument("--event", action="append", default=[], metavar="BLOCK:CODE:VALUE",
                    help="runtime event CODE (1..12) with VALUE before 768-frame block BLOCK (block "
                         "= seconds x 62.5), in the runs of the test mode; repeatable")
    add_mode_options(ap)
    add_mode_options(ap, "ref-", "reference")


def add_scene_options(ap):
    d = scn.DEFAULTS
    g = ap.add_argument_group("scene", "unset values are drawn from the seed")
    g.add_argument("--kind", choices=scn.KINDS, default=d["kind"],
                   help="near / far single talk, double talk (after a far-only lead-in), silence, or mixed")
    g.add_argument("--seconds", type=float, default=d["seconds"], help="length [30]; calls run 20-60 s")
    g.add_argument("--segments", help="explicit plan instead of --kind: KIND:SECONDS,... "
                                      "(KIND near, far, double, silence)")
    g.add_argument("--seed", type=int, default=d["seed"])
    g.add_argument("--rt60", type=float, help="reverberation time, s [0.15-0.8]")
    g.add_argument("--room", help="LxWxH in metres [4-8 x 3-6 x 2.5-3.2]")
    g.add_argument("--angle", type=float, help="talker angle from the mic axis, 90 = broadside [20-160]")
    g.add_argument("--distance", type=float, help="talker distance, m [0.3-1.0]")
    g.add_argument("--speaker-distance", type=float, help="loudspeaker distance from the pair, m [0.05-0.3]")
    g.add_argument("--path-change", choices=["none", "speaker", "pair"],
                   help="echo-path change: the loudspeaker or the whole device moves [speaker with echo]")
    g.add_argument("--path-change-at", type=float, help="time of the change, s [half the scene]")
    g.add_argument("--nonlinear", type=float, default=d["nonlinear"], help="loudspeaker non-linearity 0..1 [0]")
    g.add_argument("--echo-delay-ms", type=float, default=d["echo_delay_ms"],
                   help="extra delay of the loudspeaker behind the reference [0]")
    g.add_argument("--near-db", type=float, default=d["near_db"], help="near speech level at mic 1, dBFS [-28]")
    g.add_argument("--far-db", type=float, default=d["far_db"], help="reference speech level, dBFS [-25]")
    g.add_argument("--esr-db", type=float, default=d["esr_db"],
                   help="echo-to-speech ratio at mic 1 (echo level minus the near level) [0]")
    g.add_argument("--diffuse", default=d["diffuse"],
                   help="diffuse noise: babble, pink, a held-out noise file name, or off [babble]")
    g.add_argument("--diffuse-snr", type=float, default=d["diffuse_snr"],
                   help="near speech level over diffuse noise power at mic 1 [15]")
    g.add_argument("--interferer", default=d["interferer"],
                   help="point interferer: speech, a held-out noise file name, pink, or off [off]")
    g.add_argument("--interferer-snr", type=float, default=d["interferer_snr"], help="[10]")
    g.add_argument("--interferer-angle", type=float, help="[at least 30 degrees from the talker]")
    g.add_argument("--stationary-snr", default=d["stationary_snr"],
                   help="near level over each microphone's own stationary noise, dB, or off [40]")
    g.add_argument("--lead-in", type=float, default=d["lead_in"], help="far-only lead-in of double talk, s [5]")
    g.add_argument("--corpus", help="corpus directory [../shared/corpus from the repository]")
    g.add_argument("--synthetic", action="store_true", help="synthesise talkers and noise even with a corpus")


def scene_kwargs(args):
    kw = {k: getattr(args, k) for k in scn.DEFAULTS if hasattr(args, k)}
    if kw.get("room"):
        kw["room"] = tuple(float(v) for v in args.room.lower().split("x"))
    s = kw.get("stationary_snr")
    kw["stationary_snr"] = "off" if s in ("off", None) else float(s)
    return kw


def main(argv=None):
    ap = argparse.ArgumentParser(prog="lab.py", description=__doc__.split("\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="Figures:\n" + figures.__doc__.split("Figures", 1)[1])
    sub = ap.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("scene", help="write one scene", description=scn.__doc__,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    a.add_argument("--out", required=True)
    add_scene_options(a)
    r = sub.add_parser("run", help="run the uplink on a scene and print its figures",
                       description=figures.__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    r.add_argument("scene_dir")
    add_run_options(r)
    s = sub.add_parser("suite", help="N scenes of every kind and one summary table", description=suite.__doc__,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("--out", required=True)
    s.add_argument("--n", type=int, default=5, help="scenes of each kind [5]")
    s.add_argument("--seed", type=int, default=1)
    s.add_argument("--kinds", default=",".join(suite.KIND_ORDER))
    s.add_argument("--corpus")
    s.add_argument("--synthetic", action="store_true")
    s.add_argument("--jobs", type=int, default=1, help="scenes generated and run at once [1]")
    s.add_argument("--reuse", action="store_true",
                   help="keep scenes already generated in --out with the same parameters (to compare modes)")
    s.add_argument("--quiet", action="store_true", help="no progress lines on standard error")
    add_run_options(s)
    args = ap.parse_args(argv)

    if args.cmd == "scene":
        meta = scn.generate(args.out, **scene_kwargs(args))
        print("scene %s: %s, %.1f s, RT60 %.2f s (measured %s), talker %s deg, sources: %s" % (
            args.out, meta["kind"], meta["seconds"], meta["room"]["rt60_target"], meta["room"]["rt60_measured"],
            meta["talker"]["angle"] if meta["talker"]["present"] else "-", meta["sources"]))
        return 0
    try:
        mode, ref_mode = modes_from(args)
        events = [uplink.parse_event(e) for e in args.event]
    except ValueError as e:
        ap.error(str(e))
    runner = figures.Runner(uplink.Library(args.lib), mode, ref_mode, args.tag, events=events)
    if args.cmd == "run":
        sys.stdout.write(figures.scene_table(runner.scene(args.scene_dir)))
        return 0
    kinds = [k for k in args.kinds.split(",") if k]
    for k in kinds:
        if k not in suite.KIND_ORDER:
            ap.error("unknown kind %s" % k)
    log = None if args.quiet else (lambda m: print(m, file=sys.stderr, flush=True))
    _, text = suite.run_suite(args.out, runner, args.n, args.seed, kinds, args.corpus, args.synthetic, log,
                              args.reuse, max(1, args.jobs))
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
