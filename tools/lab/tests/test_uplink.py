"""The ctypes records against the public header, and the command-line modes."""
import ctypes
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import lab  # noqa: E402
import uplink  # noqa: E402

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "include", "murmex.h")


class Layout(unittest.TestCase):
    def test_every_static_assert_of_the_header_holds_for_the_ctypes_records(self):
        with open(HEADER) as f:
            text = f.read()
        checks = 0
        for name, size in re.findall(r"sizeof\((\w+)\)\s*==\s*(\d+)", text):
            self.assertEqual(ctypes.sizeof(uplink.RECORDS[name]), int(size), name)
            checks += 1
        for name, field, off in re.findall(r"offsetof\((\w+),\s*(\w+)\)\s*==\s*(\d+)", text):
            self.assertEqual(getattr(uplink.RECORDS[name], field).offset, int(off), "%s.%s" % (name, field))
            checks += 1
        self.assertGreaterEqual(checks, 20, "the header's assertions were not found")

    def test_mode_fills_the_record(self):
        m = uplink.Mode(ns_mode=1, capture_gain=-6, agc=0, eq=1)
        m.eq_bands[2] = (3, 1000.0, -4.5, 1.4)
        r = m.record()
        raw = bytes(r)
        self.assertEqual(len(raw), 160)
        self.assertEqual((raw[0], raw[20], raw[24], raw[60]), (1, 1, 1, 1))
        self.assertEqual(int.from_bytes(raw[8:12], "little", signed=True), -6)
        self.assertEqual(int.from_bytes(raw[40:44], "little"), 1)
        self.assertEqual(int.from_bytes(raw[48:52], "little"), 0)
        self.assertEqual(int.from_bytes(raw[52:56], "little", signed=True), -20)
        self.assertEqual((r.eqBands[2].type, r.eqBands[2].freqHz, r.eqBands[2].gainDb), (3, 1000.0, -4.5))


class CommandLine(unittest.TestCase):
    def parse(self, *argv):
        ap = lab.argparse.ArgumentParser()
        lab.add_run_options(ap)
        return lab.modes_from(ap.parse_args(list(argv)))

    def test_reference_mode_turns_off_the_stage_under_test(self):
        mode, ref = self.parse()
        self.assertEqual((mode.echo_path, mode.spatial, mode.ns_mode), (1, 1, 2))
        self.assertEqual((ref.echo_path, ref.spatial, ref.ns_mode), (0, 0, 0))
        mode, ref = self.parse("--stage", "noise", "--agc", "off")
        self.assertEqual((ref.echo_path, ref.spatial, ref.ns_mode, ref.agc), (1, 1, 0, 0))

    def test_every_field_is_settable_for_both_modes(self):
        mode, ref = self.parse("--processing", "off", "--capture-gain", "3", "--output-gain", "-2",
                               "--echo-path", "off", "--spatial", "off", "--ns-mode", "1", "--agc", "off",
                               "--agc-target", "-18", "--agc-max-gain", "12", "--eq", "on",
                               "--eq-band", "1:peak:800:3:2", "--ref-ns-mode", "2", "--ref-eq", "off",
                               "--ref-eq-band", "0:lowshelf:100:-3:0.7")
        self.assertEqual(mode.to_dict()["eq_bands"][1], [3, 800.0, 3.0, 2.0])
        self.assertEqual({k: getattr(mode, k) for k in uplink.Mode.FIELDS},
                         dict(processing=0, capture_gain=3, output_gain=-2, echo_path=0, spatial=0, ns_mode=1,
                              agc=0, agc_target=-18, agc_max_gain=12, eq=1))
        self.assertEqual((ref.ns_mode, ref.eq, ref.capture_gain), (2, 0, 3))
        self.assertEqual(ref.eq_bands[0], (4, 100.0, -3.0, 0.7))
        self.assertEqual(ref.eq_bands[1], (3, 800.0, 3.0, 2.0))

    def test_events(self):
        self.assertEqual(uplink.parse_event("62:11:-6"), (62, 11, -6))
        for bad in ("62:13:1", "-1:2:0", "1:2", "1:2:x"):
            with self.assertRaises(ValueError):
                uplink.parse_event(bad)

    def test_bad_values_are_refused(self):
        with self.assertRaises(SystemExit):
            self.parse("--spatial", "maybe")
        with self.assertRaises(ValueError):
            self.parse("--eq-band", "6:peak:800:3:2")


if __name__ == "__main__":
    unittest.main()
