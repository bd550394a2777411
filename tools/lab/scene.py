"""Seeded two-microphone room scenes at 48 kHz, written with every clean component.

Geometry: a shoebox room; the microphone pair lies on the room's x axis, microphone 1 at -0.025 m and
microphone 2 at +0.025 m from the pair's centre. A direction is the angle from the +x axis (from
microphone 1 towards microphone 2), 0 to 180 degrees, 90 being broadside; a source keeps its angle
whatever its elevation around that axis.

A scene directory holds (all 48 kHz, 32-bit float):
  mic.wav            2 ch  what the microphones hear: near + echo + noise
  ref.wav            2 ch  the echo reference (the far-end signal, the same on both channels)
  near.wav           2 ch  the near talker at each microphone (room response included)
  near_direct.wav    2 ch  the near talker's direct path alone at each microphone
  echo.wav           2 ch  the loudspeaker's sound at each microphone
  noise.wav          2 ch  all noise at each microphone (the sum of the three below)
  noise_diffuse.wav, noise_point.wav, noise_stationary.wav   each noise part
  scene.json         every parameter, the segment plan, true directions, levels, RT60
"""
import json
import os

import numpy as np
from scipy.io import wavfile
from scipy import fft as sfft
from scipy.signal import oaconvolve, resample_poly, welch

import metrics
import room
from sources import RATE as SRC_RATE, Sources, synth_noise

RATE = 48000
MIC_SPACING = 0.05
KINDS = ["near", "far", "double", "silence", "mixed"]
SEGMENT_KINDS = ["near", "far", "double", "silence"]
CROSSFADE_S = 0.01   # a sudden move: the two paths are cross-faded over 10 ms
ACTIVE_BELOW_DB = 35.0
COMPONENTS = ["near", "near_direct", "echo", "noise", "noise_diffuse", "noise_point", "noise_stationary"]


# ---- plan -----------------------------------------------------------------------------------------------

def parse_segments(text):
    """'far:5,near:3.5,...' -> [(kind, seconds), ...]"""
    out = []
    for part in text.split(","):
        kind, _, sec = part.partition(":")
        kind = kind.strip()
        if kind not in SEGMENT_KINDS:
            raise ValueError("segment kind %r is not one of %s" % (kind, ", ".join(SEGMENT_KINDS)))
        out.append((kind, float(sec)))
    return out


def plan_segments(kind, seconds, rng, lead_in):
    """The scene's sequence of (kind, seconds).

    near/far/silence: one segment over the whole scene. double: far single talk for `lead_in`
    seconds (the canceller's first adaptation), then double talk. mixed: far single talk first,
    then segments of 3-8 s of random kinds (never the same twice in a row)."""
    if kind in ("near", "far", "silence"):
        return [(kind, seconds)]
    if kind == "double":
        lead = min(lead_in, seconds / 2)
        return ([("far", lead)] if lead > 0 else []) + [("double", seconds - lead)]
    segs = [("far", rng.uniform(4.0, 8.0))]
    total = segs[0][1]
    while total < seconds:
        k = rng.choice([k for k in SEGMENT_KINDS if k != segs[-1][0]])
        d = min(rng.uniform(3.0, 8.0), seconds - total)
        if d < 2.0 and segs:
            segs[-1] = (segs[-1][0], segs[-1][1] + d)
        else:
            segs.append((str(k), d))
        total += d
    return segs


# ---- geometry -------------------------------------------------------------------------------------------

def mic_positions(centre):
    c = np.asarray(centre, np.float64)
    return [c + [-MIC_SPACING / 2, 0, 0], c + [MIC_SPACING / 2, 0, 0]]


def _inside(p, dims, margin):
    return all(margin <= p[i] <= dims[i] - margin for i in range(3))


def place(centre, angle_deg, distance, dims, rng, rise=(0.0, 0.35), margin=0.3):
    """A point `distance` from the pair centre at `angle_deg` from the +x axis, turned around that
    axis so that it stands inside the room, preferably a little above the pair (a mouth over a desk).
    Returns (position, distance actually used)."""
    th = np.radians(angle_deg)
    for _ in range(200):
        dz = rng.uniform(*rise)
        s = distance * np.sin(th)
        phi = np.arcsin(np.clip(dz / s, -1, 1)) if s > 1e-6 else 0.0
        if rng.uniform() < 0.5:
            phi = np.pi - phi  # the other side of the pair, same elevation
        u = np.array([np.cos(th), np.sin(th) * np.cos(phi), np.sin(th) * np.sin(phi)])
        p = np.asarray(centre) + distance * u
        if _inside(p, dims, margin):
            return p, distance
        distance *= 0.97
    raise RuntimeError("cannot place a source at %.0f degrees in this room" % angle_deg)


def true_angle(centre, p):
    """Angle of p seen from the pair centre, from the +x axis, in degrees."""
    v = np.asarray(p) - np.asarray(centre)
    return float(np.degrees(np.arccos(np.clip(v[0] / np.linalg.norm(v), -1, 1))))


def place_speaker(centre, distance, rng):
    """A loudspeaker `distance` from the pair centre in a random direction, at least 3 cm from
    either microphone."""
    mics = mic_positions(centre)
    for _ in range(1000):
        u = rng.standard_normal(3)
        u /= np.linalg.norm(u)
        p = np.asarray(centre) + distance * u
        if min(np.linalg.norm(p - m) for m in mics) >= 0.03:
            return p
    raise RuntimeError("cannot place the loudspeaker")


# ---- signal helpers -------------------------------------------------------------------------------------

def upsample(x):
    return resample_poly(np.asarray(x, np.float64), RATE // SRC_RATE, 1)


def render(dry, h_before, h_after, change, n):
    """dry through h_before, switching to h_after at sample `change` (cross-faded)."""
    y = oaconvolve(dry, h_before)[:n]
    if h_after is None:
        return y
    y2 = oaconvolve(dry, h_after)[:n]
    w = np.zeros(n)
    c = int(CROSSFADE_S * RATE)
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(c) / c)
    w[change:change + c] = ramp[:max(0, min(c, n - change))]
    w[change + c:] = 1.0
    return (1 - w) * y + w * y2


def diffuse_pair(a, b, rate, spacing=MIC_SPACING, c=room.SPEED_OF_SOUND):
    """Two channels with the coherence of a spherically diffuse field between points `spacing`
    apart, sin(k d)/(k d), from two uncorrelated signals.

    The mixing gives that coherence only for parts of equal spectrum, so b is first given a's
    long-term spectrum (two babbles of different talkers, say, differ)."""
    n = len(a)
    nf = sfft.next_fast_len(n, real=True)
    A = sfft.rfft(a, nf)
    B = sfft.rfft(b, nf)
    f = sfft.rfftfreq(nf, 1.0 / rate)
    fw, pa = welch(a, fs=rate, nperseg=1024)
    _, pb = welch(b, fs=rate, nperseg=1024)
    B *= np.sqrt(np.interp(f, fw, pa) / np.maximum(np.interp(f, fw, pb), 1e-30 + 1e-12 * np.max(pb)))
    gamma = np.sinc(2.0 * f * spacing / c)
    p = np.sqrt((1.0 + gamma) / 2.0)
    q = np.sqrt((1.0 - gamma) / 2.0)
    return sfft.irfft(p * A + q * B, nf)[:n], sfft.irfft(p * A - q * B, nf)[:n]


def loudspeaker(x, amount):
    """A mild loudspeaker non-linearity: soft saturation plus a small even-order term, on a drive
    whose peak is 1. amount 0 is linear. Returns the driven output (same scale as x)."""
    if amount <= 0:
        return x
    peak = np.max(np.abs(x)) + 1e-12
    d = x / peak
    k = 3.0 * amount
    y = np.tanh(k * d) / k + 0.1 * amount * (d * d - np.mean(d * d))
    return y * peak


def nonlinear_ratio_db(x, y):
    """Power of y's part that no gain on x explains, against y's power (dB)."""
    a = np.dot(x, y) / (np.dot(x, x) + 1e-30)
    r = y - a * x
    return float(10 * np.log10((np.dot(r, r) + 1e-30) / (np.dot(y, y) + 1e-30)))


def intervals_of(mask, frame_s, hangover_s=0.2):
    """[(start_s, end_s)] of the True runs of a per-frame mask, gaps shorter than the hangover closed."""
    out = []
    idx = np.flatnonzero(mask)
    if len(idx) == 0:
        return out
    start = prev = idx[0]
    gap = int(round(hangover_s / frame_s))
    for i in idx[1:]:
        if i - prev > gap:
            out.append((round(start * frame_s, 3), round((prev + 1) * frame_s, 3)))
            start = i
        prev = i
    out.append((round(start * frame_s, 3), round((prev + 1) * frame_s, 3)))
    return out


def _rounded(v, digits):
    return round(float(v), digits) if v is not None and np.isfinite(v) else None


# ---- the scene ------------------------------------------------------------------------------------------

DEFAULTS = dict(kind="mixed", seconds=30.0, segments=None, seed=1, rt60=None, room=None, angle=None,
                distance=None, speaker_distance=None, path_change=None, path_change_at=None,
                nonlinear=0.0, echo_delay_ms=0.0, near_db=-28.0, far_db=-25.0, esr_db=0.0,
                diffuse="babble", diffuse_snr=15.0, interferer="off", interferer_snr=10.0,
                interferer_angle=None, stationary_snr=40.0, lead_in=5.0, corpus=None, synthetic=False)


def generate(out_dir, **kw):
    """Builds a scene and writes it to out_dir. Keyword arguments as DEFAULTS; None draws from the seed.
    Returns the scene's metadata (also written to scene.json)."""
    p = dict(DEFAULTS)
    for k, v in kw.items():
        if k not in p:
            raise ValueError("unknown scene parameter %s" % k)
        p[k] = v
    rng = np.random.default_rng(p["seed"])
    # Every random choice is drawn first, in a fixed order, so that setting one parameter leaves the
    # others as the same seed would have drawn them.
    draw = dict(
        rt60=rng.uniform(0.15, 0.8),
        room=(rng.uniform(4.0, 8.0), rng.uniform(3.0, 6.0), rng.uniform(2.5, 3.2)),
        angle=rng.uniform(20.0, 160.0),
        distance=rng.uniform(0.3, 1.0),
        speaker_distance=rng.uniform(0.05, 0.30),
        interferer_angle=rng.uniform(0.0, 180.0),
        interferer_distance=rng.uniform(1.0, 2.5),
        centre=(rng.uniform(), rng.uniform(), rng.uniform(0.8, 1.1)),
        move=rng.uniform(0.1, 0.3), move_dir=rng.uniform(0, 2 * np.pi),
        new_speaker_distance=rng.uniform(0.05, 0.30),
        plan_seed=int(rng.integers(1 << 31)), geo_seed=int(rng.integers(1 << 31)),
        src_seed=int(rng.integers(1 << 31)),
    )
    for k in ("rt60", "room", "angle", "distance", "speaker_distance", "interferer_angle"):
        if p[k] is None:
            p[k] = draw[k]
    p["room"] = tuple(float(v) for v in p["room"])
    dims = np.array(p["room"])

    segs = parse_segments(p["segments"]) if p["segments"] else plan_segments(
        p["kind"], float(p["seconds"]), np.random.default_rng(draw["plan_seed"]), p["lead_in"])
    seconds = sum(d for _, d in segs)
    n = int(round(seconds * RATE))
    n16 = n // 3 + 1
    bounds = np.cumsum([0.0] + [d for _, d in segs])
    segments = [dict(kind=k, start=round(float(bounds[i]), 3), end=round(float(bounds[i + 1]), 3))
                for i, (k, _) in enumerate(segs)]
    has_near = any(s["kind"] in ("near", "double") for s in segments)
    has_far = any(s["kind"] in ("far", "double") for s in segments)
    if p["path_change"] is None:
        p["path_change"] = "speaker" if has_far else "none"
    if p["path_change"] not in ("none", "speaker", "pair"):
        raise ValueError("path_change is none, speaker or pair")
    change_s = None
    if p["path_change"] != "none":
        change_s = float(p["path_change_at"]) if p["path_change_at"] is not None else seconds / 2
    change = int(round(change_s * RATE)) if change_s is not None else n

    # ---- geometry
    geo = np.random.default_rng(draw["geo_seed"])
    margin = np.minimum(1.2, 0.35 * dims)  # room for a talker around the device
    centre = np.array([margin[0] + draw["centre"][0] * (dims[0] - 2 * margin[0]),
                       margin[1] + draw["centre"][1] * (dims[1] - 2 * margin[1]),
                       min(draw["centre"][2], dims[2] - 0.8)])
    talker, dist = place(centre, p["angle"], p["distance"], dims, geo)
    speaker = place_speaker(centre, p["speaker_distance"], geo)
    ia = float(p["interferer_angle"])
    if abs(ia - p["angle"]) < 30.0:
        ia = (p["angle"] + 30.0 + (ia % 120.0)) % 180.0
    interferer, idist = place(centre, ia, draw["interferer_distance"], dims, geo, rise=(0.0, 0.6))
    centre_after, speaker_after = centre, speaker
    if p["path_change"] == "speaker":
        speaker_after = place_speaker(centre, draw["new_speaker_distance"], geo)
    elif p["path_change"] == "pair":
        step = draw["move"] * np.array([np.cos(draw["move_dir"]), np.sin(draw["move_dir"]), 0.0])
        centre_after = centre + step
        if not _inside(centre_after, dims, 0.5):
            centre_after = centre - step
        speaker_after = speaker + (centre_after - centre)  # the device moves as one: a laptop pushed
    mics, mics_after = mic_positions(centre), mic_positions(centre_after)

    beta, rt_ism = room.calibrate_reflection(dims, talker, mics[0], p["rt60"])
    rir_len = max(p["rt60"], 0.1)

    def rirs(src, src_after, direct=False):
        hs = [room.impulse_response(dims, src, m, beta, RATE, rir_len, direct) for m in mics]
        if p["path_change"] == "none" or (np.allclose(src, src_after) and centre_after is centre):
            return hs, [None, None]
        ha = [room.impulse_response(dims, src_after, m, beta, RATE, rir_len, direct) for m in mics_after]
        return hs, ha

    # ---- dry sources (16 kHz), then at 48 kHz
    src = Sources(np.random.default_rng(draw["src_seed"]), p["corpus"], p["synthetic"])
    used = {"near": [], "far": [], "interferer": []}

    def iv(kinds):
        return [(int(s["start"] * SRC_RATE), int(s["end"] * SRC_RATE)) for s in segments if s["kind"] in kinds]

    near_dry = src.talker(n16, iv(("near", "double")), used=used["near"]) if has_near else None
    far_dry = src.talker(n16, iv(("far", "double")), used=used["far"]) if has_far else None

    out = {c: np.zeros((n, 2)) for c in COMPONENTS}
    info = {}
    if near_dry is not None:
        x = upsample(near_dry)[:n]
        hb, ha = rirs(talker, talker)
        hdb, hda = rirs(talker, talker, direct=True)
        for m in range(2):
            out["near"][:, m] = render(x, hb[m], ha[m], change, n)
            out["near_direct"][:, m] = render(x, hdb[m], hda[m], change, n)
        info["rt60_measured"] = _rounded(room.rir_rt60(hb[0], RATE), 3)
        g = 10 ** ((p["near_db"] - metrics.active_level_db(out["near"][:, 0], RATE)) / 20)
        out["near"] *= g
        out["near_direct"] *= g
    if "rt60_measured" not in info:
        # no talker in this scene: measure the room on the path a talker would have had
        h = room.impulse_response(dims, talker, mics[0], beta, RATE, rir_len)
        info["rt60_measured"] = _rounded(room.rir_rt60(h, RATE), 3)
    ref = np.zeros((n, 2))
    if far_dry is not None:
        x = upsample(far_dry)[:n]
        x *= 10 ** ((p["far_db"] - metrics.active_level_db(x, RATE)) / 20)
        ref[:, 0] = ref[:, 1] = x
        drive = loudspeaker(x, p["nonlinear"])
        info["loudspeaker_nonlinear_ratio_db"] = round(nonlinear_ratio_db(x, drive), 1) if p["nonlinear"] > 0 else None
        d = int(round(p["echo_delay_ms"] * RATE / 1000))
        drive = np.concatenate([np.zeros(d), drive])[:n]
        hb, ha = rirs(speaker, speaker_after)
        for m in range(2):
            out["echo"][:, m] = render(drive, hb[m], ha[m], change, n)
        g = 10 ** ((p["near_db"] + p["esr_db"] - metrics.active_level_db(out["echo"][:, 0], RATE)) / 20)
        out["echo"] *= g
        info["echo_coupling_db"] = round(20 * np.log10(g * np.max(np.abs(hb[0])) + 1e-30), 1)
    if p["diffuse"] != "off":
        a, b = src.two_noises(p["diffuse"], n16)
        a, b = diffuse_pair(upsample(a)[:n], upsample(b)[:n], RATE)
        out["noise_diffuse"][:, 0], out["noise_diffuse"][:, 1] = a, b
        out["noise_diffuse"] *= 10 ** ((p["near_db"] - p["diffuse_snr"] - metrics.power_db(a)) / 20)
    if p["interferer"] != "off":
        if p["interferer"] == "speech":
            dry = src.talker(n16, [(0, n16)], used=used["interferer"])
        else:
            dry = src.noise(p["interferer"], n16)
        x = upsample(dry)[:n]
        hb, ha = rirs(interferer, interferer)
        for m in range(2):
            out["noise_point"][:, m] = render(x, hb[m], ha[m], change, n)
        x0 = out["noise_point"][:, 0]
        level = metrics.active_level_db(x0, RATE) if p["interferer"] == "speech" else metrics.power_db(x0)
        out["noise_point"] *= 10 ** ((p["near_db"] - p["interferer_snr"] - level) / 20)
    if p["stationary_snr"] is not None and p["stationary_snr"] != "off":
        nrng = np.random.default_rng(draw["src_seed"] + 1)
        for m in range(2):
            x = upsample(synth_noise(nrng, n16, "pink"))[:n]
            out["noise_stationary"][:, m] = x * 10 ** ((p["near_db"] - float(p["stationary_snr"]) - metrics.power_db(x)) / 20)
    out["noise"] = out["noise_diffuse"] + out["noise_point"] + out["noise_stationary"]
    mic = out["near"] + out["echo"] + out["noise"]

    # ---- truth and metadata
    frame_s = 0.01
    act = {}
    for c in ("near", "echo"):
        lv = metrics.active_level_db(out[c][:, 0], RATE)
        act[c] = intervals_of(metrics.activity(out[c][:, 0], RATE, lv, ACTIVE_BELOW_DB, frame_s), frame_s) \
            if np.any(out[c]) else []
    os.makedirs(out_dir, exist_ok=True)
    wavfile.write(os.path.join(out_dir, "mic.wav"), RATE, mic.astype(np.float32))
    wavfile.write(os.path.join(out_dir, "ref.wav"), RATE, ref.astype(np.float32))
    for c in COMPONENTS:
        wavfile.write(os.path.join(out_dir, c + ".wav"), RATE, out[c].astype(np.float32))

    def lvl(x, active=True):
        return round(metrics.active_level_db(x, RATE) if active else metrics.power_db(x), 2) if np.any(x) else None

    angle_after = true_angle(centre_after, talker)
    meta = dict(
        generator="tools/lab/lab.py scene", rate=RATE, seconds=round(seconds, 3), seed=p["seed"],
        kind=p["kind"] if not p["segments"] else "custom", sources=src.origin,
        params={k: (list(v) if isinstance(v, tuple) else v) for k, v in p.items() if k not in ("corpus",)},
        segments=segments,
        activity=dict(frame_s=frame_s, below_active_db=ACTIVE_BELOW_DB, near=act["near"], echo=act["echo"]),
        room=dict(dims=[round(v, 3) for v in dims], rt60_target=round(p["rt60"], 3),
                  rt60_images=_rounded(rt_ism, 3),
                  rt60_measured=info.get("rt60_measured"), reflection=round(beta, 4)),
        mics=dict(spacing=MIC_SPACING, centre=[round(v, 3) for v in centre],
                  centre_after_change=[round(v, 3) for v in centre_after]),
        talker=dict(present=has_near, angle=round(true_angle(centre, talker), 2),
                    angle_after_change=round(angle_after, 2), distance=round(float(dist), 3),
                    position=[round(v, 3) for v in talker]),
        loudspeaker=dict(present=has_far, distance=round(float(np.linalg.norm(speaker - centre)), 3),
                         position=[round(v, 3) for v in speaker],
                         position_after_change=[round(v, 3) for v in speaker_after],
                         nonlinear=p["nonlinear"], nonlinear_ratio_db=info.get("loudspeaker_nonlinear_ratio_db"),
                         echo_delay_ms=p["echo_delay_ms"]),
        interferer=dict(kind=p["interferer"], angle=round(true_angle(centre, interferer), 2),
                        distance=round(float(idist), 3)) if p["interferer"] != "off" else None,
        path_change=dict(kind=p["path_change"], at=round(change_s, 3) if change_s is not None else None),
        levels_mic1=dict(near=lvl(out["near"][:, 0]), echo=lvl(out["echo"][:, 0]),
                         noise=lvl(out["noise"][:, 0], False), noise_diffuse=lvl(out["noise_diffuse"][:, 0], False),
                         noise_point=lvl(out["noise_point"][:, 0], False),
                         noise_stationary=lvl(out["noise_stationary"][:, 0], False),
                         reference=lvl(ref[:, 0]), mic_peak=round(float(np.max(np.abs(mic))), 4)),
        utterances=used,
        files=["mic.wav", "ref.wav"] + [c + ".wav" for c in COMPONENTS],
    )
    with open(os.path.join(out_dir, "scene.json"), "w") as f:
        json.dump(meta, f, indent=1)
    return meta


def load(scene_dir):
    """(metadata, {name: (n, 2) float64}) of a scene directory."""
    with open(os.path.join(scene_dir, "scene.json")) as f:
        meta = json.load(f)
    sig = {}
    for name in ["mic", "ref"] + COMPONENTS:
        rate, x = wavfile.read(os.path.join(scene_dir, name + ".wav"))
        if rate != RATE:
            raise SystemExit("%s/%s.wav: expected %d Hz" % (scene_dir, name, RATE))
        sig[name] = x.astype(np.float64)
    return meta, sig
