"""Training and validation clips as the AGC hears them in the uplink: two-microphone room scenes
run through libmurmex.so with the AGC off (everything before it on), so the spectral model learns
background voices after the high-pass filter, echo path, spatial stage and noise suppressor have
worked on them, not only as they reach a microphone.

Rooms: image-method shoebox rooms of the scene lab (tools/lab/room.py, RT60 0.2-0.9 s), each with
the pair, two near-talker places (60-120 degrees, 0.3-1 m) and VOICE_PLACES places for background
voices (any direction, 1.5-4 m); two-microphone responses at 48 kHz, cut at 0.5 s.

A clip is CLIP_SECONDS long at 48 kHz, with a pink floor of its own on each microphone at
-80..-60 dBFS, and one of:
  voices   3-16 voices talking throughout, each from its own place, each within
           babble.VOICE_GAIN_DB of the others at microphone 1 (or, a third of the time, a
           diffuse field of two sums of k/2 recorded voices, as the scene lab's babble), at
           -60..-25 dBFS at microphone 1; no talker;
  talker   a near talker with pauses, active level -50..-15 dBFS at microphone 1, over voices
           10..30 dB below it (three quarters of the clips) or alone;
  onset    voices alone for ONSET_LEAD seconds, then a near talker at -45..-30 dBFS over them,
           10..20 dB above them (a clip's length and the talker's start may also be set);
  echo     ONSET_SECONDS of voices at -60..-30 dBFS under a far-end talker whose utterances
           come after pauses of ECHO_PAUSES seconds, his echo 0..20 dB over the voices; in half
           of the clips the loudspeaker moves once, ECHO_MOVE seconds in, and the canceller
           must converge again; no near talker.
Half of the voices clips, a fifth of the talker clips and every echo clip hold a far-end
talker's echo from a loudspeaker 5-30 cm from the pair (the reference at -25 dBFS; the echo at
microphone 1 5..20 dB over the voices, or -10..+5 dB against the near talker, at most -15 dBFS),
with the echo path on; the canceller's first ECHO_SETTLE seconds after the far end starts carry
no loss.
It runs through a fresh uplink instance in murmex_host's mode with the AGC off, ns-mode 2 (0 in a
quarter of the clips), the spatial switch and the echo path each off in a fifth; the output,
taken back to 16 kHz and aligned, is what the AGC would have been given. A talker clip carries
its onset frame and level (the speech level of that output over the talker's active frames).

The bank is drawn from a seed and cached beside the checkpoints.
"""
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from scipy.signal import oaconvolve, resample_poly

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "lab"))
import babble  # noqa: E402
import features as F  # noqa: E402
import metrics  # noqa: E402
import room  # noqa: E402
import scene as scn  # noqa: E402
import sources as lab_sources  # noqa: E402
import uplink  # noqa: E402

RATE = 48000
CLIP_SECONDS = 12.0
VOICE_PLACES = 16
RIR_SECONDS = 0.5
LATENCY = 1536  # the uplink's output latency at 48 kHz (32 ms)
ECHO_SETTLE = 1.0  # seconds from the far end's first word in which the canceller converges
ONSET_LEAD = (5.0, 15.0)  # seconds of voices alone before the talker of an onset clip
ONSET_SECONDS = 22.0
ECHO_PAUSES = (0.3, 5.0)  # seconds between a far-end talker's utterances in an echo clip
ECHO_MOVE = (8.0, 16.0)  # when the loudspeaker of an echo clip moves, if it does


def _room(seed):
    """(near-talker responses [2 x (2, n)], voice responses [VOICE_PLACES x (2, n)],
    loudspeaker response (2, n), the loudspeaker's response from a second place (2, n))."""
    rng = np.random.default_rng(seed)
    dims = np.array([rng.uniform(4.0, 10.0), rng.uniform(3.0, 8.0), rng.uniform(2.5, 3.5)])
    rt60 = rng.uniform(0.2, 0.9)
    m = np.minimum(1.5, 0.4 * dims)
    centre = np.array([m[0] + rng.uniform() * (dims[0] - 2 * m[0]),
                       m[1] + rng.uniform() * (dims[1] - 2 * m[1]), rng.uniform(0.8, 1.1)])
    mics = scn.mic_positions(centre)
    near = [scn.place(centre, rng.uniform(60, 120), rng.uniform(0.3, 1.0), dims, rng)[0]
            for _ in range(2)]
    far = [scn.place(centre, rng.uniform(0, 180), rng.uniform(1.5, 4.0), dims, rng,
                     rise=(0.0, 0.6))[0] for _ in range(VOICE_PLACES)]
    speaker = scn.place_speaker(centre, rng.uniform(0.05, 0.3), rng)
    moved = scn.place_speaker(centre, rng.uniform(0.05, 0.3), rng)  # drawn last: rooms stay
    beta, _ = room.calibrate_reflection(dims, near[0], mics[0], rt60)
    h = lambda p: np.stack([room.impulse_response(dims, p, mc, beta, RATE, min(rt60, RIR_SECONDS))
                            for mc in mics]).astype(np.float32)
    return [h(p) for p in near], [h(p) for p in far], h(speaker), h(moved)


def _render(dry16, h):
    x = resample_poly(np.asarray(dry16, np.float64), 3, 1)
    return np.stack([oaconvolve(x, h[c])[:len(x)] for c in range(2)], 1)


def _voices(speech, rm, rng, n16, k):
    acc = 0.0
    for p in rng.permutation(VOICE_PLACES)[:k]:
        v = babble.voice_stream(speech, n16, rng).astype(np.float64)
        y = _render(v, rm[1][p])
        g = rng.uniform(-babble.VOICE_GAIN_DB, babble.VOICE_GAIN_DB)
        acc = acc + y * 10 ** ((g - metrics.power_db(y[:, 0])) / 20)
    return acc


def _talker(speech, n16, rng, start=None, pauses=(0.3, 1.0)):
    """A talker: utterances with pauses of 0.3-1 s (or `pauses` s) after 0-2 s of silence (or
    from start s)."""
    x = np.zeros(n16, np.float32)
    t = int((rng.uniform(0.0, 2.0) if start is None else start) * 16000)
    while t < n16 - 16000:
        u = speech[rng.integers(len(speech))][: n16 - t]
        x[t:t + len(u)] = u
        t += len(u) + int(rng.uniform(*pauses) * 16000)
    return x


_SPEECH, _ROOMS = [], []  # set before the worker processes fork


def _clip(job):
    """One clip: (x16 float32, the talker's active frames (none in a voices clip), level dBFS
    or nan, the frames that count: all but the echo canceller's first ECHO_SETTLE seconds)."""
    seed, room_index, lib, kind, spec = job
    speech, rm = _SPEECH, _ROOMS[room_index]
    rng = np.random.default_rng(seed)
    long = kind in ("onset", "echo")
    n16 = int(spec.get("seconds", ONSET_SECONDS if long else CLIP_SECONDS) * 16000)
    n = 3 * n16
    w = np.array(babble.VOICE_WEIGHTS)
    k = int(rng.choice(babble.VOICES, p=w / w.sum())) if spec.get("k") is None else spec["k"]
    field = spec.get("field") or ("diffuse" if rng.uniform() < 1 / 3 else "places")
    if field == "diffuse":  # a diffuse field of two sums of recorded voices, as the lab makes it
        a, b = (resample_poly(babble.clip(speech, None, n16, rng, max(2, k // 2), True)[0], 3, 1)
                for _ in range(2))
        bg = np.stack(scn.diffuse_pair(a[:n], b[:n], RATE), 1)
    else:
        bg = _voices(speech, rm, rng, n16, k)
    near = None
    if kind in ("voices", "echo"):
        lvl = spec.get("level", rng.uniform(-60, -25) if kind == "voices" else
                       rng.uniform(-60, -30))
        mic = bg * 10 ** ((lvl - metrics.power_db(bg[:, 0])) / 20)
    else:
        onset = kind == "onset"
        start = spec.get("lead", rng.uniform(*ONSET_LEAD)) if onset else None
        near = _render(_talker(speech, n16, rng, start), rm[0][rng.integers(2)])
        lvl = spec.get("level", rng.uniform(-45, -30) if onset else rng.uniform(-50, -15))
        near *= 10 ** ((lvl - metrics.active_level_db(near[:, 0], RATE)) / 20)
        mic = near.copy()
        snr = spec.get("snr", rng.uniform(10, 20) if onset else
                       rng.uniform(10, 30) if rng.uniform() < 0.75 else None)
        if snr is not None:
            mic += bg * 10 ** ((lvl - snr - metrics.power_db(bg[:, 0])) / 20)
    frames = n16 // F.AGC_N
    care = np.ones(frames, bool)
    ref = None
    if kind == "echo" or spec.get("echo", rng.uniform() < (0.5 if kind == "voices" else 0.2)):
        far = _talker(speech, n16, rng, pauses=ECHO_PAUSES if kind == "echo" else (0.3, 1.0))
        r = resample_poly(far.astype(np.float64), 3, 1)[:n]
        r *= 10 ** ((-25.0 - metrics.active_level_db(r, RATE)) / 20)
        e = np.stack([oaconvolve(r, rm[2][c])[:n] for c in range(2)], 1)
        if kind == "echo" and spec.get("move", rng.uniform() < 0.5):
            at = int(spec.get("move_at", rng.uniform(*ECHO_MOVE)) * RATE)
            e[at:] = np.stack([oaconvolve(r, rm[3][c])[:n] for c in range(2)], 1)[at:]
        el = spec.get("echo_level", lvl + (rng.uniform(5, 20) if kind == "voices" else
                                           rng.uniform(0, 20) if kind == "echo" else
                                           rng.uniform(-10, 5)))
        mic += e * 10 ** ((min(el, -15.0) - metrics.active_level_db(e[:, 0], RATE)) / 20)
        ref = np.stack([r, r], 1)
        start = int(np.argmax(np.abs(far) > 0)) // F.AGC_N
        care[:start + int(ECHO_SETTLE * 16000) // F.AGC_N] = False
    floor = rng.uniform(-80, -60)
    for c in range(2):
        f = resample_poly(lab_sources.synth_noise(rng, n16, "pink"), 3, 1)[:n]
        mic[:, c] += f * 10 ** ((floor - metrics.power_db(f)) / 20)
    mode = uplink.Mode(agc=0, ns_mode=spec.get("ns_mode", 0 if rng.uniform() < 0.25 else 2),
                       spatial=int(spec.get("spatial", rng.uniform() >= 0.2)),
                       echo_path=int(spec.get("echo_path", rng.uniform() >= 0.2)))
    if ref is not None:
        mode.echo_path = 1
    pk = np.max(np.abs(mic))
    if pk > 0.99:
        mic *= 0.99 / pk
        if near is not None:
            near *= 0.99 / pk
    y = uplink.Library(lib).run(mode, mic.astype(np.float32),
                                None if ref is None else ref.astype(np.float32))[0]
    y16 = resample_poly(y[LATENCY:LATENCY + n, 0].astype(np.float64), 1, 3)[:n16]
    y16 = y16.astype(np.float32)
    if near is None:
        return y16, np.zeros(frames, bool), float("nan"), care
    act = F.active_frames(resample_poly(near[:, 0], 1, 3)[:n16])
    return y16, act, float(F.speech_level_db(y16, act)), care


def rooms(count, seed, jobs=None):
    with ProcessPoolExecutor(jobs or os.cpu_count()) as pool:
        return list(pool.map(_room, [seed * 7919 + i for i in range(count)]))


def build(speech, count, seed, lib, cache_dir, n_rooms=40, jobs=None, specs=None, kind=None):
    """count clips (or one per spec in specs: dicts of kind and the fixed draws; kind: every
    clip of that kind, otherwise voices or talker), cached as uplink_<seed>_<count>.npz.
    Returns (x [count, samples], talker's active frames
    [count, frames], level [count]: nan without a talker, frames that count [count, frames])."""
    path = os.path.join(cache_dir, "uplink_%d_%d.npz" % (seed, count))
    if os.path.exists(path):
        z = np.load(path)
        return z["x"], z["act"], z["level"], z["care"]
    _ROOMS[:] = rooms(n_rooms, seed, jobs)
    _SPEECH[:] = speech
    rng = np.random.default_rng(seed)
    work = []
    for i in range(count):
        kind_i, spec = kind or ("voices" if rng.uniform() < 0.5 else "talker"), {}
        if specs is not None:
            kind_i, spec = specs[i]["kind"], specs[i]
        work.append((seed * 1000003 + i, i % n_rooms, lib, kind_i, spec))
    with ProcessPoolExecutor(jobs or os.cpu_count()) as pool:
        out = list(pool.map(_clip, work, chunksize=4))
    x = np.stack([o[0] for o in out])
    act = np.stack([o[1] for o in out])
    level = np.array([o[2] for o in out])
    care = np.stack([o[3] for o in out])
    os.makedirs(cache_dir, exist_ok=True)
    np.savez(path, x=x, act=act, level=level, care=care)
    return x, act, level, care
