"""The recovery figure after a burst: when every loud block of the output is back within 1 dB."""
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import recovery as R  # noqa: E402

BLOCK_S = R.BLOCK / R.RATE
FIRST = 20  # the block where the burst ends
LENGTH = FIRST + R.WINDOW_BLOCKS + 20


class RecoveryTime(unittest.TestCase):
    def test_cases(self):
        last = FIRST + R.WINDOW_BLOCKS - 1
        # (what, {block: (level without the burst, level with it)}, expected seconds)
        cases = [
            ("no difference", {}, 0.0),
            ("one block 2 dB off", {FIRST + 100: (-30, -28)}, 101 * BLOCK_S),
            ("within the 1 dB", {FIRST + 100: (-30, -30.9), FIRST + 200: (-30, -29.1)}, 0.0),
            ("the later of two", {FIRST + 3: (-30, -50), FIRST + 40: (-30, -32)}, 41 * BLOCK_S),
            ("under the gate without the burst", {FIRST + 100: (-61, -30)}, 0.0),
            ("the gate is the run without the burst", {FIRST + 100: (-59, -70)}, 101 * BLOCK_S),
            ("the burst itself, before the window", {FIRST - 1: (-30, -200)}, 0.0),
            ("off at the end of the window", {last: (-30, -40)}, R.WINDOW_S),
            ("after the window", {last + 1: (-30, -40), last + 10: (-30, -40)}, 0.0),
        ]
        for what, blocks, want in cases:
            ref = np.full(LENGTH, -30.0)
            burst = ref.copy()
            for b, (r, y) in blocks.items():
                ref[b], burst[b] = r, y
            with self.subTest(what):
                self.assertAlmostEqual(R.recovery_s(ref, burst, FIRST), want, places=9)

    def test_the_window_is_eight_seconds(self):
        self.assertAlmostEqual(R.WINDOW_BLOCKS * BLOCK_S, 8.0, places=9)

    def test_blocks_of_samples(self):
        # a change of a hundred samples inside the sixth block after the burst's end
        rng = np.random.default_rng(3)
        y = rng.standard_normal(LENGTH * R.BLOCK) * 0.03
        yb = y.copy()
        a = (FIRST + 5) * R.BLOCK + 300
        yb[a:a + 100] *= 3.0
        self.assertAlmostEqual(R.recovery_s(R.block_db(y), R.block_db(yb), FIRST), 6 * BLOCK_S, places=9)

    def test_a_window_past_the_output_is_refused(self):
        ref = np.full(FIRST + R.WINDOW_BLOCKS - 1, -30.0)
        with self.assertRaises(ValueError):
            R.recovery_s(ref, ref, FIRST)


class Onsets(unittest.TestCase):
    def test_only_after_a_pause(self):
        # speech-like bursts of noise: pauses of 0.5 s and 0.2 s before the second and third
        rng = np.random.default_rng(4)
        x = np.zeros(5 * R.RATE)
        spans = [(0.4, 1.4), (1.9, 2.9), (3.1, 4.0)]
        for a, b in spans:
            x[int(a * R.RATE):int(b * R.RATE)] = rng.standard_normal(int(b * R.RATE) - int(a * R.RATE)) * 0.05
        got = [o / R.RATE for o in R.onsets(x, 0, len(x))]
        # the third follows too short a pause; an onset is the block the speech begins in
        self.assertEqual(len(got), 2)
        for o, (a, _) in zip(got, spans[:2]):
            self.assertTrue(a - BLOCK_S < o <= a, (o, a))


if __name__ == "__main__":
    unittest.main()
