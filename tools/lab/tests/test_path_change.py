"""The echo-path-change figure: output over microphone power on sliding windows, the largest window
and the last one above the microphone."""
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import metrics  # noqa: E402
import path_change  # noqa: E402

RATE = 1000


class WindowRatios(unittest.TestCase):
    def setUp(self):
        self.x = np.random.default_rng(1).standard_normal(20 * RATE)

    def test_windows_run_from_t0_to_the_last_whole_one(self):
        for t0, win, hop, first, last in [(10.0, 1.0, 0.1, 10.0, 19.0), (10.0, 1.0, 0.5, 10.0, 19.0),
                                          (3.3, 2.0, 0.5, 3.3, 17.8), (19.5, 1.0, 0.1, None, None)]:
            starts, r = metrics.window_ratios_db(self.x, self.x, RATE, t0, win, hop)
            if first is None:
                self.assertEqual(len(starts), 0)
                continue
            self.assertAlmostEqual(starts[0], first)
            self.assertAlmostEqual(starts[-1], last)
            np.testing.assert_allclose(np.diff(starts), hop)
            np.testing.assert_allclose(r, 0.0, atol=1e-9)

    def test_a_burst_shows_in_the_windows_that_hold_it(self):
        # 0.5 s at +6 dB (x 4 in power) from 12.0 s: a 1 s window holding it all is 10 log10(2.5) up
        y = self.x.copy()
        y[12 * RATE:int(12.5 * RATE)] *= 2.0
        starts, r = metrics.window_ratios_db(y, self.x, RATE, 10.0, 1.0, 0.1)
        inside = (starts >= 11.5 - 1e-9) & (starts <= 12.0 + 1e-9)
        clear = (starts <= 11.0 + 1e-9) | (starts >= 12.5 - 1e-9)
        # the windows hold other stretches of x, so the figure is near 10 log10(2.5), not exactly it
        self.assertTrue(np.all(np.abs(r[inside] - 10 * np.log10(2.5)) < 1.0))
        np.testing.assert_allclose(r[clear], 0.0, atol=1e-9)

    def test_the_output_shorter_than_the_microphone_limits_the_windows(self):
        starts, _ = metrics.window_ratios_db(self.x[:15 * RATE], self.x, RATE, 10.0, 1.0, 0.1)
        self.assertAlmostEqual(starts[-1], 14.0)


class RoomFigure(unittest.TestCase):
    def test_largest_and_last_above(self):
        starts = 10.0 + 0.1 * np.arange(91)
        for above, want_largest, want_last in [
                ({}, -3.0, None),
                ({5: 2.0}, 2.0, 0.5 + 1.0),              # window at 10.5 s ends 1.5 s after the change
                ({5: 7.0, 40: 0.5}, 7.0, 4.0 + 1.0),     # the last above, not the largest, sets the time
                ({90: 0.1}, 0.1, 10.0),                  # the last window ends with the scene
                ({30: 0.0}, 0.0, None)]:                 # at the microphone is not above it
            r = np.full(len(starts), -3.0)
            for i, v in above.items():
                r[i] = v
            largest, last = path_change.room_figure(starts, r, 10.0, 1.0)
            self.assertAlmostEqual(largest, want_largest)
            if want_last is None:
                self.assertIsNone(last)
            else:
                self.assertAlmostEqual(last, want_last)

    def test_reset_goes_before_the_block_of_the_change(self):
        for change, block in [(10.0, 625), (10.001, 626), (0.0, 0)]:
            self.assertEqual(path_change.reset_block(change), block)

    def test_summary_counts_only_rooms_above_the_microphone(self):
        line = path_change.summary_line([(-2.0, None), (3.0, 4.5), (0.0, None), (7.3, 10.0)])
        self.assertIn("2/4", line)
        self.assertIn("+7.3", line)
        self.assertIn("+1.5 [-2.0, +7.3]", line)
        self.assertIn("4.5-10.0 s", line)
        # with the largest window before the change as well: its rooms above, and the largest
        line = path_change.summary_line([(-2.0, None, 0, 0.0), (3.0, 4.5, 0, 2.5), (-1.0, None, 0, -4.0)])
        self.assertTrue(line.lstrip().startswith("1/3"))
        self.assertRegex(line, r"1/3 +\+2\.5$")


if __name__ == "__main__":
    unittest.main()
