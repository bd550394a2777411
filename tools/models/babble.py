"""Background voices for the AGC's non-speech class: several talkers at once, each from its own
place in a room, none of them near.

A clip is k voices (k drawn from VOICES, weighted towards five to ten), each a stream of
utterances with short pauses (0.05-0.4 s, so a voice talks throughout, as the scene lab's babble
does), in DRY_SHARE of the clips as recorded (the scene lab's babble is such a sum), otherwise
each through an image-method room response of its own (tools/lab/room.py: a shoebox room of
RT60 0.25-0.9 s, the voice 1.5-4 m from the microphone), at -VOICE_GAIN_DB..+VOICE_GAIN_DB
against the others, so that no voice stands out as a talker of its own. Every clip is scaled to
unit RMS. Rooms are drawn once per seed and cached beside the checkpoints.
"""
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from scipy.signal import oaconvolve

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lab"))
import room  # noqa: E402

SR = 16000
VOICES = (3, 4, 5, 6, 7, 8, 10, 12, 16)
VOICE_WEIGHTS = (1.0, 1.0, 1.5, 1.5, 1.5, 1.5, 1.5, 1.0, 0.5)
GAPS = (0.05, 0.4)
VOICE_GAIN_DB = 3.0
DRY_SHARE = 0.25


def _one_room(seed):
    rng = np.random.default_rng(seed)
    dims = np.array([rng.uniform(4.0, 10.0), rng.uniform(3.0, 8.0), rng.uniform(2.5, 3.5)])
    rt60 = rng.uniform(0.25, 0.9)
    inside = lambda p: np.all(p > 0.3) and np.all(p < dims - 0.3)
    while True:
        mic = np.array([rng.uniform(0.5, dims[0] - 0.5), rng.uniform(0.5, dims[1] - 0.5),
                        rng.uniform(0.7, 1.3)])
        u = rng.standard_normal(3)
        u[2] *= 0.3
        src = mic + rng.uniform(1.5, 4.0) * u / np.linalg.norm(u)
        if inside(src):
            break
    beta, _ = room.calibrate_reflection(dims, src, mic, rt60)
    return room.impulse_response(dims, src, mic, beta, SR, rt60).astype(np.float32)


def room_bank(count, seed, cache_dir=None, jobs=None):
    """count image-method responses of voices 1.5-4 m away (cached as rooms_<seed>_<count>.npz)."""
    path = os.path.join(cache_dir, "rooms_%d_%d.npz" % (seed, count)) if cache_dir else None
    if path and os.path.exists(path):
        z = np.load(path)
        return [z["h%d" % i] for i in range(count)]
    with ProcessPoolExecutor(jobs or os.cpu_count()) as pool:
        hs = list(pool.map(_one_room, [seed * 100003 + i for i in range(count)]))
    if path:
        os.makedirs(cache_dir, exist_ok=True)
        np.savez(path, **{"h%d" % i: h for i, h in enumerate(hs)})
    return hs


def voice_stream(speech, n, rng):
    """One voice talking throughout n samples: random utterances with short pauses."""
    out, total = [], 0
    while total < n:
        s = speech[rng.integers(len(speech))]
        if not out:
            s = s[rng.integers(max(1, len(s) // 2)):]
        g = np.zeros(int(rng.uniform(*GAPS) * SR), np.float32)
        out += [s, g]
        total += len(s) + len(g)
    return np.concatenate(out)[:n]


def clip(speech, rooms, n, rng, k=None, dry=None):
    """(unit-RMS clip of n samples, number of voices); dry None draws it."""
    if k is None:
        w = np.array(VOICE_WEIGHTS)
        k = int(rng.choice(VOICES, p=w / w.sum()))
    if dry is None:
        dry = rng.uniform() < DRY_SHARE
    acc = np.zeros(n, np.float64)
    for _ in range(k):
        v = voice_stream(speech, n, rng).astype(np.float64)
        if not dry:
            v = oaconvolve(v, rooms[rng.integers(len(rooms))])[:n]
        acc += v / (np.std(v) + 1e-12) * 10 ** (rng.uniform(-VOICE_GAIN_DB, VOICE_GAIN_DB) / 20)
    return (acc / (np.std(acc) + 1e-12)).astype(np.float32), k


def bank(speech, rooms, count, seconds, seed):
    """count clips of `seconds` (names babble_<k>v_<i>), drawn from seed."""
    rng = np.random.default_rng(seed)
    n = int(seconds * SR)
    xs, names = [], []
    for i in range(count):
        x, k = clip(speech, rooms, n, rng)
        xs.append(x)
        names.append("babble_%dv_%d" % (k, i))
    return xs, names
