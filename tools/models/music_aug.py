"""More music for the AGC's non-speech class than the corpus holds.

The corpus has four music-on-hold tracks and five short instrument clips for training, all of
one or two styles; a model that has only heard those takes other music (an acoustic track, for
instance) for a talker. Two kinds of extra material, both seeded:

- `shifted`: the real training music resampled by a factor (pitch and tempo move together)
  and tilted in spectrum, so the same recordings appear in other registers and colours;
- `synth_song`: short pieces built from notes of a random key and tempo: plucked strings,
  piano-like tones with inharmonic partials, sustained pads and bowed notes with vibrato, a
  bass line, optional drums, and a decaying-noise reverb.

Neither replaces the real recordings; they are added to the training pool and to the
validation split (other seeds), never to the held-out evaluation.
"""
import re

import numpy as np
from scipy import signal

FS = 16000
MAJOR = (0, 2, 4, 5, 7, 9, 11)
MINOR = (0, 2, 3, 5, 7, 8, 10)
ATTACK_SECONDS = {"pad": (0.05, 0.4), "bowed": (0.03, 0.15)}


def shifted(x, factor, tilt_db):
    """x resampled by factor (> 1 raises pitch and tempo) with a first-order spectral tilt of
    tilt_db between low and high frequencies; RMS kept."""
    # the exact factor is 100 / round(100 / factor), within 0.4 % of the one asked for
    up = int(round(100 / factor))
    y = signal.resample_poly(x.astype(np.float64), up, 100)
    if tilt_db != 0.0:
        # one-pole shelf around 1 kHz: +tilt/2 above, -tilt/2 below
        a = np.exp(-2 * np.pi * 1000 / FS)
        hi = y - signal.lfilter([1 - a], [1, -a], y)
        lo = y - hi
        y = lo * 10 ** (-tilt_db / 40) + hi * 10 ** (tilt_db / 40)
    r = np.sqrt(np.mean(x.astype(np.float64) ** 2) / (np.mean(y ** 2) + 1e-20))
    return (y * r).astype(np.float32)


def _partials(f0, n, rng, kind):
    t = np.arange(n) / FS
    out = np.zeros(n)
    kmax = int(min(40, (FS / 2 - 200) / f0))
    if kind == "pluck":
        slope, b, d0, d1 = rng.uniform(0.8, 1.6), rng.uniform(0, 2e-5), rng.uniform(1, 4), 0.02
    elif kind == "piano":
        slope, b, d0, d1 = rng.uniform(1.0, 1.8), rng.uniform(1e-4, 6e-4), rng.uniform(0.5, 2), 0.01
    else:  # pad, bowed
        slope, b, d0, d1 = rng.uniform(1.2, 2.5), 0.0, 0.0, 0.0
    warp = t  # time as the partials see it; vibrato bends it
    if kind == "bowed":
        vib = rng.uniform(0.003, 0.01) * np.sin(2 * np.pi * rng.uniform(4.5, 6.5) * t)
        warp = t + np.cumsum(vib) / FS
    for k in range(1, kmax + 1):
        fk = k * f0 * np.sqrt(1 + b * k * k)
        if fk > FS / 2 - 200:
            break
        amp = rng.uniform(0.5, 1.0) / k ** slope
        ph = 2 * np.pi * fk * warp + rng.uniform(0, 2 * np.pi)
        out += amp * np.exp(-t * (d0 + d1 * fk / 100)) * np.sin(ph)
    # linear attack: slow for pads and bows, 3 ms for struck and plucked notes
    if kind in ATTACK_SECONDS:
        att = min(n, int(rng.uniform(*ATTACK_SECONDS[kind]) * FS))
    else:
        att = min(n, 48)
    out[:att] *= np.linspace(0, 1, att)
    rel = min(n, 320)
    out[n - rel:] *= np.linspace(1, 0, rel)
    return out


def _drums(n, beat, rng):
    out = np.zeros(n)
    t = np.arange(int(0.3 * FS)) / FS
    kick = np.sin(2 * np.pi * (50 * t + 60 * (1 - np.exp(-t * 30)) / 30)) * np.exp(-t * 12)
    snare = rng.standard_normal(len(t)) * np.exp(-t * 25)
    snare = signal.lfilter([1, -0.7], [1], snare)
    hat = signal.lfilter([1, -1], [1], rng.standard_normal(len(t))) * np.exp(-t * 60)
    step = beat / 2
    i = 0
    while True:
        s = int(i * step * FS)
        if s >= n:
            break
        parts = [(hat, 0.3)]
        if i % 4 == 0:
            parts.append((kick, 1.0))
        if i % 4 == 2:
            parts.append((snare, 0.6))
        for p, g in parts:
            m = min(len(p), n - s)
            out[s:s + m] += g * p[:m]
        i += 1
    return out


def synth_song(n, rng):
    """n samples of a random piece (float32, RMS -20 dBFS)."""
    key = rng.integers(12)
    scale = MAJOR if rng.uniform() < 0.5 else MINOR
    beat = 60.0 / rng.uniform(60, 170)
    lead = rng.choice(["pluck", "piano", "bowed", "pad"])
    chord_kind = rng.choice(["pluck", "piano", "pad"])
    out = np.zeros(n)

    def note_f(deg, octave):
        semi = scale[deg % 7] + 12 * (deg // 7)
        return 440.0 * 2 ** ((key + semi - 9) / 12 + octave - 4)

    # lead line: a random walk over the scale, note lengths of 1/2..2 beats
    pos, deg = 0, int(rng.integers(7))
    while pos < n:
        dur = int(beat * FS * rng.choice([0.5, 0.5, 1, 1, 1.5, 2]))
        if rng.uniform() < 0.15:
            pos += dur  # rest
            continue
        deg = int(np.clip(deg + rng.integers(-2, 3), -3, 12))
        m = min(dur + int(0.3 * FS), n - pos)
        out[pos:pos + m] += 0.5 * _partials(note_f(deg, 4 + int(rng.integers(-1, 2))), m, rng, lead)
        pos += dur
    # chords and bass, one per bar
    bar = int(4 * beat * FS)
    for s in range(0, n, bar):
        root = int(rng.choice([0, 3, 4, 5]))
        m = min(bar, n - s)
        for d in (root, root + 2, root + 4):
            if rng.uniform() < 0.85:
                out[s:s + m] += 0.25 * _partials(note_f(d, 3), m, rng, chord_kind)
        out[s:s + m] += 0.4 * _partials(note_f(root, 2), m, rng, "pluck")
    if rng.uniform() < 0.5:
        out += rng.uniform(0.3, 1.0) * np.std(out) / 0.3 * _drums(n, beat, rng)
    # room: exponentially decaying noise as the impulse response
    rt = rng.uniform(0.1, 0.8)
    tt = np.arange(int(rt * FS)) / FS
    ir = rng.standard_normal(len(tt)) * np.exp(-tt * 6.9 / rt)
    ir[0] = 1.0 / rng.uniform(0.02, 0.2)
    out = signal.fftconvolve(out, ir)[:n]
    out *= 10 ** (-20 / 20) / (np.sqrt(np.mean(out ** 2)) + 1e-20)
    return out.astype(np.float32)


def is_shifted(name):
    """True for the names shifted_pool gives its copies."""
    return re.search(r"_x\d\.\d\d\.wav$", name) is not None


def shifted_pool(music, names, rng, factors=(0.75, 0.87, 1.15, 1.33)):
    """Each music recording at each factor with a random tilt of -6..6 dB."""
    xs, ns = [], []
    for x, nm in zip(music, names):
        for f in factors:
            xs.append(shifted(x, f, rng.uniform(-6, 6)))
            ns.append("%s_x%.2f.wav" % (nm[:-4], f))
    return xs, ns


def synth_pool(count, seconds, seed):
    rng = np.random.default_rng(seed)
    xs = [synth_song(int(seconds * FS), rng) for _ in range(count)]
    return xs, ["synth_music_%03d.wav" % i for i in range(count)]
