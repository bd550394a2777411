"""Checks that the noise-reduction and AGC models' export forms (one frame per run, state fed back) compute what
their training forms compute, and that the two together give the gain rule G + target dB.

run: /usr/bin/python3 -m unittest discover -s tools/models -p 'test_*.py'
"""
import os
import sys
import tempfile
import unittest

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features as F  # noqa: E402
import nets  # noqa: E402


def speechy_net(seed):
    """A P1Net with random weights whose presence is not stuck at 0."""
    torch.manual_seed(seed)
    net = nets.P1Net()
    with torch.no_grad():
        net.o2.bias[0] = 1.0
        net.o2.bias[1] = -1.5
    return net.eval()


class NrExportForm(unittest.TestCase):
    def test_export_matches_training_form_frame_by_frame(self):
        # the state layout follows the width; the gated mean must agree from a silent start on
        for ch, gate in ((nets.NRG_CH, False), (160, False), (nets.NRG_CH, True)):
            with self.subTest(ch=ch, gate=gate):
                self.check_export(ch, gate)

    def check_export(self, ch, gate):
        torch.manual_seed(3)
        net = nets.NrGruNet(ch, gate).eval()
        with torch.no_grad():
            net.out.bias.zero_()  # keep the masks away from saturation so a fault shows
        x = np.random.default_rng(3).standard_normal(50 * 256).astype(np.float32)
        x *= np.repeat(np.geomspace(1e-4, 0.3, 50), 256).astype(np.float32)
        x[10 * 256:14 * 256] = 0.0  # digital silence inside the stream
        if gate:
            x[:3 * 256] = 0.0  # and before anything was heard
        spec = torch.from_numpy(F.nr_analyze(x))
        a = torch.from_numpy(F.nr_input1(F.nr_analyze(x)))
        with torch.no_grad():
            feats = net.features(spec.real[None, :, 1:].float(), spec.imag[None, :, 1:].float())
            want = net(feats)[0]
            exp = nets.NrGruExport(net)
            st = torch.zeros(2 * ch + 257)
            got = []
            for f in a:
                o, st = exp(f, st)
                got.append(o)
            got = torch.stack(got)
        self.assertGreater(float(want.std()), 0.05)  # the check is not vacuous
        np.testing.assert_allclose(got[:, :256].numpy(), want.numpy(), atol=2e-4)
        np.testing.assert_allclose(got[:, 256:].numpy(), want.numpy(), atol=2e-4)

    def test_gated_mean_skips_digital_silence(self):
        """Frames after a dropout see the features they would have seen without it."""
        rng = np.random.default_rng(4)
        re = torch.from_numpy(rng.standard_normal((1, 120, 256)).astype(np.float32)) * 3.0
        im = torch.from_numpy(rng.standard_normal((1, 120, 256)).astype(np.float32)) * 3.0
        zeros = torch.zeros(1, 7, 256)  # about 100 ms of frames
        re_gap = torch.cat([re[:, :60], zeros, re[:, 60:]], dim=1)
        im_gap = torch.cat([im[:, :60], zeros, im[:, 60:]], dim=1)
        for gate in (False, True):
            plain = nets.NrNet.features(re, im, gate)[:, 60:]
            after = nets.NrNet.features(re_gap, im_gap, gate)[:, 67:]
            err = float((plain - after).abs().max())
            if gate:
                self.assertLess(err, 1e-4)
            else:
                self.assertGreater(err, 0.1)  # the ungated mean is dragged down

    def test_checkpoints_keep_the_gate_and_older_ones_load_without_it(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "m.pt")
            torch.save(nets.NrGruNet(32, True).state_dict(), path)
            self.assertTrue(nets.load_nr_gru(path).gate)
            self.assertFalse(nets.load_nr_gru(path, gate=False).gate)
            sd = nets.NrGruNet(32).state_dict()
            del sd["silence_gate"]  # as saved before the gate existed
            torch.save(sd, path)
            net = nets.load_nr_gru(path)
            self.assertFalse(net.gate)
            self.assertEqual(net.ch, 32)

    def test_average_is_the_mean_of_the_weights(self):
        with tempfile.TemporaryDirectory() as d:
            paths = []
            for i, (ch, gate) in enumerate([(32, True), (32, True), (32, True), (48, True), (32, False)]):
                torch.manual_seed(i)
                paths.append(os.path.join(d, "m%d.pt" % i))
                torch.save(nets.NrGruNet(ch, gate).state_dict(), paths[-1])
            sds = [torch.load(p) for p in paths[:3]]
            net = nets.average_nr_gru(paths[:3])
            self.assertTrue(net.gate)
            for k, v in net.state_dict().items():
                np.testing.assert_allclose(v.numpy(), (sds[0][k] + sds[1][k] + sds[2][k]).numpy() / 3,
                                           rtol=1e-6, atol=1e-7, err_msg=k)
            # the inputs really differ, so this is not the mean of copies
            self.assertGreater(float((sds[0]["inp.weight"] - sds[1]["inp.weight"]).abs().max()), 0.01)
            for mixed in (paths[2:4], [paths[0], paths[4]]):
                with self.assertRaises(ValueError):
                    nets.average_nr_gru(mixed)

    def test_float_image_gives_back_the_net_it_was_exported_from(self):
        with tempfile.TemporaryDirectory() as d:
            for i, gate in enumerate((True, False)):
                torch.manual_seed(20 + i)
                net = nets.NrGruNet(40, gate)
                path = os.path.join(d, "m%d.onnx" % i)
                nets.export_nr_gru(net, path)
                back = nets.load_nr_gru_onnx(path)
                self.assertEqual((back.ch, back.gate), (40, gate))
                for k, v in net.state_dict().items():
                    np.testing.assert_array_equal(back.state_dict()[k].numpy(), v.numpy(), err_msg=k)
            nets.export_nr_gru(net, os.path.join(d, "i8.onnx"), int8=True)
            with self.assertRaises(ValueError):  # 8-bit codes are not the trained weights
                nets.load_nr_gru_onnx(os.path.join(d, "i8.onnx"))

    def test_grown_net_computes_what_the_small_one_computes(self):
        import train_nr
        torch.manual_seed(4)
        small = nets.NrGruNet(32).eval()
        big = train_nr.grown(small, 48).eval()
        feats = torch.randn(2, 80, 512)
        with torch.no_grad():
            want = small(feats)
            got = big(feats)
            h1, _ = big.gru1(torch.relu(big.inp(feats)))
        self.assertGreater(float(want.std()), 0.05)
        np.testing.assert_allclose(got.numpy(), want.numpy(), atol=1e-5)
        # the new units are live, so training can use them
        self.assertGreater(float(h1[..., 32:].abs().mean()), 0.01)

    def test_int8_image_computes_the_dequantized_net_in_opencv(self):
        import check_onnx
        torch.manual_seed(5)
        net = nets.NrGruNet(48, gate=True).eval()
        with torch.no_grad():
            net.out.bias.zero_()
            net.gru1.weight_hh_l0[7].zero_()  # an all-zero row must not divide by zero
        with tempfile.TemporaryDirectory() as d:
            f32, i8 = os.path.join(d, "f32.onnx"), os.path.join(d, "i8.onnx")
            nets.export_nr_gru(net, f32)
            nets.export_nr_gru(net, i8, int8=True)
            self.assertLess(os.path.getsize(i8), 0.35 * os.path.getsize(f32))
            self.assertTrue(check_onnx.is_int8(i8) and not check_onnx.is_int8(f32))
            deq = nets.dequantized(net)
            d_exact, _ = check_onnx.compare("ainr", i8, nets.NrGruExport(deq).eval())
            d_orig, _ = check_onnx.compare("ainr", i8, nets.NrGruExport(net).eval())
        self.assertLess(d_exact, 1e-4)
        self.assertGreater(d_orig, 10 * d_exact)  # the image does hold the coarser weights
        for p in deq.parameters():
            if p.dim() == 2:
                levels = max(len(np.unique(r)) for r in p.detach().numpy())
                self.assertLessEqual(levels, 255)


class AgcExportForms(unittest.TestCase):
    def test_p1_export_matches_training_form_frame_by_frame(self):
        net = speechy_net(0)
        x = np.random.default_rng(0).standard_normal(60 * 256).astype(np.float32)
        x *= np.repeat(np.geomspace(1e-4, 0.3, 60), 256).astype(np.float32)  # level changes
        mag, _ = F.agc_spectral_in(F.agc_frames(x))
        mag = torch.from_numpy(mag)
        with torch.no_grad():
            g, _, _ = net(mag[None])
            exp = nets.P1Export(net)
            h1 = h2 = torch.zeros(1, 1, 32)
            got = []
            for m in mag:
                y1, st = exp(m.reshape(1, 1, 129), h1, h2)
                h1, h2 = st[:32].reshape(1, 1, 32), st[32:].reshape(1, 1, 32)
                r = (y1 / m).numpy()
                self.assertLess(np.ptp(r), 1e-5 * r.max())  # one factor for every bin
                got.append(20 * np.log10(r[0]))
        self.assertGreater(np.max(np.abs(got)), 1.0)  # the check is not vacuous
        np.testing.assert_allclose(got, g[0].numpy(), atol=1e-3)

    def test_grown_p1_computes_what_the_small_one_computes_and_reads_back(self):
        small = speechy_net(2)
        big = nets.grown_p1(small, 192).eval()
        x = np.random.default_rng(2).standard_normal(60 * 256).astype(np.float32)
        x *= np.repeat(np.geomspace(1e-4, 0.3, 60), 256).astype(np.float32)
        mag = torch.from_numpy(F.agc_spectral_in(F.agc_frames(x))[0])[None]
        with torch.no_grad():
            want = small(mag)
            got = big(mag)
            u = torch.relu(big.f1(big.features(mag)))
        self.assertGreater(float(want[0].abs().max()), 1.0)  # the check is not vacuous
        for a, b in zip(got, want):
            np.testing.assert_allclose(a.numpy(), b.numpy(), atol=1e-4)
        self.assertGreater(float(u[..., 128:].abs().mean()), 0.01)  # the new units are live
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "p1.onnx")
            nets.export_p1(big, path)
            back = nets.load_p1_onnx(path)
        self.assertEqual(back.width, 192)
        for k, v in big.state_dict().items():
            np.testing.assert_array_equal(back.state_dict()[k].numpy(), v.numpy(), err_msg=k)

    def test_chain_gives_model_gain_plus_target(self):
        net = speechy_net(1)
        fr = F.agc_frames(np.random.default_rng(1).standard_normal(20 * 256).astype(np.float32)
                          * 0.01)
        mag, ph = F.agc_spectral_in(fr)
        with torch.no_grad():
            g, _, _ = net(torch.from_numpy(mag)[None])
            p1 = nets.P1Export(net)
            p2 = nets.P2Export(nets.P2Net())
            for target_db in (-3, -15, -25):
                tl = torch.tensor([10 ** (target_db / 20)], dtype=torch.float32)
                h1 = h2 = torch.zeros(1, 1, 32)
                for i in range(len(fr)):
                    y1, st = p1(torch.from_numpy(mag[i]).reshape(1, 1, 129), h1, h2)
                    h1, h2 = st[:32].reshape(1, 1, 32), st[32:].reshape(1, 1, 32)
                    q = F.agc_spectral_out(y1.numpy()[None], ph[i:i + 1])[0]
                    y, st2 = p2(torch.from_numpy(q).reshape(1, 256, 1), h1, h2, tl)
                    d = F.peak_level_db(y.numpy()) - F.peak_level_db(fr[i])
                    self.assertAlmostEqual(float(d), float(g[0, i]) + target_db, places=2)
                    self.assertEqual(float(st2.abs().max()), 0.0)


if __name__ == "__main__":
    unittest.main()
