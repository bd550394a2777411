"""Trains the noise-reduction model and exports data/ainr.onnx.

usage (from the repo root):
  /usr/bin/python3 tools/models/train_nr.py --corpus ../shared/corpus --minutes 24
"""
import argparse
import os
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402
import features as F  # noqa: E402
import nets  # noqa: E402

SEG = 3 * 16000


def make_batch(mx, rng, b):
    """Clean speech and noisy mixtures [b, SEG]: speech at -45..-15 dBFS RMS, noise at
    -5..20 dB SNR; 12 % of the items are clean speech only, 5 % noise only."""
    xs, ss = [], []
    for _ in range(b):
        s = mx.speech_stream(SEG, gap_max=0.6)
        s = s * 10 ** ((rng.uniform(-45, -15) - F.rms_db(s)) / 20)
        u = rng.uniform()
        if u < 0.12:
            n = np.zeros(SEG, np.float32)
        else:
            n = mx.noise_clip(SEG)
            if u < 0.17:
                s = np.zeros(SEG, np.float32)
                n = n * 10 ** ((rng.uniform(-60, -20) - F.rms_db(n)) / 20)
            else:
                n = n * 10 ** ((F.rms_db(s) - rng.uniform(-5, 20) - F.rms_db(n)) / 20)
        x = s + n
        pk = np.max(np.abs(x))
        if pk > 0.99:
            s, x = s * 0.99 / pk, x * 0.99 / pk
        xs.append(x.astype(np.float32))
        ss.append(s.astype(np.float32))
    return torch.from_numpy(np.stack(xs)), torch.from_numpy(np.stack(ss))


def comp(z, c=0.3, eps=1e-8):
    mag2 = z.real ** 2 + z.imag ** 2 + eps
    m = mag2 ** (c / 2)
    return m, z * (m / torch.sqrt(mag2))


def si_sdr_t(est, ref):
    a = (est * ref).sum(1, keepdim=True) / ((ref * ref).sum(1, keepdim=True) + 1e-8)
    t = a * ref
    return 10 * torch.log10((t * t).sum(1) / (((est - t) ** 2).sum(1) + 1e-8) + 1e-8)


def loss_fn(net, x, s):
    X = F.nr_analyze_torch(x)
    S = F.nr_analyze_torch(s)
    feats = nets.NrNet.features(X.real[..., 1:], X.imag[..., 1:])
    o = net(feats)
    m = torch.tanh(o)
    Y = torch.cat([torch.zeros_like(X[..., :1]), X[..., 1:] * m], dim=2)
    # scale-free spectral loss: spectra divided by the mixture's RMS
    g = (x.pow(2).mean(1).sqrt() + 1e-6).reshape(-1, 1, 1) * 16.0
    my, cy = comp(Y / g)
    ms, cs = comp(S / g)
    l_mag = (my - ms).pow(2).mean()
    l_cpx = (cy - cs).abs().pow(2).mean()
    y = F.nr_synth_torch(Y)[:, F.HOP:]
    ref = s[:, : y.shape[1]]
    has = ref.pow(2).mean(1) > 0
    l_sdr = -si_sdr_t(y[has], ref[has]).mean() if has.any() else torch.zeros(())
    return l_mag + 0.3 * l_cpx + 0.002 * l_sdr, (l_mag.item(), l_cpx.item(), -l_sdr.item())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default="../shared/corpus")
    ap.add_argument("--out", default="data/ainr.onnx")
    ap.add_argument("--minutes", type=float, default=24.0)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--lr", type=float, default=1.5e-3)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    rng = np.random.default_rng(a.seed)
    sp = corpus.split(a.corpus)
    speech = corpus.load_many(a.corpus, "speech", sp["speech_train"])
    noise = corpus.load_many(a.corpus, "noise", sp["noise_train"])
    print("train: %d speech files, %d noise files" % (len(speech), len(noise)), flush=True)
    mx = corpus.Mixer(speech, noise, a.seed)
    net = nets.NrNet()
    nparam = sum(p.numel() for p in net.parameters())
    print("parameters %d (%.2f MB)" % (nparam, nparam * 4 / 1e6), flush=True)
    opt = torch.optim.AdamW(net.parameters(), lr=a.lr, weight_decay=1e-4)
    ckdir = os.path.join(HERE, "checkpoints")
    os.makedirs(ckdir, exist_ok=True)
    budget = a.minutes * 60
    t0 = time.time()
    step = 0
    hist = []
    while True:
        el = time.time() - t0
        if el > budget:
            break
        prog = el / budget
        lr = a.lr * min(1.0, (step + 1) / 200) * (0.03 + 0.97 * 0.5 * (1 + np.cos(np.pi * prog)))
        for gr in opt.param_groups:
            gr["lr"] = lr
        x, s = make_batch(mx, rng, a.batch)
        loss, parts = loss_fn(net, x, s)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        hist.append(parts)
        step += 1
        if step % 100 == 0:
            h = np.mean(hist, axis=0)
            hist = []
            print("step %d  %.1f min  lr %.2e  mag %.4f cpx %.4f si-sdr %.2f" %
                  (step, el / 60, lr, h[0], h[1], h[2]), flush=True)
        if step % 1000 == 0:
            torch.save(net.state_dict(), os.path.join(ckdir, "ainr.pt"))
    torch.save(net.state_dict(), os.path.join(ckdir, "ainr.pt"))
    nets.export_nr(net, a.out)
    print("steps %d, exported %s" % (step, a.out), flush=True)


if __name__ == "__main__":
    main()
