"""Checks that the downlink scenes of eval.py measure the model file under test, not the
library's built-in model: a model whose masks are all zero must silence the downlink.

Needs a release build (build/release: libmurmex.so, murmex_host, murmex_bench); skipped without.
run: /usr/bin/python3 -m unittest discover -s tools/models -p 'test_*.py'
"""
import os
import sys
import tempfile
import unittest

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402
import eval as E  # noqa: E402
import features as F  # noqa: E402
import independent  # noqa: E402
import nets  # noqa: E402

BUILD = os.path.join(HERE, "..", "..", "build", "release")
CORPUS = os.path.join(HERE, "..", "..", "..", "shared", "corpus")


@unittest.skipUnless(os.path.isdir(CORPUS), "no corpus")
class ValidationSplit(unittest.TestCase):
    def test_drawn_from_training_files_only_and_fixed(self):
        sp = corpus.split(CORPUS)
        v = E.validation_split(sp)
        self.assertEqual(len(v["speech_test"]), 62)
        self.assertEqual(len(set(v["speech_test"])), 62)
        self.assertTrue(set(v["speech_test"]) <= set(sp["speech_train"]))
        self.assertFalse(set(v["speech_test"]) & set(sp["speech_test"]))
        self.assertTrue(set(v["noise_test"]) <= set(sp["noise_train"]))
        self.assertFalse([f for f in v["noise_test"] if f.startswith("moh_")])
        self.assertEqual(v, E.validation_split(corpus.split(CORPUS)))


@unittest.skipUnless(all(os.path.exists(os.path.join(BUILD, f)) for f in
                         ("libmurmex.so", "murmex_host", "murmex_bench")), "no release build")
class DownlinkUsesModelUnderTest(unittest.TestCase):
    def run_model(self, net):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "m.onnx")
            nets.export_nr_gru(net, path)
            dl = E.Downlink(BUILD, path)
            try:
                x = (np.random.default_rng(2).standard_normal(3 * 16000) * 0.05).astype(np.float32)
                return x, dl.run(x, 16000)
            finally:
                dl.close()

    def test_zero_masks_silence_the_output_and_full_masks_pass_it(self):
        net = nets.NrGruNet(64).eval()
        with torch.no_grad():
            net.out.weight.zero_()
            net.out.bias.zero_()  # tanh(0) = 0 on every bin
        x, y = self.run_model(net)
        self.assertLess(F.rms_db(y[16000:]), F.rms_db(x) - 60.0)
        with torch.no_grad():
            net.out.bias.fill_(8.0)  # tanh(8) = 1 - 2e-7: the input passes
        x, y = self.run_model(net)
        self.assertAlmostEqual(F.rms_db(y[16000:]), F.rms_db(x[16000:]), delta=0.5)


@unittest.skipUnless(os.path.isdir(os.path.join(independent.PROMPTS, independent.TALKER)) and
                     os.path.isdir(independent.NOISE_DIR), "independent recordings not installed")
class IndependentSet(unittest.TestCase):
    def test_fixed_draw_of_files_the_corpus_does_not_hold(self):
        names, speech, babble, noise_names, noise, crowd = independent.sources(8)
        self.assertEqual(names, independent.sources(8)[0])  # the same draw every time
        self.assertEqual(len(set(names)), 8)
        self.assertTrue(all(len(u) >= independent.MIN_SECONDS * 16000 for u in speech))
        self.assertTrue(babble and all(len(n) > 16000 for n in noise + crowd))
        self.assertNotIn(independent.TALKER, independent.BABBLE_TALKERS)
        if os.path.isdir(CORPUS):  # nothing here may be a file training could have read
            with open(os.path.join(CORPUS, "noise_metadata.csv")) as f:
                meta = f.read()
            self.assertFalse([n for n in noise_names + independent.CROWD if n in meta])
            self.assertNotIn("asterisk-core-sounds", meta)

    def test_trim_keeps_the_talk_and_drops_the_padding(self):
        x = np.zeros(16000, np.float32)
        x[3200:9600] = np.sin(np.arange(6400) * 0.3) * 0.1
        y = independent.trim(x)
        self.assertEqual(len(y), 6400)
        self.assertTrue(np.array_equal(y, x[3200:9600]))


class SceneStreams(unittest.TestCase):
    def test_crowd_scenes_leave_the_other_scenes_as_they_were(self):
        # rounds are compared across runs, so adding scenes must not move the others' draws
        rng = np.random.default_rng(0)
        speech = [(rng.standard_normal(rng.integers(20000, 40000)) * 0.1).astype(np.float32)
                  for _ in range(4)]
        noise = [rng.standard_normal(30000).astype(np.float32) for _ in range(2)]
        s, spans, plain = E.build_scenes(speech, noise)
        s2, spans2, more = E.build_scenes(speech, noise, crowd=noise[::-1])
        self.assertTrue(np.array_equal(s, s2))
        self.assertEqual(spans, spans2)
        self.assertEqual(set(more) - set(plain), set(E.CROWD_SCENES))
        for key, v in plain.items():
            self.assertTrue(np.array_equal(v, more[key]), key)
        for a, b in spans:  # every scene is at its SNR over each utterance
            self.assertAlmostEqual(F.rms_db(s[a:b]) - F.rms_db(more[("crowd", 5.0)][a:b]), 5.0,
                                   delta=1.5)


if __name__ == "__main__":
    unittest.main()
