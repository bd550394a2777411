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
        # the stages under test already off and no AGC: the test mode differs from the reference
        # mode only by 6 dB less output gain, set by a runtime event before the first block,
        # whatever the rest of the chain does
        rc, cls.quieter = run("run", cls.dir, "--tag", "quieter", "--echo-path", "off", "--spatial", "off",
                              "--ns-mode", "0", "--agc", "off", "--event", "0:11:-6", *lib)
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

    def test_a_mode_against_itself_but_6_db_quieter(self):
        with open(os.path.join(self.dir, "figures_quieter.json")) as f:
            fig = json.load(f)["figures"]
        # scale-invariant figures do not move; the noise is 6 dB down, and so is the echo against
        # the echo going in (the 30 dB weaker noise and the chain may move that a little)
        self.assertAlmostEqual(fig["sisdr_before_db"], fig["sisdr_after_db"], delta=0.01)
        self.assertAlmostEqual(fig["stoi_before"], fig["stoi_after"], delta=1e-3)
        self.assertAlmostEqual(fig["noise_att_db"], 6.0, delta=0.05)
        self.assertGreater(fig["erle_median_db"], 3.0)
        self.assertGreater(fig["erle_after_median_db"], 3.0)
        self.assertIsNone(fig["gate_effect_db"])  # spatial off: no gate to judge
        self.assertEqual(fig["alignment"]["A"]["lag"], fig["alignment"]["C"]["lag"])

if __name__ == "__main__":
    unittest.main()
