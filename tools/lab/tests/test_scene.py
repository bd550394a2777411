"""The room and the scene generator: geometry, delays, coherence, levels, the plan and the seed."""
import json
import os
import shutil
import sys
import tempfile
import unittest

import numpy as np
from scipy.io import wavfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import metrics  # noqa: E402
import room  # noqa: E402
import scene  # noqa: E402
import suite  # noqa: E402

RATE = 48000


def delay_between(a, b, rate, lo=100.0, hi=6000.0):
    """Delay of b behind a in samples (fractional), from the cross-spectrum's phase slope."""
    n = 1 << int(np.ceil(np.log2(len(a) * 2)))
    A, B = np.fft.rfft(a, n), np.fft.rfft(b, n)
    f = np.fft.rfftfreq(n, 1.0 / rate)
    sel = (f >= lo) & (f <= hi)
    phase = np.unwrap(np.angle(B[sel] * np.conj(A[sel])))
    w = 2 * np.pi * f[sel] / rate
    return -float(np.dot(phase, w) / np.dot(w, w))


class Room(unittest.TestCase):
    DIMS = (5.0, 4.0, 3.0)

    def test_direct_path_has_the_exact_fractional_delay_and_spreading(self):
        mics = scene.mic_positions((2.5, 2.0, 1.0))
        for angle in (20.0, 64.0, 90.0, 151.0):
            src, _ = scene.place((2.5, 2.0, 1.0), angle, 1.0, self.DIMS, np.random.default_rng(1), rise=(0, 0))
            h = [room.impulse_response(self.DIMS, src, m, 0.8, RATE, 0.05, direct_only=True) for m in mics]
            d = [np.linalg.norm(src - m) for m in mics]
            expected = (d[1] - d[0]) / room.SPEED_OF_SOUND * RATE
            self.assertAlmostEqual(delay_between(h[0], h[1], RATE), expected, delta=0.01)
            # 1/(4 pi r) spreading, in the band that scenes use (the sinc's gain above it depends on
            # the fractional position)
            f = np.fft.rfftfreq(8192, 1.0 / RATE)
            band = (f > 200) & (f < 6000)
            g = [np.mean(np.abs(np.fft.rfft(x, 8192))[band]) for x in h]
            self.assertAlmostEqual(g[0] / g[1], d[1] / d[0], delta=2e-3)
            self.assertAlmostEqual(g[0], 1 / (4 * np.pi * d[0]), delta=0.002 * g[0])

    def test_a_source_towards_mic_2_reaches_it_first(self):
        # Angle 0 points from microphone 1 to microphone 2 along +x.
        mics = scene.mic_positions((2.5, 2.0, 1.0))
        src, _ = scene.place((2.5, 2.0, 1.0), 30.0, 1.0, self.DIMS, np.random.default_rng(2))
        self.assertLess(np.linalg.norm(src - mics[1]), np.linalg.norm(src - mics[0]))
        self.assertAlmostEqual(scene.true_angle((2.5, 2.0, 1.0), src), 30.0, places=6)

    def test_rendered_decay_matches_the_target_rt60(self):
        src, mic = (1.7, 2.9, 1.4), (3.6, 1.5, 1.0)
        for rt in (0.2, 0.5):
            beta, _ = room.calibrate_reflection(self.DIMS, src, mic, rt)
            h = room.impulse_response(self.DIMS, src, mic, beta, RATE, rt)
            self.assertAlmostEqual(room.rir_rt60(h, RATE), rt, delta=0.15 * rt)

    def test_direct_to_reverberant_ratio_is_set_and_the_reflections_are_kept(self):
        dims, centre = (6.0, 5.0, 3.0), (3.0, 2.5, 1.5)
        src, _ = scene.place(centre, 60.0, 1.5, dims, np.random.default_rng(3), rise=(0, 0))
        mics = scene.mic_positions(centre)
        beta, _ = room.calibrate_reflection(dims, src, mics[0], 0.6)
        hs = [room.impulse_response(dims, src, m, beta, RATE, 0.6) for m in mics]
        ds = [room.impulse_response(dims, src, m, beta, RATE, 0.6, direct_only=True) for m in mics]
        # the direct sound: 1 ms either side of its arrival; the first reflection comes metres later
        at = [int(round(np.linalg.norm(src - m) / room.SPEED_OF_SOUND * RATE)) for m in mics]
        win = [slice(a - RATE // 1000, a + RATE // 1000) for a in at]

        def direct_and_rest(h, w):
            e = h ** 2
            return float(np.sum(e[w])), float(np.sum(e) - np.sum(e[w]))

        for drr in (-14.0, -8.0, 0.0, 3.0):
            out = room.with_drr(hs, ds, drr)
            d, r = direct_and_rest(out[0], win[0])
            self.assertAlmostEqual(10 * np.log10(d / r), drr, delta=0.2)
            for h, o, w in zip(hs, out, win):
                self.assertAlmostEqual(10 * np.log10(direct_and_rest(o, w)[1] / direct_and_rest(h, w)[1]),
                                       0.0, delta=0.1)
            # one gain for the pair: the direct sound's level difference is the geometry's
            before = [direct_and_rest(h, w)[0] for h, w in zip(hs, win)]
            after = [direct_and_rest(o, w)[0] for o, w in zip(out, win)]
            self.assertAlmostEqual(after[0] / after[1], before[0] / before[1], delta=1e-3)

    def test_more_absorption_means_faster_decay(self):
        self.assertGreater(room.eyring_reflection(self.DIMS, 0.8), room.eyring_reflection(self.DIMS, 0.2))


class Diffuse(unittest.TestCase):
    def test_coherence_is_that_of_a_diffuse_field_5_cm_apart(self):
        rng = np.random.default_rng(1)
        n = 20 * RATE
        # the two parts need not share a spectrum (two babbles never do): b is tilted and 6 dB louder
        b = np.cumsum(rng.standard_normal(n)) * 0.02
        b = 2.0 * (b - np.convolve(b, np.ones(64) / 64, "same"))
        a, b = scene.diffuse_pair(rng.standard_normal(n), b, RATE)
        seg = 1024
        A = np.fft.rfft(a[:n // seg * seg].reshape(-1, seg) * np.hanning(seg), axis=1)
        B = np.fft.rfft(b[:n // seg * seg].reshape(-1, seg) * np.hanning(seg), axis=1)
        coh = np.real(np.sum(A * np.conj(B), 0)) / np.sqrt(np.sum(abs(A) ** 2, 0) * np.sum(abs(B) ** 2, 0))
        f = np.fft.rfftfreq(seg, 1.0 / RATE)
        sel = (f > 100) & (f < 8000)
        kd = 2 * np.pi * f[sel] * 0.05 / 342.0
        err = np.abs(coh[sel] - np.sin(kd) / kd)
        # estimation noise over 900 segments is about 0.03 per bin
        self.assertLess(np.mean(err), 0.015)
        self.assertLess(np.max(err), 0.1)
        self.assertAlmostEqual(metrics.power_db(a), metrics.power_db(b), delta=0.2)


class Plan(unittest.TestCase):
    def test_kinds(self):
        rng = np.random.default_rng(1)
        self.assertEqual(scene.plan_segments("near", 30, rng, 5), [("near", 30)])
        self.assertEqual(scene.plan_segments("double", 30, rng, 5), [("far", 5), ("double", 25)])
        mixed = scene.plan_segments("mixed", 40, rng, 5)
        self.assertEqual(mixed[0][0], "far")
        self.assertAlmostEqual(sum(d for _, d in mixed), 40, places=9)
        self.assertTrue(all(a[0] != b[0] for a, b in zip(mixed, mixed[1:])))
        self.assertTrue(all(d >= 2.0 for _, d in mixed))

    def test_explicit_segments(self):
        self.assertEqual(scene.parse_segments("far:5,near:2.5"), [("far", 5.0), ("near", 2.5)])
        with self.assertRaises(ValueError):
            scene.parse_segments("talk:3")


class Generated(unittest.TestCase):
    """One short synthetic scene with every component, generated once."""

    ARGS = dict(segments="far:3,near:3,double:3,silence:2", seed=5, rt60=0.25, angle=60.0, distance=0.5,
                path_change="speaker", path_change_at=6.0, interferer="speech", interferer_snr=12.0,
                diffuse="pink", diffuse_snr=20.0, stationary_snr=45.0, near_db=-30.0, esr_db=4.0,
                nonlinear=0.3, synthetic=True)

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lab_scene_")
        cls.meta = scene.generate(os.path.join(cls.tmp, "a"), **cls.ARGS)
        cls.meta_again, cls.sig = scene.load(os.path.join(cls.tmp, "a"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_files_and_metadata(self):
        for f in self.meta["files"] + ["scene.json"]:
            self.assertTrue(os.path.exists(os.path.join(self.tmp, "a", f)), f)
        rate, mic = wavfile.read(os.path.join(self.tmp, "a", "mic.wav"))
        self.assertEqual((rate, mic.shape, mic.dtype), (RATE, (11 * RATE, 2), np.float32))
        self.assertEqual([s["kind"] for s in self.meta["segments"]], ["far", "near", "double", "silence"])
        self.assertAlmostEqual(self.meta["talker"]["angle"], 60.0, places=1)
        self.assertEqual(self.meta["path_change"], {"kind": "speaker", "at": 6.0})
        self.assertEqual(self.meta_again, json.loads(json.dumps(self.meta)))

    def test_microphones_hold_exactly_the_components(self):
        s = self.sig
        self.assertLess(np.max(np.abs(s["mic"] - s["near"] - s["echo"] - s["noise"])), 1e-6)
        parts = s["noise_diffuse"] + s["noise_point"] + s["noise_stationary"]
        self.assertLess(np.max(np.abs(s["noise"] - parts)), 1e-6)
        self.assertTrue(np.array_equal(s["ref"][:, 0], s["ref"][:, 1]))

    def test_levels_are_as_asked(self):
        s, a = self.sig, self.ARGS
        self.assertAlmostEqual(metrics.active_level_db(s["near"][:, 0], RATE), a["near_db"], delta=0.05)
        self.assertAlmostEqual(metrics.active_level_db(s["echo"][:, 0], RATE), a["near_db"] + a["esr_db"], delta=0.05)
        self.assertAlmostEqual(metrics.power_db(s["noise_diffuse"][:, 0]), a["near_db"] - a["diffuse_snr"], delta=0.05)
        self.assertAlmostEqual(metrics.active_level_db(s["noise_point"][:, 0], RATE),
                               a["near_db"] - a["interferer_snr"], delta=0.05)
        self.assertAlmostEqual(metrics.power_db(s["noise_stationary"][:, 1]), a["near_db"] - a["stationary_snr"],
                               delta=0.05)
        self.assertAlmostEqual(metrics.active_level_db(s["ref"][:, 0], RATE), -25.0, delta=0.05)

    def test_talkers_speak_only_in_their_segments(self):
        s = self.sig
        near, echo = s["near"][:, 0], s["echo"][:, 0]
        # dry speech stops at the segment ends; only the room's tail (0.25 s) may follow
        self.assertLess(np.max(np.abs(near[:int(2.9 * RATE)])), 1e-9)
        self.assertLess(metrics.power_db(echo[int(3.3 * RATE):int(6.0 * RATE)]),
                        metrics.power_db(echo[:int(3.0 * RATE)]) - 50)
        self.assertLess(metrics.power_db(near[int(9.4 * RATE):]), metrics.power_db(near[int(3 * RATE):int(9 * RATE)]) - 50)
        self.assertGreater(metrics.power_db(echo[int(6.5 * RATE):int(9 * RATE)]), -50)

    def test_near_talker_arrives_with_the_geometrys_delay(self):
        d = self.sig["near_direct"]
        talker = np.array(self.meta["talker"]["position"])
        mics = scene.mic_positions(self.meta["mics"]["centre"])
        dist = [np.linalg.norm(talker - m) for m in mics]
        expected = (dist[1] - dist[0]) / room.SPEED_OF_SOUND * RATE  # negative: mic 2 first at 60 degrees
        self.assertLess(expected, 0)
        a = int(3 * RATE)
        self.assertAlmostEqual(delay_between(d[a:, 0], d[a:, 1], RATE), expected, delta=0.05)

    def test_same_seed_same_scene_and_unset_draws_do_not_move(self):
        other = scene.generate(os.path.join(self.tmp, "b"), **dict(self.ARGS, nonlinear=0.0))
        _, s2 = scene.load(os.path.join(self.tmp, "b"))
        self.assertTrue(np.array_equal(self.sig["near"], s2["near"]))
        self.assertTrue(np.array_equal(self.sig["noise"], s2["noise"]))
        self.assertFalse(np.array_equal(self.sig["echo"], s2["echo"]))
        self.assertEqual(other["room"], self.meta["room"])
        self.assertIsNone(other["loudspeaker"]["nonlinear_ratio_db"])
        self.assertLess(self.meta["loudspeaker"]["nonlinear_ratio_db"], -15)

    def test_echo_path_changes_only_at_the_change(self):
        same = scene.generate(os.path.join(self.tmp, "c"), **dict(self.ARGS, path_change="none"))
        _, s3 = scene.load(os.path.join(self.tmp, "c"))
        self.assertIsNone(same["path_change"]["at"])
        change = int(6.0 * RATE)

        def residual_db(a, b):  # what no gain on b explains of a
            k = np.dot(a, b) / np.dot(b, b)
            return metrics.power_db(a - k * b) - metrics.power_db(a)
        # the levels are set over the whole scene, so the two differ by a gain before the change
        self.assertLess(residual_db(self.sig["echo"][:change, 0], s3["echo"][:change, 0]), -60)
        after = slice(change + int(0.05 * RATE), None)
        self.assertGreater(residual_db(self.sig["echo"][after, 0], s3["echo"][after, 0]), -10)

    def test_a_suite_keeps_a_scene_only_when_its_parameters_match(self):
        d = os.path.join(self.tmp, "a")
        self.assertTrue(suite.generated_with(d, dict(seed=5, angle=60.0), synthetic=True))
        self.assertFalse(suite.generated_with(d, dict(seed=5, angle=61.0), synthetic=True))
        self.assertFalse(suite.generated_with(os.path.join(self.tmp, "none"), dict(seed=5), synthetic=True))

    def test_a_cached_scene_is_built_once_per_parameters(self):
        root = os.path.join(self.tmp, "cache")
        p = dict(segments="far:2", seed=7, rt60=0.2, diffuse="pink", path_change="none", interferer="off",
                 angle=None)
        d = suite.cached_scene(p, synthetic=True, root=root)
        self.assertTrue(suite.generated_with(d, dict(seed=7, rt60=0.2), synthetic=True))
        stamp = os.stat(os.path.join(d, "mic.wav")).st_mtime_ns
        self.assertEqual(suite.cached_scene(dict(p), synthetic=True, root=root), d)
        self.assertEqual(os.stat(os.path.join(d, "mic.wav")).st_mtime_ns, stamp)
        other = suite.cached_scene(dict(p, seed=8), synthetic=True, root=root)
        self.assertNotEqual(other, d)
        self.assertTrue(suite.generated_with(other, dict(seed=8), synthetic=True))
        self.assertEqual(sorted(os.listdir(root)), sorted([os.path.basename(d), os.path.basename(other)]))

    def test_scene_reaches_other_seeds(self):
        m = scene.generate(os.path.join(self.tmp, "d"), **dict(self.ARGS, seed=6, angle=None))
        self.assertNotEqual(m["talker"]["angle"], self.meta["talker"]["angle"])


if __name__ == "__main__":
    unittest.main()
