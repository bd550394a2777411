"""Trains the two AGC models and exports data/aiagc_p1.onnx and data/aiagc_p2.onnx.

p1 (spectral model) learns a speech-preserving magnitude mask (floor -14 dB) on the raw
256-sample frames, so that noise-only frames reach the level model attenuated.
p2 (level model) sees p1's resynthesised frames and learns, per frame, a gain in dB of
  target - L   once speech has been heard (L = speech level of the stream, see
               features.speech_level_db), and
  0            before any speech and on noise-only streams,
through the form gain = p * (target - L_hat) with a presence p and a level estimate L_hat.

usage (from the repo root):
  /usr/bin/python3 tools/models/train_agc.py --corpus ../shared/corpus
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


def p1_batch(mx, rng, b, n):
    xs, ss = [], []
    for _ in range(b):
        s = mx.speech_stream(n, gap_max=0.6)
        s = s * 10 ** ((rng.uniform(-50, -12) - F.rms_db(s)) / 20)
        u = rng.uniform()
        if u < 0.15:
            nz = np.zeros(n, np.float32)
        else:
            nz = mx.noise_clip(n)
            if u < 0.25:
                s = np.zeros(n, np.float32)
                nz = nz * 10 ** ((rng.uniform(-70, -15) - F.rms_db(nz)) / 20)
            else:
                nz = nz * 10 ** ((F.rms_db(s) - rng.uniform(0, 30) - F.rms_db(nz)) / 20)
        x = s + nz
        pk = np.max(np.abs(x))
        if pk > 0.99:
            s, x = s * 0.99 / pk, x * 0.99 / pk
        xs.append(x)
        ss.append(s)
    return (torch.from_numpy(np.stack(xs).astype(np.float32)),
            torch.from_numpy(np.stack(ss).astype(np.float32)))


def p1_loss(net, x, s):
    b = x.shape[0]
    fx = x.reshape(b, -1, F.AGC_N)
    fs = s.reshape(b, -1, F.AGC_N)
    mag, _, _ = F.agc_spectral_torch(fx)
    ms = torch.abs(torch.fft.rfft(fs, n=F.AGC_N, dim=-1))
    y = net(mag)
    g = (x.pow(2).mean(1).sqrt() + 1e-6).reshape(-1, 1, 1) * 16.0
    c = lambda z: (z / g + 1e-8) ** 0.3
    return (c(y) - c(ms)).pow(2).mean()


def p2_batch(mx, rng, b, n):
    """Mixtures, per-frame gain targets [b, T] in dB, presence targets and stream levels."""
    xs, gt, pt, lt, tt, at = [], [], [], [], [], []
    t_frames = n // F.AGC_N
    for _ in range(b):
        target = rng.uniform(-25, -3)
        u = rng.uniform()
        act = np.zeros(t_frames, bool)
        if u < 0.35:  # noise only
            x = mx.noise_clip(n)
            x = x * 10 ** ((rng.uniform(-70, -15) - F.rms_db(x)) / 20)
            g = np.zeros(t_frames)
            pres = np.zeros(t_frames)
            lvl = -30.0
        else:
            lead = int(rng.uniform(0, 1.5) * 16000) // F.AGC_N * F.AGC_N
            s = np.concatenate([np.zeros(lead, np.float32), mx.speech_stream(n - lead, 0.8)])
            act = F.active_frames(s)
            act[: lead // F.AGC_N] = False
            lvl = rng.uniform(-55, -5)
            s = s * 10 ** ((lvl - F.speech_level_db(s, act)) / 20)
            if u < 0.55:
                nz = np.zeros(n, np.float32)
            else:
                nz = mx.noise_clip(n)
                snr = rng.uniform(5, 40)
                nz = nz * 10 ** ((F.rms_db(s[lead:]) - snr - F.rms_db(nz)) / 20)
            x = s + nz
            pk = np.max(np.abs(x))
            if pk > 0.99:
                x = x * 0.99 / pk
                lvl += 20 * np.log10(0.99 / pk)
            on = np.argmax(act) if act.any() else t_frames
            pres = (np.arange(t_frames) >= on).astype(np.float64)
            g = pres * (target - lvl)
        xs.append(x.astype(np.float32))
        gt.append(g)
        pt.append(pres)
        lt.append(lvl)
        tt.append(target)
        at.append(act[:t_frames].astype(np.float64))
    f = lambda v: torch.tensor(np.array(v), dtype=torch.float32)
    return f(xs), f(gt), f(pt), f(lt), f(tt), f(at)


def peak_db(v):
    return 20 * torch.log10(v.abs().amax(dim=-1) + 1e-5)


def p2_loss(p1, p2, x, g_t, p_t, l_t, t_t, act):
    b = x.shape[0]
    fx = x.reshape(b, -1, F.AGC_N)
    with torch.no_grad():
        mag, cph, sph = F.agc_spectral_torch(fx)
        y1 = F.agc_spectral_out_torch(p1(mag), cph, sph)
        # the gain rule measures p2's output peak against the raw frame's peak, so what it
        # applies is p2's gain plus p1's change of the frame peak
        delta = (peak_db(y1) - peak_db(fx)).clamp(-30.0, 6.0)
    g, logit, lvl = p2.gain_db(y1, t_t.reshape(b, 1))
    applied = g + delta * (g != 0).float()
    # the gain rule clamps at 0 dB: where no gain is wanted only a positive gain is an
    # error, and it counts twice
    err = torch.where(g_t > 0, applied - g_t, 2.0 * torch.relu(g))
    w = 1.0 + 2.0 * act
    l_gain = (torch.nn.functional.smooth_l1_loss(err, torch.zeros_like(err), beta=2.0,
                                                 reduction="none") * w).mean()
    l_pres = torch.nn.functional.binary_cross_entropy_with_logits(logit, p_t)
    l_lvl = (torch.nn.functional.smooth_l1_loss(lvl, l_t.reshape(b, 1).expand_as(lvl),
                                                reduction="none", beta=2.0) * p_t).mean()
    return l_gain + 2.0 * l_pres + 0.1 * l_lvl, (l_gain.item(), l_pres.item(), l_lvl.item())


def train(net, params, batch_fn, loss_fn, minutes, lr0, name, ckdir):
    opt = torch.optim.AdamW(params, lr=lr0, weight_decay=1e-4)
    t0 = time.time()
    step = 0
    hist = []
    while time.time() - t0 < minutes * 60:
        prog = (time.time() - t0) / (minutes * 60)
        lr = lr0 * min(1.0, (step + 1) / 50) * (0.05 + 0.95 * 0.5 * (1 + np.cos(np.pi * prog)))
        for gr in opt.param_groups:
            gr["lr"] = lr
        loss, parts = loss_fn(*batch_fn())
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 1.0)
        opt.step()
        hist.append(parts if isinstance(parts, tuple) else (parts,))
        step += 1
        if step % 25 == 0:
            print("%s step %d  %.1f min  lr %.2e  loss %s" %
                  (name, step, (time.time() - t0) / 60, lr,
                   " ".join("%.4f" % v for v in np.mean(hist, axis=0))), flush=True)
            hist = []
    torch.save(net.state_dict(), os.path.join(ckdir, name + ".pt"))
    return step


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default="../shared/corpus")
    ap.add_argument("--data", default="data")
    ap.add_argument("--p1-minutes", type=float, default=5.0)
    ap.add_argument("--p2-minutes", type=float, default=7.0)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--p2-frames", type=int, default=400)
    ap.add_argument("--p2-resume", action="store_true",
                    help="continue from checkpoints/aiagc_p2.pt")
    ap.add_argument("--p2-lr", type=float, default=3e-3)
    ap.add_argument("--seed", type=int, default=2)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    rng = np.random.default_rng(a.seed)
    sp = corpus.split(a.corpus)
    speech = corpus.load_many(a.corpus, "speech", sp["speech_train"])
    noise = corpus.load_many(a.corpus, "noise", sp["noise_train"])
    mx = corpus.Mixer(speech, noise, a.seed)
    ckdir = os.path.join(HERE, "checkpoints")
    os.makedirs(ckdir, exist_ok=True)

    p1 = nets.P1Net()
    if a.p1_minutes <= 0:
        p1.load_state_dict(torch.load(os.path.join(ckdir, "aiagc_p1.pt")))
        n1 = 0
    else:
        n1 = train(p1, list(p1.parameters()), lambda: p1_batch(mx, rng, 32, 250 * F.AGC_N),
                   lambda x, s: (lambda l: (l, l.item()))(p1_loss(p1, x, s)),
                   a.p1_minutes, 3e-3, "aiagc_p1", ckdir)
    p1.eval()
    nets.export_p1(p1, os.path.join(a.data, "aiagc_p1.onnx"))
    print("p1: %d steps, exported" % n1, flush=True)

    p2 = nets.P2Net()
    if a.p2_resume:
        p2.load_state_dict(torch.load(os.path.join(ckdir, "aiagc_p2.pt")))
    n2 = train(p2, list(p2.parameters()), lambda: p2_batch(mx, rng, 32, a.p2_frames * F.AGC_N),
               lambda *b: p2_loss(p1, p2, *b), a.p2_minutes, a.p2_lr, "aiagc_p2", ckdir)
    p2.eval()
    nets.export_p2(p2, os.path.join(a.data, "aiagc_p2.onnx"))
    print("p2: %d steps, exported" % n2, flush=True)


if __name__ == "__main__":
    main()
