"""One short scene through the real library, as `lab.py scene` and `lab.py run` do it.

The scene holds every kind of segment, so every figure of the table applies: each printed value must
be a finite number (a time to 20 dB may read '>T', not reached within T seconds). Recorded speech is
used when the corpus sits beside the repository; a clean clone gets the synthetic talkers.
MURMEX_LIB names the library (default: build/release/libmurmex.so).
"""
import contextlib
import io
import json
import math
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import figures  # noqa: E402
import lab  # noqa: E402

SCENE = ["--segments", "far:5,near:3,double:3,silence:2,far:5", "--path-change", "speaker",
         "--path-change-at", "13", "--rt60", "0.2", "--angle", "35", "--diffuse", "pink",
         "--diffuse-snr", "30", "--esr-db", "0", "--seed", "11"]


def run(*argv):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        rc = lab.main(list(argv))
    return rc, out.getvalue()


def table_values(text):
    """{label: value text} of the figure rows of a printed table."""
    rows = {}
    for line in text.splitlines():
        for _, group, label, _ in figures.FIGURES + [(None, "echo", "ERLE per second (from far-end onset)", ""),
                                                      (None, "echo", "ERLE per second (from echo-path change)", "")]:
            if line.startswith(group) and label in line:
                rest = line[line.index(label) + len(label):]
                rows[label] = rest.rsplit(None, 1)[0].split() if label.startswith("ERLE per second") \
                    else rest.split()[0]
    return rows


class ShortScene(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lab_short_")
        cls.dir = os.path.join(cls.tmp, "scene")
        rc, cls.scene_text = run("scene", "--out", cls.dir, *SCENE)
        assert rc == 0
        lib = ["--lib", os.environ["MURMEX_LIB"]] if os.environ.get("MURMEX_LIB") else []
        rc, cls.table = run("run", cls.dir, *lib)
        assert rc == 0
        # the same scene with the stages under test already off and no AGC: nothing may change
        rc, cls.neutral = run("run", cls.dir, "--tag", "neutral", "--echo-path", "off", "--spatial", "off",
                              "--ns-mode", "0", "--agc", "off", *lib)
        assert rc == 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_table_is_complete_and_finite(self):
        rows = table_values(self.table)
        for _, _, label, _ in figures.FIGURES:
            self.assertIn(label, rows, self.table)
            v = rows[label]
            if "time to 20 dB" in label and v.startswith(">"):
                v = v[1:]
            self.assertTrue(math.isfinite(float(v)), "%s: %s\n%s" % (label, v, self.table))
        for label in ("ERLE per second (from far-end onset)", "ERLE per second (from echo-path change)"):
            self.assertGreaterEqual(len(rows[label]), 2, self.table)
            for v in rows[label]:
                self.assertTrue(math.isfinite(float(v)), self.table)

    def test_json_holds_the_printed_figures_and_outputs_are_written(self):
        with open(os.path.join(self.dir, "figures_run.json")) as f:
            res = json.load(f)
        rows = table_values(self.table)
        self.assertAlmostEqual(res["figures"]["sisdr_after_db"], float(rows["SI-SDR in near single talk, stage on"]),
                               delta=0.051)
        self.assertEqual(res["scene_meta"]["path_change"]["at"], 13.0)
        for k in ("", "_stageoff", "_near_stageoff", "_near", "_near_spatialoff", "_echo_stageoff"):
            self.assertTrue(os.path.exists(os.path.join(self.dir, "out_run%s.wav" % k)), k)
        with open(os.path.join(self.dir, "figures_run.txt")) as f:
            self.assertEqual(f.read(), self.table)

    def test_a_mode_against_itself_changes_nothing(self):
        with open(os.path.join(self.dir, "figures_neutral.json")) as f:
            fig = json.load(f)["figures"]
        self.assertEqual(fig["sisdr_before_db"], fig["sisdr_after_db"])
        self.assertEqual(fig["stoi_before"], fig["stoi_after"])
        self.assertEqual(fig["noise_att_db"], 0.0)
        # echo alone against echo with 30 dB weaker noise: within a few tenths of a dB of 0
        self.assertLess(abs(fig["erle_median_db"]), 0.5)
        self.assertLess(abs(fig["erle_after_median_db"]), 0.5)
        self.assertIsNone(fig["erle_t20_s"])
        # the pass-through keeps the near talker's level when echo joins it
        self.assertLess(abs(fig["dt_level_db"]), 0.5)
        self.assertIsNone(fig["gate_effect_db"])  # spatial off: no gate to judge
        self.assertGreater(fig["latency_ms"], 0.0)


if __name__ == "__main__":
    unittest.main()
