"""Figures on signals: STOI, SI-SDR, alignment, levels, and the ERLE window logic."""
import os
import sys
import unittest

import numpy as np
from scipy.signal import butter, sosfilt

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import figures  # noqa: E402
import metrics  # noqa: E402
from sources import synth_utterance  # noqa: E402

RATE = 16000


def talker(seed, seconds=4.0):
    return synth_utterance(np.random.default_rng(seed), seconds).astype(np.float64)


def orthogonal_noise(rng, ref, power_db_below):
    """White noise exactly orthogonal to ref, power_db_below dB under ref's power."""
    ref = ref - ref.mean()
    n = rng.standard_normal(len(ref))
    n -= n.mean()
    n -= ref * np.dot(n, ref) / np.dot(ref, ref)
    return n * np.sqrt(np.dot(ref, ref) / np.dot(n, n) * 10 ** (-power_db_below / 10)), ref


class Stoi(unittest.TestCase):
    def test_identical_signals_score_one(self):
        x = talker(1)
        self.assertAlmostEqual(metrics.stoi(x, x, RATE), 1.0, places=6)

    def test_independent_noise_scores_near_zero(self):
        rng = np.random.default_rng(3)
        x = rng.standard_normal(4 * RATE)
        self.assertLess(abs(metrics.stoi(x, rng.standard_normal(len(x)), RATE)), 0.05)

    def test_noise_alone_against_speech_scores_under_noisy_speech(self):
        # Noise alone is not scored 0 against speech: where the clean envelope dips, the clipping
        # bound (15 dB above it) pulls the processed envelope along. It still scores under speech
        # buried 10 dB deep in the same noise.
        x = talker(2)
        y = np.random.default_rng(3).standard_normal(len(x)) * np.std(x)
        alone = metrics.stoi(x, y, RATE)
        self.assertLess(alone, 0.45)
        self.assertLess(alone, metrics.stoi(x, x + y * 10 ** 0.5, RATE))

    def test_rises_with_snr(self):
        x = talker(4)
        rng = np.random.default_rng(5)
        noise = rng.standard_normal(len(x))
        noise *= np.sqrt(np.mean(x ** 2) / np.mean(noise ** 2))
        scores = [metrics.stoi(x, x + noise * 10 ** (-snr / 20), RATE) for snr in (-10, -5, 0, 5, 10, 20)]
        self.assertTrue(all(b > a for a, b in zip(scores, scores[1:])), scores)
        self.assertLess(scores[0], 0.75)
        self.assertGreater(scores[-1], 0.9)

    def test_ignores_overall_gain_of_processed(self):
        x = talker(6)
        y = x + 0.3 * np.random.default_rng(7).standard_normal(len(x)) * np.std(x)
        self.assertAlmostEqual(metrics.stoi(x, y, RATE), metrics.stoi(x, 5.0 * y, RATE), places=6)

    def test_silence_of_the_clean_signal_is_not_scored(self):
        # Appending 2 s where the clean signal is silent and the processed one is pure noise changes
        # nothing: such frames lie more than 40 dB under the loudest clean frame.
        x = talker(8)
        rng = np.random.default_rng(9)
        y = x + 0.1 * np.std(x) * rng.standard_normal(len(x))
        pad = 2 * RATE
        x2 = np.concatenate([x, np.zeros(pad)])
        y2 = np.concatenate([y, 0.5 * rng.standard_normal(pad)])
        self.assertAlmostEqual(metrics.stoi(x, y, RATE), metrics.stoi(x2, y2, RATE), delta=0.01)

    def test_band_edges_are_one_third_octaves_from_150_hz(self):
        m = metrics._third_octave_matrix(10000, 512, 15, 150.0)
        f = np.linspace(0, 10000, 513)[:257]
        first = f[m[0] > 0]
        last = f[m[-1] > 0]
        self.assertAlmostEqual(first[0], 150 * 2 ** (-1 / 6), delta=10000 / 512)
        self.assertAlmostEqual(last[-1] + 10000 / 512, 150 * 2 ** (14 / 3 + 1 / 6), delta=10000 / 512)
        self.assertTrue(np.all(m.sum(axis=0) <= 1), "bands overlap")

    def test_short_signal_gives_nan(self):
        x = talker(10, 0.2)
        self.assertTrue(np.isnan(metrics.stoi(x, x, RATE)))


class SiSdr(unittest.TestCase):
    def test_orthogonal_noise_gives_its_power_ratio(self):
        rng = np.random.default_rng(1)
        for db in (-5.0, 0.0, 12.5, 30.0):
            n, ref = orthogonal_noise(rng, talker(2), db)
            self.assertAlmostEqual(metrics.si_sdr(ref + n, ref), db, places=6)

    def test_scale_of_the_estimate_does_not_count(self):
        n, ref = orthogonal_noise(np.random.default_rng(3), talker(4), 7.0)
        self.assertAlmostEqual(metrics.si_sdr(0.1 * (ref + n), ref), 7.0, places=6)
        self.assertAlmostEqual(metrics.si_sdr(-3.0 * (ref + n), ref), 7.0, places=6)

    def test_projection_gain_finds_the_level_of_ref_inside_a_mixture(self):
        n, ref = orthogonal_noise(np.random.default_rng(5), talker(6), -10.0)  # noise 10 dB louder
        self.assertAlmostEqual(metrics.projection_gain_db(0.5 * ref + n, ref), 20 * np.log10(0.5), places=6)


class Alignment(unittest.TestCase):
    def test_finds_known_delays_at_the_full_rate(self):
        x = np.repeat(talker(1, 3.0), 3)  # 48 kHz-like
        rng = np.random.default_rng(2)
        for d in (0, 1, 767, 768, 1001, -5):
            y = np.roll(x, d) * 0.3 + 0.01 * rng.standard_normal(len(x))
            lag, corr = metrics.find_lag(y, x, 4800, -480)
            self.assertEqual(lag, d)
            self.assertGreater(corr, 0.9)

    def test_a_high_pass_in_the_path_does_not_move_the_lag(self):
        # Most of x's power lies under 200 Hz, where a sixth-order high-pass turns its phase: a plain
        # cross-correlation peaks milliseconds late; the lag is still the delay.
        rng = np.random.default_rng(3)
        n = 10 * 48000
        lf = sosfilt(butter(4, 180, "lowpass", fs=48000, output="sos"), rng.standard_normal(n)) * 8.0
        x = lf + 0.2 * sosfilt(butter(4, 7500, "lowpass", fs=48000, output="sos"), rng.standard_normal(n))
        y = np.roll(sosfilt(butter(6, 150, "highpass", fs=48000, output="sos"), x), 768)
        lag, corr = metrics.find_lag(y, x, 9600, -480)
        self.assertEqual(lag, 768)
        self.assertGreater(corr, 0.5)  # above the filter, y is x delayed

    def test_unrelated_signals_have_low_correlation(self):
        rng = np.random.default_rng(4)
        _, corr = metrics.find_lag(rng.standard_normal(48000), rng.standard_normal(48000), 4800, -480)
        self.assertLess(abs(corr), 0.05)

    def test_shift_undoes_a_delay(self):
        x = np.arange(10.0)
        self.assertEqual(list(metrics.shift(np.concatenate([np.zeros(3), x]), 3, 10)), list(x))
        self.assertEqual(list(metrics.shift(x, -2, 5)), [0, 0, 0, 1, 2])


class Levels(unittest.TestCase):
    def test_active_level_ignores_pauses(self):
        x = talker(3, 3.0)
        padded = np.concatenate([x, np.zeros(len(x) * 3)])
        self.assertAlmostEqual(metrics.active_level_db(x, RATE), metrics.active_level_db(padded, RATE), places=6)
        self.assertAlmostEqual(metrics.active_level_db(2 * x, RATE) - metrics.active_level_db(x, RATE),
                               20 * np.log10(2), places=6)

    def test_activity_marks_frames_near_the_level(self):
        x = np.zeros(RATE)
        x[4000:8000] = 0.1 * np.sin(np.arange(4000) * 0.3)
        act = metrics.activity(x, RATE, metrics.active_level_db(x, RATE))
        self.assertEqual(list(np.flatnonzero(act)), list(range(25, 50)))


class LagsOfWeakRuns(unittest.TestCase):
    SAME_MODE = {"A": "D", "C": "B", "B": "C", "D": "A", "E": "C"}

    def test_a_weak_run_borrows_from_its_own_mode_first(self):
        got = figures.resolve_lags({"A": (900, 0.05), "C": (768, 0.9), "D": (770, 0.6), "B": (768, 0.8)},
                                   self.SAME_MODE)
        self.assertEqual(got["A"], (770, "D"))
        self.assertEqual(got["C"], (768, "C"))

    def test_without_its_mode_it_takes_the_best_run(self):
        got = figures.resolve_lags({"A": (6217, 0.1), "C": (768, 0.85), "E": (769, 0.86)}, self.SAME_MODE)
        self.assertEqual(got["A"], (769, "E"))
        self.assertEqual(got["E"], (769, "E"))


class ErleWindows(unittest.TestCase):
    """The ERLE figures on an output whose echo falls by 30 dB at 2.2 s and comes back at a change."""

    def setUp(self):
        rng = np.random.default_rng(1)
        self.n = 12 * RATE
        self.echo = rng.standard_normal(self.n) * 0.05
        self.noise = rng.standard_normal(self.n) * 0.0005  # 40 dB under the echo
        self.far = np.ones(self.n, bool)
        frames = self.n // figures.FRAME16
        self.echo_act = np.ones(frames, bool)
        self.near_act = np.zeros(frames, bool)

    def series(self, out, t0=0.0, t_end=12.0):
        return figures._erle_series(self.echo, out, self.noise, self.echo_act, self.near_act, self.far,
                                    metrics.active_level_db(self.echo, RATE), t0, t_end)

    def test_median_and_time_to_20_db(self):
        g = np.ones(self.n)
        g[int(2.2 * RATE):] = 10 ** (-30 / 20)
        s, e, enr = self.series(self.echo * g)
        median, t20, per_second, _ = figures._erle_figures(s, e, 12.0)
        self.assertAlmostEqual(median, 30.0, places=6)
        self.assertAlmostEqual(t20, 3.25, places=6)  # the first window wholly after 2.2 s: 2.25..3.25
        self.assertEqual([p[0] for p in per_second], [float(k) for k in range(12)])
        self.assertAlmostEqual(per_second[0][1], 0.0, places=6)
        self.assertAlmostEqual(float(np.median(enr)), 40.0, delta=0.3)

    def test_windows_with_near_speech_or_little_echo_are_left_out(self):
        self.near_act[300:400] = True        # 3..4 s
        self.echo_act[600:900] = False       # 6..9 s: echo mostly absent
        s, _, _ = self.series(self.echo)
        for t in s:
            self.assertFalse(2.0 < t < 4.0, t)
            self.assertFalse(5.5 < t < 8.5, t)
        self.assertIn(0.0, list(s))

    def test_noise_as_loud_as_the_echo_leaves_no_window(self):
        self.noise = self.echo[::-1].copy()
        s, _, _ = self.series(self.echo)
        self.assertEqual(len(s), 0)

    def test_never_reaching_20_db_gives_no_time(self):
        s, e, _ = self.series(self.echo * 0.2)  # 14 dB
        median, t20, _, limit = figures._erle_figures(s, e, 12.0)
        self.assertAlmostEqual(median, 20 * np.log10(5), places=6)
        self.assertIsNone(t20)
        self.assertEqual(limit, 12.0)


class OnsetGain(unittest.TestCase):
    """The gain a stage puts on a talker after the onset: an output that is the stage-off output
    times a planned gain, with the talker a planned distance over the noise."""

    R, ONSET, SPAN = 48000, 62880, 18.0  # the onset off the 800-sample grid of the scene's start

    def figures(self, gain_db, snr_db=lambda t: 20.0 + 0 * t):
        rng = np.random.default_rng(2)
        n = self.ONSET + int(self.SPAN * self.R)
        t = (np.arange(n) - self.ONSET) / self.R
        off = rng.standard_normal(n) * 0.01
        g = np.where(t < 0, -30.0, gain_db(t))  # before the onset: nothing that may count
        snr = np.where(t < 0, -30.0, snr_db(t))
        return metrics.onset_gain(off * 10 ** (g / 20), off, off, off * 10 ** (-snr / 20), self.ONSET, self.R)

    def test_settle_engage_and_last_gain(self):
        step = lambda t0, a, b: (lambda t: np.where(t < t0, a, b))
        cases = [  # (what, gain dB over time after the onset, talker over noise, settle, engage, last 6 s)
            ("constant", step(0, 12.0, 12.0), None, 0.0, 0.0, 12.0),
            ("up at a window edge", step(3.0, 0.0, 12.0), None, 3.0, 3.0, 12.0),
            ("up early in a window: its median is up", step(2.6, -10.0, 12.0), None, 2.5, 2.5, 12.0),
            ("2.5 dB short is within", step(4.0, 9.5, 12.0), None, 0.0, 0.0, 12.0),
            ("3.5 dB short is not", step(4.0, 8.5, 12.0), None, 4.0, 4.0, 12.0),
            ("a late dip", lambda t: np.where((t >= 10) & (t < 10.5), 0.0, 12.0), None, 10.5, 10.5, 12.0),
            ("down from above: engaged at once", step(5.0, 20.0, 12.0), None, 5.0, 0.0, 12.0),
            ("no gain while the talker is buried", step(6.0, 0.0, 12.0), step(6.0, 5.0, 20.0), 0.0, 0.0, 12.0),
            ("9.9 dB over the noise does not count", step(6.0, 0.0, 12.0), step(6.0, 9.9, 20.0), 0.0, 0.0, 12.0),
            ("10 dB over the noise counts", step(6.0, 0.0, 12.0), step(6.0, 10.0, 20.0), 6.0, 6.0, 12.0),
            ("last 6 s: the median of its frames",
             lambda t: np.select([t < 12, t < 14], [0.0, 6.0], 12.0), None, 14.0, 14.0, 12.0),
            ("no talker in the last 6 s", step(0, 12.0, 12.0), step(12.0, 20.0, 0.0), None, None, None),
        ]
        for what, gain, snr, settle, engage, last in cases:
            with self.subTest(what):
                f = self.figures(gain, snr) if snr else self.figures(gain)
                if last is None:
                    self.assertTrue(np.isnan(f["final"]) and np.isnan(f["settle"]) and np.isnan(f["engage"]))
                    continue
                self.assertAlmostEqual(f["final"], last, places=6)
                self.assertEqual((f["settle"], f["engage"]), (settle, engage))

    def test_windows_from_the_onset(self):
        f = self.figures(lambda t: np.where(t < 1.0, 0.0, 12.0), lambda t: np.where(t < 0.5, 0.0, 20.0))
        self.assertEqual(len(f["windows"]), 36)
        self.assertTrue(np.isnan(f["windows"][0]))  # nothing counted in it
        np.testing.assert_allclose(f["windows"][1:], [0.0] + [12.0] * 34, atol=1e-9)


if __name__ == "__main__":
    unittest.main()
