"""Dry source signals of a scene at 16 kHz: talkers, babble and noise.

Recorded speech and noise come only from the corpus's held-out split (tools/models/corpus.py), which
no model was trained on. Without the corpus (a clean clone, CI) every source is synthesised from the
seed instead: a formant-filtered pulse-train talker and shaped random noise, so that the generator,
the runner and the figures still run end to end.
"""
import os
import sys

import numpy as np
from scipy import fft as sfft
from scipy.signal import lfilter

RATE = 16000

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(_HERE), "models"))
import corpus  # noqa: E402  (the fixed held-out split)

# Held-out noise files by the role they suit: diffuse background, or one source at a place.
# (The 4 s traffic file is too short to loop through a scene without an audible pattern.)
DIFFUSE_NOISES = ["sc_running_tap.wav", "mg_birch_forest_rain.wav", "mg_winter_wind.wav",
                  "mg_dark_forest_day.wav"]
POINT_NOISES = ["kbd_typing_assembled_3.wav", "moh_manolo_camp-morning_coffee.wav",
                "sc_running_tap.wav"]


def default_corpus_dir():
    return os.path.normpath(os.path.join(_HERE, "..", "..", "..", "shared", "corpus"))


def _fade(x, n):
    n = min(n, len(x) // 2)
    if n > 0:
        r = 0.5 - 0.5 * np.cos(np.pi * np.arange(n) / n)
        x[:n] *= r
        x[-n:] *= r[::-1]
    return x


# ---- synthetic stand-ins -------------------------------------------------------------------------------

_VOWELS = np.array([[730, 1090, 2440], [270, 2290, 3010], [300, 870, 2240], [530, 1840, 2480],
                    [570, 840, 2410], [660, 1720, 2410]], np.float64)
_BANDWIDTHS = (80.0, 100.0, 130.0)


def _resonate(x, f, bw):
    r = np.exp(-np.pi * bw / RATE)
    c = 2.0 * r * np.cos(2.0 * np.pi * f / RATE)
    return lfilter([1.0 - c + r * r], [1.0, -c, r * r], x)


def synth_utterance(rng, seconds):
    """A talker-like utterance: voiced syllables (pulse train with a gliding pitch through three vowel
    formants) with unvoiced onsets, grouped in words."""
    f0 = rng.uniform(95.0, 230.0)
    scale = 1.0 if f0 < 160 else 1.17
    out = []
    total = 0
    n_total = int(seconds * RATE)
    while total < n_total:
        dur = int(rng.uniform(0.14, 0.28) * RATE)
        t = np.arange(dur) / RATE
        pitch = f0 * rng.uniform(0.9, 1.2) * (1.0 + 0.08 * np.sin(2 * np.pi * rng.uniform(1, 3) * t))
        phase = np.cumsum(pitch / RATE)
        src = np.diff(np.floor(phase), prepend=0.0)  # one pulse per period
        src = lfilter([1.0], [1.0, -0.95], src)        # glottal roll-off
        v = _VOWELS[rng.integers(len(_VOWELS))] * scale
        y = src
        for k in range(3):
            y = _resonate(y, v[k], _BANDWIDTHS[k])
        env = np.sin(np.pi * np.arange(dur) / dur) ** 0.6
        y = y * env
        if rng.uniform() < 0.6:
            nc = int(rng.uniform(0.03, 0.07) * RATE)
            burst = rng.standard_normal(nc)
            burst = _resonate(burst, rng.uniform(2500, 6000), 1500.0)
            burst = _fade(burst, nc // 3) * 0.3 * np.std(y) / (np.std(burst) + 1e-12)
            y = np.concatenate([burst, y])
        out.append(y)
        gap = rng.uniform(0.10, 0.18) if rng.uniform() < 0.25 else rng.uniform(0.02, 0.06)
        out.append(np.zeros(int(gap * RATE)))
        total += len(y) + int(gap * RATE)
    x = np.concatenate(out)[:n_total]
    return (x / (np.max(np.abs(x)) + 1e-12) * 0.5).astype(np.float32)


def synth_noise(rng, n, kind="pink"):
    """Stationary random noise: 'pink' (1/f power) or 'brown'-tilted 'rumble'."""
    nf = sfft.next_fast_len(n, real=True)
    spec = sfft.rfft(rng.standard_normal(nf))
    f = np.maximum(sfft.rfftfreq(nf, 1.0 / RATE), 20.0)
    spec *= f ** (-0.5 if kind == "pink" else -1.0)
    x = sfft.irfft(spec, nf)[:n]
    return (x / (np.std(x) + 1e-12) * 0.05).astype(np.float32)


# ---- the source bank -----------------------------------------------------------------------------------

class Sources:
    """Draws dry signals for one scene from the held-out recordings, or synthesises them.

    Speech utterances are drawn without replacement within a scene (a talker never repeats another's
    sentence) until the held-out pool runs dry, then the pool is reshuffled."""

    def __init__(self, rng, corpus_dir=None, synthetic=False):
        self.rng = rng
        self.dir = corpus_dir or default_corpus_dir()
        self.synthetic = synthetic or not os.path.isdir(os.path.join(self.dir, "speech"))
        self._speech = {}
        self._noise = {}
        self._pool = []
        if not self.synthetic:
            s = corpus.split(self.dir)
            self.speech_names = s["speech_test"]
            self.noise_names = s["noise_test"]

    @property
    def origin(self):
        return "synthetic" if self.synthetic else "corpus held-out split (%s)" % self.dir

    def utterance(self):
        """(name, samples) of one utterance."""
        if self.synthetic:
            return "synthetic", synth_utterance(self.rng, self.rng.uniform(1.5, 5.0))
        if not self._pool:
            self._pool = list(self.rng.permutation(len(self.speech_names)))
        name = self.speech_names[self._pool.pop()]
        if name not in self._speech:
            self._speech[name] = corpus.load(self.dir, "speech", name)
        return name, self._speech[name]

    def talker(self, n, intervals, gap=(0.3, 1.0), used=None):
        """A talker over n samples who speaks only inside the given (start, end) sample intervals:
        utterances with pauses between them. Where no drawn utterance fits the rest of an interval
        (four tries), the last one is cut there with a 50 ms fade: the talker stops at the segment's
        end. Returns float32 samples; the names used are appended to `used`."""
        x = np.zeros(n, np.float32)
        fade = int(0.05 * RATE)
        for a, b in intervals:
            b = min(b, n)
            t = a
            while t < b - RATE:
                for _ in range(4):
                    name, u = self.utterance()
                    if t + len(u) <= b:
                        break
                if t + len(u) > b:
                    u = u[:b - t].copy()
                    u[-fade:] *= np.linspace(1.0, 0.0, fade, dtype=np.float32)
                x[t:t + len(u)] += u
                if used is not None:
                    used.append(name)
                t += len(u) + int(self.rng.uniform(*gap) * RATE)
        return x

    def babble(self, n, talkers=6):
        """Several talkers at once, each speaking throughout with short pauses, at equal levels."""
        y = np.zeros(n, np.float64)
        for _ in range(talkers):
            t = self.talker(n, [(0, n)], gap=(0.05, 0.4))
            s = np.std(t)
            if s > 0:
                y += t / s
        return (y / (np.std(y) + 1e-12) * 0.05).astype(np.float32)

    def noise(self, name, n):
        """n samples of a held-out noise recording from a random offset (looped when short); a name
        of 'pink' or 'rumble', or any name without the corpus, gives synthetic noise."""
        if self.synthetic or name in ("pink", "rumble"):
            return synth_noise(self.rng, n, "rumble" if name == "rumble" else "pink")
        if name not in self.noise_names:
            raise SystemExit("error: noise %s is not a held-out noise file (%s)" % (
                name, ", ".join(self.noise_names)))
        if name not in self._noise:
            self._noise[name] = corpus.load(self.dir, "noise", name)
        x = self._noise[name]
        if len(x) < n + RATE:
            x = np.tile(x, (n + RATE) // len(x) + 1)
        o = int(self.rng.integers(len(x) - n + 1))
        return x[o:o + n].astype(np.float32)

    def two_noises(self, name, n):
        """Two mutually uncorrelated stretches of the same kind of noise, for the two parts of a
        diffuse field. No held-out recording is twice as long as a scene, so the second is a stretch
        from another offset played backwards: the same spectrum and texture, no common waveform."""
        if name == "babble":
            return self.babble(n), self.babble(n)
        return self.noise(name, n), self.noise(name, n)[::-1].copy()
