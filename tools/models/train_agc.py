"""Trains the AGC spectral model p1 and exports data/aiagc_p1.onnx and data/aiagc_p2.onnx.

p1 (nets.P1Net) decides per frame whether speech has been heard and estimates the stream's
speech level L; it scales the whole frame by G = -p L dB. p2 (nets.P2Net) has no parameters:
it multiplies by the linear target amplitude, so the gain rule measures G + target dB.
Training targets per frame:
  G = -L   from the first active speech frame on (held through pauses), L being the speech
           level of the item (features.speech_level_db of the clean speech);
  G <= 0   before any speech and on noise-only items (only a positive G is an error).
The first ONSET_SKIP frames after the onset carry no loss (speech cannot be told from a
click at its first frame). Noise files of the kinds most easily taken for speech (music,
keyboard typing, traffic) are drawn HARD_WEIGHT times as often as the others.

usage (from the repo root):
  /usr/bin/python3 tools/models/train_agc.py --corpus ../shared/corpus --minutes 20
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

HARD_PREFIXES = ("kbd_", "lc_Trafic", "moh_", "sms_carnatic", "sms_cello", "sms_orchestra",
                 "sms_piano", "sms_sax")
HARD_WEIGHT = 3.0
ONSET_SKIP = 25
NOISE_ONLY = 0.35
NEG_WEIGHT = 3.0


class Sampler:
    def __init__(self, speech, noise, names, seed, hard_weight=HARD_WEIGHT,
                 noise_only=NOISE_ONLY, onset_skip=ONSET_SKIP):
        self.mx = corpus.Mixer(speech, noise, seed)
        self.noise = [n for n in noise]
        self.noise_only = noise_only
        self.onset_skip = onset_skip
        w = np.array([hard_weight if nm.startswith(HARD_PREFIXES) else 1.0 for nm in names])
        self.w = w / w.sum()
        self.rng = np.random.default_rng(seed + 100)

    def noise_clip(self, n):
        self.drawn = self.rng.choice(len(self.noise), p=self.w)
        x = self.noise[self.drawn]
        if len(x) < n:
            x = np.tile(x, n // len(x) + 1)
        o = self.rng.integers(len(x) - n + 1)
        return x[o:o + n].astype(np.float32)

    def item(self, n):
        rng = self.rng
        t = n // F.AGC_N
        u = rng.uniform()
        if u < self.noise_only:
            x = self.noise_clip(n)
            x = x * 10 ** ((rng.uniform(*self.noise_levels()) - F.rms_db(x)) / 20)
            return x, np.zeros(t), np.ones(t), -30.0
        lead = int(rng.uniform(0, 2.0) * 16000) // F.AGC_N * F.AGC_N
        s = np.concatenate([np.zeros(lead, np.float32), self.mx.speech_stream(n - lead, 0.8)])
        act = F.active_frames(s)
        act[: lead // F.AGC_N] = False
        lvl = rng.uniform(-58, -3)
        s = s * 10 ** ((lvl - F.speech_level_db(s, act)) / 20)
        if u < self.noise_only + 0.2:  # speech without noise
            nz = np.zeros(n, np.float32)
        else:
            nz = self.noise_clip(n)
            snr = rng.uniform(*self.snrs())
            nz = nz * 10 ** ((F.rms_db(s[lead:]) - snr - F.rms_db(nz)) / 20)
        x = s + nz
        pk = np.max(np.abs(x))
        if pk > 0.99:
            x = x * 0.99 / pk
            lvl += 20 * np.log10(0.99 / pk)
        on = int(np.argmax(act)) if act.any() else t
        pres = (np.arange(t) >= on).astype(np.float64)
        w = np.ones(t)
        w[on:on + self.onset_skip] = 0.0
        return x, pres, w, lvl

    def noise_levels(self):
        """RMS range of a noise-only item, dBFS (the noise last drawn may narrow it)."""
        return -70.0, -10.0

    def snrs(self):
        """Range of the speech's RMS over the noise's, dB."""
        return 0.0, 35.0

    def batch(self, b, n):
        xs, ps, ws, ls = zip(*[self.item(n) for _ in range(b)])
        f = lambda v: torch.tensor(np.array(v), dtype=torch.float32)
        return f(xs), f(ps), f(ws), f(ls)


def loss_fn(net, x, pres, w, lvl, neg_weight=NEG_WEIGHT):
    b = x.shape[0]
    with torch.no_grad():
        mag, _, _ = F.agc_spectral_torch(x.reshape(b, -1, F.AGC_N))
    g, logit, lhat = net(mag)
    sl1 = lambda e: torch.nn.functional.smooth_l1_loss(e, torch.zeros_like(e), beta=2.0,
                                                       reduction="none")
    want = -lvl.reshape(b, 1)
    err = torch.where(pres > 0, sl1(g - want), neg_weight * sl1(torch.relu(g)))
    l_gain = (err * w).sum() / w.sum()
    l_pres = (torch.nn.functional.binary_cross_entropy_with_logits(
        logit, pres, reduction="none") * w).sum() / w.sum()
    l_lvl = (sl1(lhat - lvl.reshape(b, 1)) * w * pres).sum() / (w * pres).sum().clamp(min=1)
    loss = l_gain + 4.0 * l_pres + 0.2 * l_lvl
    return loss, (l_gain.item(), l_pres.item(), l_lvl.item())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default="../shared/corpus")
    ap.add_argument("--data", default="data")
    ap.add_argument("--minutes", type=float, default=20.0)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--batch", type=int, default=96)
    ap.add_argument("--frames", type=int, default=400)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--seed", type=int, default=2)
    ap.add_argument("--name", default="aiagc_p1")
    ap.add_argument("--no-export", action="store_true")
    ap.add_argument("--init", default=None, help="start from this checkpoint")
    ap.add_argument("--hard-weight", type=float, default=HARD_WEIGHT)
    ap.add_argument("--noise-only", type=float, default=NOISE_ONLY)
    ap.add_argument("--onset-skip", type=int, default=ONSET_SKIP)
    ap.add_argument("--neg-weight", type=float, default=NEG_WEIGHT)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    sp = corpus.split(a.corpus)
    speech = corpus.load_many(a.corpus, "speech", sp["speech_train"])
    noise = corpus.load_many(a.corpus, "noise", sp["noise_train"])
    smp = Sampler(speech, noise, sp["noise_train"], a.seed, a.hard_weight, a.noise_only,
                  a.onset_skip)
    ckdir = os.path.join(HERE, "checkpoints")
    os.makedirs(ckdir, exist_ok=True)

    net = nets.P1Net()
    if a.init:
        net.load_state_dict(torch.load(a.init))
    params = list(net.parameters())
    opt = torch.optim.AdamW(params, lr=a.lr, weight_decay=1e-4)
    t0 = time.time()
    step = 0
    hist = []
    while time.time() - t0 < a.minutes * 60:
        prog = (time.time() - t0) / (a.minutes * 60)
        lr = a.lr * min(1.0, (step + 1) / (5 if a.init else 50)) * (0.03 + 0.97 * 0.5 * (1 + np.cos(np.pi * prog)))
        for gr in opt.param_groups:
            gr["lr"] = lr
        loss, parts = loss_fn(net, *smp.batch(a.batch, a.frames * F.AGC_N), a.neg_weight)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 1.0)
        opt.step()
        hist.append(parts)
        step += 1
        if step % 25 == 0:
            print("step %d  %.1f min  lr %.2e  gain %.3f  presence %.4f  level %.3f" %
                  ((step, (time.time() - t0) / 60, lr) + tuple(np.mean(hist, axis=0))),
                  flush=True)
            hist = []
            torch.save(net.state_dict(), os.path.join(ckdir, a.name + ".pt"))
    torch.save(net.state_dict(), os.path.join(ckdir, a.name + ".pt"))
    print("p1: %d steps" % step, flush=True)
    if not a.no_export:
        net.eval()
        p2 = nets.P2Net()
        torch.save(p2.state_dict(), os.path.join(ckdir, "aiagc_p2.pt"))
        nets.export_p1(net, os.path.join(a.data, "aiagc_p1.onnx"))
        nets.export_p2(p2, os.path.join(a.data, "aiagc_p2.onnx"))
        print("exported", flush=True)


if __name__ == "__main__":
    main()
