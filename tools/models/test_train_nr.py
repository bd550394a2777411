"""Checks of the noise-reduction training: the intelligibility term (train_nr.envelope_corr)
follows the short-time objective intelligibility of the scene lab, ignores the output's scale
and gives finite gradients where the target is silent; the noise recordings' draw weights; the
items; the exchange that lets several workers train one net.

run: /usr/bin/python3 -m unittest discover -s tools/models -p 'test_*.py'
"""
import os
import socket
import sys
import tempfile
import unittest

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
import corpus  # noqa: E402
import features as F  # noqa: E402
import metrics  # noqa: E402
import train_nr as T  # noqa: E402

CORPUS = os.path.join(HERE, "..", "..", "..", "shared", "corpus")


def spec(x):
    return F.nr_analyze_torch(torch.from_numpy(np.asarray(x, np.float32)[None]))


class EnvelopeCorr(unittest.TestCase):
    @unittest.skipUnless(os.path.isdir(CORPUS), "no corpus")
    def test_follows_stoi_over_snr(self):
        sp = corpus.split(CORPUS)
        s = np.concatenate(corpus.load_many(CORPUS, "speech", sp["speech_train"][:3]))
        talkers = corpus.load_many(CORPUS, "speech", sp["speech_train"][10:16])
        b = sum(np.resize(t, len(s)) for t in talkers).astype(np.float32)
        got = []
        for snr in (-5.0, 0.0, 5.0, 10.0, 20.0):
            x = s + b * 10 ** ((F.rms_db(s) - snr - F.rms_db(b)) / 20)
            c, _ = T.envelope_corr(spec(x), spec(s))
            ref = metrics.stoi(s, x, 16000)
            with self.subTest(snr=snr):
                self.assertAlmostEqual(c.item(), ref, delta=0.03)
            got.append(c.item())
        self.assertEqual(got, sorted(got))

    def test_scale_of_output_does_not_count(self):
        rng = np.random.default_rng(4)
        t = np.arange(3 * 16000) / 16000.0
        # a talker-like signal: a harmonic tone switched on and off at syllable rate
        env = (np.sin(2 * np.pi * 3.0 * t) > 0.2).astype(np.float64)
        s = (np.sin(2 * np.pi * 180 * t) + 0.5 * np.sin(2 * np.pi * 720 * t)) * env * 0.1
        S = spec(s)
        c, n = T.envelope_corr(S * 0.01, S)
        self.assertGreater(n.item(), 0)
        self.assertAlmostEqual(c.item(), 1.0, places=4)
        noisy = spec(s + rng.standard_normal(len(s)) * 0.1)
        self.assertLess(T.envelope_corr(noisy, S)[0].item(), 0.9)

    def test_gradient_is_finite_where_the_target_is_silent(self):
        rng = np.random.default_rng(1)
        s = np.zeros(32000, np.float32)
        s[16000:] = rng.standard_normal(16000) * 0.1  # digital silence, then a signal
        S = spec(s)
        X = spec(s + rng.standard_normal(32000).astype(np.float32) * 0.01)
        for name, y0 in (("noisy", X), ("silenced", X * 0.0), ("exact", S)):
            with self.subTest(output=name):
                y = y0.clone().requires_grad_(True)
                c, _ = T.envelope_corr(y, S)
                c.backward()
                self.assertTrue(torch.isfinite(y.grad).all())


class NoiseDrawWeights(unittest.TestCase):
    def test_first_matching_prefix_sets_the_weight(self):
        names = ["kbd_a.wav", "lc_TraficHigh1.wav", "lc_TraficLow1.wav", "mg_x.wav", "synth_music_000.wav"]
        p = T.noise_draw_weights(names, ["lc_TraficHigh=4", "kbd_=3", "lc_=2", "synth_music_=0.5"])
        np.testing.assert_allclose(p * 10.5, [3, 4, 2, 1, 0.5])
        np.testing.assert_allclose(T.noise_draw_weights(names, []), np.full(5, 0.2))


def item_source(seed, clean, noise_only, dropouts=0.0, band_edge=0.0, dropout_max=0.3,
                band_edge_alone=None):
    """Items of 3 s from white-noise "speech" and recordings, all noise from the recordings."""
    rng = np.random.default_rng(seed)
    speech = [rng.standard_normal(16000).astype(np.float32) * 0.1 for _ in range(3)]
    noise = [rng.standard_normal(40000).astype(np.float32) for _ in range(2)]
    mx = corpus.Mixer(speech, noise, seed)
    rirs = [T.room_response(rng) for _ in range(2)]
    return T.Data(mx, rng, [noise[0]], rirs, 48000, clean, (1.0, 0.0, 0.0), None, noise_only,
                  dropouts, band_edge, dropout_max, band_edge_alone)


class Items(unittest.TestCase):
    def test_shares_of_clean_and_noise_only_items(self):
        for clean, only in ((0.0, 1.0), (1.0, 0.0)):
            with self.subTest(clean=clean, noise_only=only):
                d = item_source(5, clean, only)
                for _ in range(8):
                    x, t = d.item()
                    self.assertEqual(np.abs(t).max() == 0, only == 1.0)
                    self.assertGreater(np.abs(x).max(), 0.0)

    def test_dropouts_silence_input_and_target_together(self):
        # (share, longest dropout in s): none; the usual 20-300 ms; up to 1.5 s (never more
        # than half of a 3 s item, so every item keeps something to learn from)
        for share, longest in ((0.0, 0.3), (1.0, 0.3), (1.0, 1.5)):
            d = item_source(6, 0.0, 0.0, share, dropout_max=longest)
            runs = []
            for _ in range(12):
                x, t = d.item()
                gap = (x == 0) & (t == 0)
                # longest run of samples silent in both
                run = best = 0
                for g in gap:
                    run = run + 1 if g else 0
                    best = max(best, run)
                runs.append(best)
                if share:
                    self.assertTrue(np.all(t[x == 0] == 0))
            if share:
                self.assertGreaterEqual(min(runs), 320)  # at least 20 ms
                self.assertLessEqual(max(runs), 3 * int(longest * 16000))
                if longest > 1.0:  # long dropouts do occur
                    self.assertGreater(max(runs), int(0.6 * 16000))
            else:
                self.assertLess(max(runs), 32)

    def test_band_edge_empties_the_top_of_input_and_target(self):
        # (share of speech items cut, share of noise-alone items cut, share of noise-alone items,
        #  whether the top must be gone); noise-alone items follow the speech items' share
        # unless they have their own
        cases = [(0.0, None, 0.0, False), (1.0, None, 0.0, True), (1.0, None, 1.0, True),
                 (0.0, 1.0, 1.0, True), (0.0, 1.0, 0.0, False), (1.0, 0.0, 1.0, False)]
        for share, alone_share, noise_only, cut in cases:
            d = item_source(7, 0.0, noise_only, band_edge=share, band_edge_alone=alone_share)
            drops = []  # top of the band (above 7.95 kHz) against 1-3 kHz, in dB
            for _ in range(6):
                for sig in d.item():
                    if not np.any(sig):
                        continue  # the target of noise alone
                    p = np.abs(np.fft.rfft(sig)) ** 2
                    f = np.fft.rfftfreq(len(sig), 1 / 16000)
                    drops.append(10 * np.log10(np.mean(p[(f > 1000) & (f < 3000)]) /
                                               np.mean(p[f > 7950])))
            case = (share, alone_share, noise_only)
            if cut:
                self.assertGreater(min(drops), 30.0, case)
            else:  # white-noise items keep their top
                self.assertLess(min(drops), 3.0, case)


def worker_grads(rank, net):
    """Each worker's own gradients: a loss that differs by rank."""
    x = torch.arange(6.0).reshape(2, 3) * (rank + 1)
    net.zero_grad()
    ((net(x) - rank) ** 2).sum().backward()
    return [p.grad.clone() for p in net.parameters()]


def share_in_worker(rank, port, out):
    torch.distributed.init_process_group("gloo", init_method="tcp://127.0.0.1:%d" % port,
                                         rank=rank, world_size=2)
    torch.manual_seed(0)
    net = torch.nn.Linear(3, 2)
    worker_grads(rank, net)
    el = T.share_step(net, 10.0 * (rank + 1), 2)
    torch.save({"grads": [p.grad for p in net.parameters()], "elapsed": el},
               os.path.join(out, "%d.pt" % rank))
    torch.distributed.destroy_process_group()


class Workers(unittest.TestCase):
    def test_every_worker_steps_on_the_mean_gradient_and_the_mean_time(self):
        # catches a sum taken for the mean, a gradient put back into the wrong parameter, and
        # workers that disagree on the time (and so on the learning rate and when to stop)
        torch.manual_seed(0)
        net = torch.nn.Linear(3, 2)
        want = [(a + b) / 2 for a, b in zip(worker_grads(0, net), worker_grads(1, net))]
        with socket.socket() as so:
            so.bind(("127.0.0.1", 0))
            port = so.getsockname()[1]
        with tempfile.TemporaryDirectory() as out:
            torch.multiprocessing.spawn(share_in_worker, args=(port, out), nprocs=2)
            for rank in (0, 1):
                got = torch.load(os.path.join(out, "%d.pt" % rank))
                self.assertEqual(got["elapsed"], 15.0)
                for g, w in zip(got["grads"], want):
                    torch.testing.assert_close(g, w)


if __name__ == "__main__":
    unittest.main()
