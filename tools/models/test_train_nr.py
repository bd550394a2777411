"""Checks of the noise-reduction training's intelligibility term (train_nr.envelope_corr): it
follows the short-time objective intelligibility of the scene lab, ignores the output's scale,
and gives finite gradients even for a silenced output.

run: /usr/bin/python3 -m unittest discover -s tools/models -p 'test_*.py'
"""
import os
import sys
import unittest

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
import corpus  # noqa: E402
import features as F  # noqa: E402
import metrics  # noqa: E402
import train_nr as T  # noqa: E402

CORPUS = os.path.join(HERE, "..", "..", "..", "shared", "corpus")


def spec(x):
    return F.nr_analyze_torch(torch.from_numpy(np.asarray(x, np.float32)[None]))


class EnvelopeCorr(unittest.TestCase):
    @unittest.skipUnless(os.path.isdir(CORPUS), "no corpus")
    def test_follows_stoi_over_snr(self):
        sp = corpus.split(CORPUS)
        s = np.concatenate(corpus.load_many(CORPUS, "speech", sp["speech_train"][:3]))
        talkers = corpus.load_many(CORPUS, "speech", sp["speech_train"][10:16])
        b = sum(np.resize(t, len(s)) for t in talkers).astype(np.float32)
        got = []
        for snr in (-5.0, 0.0, 5.0, 10.0, 20.0):
            x = s + b * 10 ** ((F.rms_db(s) - snr - F.rms_db(b)) / 20)
            c, _ = T.envelope_corr(spec(x), spec(s))
            ref = metrics.stoi(s, x, 16000)
            with self.subTest(snr=snr):
                self.assertAlmostEqual(c.item(), ref, delta=0.03)
            got.append(c.item())
        self.assertEqual(got, sorted(got))

    def test_scale_of_output_does_not_count_and_silence_is_not_a_fault(self):
        rng = np.random.default_rng(4)
        t = np.arange(3 * 16000) / 16000.0
        # a talker-like signal: a harmonic tone switched on and off at syllable rate
        env = (np.sin(2 * np.pi * 3.0 * t) > 0.2).astype(np.float64)
        s = (np.sin(2 * np.pi * 180 * t) + 0.5 * np.sin(2 * np.pi * 720 * t)) * env * 0.1
        S = spec(s)
        c, n = T.envelope_corr(S * 0.01, S)
        self.assertGreater(n.item(), 0)
        self.assertAlmostEqual(c.item(), 1.0, places=4)
        noisy = spec(s + rng.standard_normal(len(s)) * 0.1)
        self.assertLess(T.envelope_corr(noisy, S)[0].item(), 0.9)
        y = (S * 0.0).detach().requires_grad_(True)
        c, _ = T.envelope_corr(y, S)
        c.backward()
        self.assertTrue(torch.isfinite(y.grad).all())


if __name__ == "__main__":
    unittest.main()
