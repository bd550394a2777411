"""Speech and noise recordings for training and evaluation, read in place from the corpus.

The held-out split is fixed: SPLIT_SEED draws 10 % of the speech files, and HELD_OUT_NOISE
names one noise file of each main kind. Training never reads a held-out file.
"""
import os

import numpy as np
from scipy.io import wavfile

SPLIT_SEED = 20240611
HELD_OUT_SPEECH_FRACTION = 0.10
HELD_OUT_NOISE = [
    "sc_running_tap.wav",
    "moh_manolo_camp-morning_coffee.wav",
    "mg_dark_forest_day.wav",
    "mg_birch_forest_rain.wav",
    "mg_winter_wind.wav",
    "kbd_typing_assembled_3.wav",
    "lc_TraficHigh3.wav",
]


def _list(corpus, sub):
    d = os.path.join(corpus, sub)
    return sorted(f for f in os.listdir(d) if f.endswith(".wav"))


def split(corpus):
    """Returns dict with train/test speech and noise file names (sorted, deterministic)."""
    speech = _list(corpus, "speech")
    noise = _list(corpus, "noise")
    rng = np.random.default_rng(SPLIT_SEED)
    n_test = int(round(HELD_OUT_SPEECH_FRACTION * len(speech)))
    test_idx = set(rng.permutation(len(speech))[:n_test].tolist())
    missing = [f for f in HELD_OUT_NOISE if f not in noise]
    if missing:
        raise SystemExit("held-out noise files missing from corpus: %s" % missing)
    return {
        "speech_train": [f for i, f in enumerate(speech) if i not in test_idx],
        "speech_test": [f for i, f in enumerate(speech) if i in test_idx],
        "noise_train": [f for f in noise if f not in HELD_OUT_NOISE],
        "noise_test": list(HELD_OUT_NOISE),
    }


def load(corpus, sub, name):
    sr, x = wavfile.read(os.path.join(corpus, sub, name))
    if sr != 16000:
        raise SystemExit("%s: expected 16 kHz, got %d" % (name, sr))
    if x.dtype == np.int16:
        x = x.astype(np.float32) / 32768.0
    else:
        x = x.astype(np.float32)
    if x.ndim > 1:
        x = x.mean(axis=1)
    return x


def load_many(corpus, sub, names):
    return [load(corpus, sub, n) for n in names]


class Mixer:
    """Random speech + noise mixtures from the training files (numpy, seeded)."""

    def __init__(self, speech, noise, seed):
        self.speech = [s for s in speech if len(s) > 0]
        self.noise = [n for n in noise if len(n) > 2048]
        self.rng = np.random.default_rng(seed)

    def speech_stream(self, n, gap_max=0.0):
        """n samples of concatenated random utterances (random start in the first one)."""
        out = []
        total = 0
        first = True
        while total < n:
            s = self.speech[self.rng.integers(len(self.speech))]
            if first:
                s = s[self.rng.integers(max(1, len(s) // 2)):]
                first = False
            out.append(s)
            total += len(s)
            if gap_max > 0:
                g = np.zeros(int(self.rng.uniform(0, gap_max) * 16000), np.float32)
                out.append(g)
                total += len(g)
        return np.concatenate(out)[:n]

    def noise_clip(self, n):
        x = self.noise[self.rng.integers(len(self.noise))]
        if len(x) < n:
            x = np.tile(x, n // len(x) + 1)
        o = self.rng.integers(len(x) - n + 1)
        return x[o:o + n].copy()
