"""Checks of the Python feature pipeline against the runners' framing and gain rule.

run: /usr/bin/python3 -m unittest discover -s tools/models -p 'test_*.py'
"""
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features as F  # noqa: E402


class NrFraming(unittest.TestCase):
    def test_unit_masks_delay_the_input_by_one_hop(self):
        x = np.random.default_rng(0).standard_normal(40 * 256).astype(np.float32) * 0.1
        spec = F.nr_analyze(x)
        y = F.nr_synth(F.nr_apply(spec, np.full((len(spec), 512), 20.0)))
        # bin 0 is zeroed by the runner, so compare against the input without its frame DC
        ref = F.nr_synth(np.concatenate([np.zeros((len(spec), 1)), spec[:, 1:]], axis=1))
        np.testing.assert_allclose(y, ref, atol=1e-6)
        full = F.nr_synth(spec)
        np.testing.assert_allclose(full[:256], 0.0, atol=1e-6)
        np.testing.assert_allclose(full[256:], x[:-256], atol=1e-5)

    def test_window_and_normalisation_values(self):
        self.assertEqual(F.WINDOW[0], 0.0)
        self.assertEqual(F.WINDOW[256], 1.0)
        np.testing.assert_allclose(F.WINDOW[1:256], F.WINDOW[511:256:-1], atol=1e-6)
        self.assertAlmostEqual(float(F.WOLA[0]), 1.0, places=6)
        self.assertAlmostEqual(float(F.WOLA[128]), 2.0, places=5)

    def test_input1_layout_and_masks_per_part(self):
        x = np.random.default_rng(1).standard_normal(4 * 256).astype(np.float32)
        spec = F.nr_analyze(x)
        a = F.nr_input1(spec)
        np.testing.assert_allclose(a[:, 0], spec[:, 1].real, rtol=1e-6)
        np.testing.assert_allclose(a[:, 256], spec[:, 1].imag, rtol=1e-6)
        np.testing.assert_allclose(a[:, 255], spec[:, 256].real, rtol=1e-6)
        o = np.zeros((len(spec), 512), np.float32)
        o[:, 256:] = 20.0  # real parts zeroed, imaginary parts kept
        y = F.nr_apply(spec, o)
        np.testing.assert_array_equal(y[:, 0], 0)
        np.testing.assert_array_equal(y[:, 1:].real, 0)
        np.testing.assert_allclose(y[:, 1:].imag, spec[:, 1:].imag, rtol=1e-6)


class AgcSpectralStep(unittest.TestCase):
    def test_unchanged_magnitudes_give_back_the_frame(self):
        fr = F.agc_frames(np.random.default_rng(2).standard_normal(3 * 256).astype(np.float32))
        mag, ph = F.agc_spectral_in(fr)
        np.testing.assert_allclose(F.agc_spectral_out(mag, ph), fr, atol=1e-5)

    def test_one_factor_on_all_magnitudes_scales_the_frame(self):
        # the AGC spectral model relies on this: its frame peak then moves by exactly G dB
        fr = F.agc_frames(np.random.default_rng(3).standard_normal(4 * 256).astype(np.float32))
        fr[1] = 0.0  # a silent frame: zero bins take phase 0
        mag, ph = F.agc_spectral_in(fr)
        for g_db in (-40.0, 0.0, 17.5, 45.0):
            k = np.float32(10 ** (g_db / 20))
            out = F.agc_spectral_out(mag * k, ph)
            np.testing.assert_allclose(out, fr * k, atol=2e-5 * k, err_msg=str(g_db))
            for i in (0, 2, 3):
                self.assertAlmostEqual(float(F.peak_level_db(out[i]) - F.peak_level_db(fr[i])),
                                       g_db, places=3)


class AgcRule(unittest.TestCase):
    def frames(self, amp, n):
        t = np.arange(256 * n) / 16000.0
        return F.agc_frames((amp * np.sin(2 * np.pi * 440 * t)).astype(np.float32))

    def run_rule(self, rule, fr, gain_db):
        return [rule.apply(f, (f * 10 ** (gain_db / 20)).astype(np.float32)) for f in fr]

    def test_gain_settles_within_one_ramp_step(self):
        cases = [  # (model gain dB, max gain dB, expected steady gain dB)
            (12.0, 20, 12.0),
            (30.0, 20, 20.0),   # clamped to the maximum gain
            (-6.0, 20, 0.0),    # never below 0 dB
            (12.0, 0, 0.0),
        ]
        for g, m, want in cases:
            rule = F.AgcGainRule(m)
            fr = self.frames(0.01, 60)
            out = self.run_rule(rule, fr, g)
            got = 20 * np.log10(np.max(np.abs(out[-1])) / np.max(np.abs(fr[-1])))
            self.assertLess(abs(got - want), 0.05, (g, m, got))

    def test_first_frame_starts_at_unity_position(self):
        rule = F.AgcGainRule(20)
        self.assertAlmostEqual(float(rule._pos(np.float32(1.0), 256)), 204.8, places=3)

    def test_ramp_is_at_most_ten_db_per_frame_and_silence_decays(self):
        rule = F.AgcGainRule(40)
        fr = self.frames(0.001, 3)
        out = self.run_rule(rule, fr, 40.0)
        g = 20 * np.log10(np.abs(out[0][1:]) / np.maximum(np.abs(fr[0][1:]), 1e-12) + 1e-30)
        self.assertLessEqual(np.max(g) - 0.0, 10.0 + 0.05)
        silent = np.zeros(256, np.float32)
        before = rule.last_db
        rule.apply(silent, silent)
        self.assertAlmostEqual(float(rule.last_db), 0.7 * 0.6 * before + 0.3 * before, places=3)


if __name__ == "__main__":
    unittest.main()
