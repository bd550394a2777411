"""Checks of the AGC continuation's validation split and of its noise-rise loss term.

run: /usr/bin/python3 -m unittest discover -s tools/models -p 'test_*.py'
"""
import os
import sys
import unittest
from unittest import mock

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features as F  # noqa: E402
import music_aug  # noqa: E402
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


class ExtraMusic(unittest.TestCase):
    def test_shift_moves_pitch_and_length_by_the_factor_and_keeps_rms(self):
        t = np.arange(32000) / 16000.0
        x = (0.1 * np.sin(2 * np.pi * 1000.0 * t)).astype(np.float32)
        for f in (0.75, 1.25):
            y = music_aug.shifted(x, f, 0.0)
            self.assertAlmostEqual(len(y) / (len(x) / f), 1.0, delta=0.004)
            spec = np.abs(np.fft.rfft(y[2000:-2000] * np.hanning(len(y) - 4000)))
            peak = np.argmax(spec) * 16000.0 / (len(y) - 4000)
            self.assertAlmostEqual(peak / (1000.0 * f), 1.0, delta=0.004)
            self.assertAlmostEqual(F.rms_db(y[2000:-2000]), F.rms_db(x), delta=0.1)

    def test_tilt_raises_highs_and_lowers_lows(self):
        rng = np.random.default_rng(1)
        x = rng.standard_normal(64000).astype(np.float32)
        y = music_aug.shifted(x, 1.0, 12.0)
        X, Y = np.abs(np.fft.rfft(x)) ** 2, np.abs(np.fft.rfft(y)) ** 2
        band = lambda P, lo, hi: P[lo * 4:hi * 4].sum()  # bins are 0.25 Hz apart
        lo = 10 * np.log10(band(Y, 50, 200) / band(X, 50, 200))
        hi = 10 * np.log10(band(Y, 5000, 7000) / band(X, 5000, 7000))
        self.assertGreater(hi - lo, 9.0)

    def test_songs_are_seeded_finite_and_at_their_level(self):
        a, na = music_aug.synth_pool(3, 2.0, 5)
        b, _ = music_aug.synth_pool(3, 2.0, 5)
        for x, y in zip(a, b):
            self.assertEqual(len(x), 32000)
            np.testing.assert_array_equal(x, y)
            self.assertTrue(np.all(np.isfinite(x)))
            self.assertAlmostEqual(F.rms_db(x), -20.0, delta=0.01)
        self.assertFalse(np.array_equal(a[0], a[1]))
        self.assertTrue(all(n.startswith(tune_agc.SYNTH_PREFIX) for n in na))

    def test_sampler_weights_shifted_copies_and_song_share(self):
        names = ["moh_a.wav", "mg_y.wav", "moh_a_x0.75.wav", "synth_music_000.wav",
                 "synth_music_001.wav"]
        noise = [np.zeros(4000, np.float32)] * len(names)
        speech = [np.ones(4000, np.float32)]
        smp = tune_agc.MusicSampler(speech, noise, names, 1, 10.0, 4.0, 3.0, 0.5, 25,
                                    synth_share=0.3)
        w = smp.w
        self.assertAlmostEqual(w.sum(), 1.0)
        self.assertAlmostEqual(w[3] + w[4], 0.3)
        self.assertAlmostEqual(w[0] / w[1], 10.0)
        self.assertAlmostEqual(w[2] / w[0], tune_agc.SHIFTED_WEIGHT)
        self.assertFalse(music_aug.is_shifted("sms_sax-phrase.wav"))

    def test_sampler_gives_background_voices_their_share_and_levels(self):
        names = ["moh_a.wav", "mg_y.wav", "synth_music_000.wav", "babble_5v_0", "babble_9v_1"]
        noise = [np.full(40000, 0.1, np.float32)] * len(names)
        speech = [np.ones(4000, np.float32)]
        smp = tune_agc.MusicSampler(speech, noise, names, 1, 10.0, 4.0, 3.0, 1.0, 25,
                                    synth_share=0.3, babble_share=0.2,
                                    babble_levels=(-50.0, -49.0))
        w = smp.w
        self.assertAlmostEqual(w.sum(), 1.0)
        self.assertAlmostEqual(w[2], 0.3)
        self.assertAlmostEqual(w[3] + w[4], 0.2)
        self.assertAlmostEqual(w[0] / w[1], 10.0)
        seen = set()
        for _ in range(60):  # noise-only items: voices at their own levels, the rest at theirs
            x, pres, _, _ = smp.item(20 * F.AGC_N)
            self.assertFalse(pres.any())
            babble = smp.names[smp.drawn].startswith(tune_agc.BABBLE_PREFIX)
            seen.add(babble)
            if babble:
                self.assertTrue(-50.01 <= F.rms_db(x) <= -48.99)
        self.assertEqual(seen, {True, False})

    def test_heard_items_keep_the_talkers_onset_and_level(self):
        frames, t = 1000, 400
        x = np.repeat(1e-4 * np.arange(1, frames + 1), F.AGC_N).astype(np.float32)[None]
        act = np.zeros((1, frames), bool)
        act[0, 500:] = True
        care = np.ones((1, frames), bool)
        care[0, 300:310] = False  # the echo canceller's first frames carry no loss
        speech = [np.ones(4000, np.float32)]
        smp = tune_agc.MusicSampler(speech, [np.zeros(4000, np.float32)], ["mg_y.wav"], 3, 10.0,
                                    4.0, 3.0, 0.5, 25, heard=(x, act, np.array([-31.0]), care),
                                    heard_share=1.0, heard_talker=1.0)
        kinds = set()
        for _ in range(40):
            xi, pres, w, lvl = smp.item(t * F.AGC_N)
            f0 = int(round(1.0 / (xi[F.AGC_N] / xi[0] - 1.0))) - 1  # the crop's first frame
            g = 20 * np.log10(xi[0] / x[0, f0 * F.AGC_N])
            ignored = (np.arange(f0, f0 + t) >= 300) & (np.arange(f0, f0 + t) < 310)
            np.testing.assert_array_equal(w[ignored], 0.0)
            on = 500 - f0
            if on >= t:  # the crop ends before the talker starts
                self.assertFalse(pres.any())
                kinds.add("before")
                continue
            on = max(on, 0)
            kinds.add("onset" if on > 0 else "talking")
            np.testing.assert_array_equal(pres, np.arange(t) >= on)
            np.testing.assert_array_equal(w[on:on + 25], 0.0)
            keep = np.ones(t, bool)
            keep[on:on + 25] = False
            np.testing.assert_array_equal(w[keep & ~ignored], 1.0)
            self.assertAlmostEqual(lvl, -31.0 + g, places=3)
            self.assertLessEqual(abs(g), tune_agc.HEARD_GAIN_DB + 1e-6)
        self.assertEqual(kinds, {"before", "onset", "talking"})

    def test_fit_pool_adds_only_copies_of_fitted_music(self):
        vs = tune_agc.validation_split(fake_split())
        names = vs["noise_fit"]
        noise = [np.full(8000, 0.01, np.float32) for _ in names]
        with mock.patch.object(tune_agc, "FIT_SONGS", 2):
            xs, ns = tune_agc.fit_pool(noise, names, 1)
        self.assertEqual(sum(n.startswith(tune_agc.SYNTH_PREFIX) for n in ns), 2)
        self.assertEqual(ns[:len(names)], names)
        base = {n[:-len("_x0.75.wav")] + ".wav" for n in ns if music_aug.is_shifted(n)}
        self.assertEqual(base, {n for n in names if n.startswith(("moh_", "sms_"))})
        self.assertFalse(base & set(vs["music_val"]))
        self.assertEqual(len(xs), len(ns))


class NoiseRiseTerm(unittest.TestCase):
    def rise(self, g_db, w=None):
        """The loss's noise-rise term for one noise-only item whose model gain is g_db (frame
        weights w, all ones by default)."""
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
        w = torch.ones(1, t) if w is None else torch.as_tensor(w, dtype=torch.float32)[None]
        _, parts = tune_agc.loss_fn(Const(), x, torch.zeros(1, t), w, torch.tensor([-30.0]),
                                    3.0, 1.0)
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

    def test_frames_that_do_not_count_do_not_rise(self):
        # the loud stretch is an echo canceller's first seconds: raising it costs nothing
        w = np.ones(50)
        w[:10] = 0.0
        g = np.zeros(50)
        g[:10] = 26.0
        self.assertAlmostEqual(self.rise(g, w)[0], 0.0, places=5)
        g[10:] = 16.0
        r, _ = self.rise(g, w)
        self.assertAlmostEqual(r, 10.0, places=3)


if __name__ == "__main__":
    unittest.main()


class Engage(unittest.TestCase):
    """The time a talker's gain takes to settle after his onset (per half-second medians)."""

    frame_s = F.AGC_N / 16000

    def run_case(self, gains_by_second, onset=100):
        # gains_by_second: (from s after the onset, gain dB); the talker talks in every frame
        n = onset + int(20 / self.frame_s)
        g = np.zeros(n)
        t = (np.arange(n) - onset) * self.frame_s
        for start, v in gains_by_second:
            g[t >= start] = v
        talk = t >= 0
        return tune_agc.engage(g, talk, onset)

    def test_cases(self):
        cases = [  # (gains, engage s, settled gain dB)
            ([(0.0, 18.0)], 0.0, 18.0),                        # at once
            ([(0.0, 0.0), (3.0, 18.0)], 3.0, 18.0),            # after 3 s
            ([(0.0, 16.0), (5.0, 4.0), (5.5, 18.0)], 5.5, 18.0),  # a relapse counts
            ([(0.0, 0.0), (1.0, 16.0)], 1.0, 16.0),            # within 3 dB of where it settles
            ([(0.0, 17.0), (1.0, 19.5)], 0.0, 19.5),
        ]
        for gains, when, settled in cases:
            with self.subTest(gains=gains):
                e, f = self.run_case(gains)
                self.assertAlmostEqual(e, when, delta=self.frame_s)
                self.assertAlmostEqual(f, settled)

    def test_frames_without_the_talker_do_not_count(self):
        onset = 100
        n = onset + 1250
        g = np.full(n, 18.0)
        g[onset + 300:onset + 400] = -5.0  # a pause of the talker, where the gain means nothing
        talk = np.arange(n) >= onset
        talk[onset + 300:onset + 400] = False
        self.assertEqual(tune_agc.engage(g, talk, onset), (0.0, 18.0))
