"""Checks of the intelligibility measure used by eval.py.

run: /usr/bin/python3 -m unittest discover -s tools/models -p 'test_*.py'
"""
import os
import sys
import unittest

import numpy as np
from scipy.signal import resample_poly

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stoi  # noqa: E402


def talker(seconds, fs=16000, seed=0):
    """A speech-like test signal: a gliding harmonic voice under a syllable-rate envelope
    with random syllable strengths."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * fs)) / fs
    f0 = 140 + 30 * np.sin(2 * np.pi * 0.7 * t)
    ph = 2 * np.pi * np.cumsum(f0) / fs
    v = sum(np.sin(h * ph) / h for h in range(1, 30) if 170 * h < 0.45 * fs)
    env = np.repeat(rng.uniform(0.05, 1.0, int(seconds * 4) + 1), fs // 4)[: len(t)]
    env = np.convolve(env, np.hanning(fs // 20) / (fs // 40), "same")
    return v * env * (0.5 + 0.5 * np.sin(2 * np.pi * 4 * t) ** 2)


class Stoi(unittest.TestCase):
    def test_identical_and_scaled_signals_score_one(self):
        x = talker(3)
        self.assertAlmostEqual(stoi.stoi(x, x, 16000), 1.0, places=6)
        self.assertAlmostEqual(stoi.stoi(x, 0.05 * x, 16000), 1.0, places=6)

    def test_score_falls_with_the_noise_level(self):
        x = talker(4)
        n = np.random.default_rng(1).standard_normal(len(x))
        n *= np.sqrt(np.mean(x ** 2) / np.mean(n ** 2))
        scores = [stoi.stoi(x, x + n * 10 ** (-snr / 20), 16000) for snr in (20, 10, 0, -10)]
        self.assertTrue(all(a > b + 0.02 for a, b in zip(scores, scores[1:])), scores)
        self.assertGreater(scores[0], 0.9)
        self.assertLess(scores[-1], 0.7)

    def test_silence_is_dropped_and_rate_does_not_matter(self):
        x = talker(3)
        y = x + 0.3 * np.random.default_rng(2).standard_normal(len(x)) * np.std(x)
        ref = stoi.stoi(x, y, 16000)
        pad = np.zeros(32000)
        # 2 s of silence in the clean signal, with the processed one holding noise there
        padded = stoi.stoi(np.concatenate([pad, x]),
                           np.concatenate([0.01 * np.random.default_rng(3).standard_normal(32000),
                                           y]), 16000)
        self.assertAlmostEqual(padded, ref, delta=0.01)
        up = stoi.stoi(resample_poly(x, 3, 1), resample_poly(y, 3, 1), 48000)
        self.assertAlmostEqual(up, ref, delta=0.01)


if __name__ == "__main__":
    unittest.main()
