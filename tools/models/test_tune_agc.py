"""Checks of the AGC continuation's validation split and of its noise-rise loss term.

run: /usr/bin/python3 -m unittest discover -s tools/models -p 'test_*.py'
"""
import os
import sys
import unittest

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features as F  # noqa: E402
import tune_agc  # noqa: E402


def fake_split():
    speech = ["s%03d.wav" % i for i in range(200)]
    noise = ["moh_a.wav", "moh_b.wav", "moh_c.wav", "moh_d.wav", "kbd_x.wav", "mg_y.wav",
             "sms_piano.wav"]
    return {"speech_train": speech[20:], "speech_test": speech[:20],
            "noise_train": noise, "noise_test": ["moh_held.wav"]}


class ValidationSplit(unittest.TestCase):
    def test_validation_files_come_from_training_files_and_are_not_fitted(self):
        sp = fake_split()
        vs = tune_agc.validation_split(sp)
        self.assertEqual(len(vs["speech_val"]), tune_agc.VAL_SPEECH)
        self.assertEqual(len(vs["music_val"]), tune_agc.VAL_MUSIC)
        self.assertTrue(set(vs["speech_val"]) <= set(sp["speech_train"]))
        self.assertFalse(set(vs["speech_val"]) & set(vs["speech_fit"]))
        self.assertFalse(set(vs["speech_val"]) & set(sp["speech_test"]))
        self.assertEqual(sorted(vs["speech_val"] + vs["speech_fit"]), sorted(sp["speech_train"]))
        self.assertTrue(all(n.startswith("moh_") for n in vs["music_val"]))
        self.assertFalse(set(vs["music_val"]) & set(vs["noise_fit"]))
        self.assertNotIn("moh_held.wav", vs["noise_fit"] + vs["music_val"])
        self.assertEqual(vs, tune_agc.validation_split(fake_split()))  # seeded


class NoiseRiseTerm(unittest.TestCase):
    def rise(self, g_db):
        """The loss's noise-rise term for one noise-only item whose model gain is g_db."""
        class Const(torch.nn.Module):
            def forward(self, mag):
                b, t, _ = mag.shape
                g = torch.as_tensor(g_db, dtype=torch.float32).expand(b, t)
                return g, torch.full((b, t), -9.0), torch.full((b, t), -30.0)

        rng = np.random.default_rng(3)
        t = 50
        x = rng.standard_normal((1, t * F.AGC_N)).astype(np.float32) * 0.01
        x[0, : 10 * F.AGC_N] *= 10.0  # a loud stretch weighs more
        x = torch.from_numpy(x)
        _, parts = tune_agc.loss_fn(Const(), x, torch.zeros(1, t), torch.ones(1, t),
                                    torch.tensor([-30.0]), 3.0, 1.0)
        return parts[3], x.numpy()[0]

    def test_no_rise_while_gain_plus_target_stays_at_or_below_zero(self):
        for g in (-20.0, 0.0, 6.0):
            self.assertAlmostEqual(self.rise(g)[0], 0.0, places=5)

    def test_rise_matches_gain_rule_level_change(self):
        # a steady gain above the target's headroom: the rule (clamped, smoothed, ramped)
        # settles at G - 6 dB, and so does the term
        for g in (12.0, 26.0):
            r, x = self.rise(g)
            self.assertAlmostEqual(r, g - 6.0, places=3)
            fr = F.agc_frames(x)
            y = tune_agc.rule_output(fr, np.full(len(fr), g), -6)
            tail = slice(20 * F.AGC_N, None)
            self.assertAlmostEqual(F.rms_db(y[tail]) - F.rms_db(x[tail]), g - 6.0, places=1)

    def test_rise_weights_frames_by_energy(self):
        g = np.zeros(50)
        g[:10] = 16.0  # only the loud frames raised, by 10 dB
        r_loud, x = self.rise(g)
        g = np.zeros(50)
        g[10:20] = 16.0  # as many quiet frames raised
        r_quiet, _ = self.rise(g)
        e = (F.agc_frames(x).astype(np.float64) ** 2).mean(1)
        want = 10 * np.log10((e[:10].sum() * 10 + e[10:].sum()) / e.sum())
        self.assertAlmostEqual(r_loud, want, places=3)
        self.assertGreater(r_loud, 5 * r_quiet)


if __name__ == "__main__":
    unittest.main()
