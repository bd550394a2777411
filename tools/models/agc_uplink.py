#!/usr/bin/python3
"""The AGC in the whole uplink, driven through libmurmex.so's exports: does it leave background
voices alone, and does it still level a talker?

Scenes: 30 s at 48 kHz in the scene lab's two-microphone rooms (tools/lab: image-method rooms,
RT60 0.3-0.8 s), each with a pink floor of its own at -70 dBFS on each microphone:
  voices K L     K voices talking throughout (pauses of 0.05-0.4 s), each from its own place
                 1.5-4 m from the pair and within 3 dB of the others at microphone 1, at L dBFS
                 together (power at microphone 1)
  crowd L        a recorded crowd as a diffuse field (independent sources only)
  noise NAME L   a noise recording as a diffuse field
  talker L       one talker 0.3-1 m from the pair, 70-110 degrees, active level L at microphone 1
  over L B       that talker at L over 10 voices at B
and, each with sets of its own (--only dry, rooms, farend; the rooms of --sets N are the first N):
  dry            K voices as above (3, 5, 8, 10) without a room: each microphone hears only the
                 direct path, at -52 and -43 dBFS; 4 sets
  rooms          3 and 5 voices in rooms of RT60 0.4-0.8 s, each voice's direct path scaled to a
                 direct-to-reverberant ratio of -8 to 0 dB at microphone 1, at -52 and -43 dBFS;
                 and 3 very distant voices (DRR -14 dB); 4 sets
  farend         a far-end talker throughout (reference at -25 dBFS, loudspeaker 5-30 cm from the
                 pair, echo at -30 dBFS at microphone 1, through the room) over voices at -45 dBFS:
                 5 in a room, 5 with the direct path 3 dB over the reverberation (3 sets each),
                 10 without a room (9 sets); the reference goes to the uplink
Every scene runs twice on fresh instances: murmex_host's defaults (everything on, AGC toward
-20 dBFS with at most 20 dB) and the same with the AGC off.

Figures:
  background   output power from 5 s on, AGC on minus AGC off, dB (the canceller has had the
               far end's first 5 s); per group, how many sets rose by more than 3 dB
  far end      also the output with the AGC off against microphone 1, and against the voices
               alone there, from 5 s on, dB
  talker       the AGC's own speech level of the output (power mean of the 16 ms frame peaks
               over the talker's active frames, from 3 s on) minus the target, dB; and the
               output's active power level, dBFS

Sources (--speech): val, the AGC validation split's speakers (training files no continuation
fits, tune_agc.validation_split), for choosing; test, the corpus's held-out split; independent,
recordings outside the corpus (independent.py: one English talker, French, Italian and Russian
voices, a recorded crowd, machinery, train and harbour loops), for the final figures only.

usage (from the repository root, after a release build):
  /usr/bin/python3 tools/models/agc_uplink.py --speech test [--lib DIR/libmurmex.so] [--p1 IMAGE]
  /usr/bin/python3 tools/models/agc_uplink.py --speech test --only dry --only rooms --only farend
Without --only: background, talker and noise.
With --p1 the spectral model image is stored next to a copy of the library, which reads it
instead of its built-in one.
"""
import argparse
import hashlib
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from scipy.signal import oaconvolve, resample_poly

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "lab"))
import corpus  # noqa: E402
import features as F  # noqa: E402
import metrics  # noqa: E402
import room  # noqa: E402
import scene as scn  # noqa: E402
import sources as lab_sources  # noqa: E402
import uplink  # noqa: E402

RATE = 48000
SECONDS = 30.0
FLOOR_DB = -70.0
TARGET_DB = -20
BACKGROUND_FROM_S = 5.0
TALKER_FROM_S = 3.0

BACKGROUND = ([("voices", k, lvl) for k in (10, 5) for lvl in (-30, -35, -43, -52, -55)] +
              [("voices", 3, lvl) for lvl in (-35, -43, -52)] +
              [("crowd", 0, lvl) for lvl in (-30, -43, -55)] +
              [("babble", 0, -43)])
TALKER = [("talker", 0, lvl) for lvl in (-45, -35, -25, -15)] + [("over", -45, -30)]
# Scenes with sets of their own: (scene, sets). Their rooms follow their place in MORE, apart from
# the scenes above, so that adding one here moves no other scene's rooms; append only.
DRR_RT60 = (0.4, 0.8)  # the rooms whose direct path is set to a ratio
FAR_REF_DB = -25.0     # the far-end reference's active level
FAR_ECHO_DB = -30.0    # its echo's active level at microphone 1
SCENES = {
    "dry": [(("voices", k, lvl, "free"), 4) for k in (3, 5, 8, 10) for lvl in (-52, -43)],
    "rooms": ([(("voices", k, lvl, (-8.0, 0.0)), 4) for k in (3, 5) for lvl in (-52, -43)] +
              [(("voices", 3, lvl, (-14.0, -14.0)), 4) for lvl in (-52, -43)]),
    "farend": [(("farend", 5, -45, "room"), 3), (("farend", 5, -45, (3.0, 3.0)), 3),
               (("farend", 10, -45, "free"), 9)],
}
MORE = [s for g in SCENES.values() for s, _ in g]
RAISED_DB = 3.0  # a set counts as raised above this
NOISES = {"test": ["sc_running_tap.wav", "mg_birch_forest_rain.wav", "mg_winter_wind.wav",
                   "lc_TraficHigh3.wav", "kbd_typing_assembled_3.wav",
                   "moh_manolo_camp-morning_coffee.wav"],
          "independent": ["IndustryHigh1.wav", "Harbor1.wav", "RailTrain1.wav"]}


class Voices(lab_sources.Sources):
    """The lab's talker and babble draws over a given list of utterances."""

    def __init__(self, rng, utterances):
        self.rng = rng
        self.synthetic = False
        self._utt = utterances
        self._pool = []

    def utterance(self):
        if not self._pool:
            self._pool = list(self.rng.permutation(len(self._utt)))
        return "u", self._utt[self._pool.pop()]


def load_sources(kind, corpus_dir):
    """{'speech': [...], 'voices': [...], 'crowd': [...], 'noise': {name: x}} at 16 kHz."""
    if kind == "independent":
        import independent
        s = independent.sources()
        return dict(speech=s.speech, voices=s.babble, crowd=s.crowd,
                    noise=dict(zip(s.noise_names, s.noise)))
    sp = corpus.split(corpus_dir)
    if kind == "val":
        import tune_agc
        names = tune_agc.validation_split(sp)["speech_val"]
        noise = {}
    else:
        names = sp["speech_test"]
        noise = {n: corpus.load(corpus_dir, "noise", n) for n in NOISES["test"]}
    utt = corpus.load_many(corpus_dir, "speech", names)
    # the talker and the voices never share an utterance
    return dict(speech=utt[::2], voices=utt[1::2], crowd=[], noise=noise)


def up(x):
    return resample_poly(np.asarray(x, np.float64), 3, 1)


class Room:
    def __init__(self, rng, rt60=(0.3, 0.8)):
        self.rt60 = rng.uniform(*rt60)
        self.dims = np.array([rng.uniform(5.0, 9.0), rng.uniform(4.0, 7.0), rng.uniform(2.6, 3.2)])
        m = np.minimum(1.8, 0.4 * self.dims)
        self.centre = np.array([m[0] + rng.uniform() * (self.dims[0] - 2 * m[0]),
                                m[1] + rng.uniform() * (self.dims[1] - 2 * m[1]),
                                rng.uniform(0.8, 1.1)])
        self.mics = scn.mic_positions(self.centre)
        self.rng = rng
        self.beta = None

    def render(self, dry16, angle, distance, path="room"):
        """(n, 2) at 48 kHz: a dry 16 kHz source at angle and distance from the pair."""
        pos, _ = scn.place(self.centre, angle, distance, self.dims, self.rng, rise=(0.0, 0.6))
        return self.convolve(up(dry16), pos, path)

    def convolve(self, x, pos, path="room"):
        """(n, 2): x at 48 kHz from pos through each microphone's response, which path picks:
        "room" the image-method room, "free" the direct path alone (free field: a delayed copy
        spread as 1/r), a number the room with the direct path scaled to that
        direct-to-reverberant ratio (dB) at microphone 1."""
        if self.beta is None:
            self.beta, _ = room.calibrate_reflection(self.dims, pos, self.mics[0], self.rt60)

        def ir(m, direct):
            return room.impulse_response(self.dims, pos, m, self.beta, RATE, self.rt60, direct)

        if path == "free":
            hs = [ir(m, True) for m in self.mics]
        else:
            hs = [ir(m, False) for m in self.mics]
            if path != "room":
                hs = room.with_drr(hs, [ir(m, True) for m in self.mics], path)
        n = len(x)
        return np.stack([oaconvolve(x, h)[:n] for h in hs], 1)


def diffuse(a16, b16):
    a, b = scn.diffuse_pair(up(a16), up(b16), RATE)
    return np.stack([a, b], 1)


def build(spec, src, seed):
    """{"mic": (n, 2), "near": the near talker at the microphones (n, 2) or None, "ref": the
    far-end reference (n,) or None, "voices": the background voices at the microphones (n, 2) with
    a far end, else None} of one scene."""
    kind, a, b = spec[:3]
    path = spec[3] if len(spec) > 3 else "room"
    rng = np.random.default_rng(seed)
    n16 = int(SECONDS * 16000)
    rm = Room(rng, DRR_RT60 if isinstance(path, tuple) else (0.3, 0.8))
    v = Voices(rng, src["voices"])
    near = ref = bg = None
    if kind in ("talker", "over"):
        t = Voices(rng, src["speech"]).talker(n16, [(int(0.5 * 16000), n16)])
        near = rm.render(t, rng.uniform(70, 110), rng.uniform(0.3, 1.0))
        near *= 10 ** ((b - metrics.active_level_db(near[:, 0], RATE)) / 20)
        bg = np.zeros_like(near)
        if kind == "over":
            bg = voices(rm, v, 10, rng, n16)
            bg *= 10 ** ((a - metrics.power_db(bg[:, 0])) / 20)
        mic = near + bg
    elif kind == "voices":
        mic = voices(rm, v, a, rng, n16, path)
    elif kind == "farend":
        bg = voices(rm, v, a, rng, n16, path)
        bg *= 10 ** ((b - metrics.power_db(bg[:, 0])) / 20)
        far = up(Voices(rng, src["speech"]).talker(n16, [(0, n16)]))
        ref = far * 10 ** ((FAR_REF_DB - metrics.active_level_db(far, RATE)) / 20)
        # the loudspeaker sits in the device, so its sound always comes through the room
        echo = rm.convolve(ref, scn.place_speaker(rm.centre, rng.uniform(0.05, 0.30), rng))
        echo *= 10 ** ((FAR_ECHO_DB - metrics.active_level_db(echo[:, 0], RATE)) / 20)
        mic = bg + echo
    elif kind == "babble":  # the lab's diffuse babble of six
        mic = diffuse(v.babble(n16), v.babble(n16))
    elif kind == "crowd":
        c = src["crowd"][rng.integers(len(src["crowd"]))]
        c = np.tile(c, 2 * n16 // len(c) + 2)
        o = rng.integers(len(c) - 2 * n16)
        mic = diffuse(c[o:o + n16], c[o + n16:o + 2 * n16][::-1])
    else:  # noise
        x = src["noise"][kind[6:]]
        x = np.tile(x, 2 * n16 // len(x) + 2)
        o = rng.integers(len(x) - 2 * n16)
        mic = diffuse(x[o:o + n16], x[o + n16:o + 2 * n16][::-1])
    if kind not in ("talker", "over", "farend"):
        mic = mic * 10 ** ((b - metrics.power_db(mic[:, 0])) / 20)
    mic = mic + pink_floor(rng, n16, mic.shape[0])
    return dict(mic=mic, near=near, ref=ref, voices=bg)


def pink_floor(rng, n16, n):
    """(n, 2): each microphone's own pink noise at FLOOR_DB."""
    out = np.zeros((n, 2))
    for m in range(2):
        f = up(lab_sources.synth_noise(rng, n16, "pink"))[:n]
        out[:, m] = f * 10 ** ((FLOOR_DB - metrics.power_db(f)) / 20)
    return out


def voices(rm, v, k, rng, n16, path="room"):
    """k voices through the room's responses (Room.convolve's path; a (lo, hi) range draws each
    voice's direct-to-reverberant ratio from it)."""
    acc = 0.0
    angles = rng.permutation(np.linspace(0, 180, k, endpoint=False) + rng.uniform(0, 180 / k))
    for i in range(k):
        dry = v.talker(n16, [(0, n16)], gap=(0.05, 0.4))
        distance = rng.uniform(1.5, 4.0)
        y = rm.render(dry, angles[i], distance,
                      rng.uniform(*path) if isinstance(path, tuple) else path)
        acc = acc + y * 10 ** ((rng.uniform(-3, 3) - metrics.power_db(y[:, 0])) / 20)
    return acc


def path_name(path):
    if path == "free":
        return "without a room"
    if path == "room":
        return "in a room"
    lo, hi = path
    return "DRR %+g dB" % lo if lo == hi else "DRR %+g to %+g dB" % (lo, hi)


def scene_name(spec):
    kind, a, b = spec[:3]
    if kind == "farend":
        return "far end, %d voices %s at %d dBFS" % (a, path_name(spec[3]), b)
    if len(spec) > 3:
        return "%d voices %s at %d dBFS" % (a, path_name(spec[3]), b)
    return {"voices": "%d voices at %d dBFS" % (a, b), "babble": "lab babble of 6 at %d dBFS" % b,
            "crowd": "recorded crowd at %d dBFS" % b, "talker": "talker at %d dBFS" % b,
            "over": "talker at %d over 10 voices at %d dBFS" % (b, a)}.get(
        kind, "%s at %d dBFS" % (kind[6:-4], b))


_CACHE = os.path.join(tempfile.gettempdir(), "murmex_agc_scenes")


def cache_file(key):
    return os.path.join(_CACHE, hashlib.sha1(repr(key).encode()).hexdigest()[:16] + ".npz")


def cached_arrays(key, make):
    """The {name: array} that make() returns, kept as float32 in the system temp folder under key
    (any value with a stable repr): building a scene costs far more than reading it back."""
    path = cache_file(key)
    if not os.path.exists(path):
        os.makedirs(_CACHE, exist_ok=True)
        tmp = "%s.%d.tmp.npz" % (path, os.getpid())
        np.savez(tmp, **{k: np.asarray(v, np.float32) for k, v in make().items()})
        os.replace(tmp, path)
    with np.load(path) as z:
        return {k: z[k] for k in z.files}


_PARTS = ("mic", "near", "ref", "voices")


def scene_file(spec, speech, seed):
    return cache_file(scene_key(spec, speech, seed))


def scene_key(spec, speech, seed):
    return (spec, speech, seed, SECONDS, 3)


def cached(spec, speech, seed, corpus_dir):
    """build's scene, built once and kept."""
    def make():
        sc = build(spec, load_sources_cached(speech, corpus_dir), seed)
        return {k: np.zeros(0) if sc[k] is None else sc[k] for k in _PARTS}
    z = cached_arrays(scene_key(spec, speech, seed), make)
    return {k: z[k] if k in z and z[k].size else None for k in _PARTS}


_SRC = {}


def load_sources_cached(speech, corpus_dir):
    """load_sources, kept on disk too: every scene is built in a process of its own, and the
    independent recordings take each one minutes to decode."""
    if speech not in _SRC:
        key = hashlib.sha1(repr((speech, os.path.abspath(corpus_dir))).encode()).hexdigest()[:16]
        path = os.path.join(_CACHE, "sources_%s.pkl" % key)
        if os.path.exists(path):
            with open(path, "rb") as f:
                _SRC[speech] = pickle.load(f)
        else:
            _SRC[speech] = load_sources(speech, corpus_dir)
            os.makedirs(_CACHE, exist_ok=True)
            with open(path + ".tmp%d" % os.getpid(), "wb") as f:
                pickle.dump(_SRC[speech], f, protocol=pickle.HIGHEST_PROTOCOL)
            os.replace(path + ".tmp%d" % os.getpid(), path)
    return _SRC[speech]


def library_with(p1, lib):
    """A folder holding a copy of the library and, with p1, that image in its stored form."""
    if not p1:
        return lib
    d = tempfile.mkdtemp(prefix="murmex_p1_")
    shutil.copy(lib, os.path.join(d, "libmurmex.so"))
    store = os.path.join(os.path.dirname(lib), "model_store")
    subprocess.run([store, p1, os.path.join(d, "aiagc_p1.onnx.mbin")], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(d, "libmurmex.so")


def prepare(scene):
    cached(*scene)


def output(job):
    """Microphone 1's output channel of one scene with the AGC on or off (agc 1 or 0)."""
    spec, speech, seed, corpus_dir, lib, agc = job
    sc = cached(spec, speech, seed, corpus_dir)
    ref = None if sc["ref"] is None else np.stack([sc["ref"], sc["ref"]], 1)
    return uplink.Library(lib).run(uplink.Mode().copy(agc=agc), sc["mic"], ref)[0][:, 0]


def figures(spec, speech, seed, corpus_dir, y_on, y_off):
    sc = cached(spec, speech, seed, corpus_dir)
    mic, near = sc["mic"], sc["near"]
    y_on, y_off = np.asarray(y_on, np.float64), np.asarray(y_off, np.float64)
    n = mic.shape[0]
    if near is None:
        a = int(BACKGROUND_FROM_S * RATE)
        out = dict(rise=metrics.power_db(y_on[a:n]) - metrics.power_db(y_off[a:n]))
        if sc["voices"] is not None:
            out["off_mic"] = metrics.power_db(y_off[a:n]) - metrics.power_db(mic[a:n, 0])
            out["off_voices"] = metrics.power_db(y_off[a:n]) - metrics.power_db(sc["voices"][a:n, 0])
        return out
    lag, _ = metrics.find_lag(y_off, mic[:, 0], int(0.2 * RATE), 0, RATE)
    out = {}
    clean = resample_poly(near[:, 0].astype(np.float64), 1, 3)
    act = F.active_frames(clean)
    k = int(TALKER_FROM_S * 16000) // F.AGC_N
    for tag, y in (("on", y_on), ("off", y_off)):
        y16 = resample_poly(metrics.shift(y, lag, n), 1, 3)[:len(clean)]
        out["level_" + tag] = F.speech_level_db(y16[k * F.AGC_N:], act[k:]) - TARGET_DB
        a16 = np.repeat(act, F.AGC_N)[:len(y16)]
        a16[:k * F.AGC_N] = False
        out["power_" + tag] = metrics.power_db(y16[a16])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--speech", choices=["val", "test", "independent"], default="test")
    ap.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus"))
    ap.add_argument("--lib", default=uplink.default_library())
    ap.add_argument("--p1", help="spectral model image to run instead of the built-in one")
    ap.add_argument("--seeds", type=int, default=2,
                    help="rooms per scene of background, talker and noise [2]")
    ap.add_argument("--sets", type=int, default=None,
                    help="at most this many of the sets of each scene of %s" % ", ".join(SCENES))
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--only", choices=["background", "talker", "noise"] + list(SCENES),
                    action="append", help="groups to run [background, talker and noise]")
    a = ap.parse_args()
    lib = library_with(a.p1, os.path.abspath(a.lib))
    groups = {"background": [s for s in BACKGROUND if a.speech == "independent" or s[0] != "crowd"],
              "talker": TALKER,
              "noise": [("noise:" + nm, 0, -43) for nm in NOISES.get(a.speech, [])]}
    everything = [s for g in groups.values() for s in g]
    # (group, scene, seeds): a scene's rooms follow from its place among all scenes, whatever
    # --only picks
    runs = [(name, s, [1000 + 17 * everything.index(s) + j for j in range(a.seeds)])
            for name, g in groups.items() if (not a.only or name in a.only) for s in g]
    runs += [(name, s, [5000 + 17 * MORE.index(s) + j for j in range(min(n, a.sets or n))])
             for name, g in SCENES.items() if a.only and name in a.only for s, n in g]
    # scenes are built once (cached), then run; every run (AGC on, AGC off) is the first instance
    # of a process of its own: the comfort noise's generator is per thread and would carry over
    scenes = [(s, a.speech, seed, a.corpus) for _, s, seeds in runs for seed in seeds]
    if not all(os.path.exists(scene_file(s, sp, seed)) for s, sp, seed, _ in scenes):
        load_sources_cached(a.speech, a.corpus)  # decoded here once, not in every worker
    with ProcessPoolExecutor(a.jobs) as pool:
        list(pool.map(prepare, scenes))
    with ProcessPoolExecutor(a.jobs, max_tasks_per_child=1) as pool:
        ys = list(pool.map(output, [sc + (lib, agc) for sc in scenes for agc in (1, 0)]))
    res = [figures(*sc, ys[2 * i], ys[2 * i + 1]) for i, sc in enumerate(scenes)]
    print("sources: %s; library %s%s" % (a.speech, a.lib, "; p1 " + a.p1 if a.p1 else ""))
    at = 0
    rises = []
    for i, (name, s, seeds) in enumerate(runs):
        rs = res[at:at + len(seeds)]
        at += len(seeds)
        if "off_mic" in rs[0]:
            print("  %-46s AGC on vs off %s dB; AGC off, output vs microphone 1 %s, vs the voices "
                  "there %s dB" % (scene_name(s), " ".join("%+5.1f" % r["rise"] for r in rs),
                                   " ".join("%+5.1f" % r["off_mic"] for r in rs),
                                   " ".join("%+5.1f" % r["off_voices"] for r in rs)))
        elif "rise" in rs[0]:
            print("  %-40s AGC on vs off %s dB" % (scene_name(s), " ".join(
                "%+6.1f" % r["rise"] for r in rs)))
        else:
            print("  %-40s speech level vs target: AGC on %s, off %s dB; active power on %s dBFS"
                  % (scene_name(s), " ".join("%+5.1f" % r["level_on"] for r in rs),
                     " ".join("%+5.1f" % r["level_off"] for r in rs),
                     " ".join("%6.1f" % r["power_on"] for r in rs)))
        rises += [r["rise"] for r in rs if "rise" in r]
        if i + 1 == len(runs) or runs[i + 1][0] != name:
            if rises:
                print("  %s: %d of %d sets above %+.0f dB, range %+.1f to %+.1f dB" % (
                    name, sum(r > RAISED_DB for r in rises), len(rises), RAISED_DB, min(rises),
                    max(rises)))
            rises = []
    return 0


if __name__ == "__main__":
    sys.exit(main())
