"""Trains the noise-reduction model and exports data/ainr.onnx.

usage (from the repo root):
  OMP_NUM_THREADS=1 /usr/bin/python3 tools/models/train_nr.py --corpus ../shared/corpus \
      --minutes 45 --threads 1

Training items are 3 s mixtures built on the fly from the training files only (see
make_batch); babble and room responses come from banks drawn once at the start.
"""
import argparse
import os
import sys
import time

import numpy as np
import torch
from scipy import signal

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402
import features as F  # noqa: E402
import music_aug  # noqa: E402
import nets  # noqa: E402

SR = 16000
SEG = 3 * SR
# Kept for independent evaluation: recordings from the telephony music-on-hold package.
EXCLUDED_NOISE_PREFIXES = ("moh_",)


def active_rms_db(s):
    """RMS of the 16 ms frames within 40 dB of the loudest one (speech level without pauses)."""
    f = s[: len(s) // 256 * 256].reshape(-1, 256).astype(np.float64)
    e = np.mean(f * f, axis=1)
    if e.max() <= 0:
        return -200.0
    act = e > e.max() * 1e-4
    return 10 * np.log10(np.mean(e[act]) + 1e-20)


def room_response(rng, rt60=None):
    """Synthetic room impulse response: a direct path and an exponentially decaying noise
    tail (RT60 0.15-0.8 s) with a random direct-to-reverberant ratio. Returns (full, early)
    where early keeps the first 50 ms."""
    if rt60 is None:
        rt60 = rng.uniform(0.15, 0.8)
    n = int(rt60 * SR)
    t = np.arange(n) / SR
    tail = rng.standard_normal(n) * np.exp(-6.9 * t / rt60)
    pre = int(rng.uniform(0.001, 0.005) * SR)
    tail[:pre] = 0.0
    h = tail / (np.sqrt(np.sum(tail ** 2)) + 1e-12) * 10 ** (-rng.uniform(-6, 10) / 20)
    h[0] = 1.0
    early = h.copy()
    early[int(0.05 * SR):] = 0.0
    return h.astype(np.float32), early.astype(np.float32)


def colored_noise(rng, n):
    """Stationary noise with energy up to 8 kHz: a random spectral slope (white to brown),
    sometimes band-limited, sometimes with a few smooth resonances or hum lines."""
    spec = np.fft.rfft(rng.standard_normal(n))
    fr = np.fft.rfftfreq(n, 1 / SR)
    fr[0] = fr[1]
    slope = rng.uniform(-6.5, 1.5)  # dB per octave
    g = (fr / 1000.0) ** (slope / 6.02)
    if rng.uniform() < 0.4:
        g = g * (1.0 / np.sqrt(1 + (fr / rng.uniform(1500, 8000)) ** 8))
    if rng.uniform() < 0.3:
        g = g * (1.0 / np.sqrt(1 + (rng.uniform(50, 600) / fr) ** 4))
    for _ in range(rng.integers(0, 4)):
        c = np.exp(rng.uniform(np.log(80), np.log(6000)))
        g = g * (1 + rng.uniform(1, 8) * np.exp(-0.5 * (np.log(fr / c) / rng.uniform(0.05, 0.4)) ** 2))
    x = np.fft.irfft(spec * g, n)
    if rng.uniform() < 0.25:  # hum or motor lines
        f0 = rng.uniform(40, 400)
        t = np.arange(n) / SR
        x = x / (np.std(x) + 1e-12)
        for k in range(1, rng.integers(2, 12)):
            if f0 * k < 7900:
                x += rng.uniform(0.05, 0.8) / k * np.sin(2 * np.pi * f0 * k * t + rng.uniform(0, 6.3))
    if rng.uniform() < 0.3:  # slow level drift
        m = np.interp(np.arange(n), np.linspace(0, n, 6), rng.uniform(0.5, 1.5, 6))
        x = x * m
    return (x / (np.std(x) + 1e-12)).astype(np.float32)


def make_babble_bank(mx, rng, count, seconds, rirs):
    """Babble clips: 6-20 training talkers summed, each at a random gain, some in a room."""
    n = int(seconds * SR)
    bank = []
    for _ in range(count):
        acc = np.zeros(n, np.float64)
        for _ in range(rng.integers(6, 21)):
            s = mx.speech_stream(n, gap_max=0.3)
            s = s / (np.sqrt(np.mean(s.astype(np.float64) ** 2)) + 1e-9)
            if rng.uniform() < 0.5:
                s = signal.fftconvolve(s, rirs[rng.integers(len(rirs))][0])[:n]
            acc += s * 10 ** (rng.uniform(-8, 8) / 20)
        bank.append((acc / (np.std(acc) + 1e-12)).astype(np.float32))
    return bank


def noise_draw_weights(names, rules):
    """Relative draw weight of each noise recording: the weight of the first "PREFIX=W" rule
    whose prefix starts the name, 1 for names that no rule names."""
    parsed = [(r.split("=", 1)[0], float(r.split("=", 1)[1])) for r in rules]
    w = np.array([next((v for p, v in parsed if n.startswith(p)), 1.0) for n in names])
    return w / w.sum()


class Data:
    def __init__(self, mx, rng, babble, rirs, seg=SEG, clean_share=0.10,
                 mix=(0.42, 0.25, 0.23), noise_p=None, noise_only=0.08, dropouts=0.0,
                 band_edge=0.0, dropout_max=0.3, band_edge_alone=None):
        self.mx, self.rng, self.babble, self.rirs = mx, rng, babble, rirs
        self.dropouts, self.band_edge, self.dropout_max = dropouts, band_edge, dropout_max
        self.band_edge_alone = band_edge if band_edge_alone is None else band_edge_alone
        self.seg, self.clean_share = seg, clean_share
        self.bounds = np.cumsum(mix)  # recordings, babble, synthetic; the rest two summed
        self.noise_p = noise_p  # draw probability of each of mx.noise (None: uniform)
        self.noise_only = noise_only

    def recording(self, n):
        if self.noise_p is None:
            return self.mx.noise_clip(n)
        return self.clip(self.mx.noise[self.rng.choice(len(self.mx.noise), p=self.noise_p)], n)

    def clip(self, x, n):
        if len(x) < n:
            x = np.tile(x, n // len(x) + 1)
        o = self.rng.integers(len(x) - n + 1)
        return x[o:o + n].copy()

    def noise(self, n):
        """Noise for one item; in items longer than 4 s it may change kind or level on the way,
        so that the recurrent state learns to follow a change over a long stream."""
        rng = self.rng
        x = self.noise_kind(n)
        if n > 4 * SR:
            x = x / (np.std(x) + 1e-9)
            if rng.uniform() < 0.3:
                at = rng.integers(SR, n - SR)
                y = self.noise_kind(n - at)
                y = y / (np.std(y) + 1e-9) * 10 ** (rng.uniform(-10, 10) / 20)
                fade = np.minimum(np.arange(n - at) / 800.0, 1.0)
                x[at:] = x[at:] * (1 - fade) + y * fade
            if rng.uniform() < 0.5:
                g = np.ones(n)
                for at in rng.integers(SR // 2, n, rng.integers(1, 4)):
                    g[at:] *= 10 ** (rng.uniform(-12, 12) / 20)
                x = x * np.convolve(g, np.ones(400) / 400, "same")
        return x.astype(np.float32)

    def noise_kind(self, n):
        rng = self.rng
        u = rng.uniform()
        if u < self.bounds[0]:
            x = self.recording(n)
        elif u < self.bounds[1]:
            x = self.clip(self.babble[rng.integers(len(self.babble))], n)
        elif u < self.bounds[2]:
            x = colored_noise(rng, n)
        else:
            a = self.recording(n)
            b = colored_noise(rng, n) if rng.uniform() < 0.5 else \
                self.clip(self.babble[rng.integers(len(self.babble))], n)
            a = a / (np.std(a) + 1e-9)
            x = a + b * 10 ** (rng.uniform(-10, 10) / 20)
        return x.astype(np.float32)

    def speech(self, n):
        """A stream of utterances with pauses of digital silence, sometimes after a
        leading silence; returns (input speech, target speech)."""
        rng = self.rng
        s = self.mx.speech_stream(n, gap_max=rng.choice([0.3, 0.8, 1.5]))
        if rng.uniform() < 0.25:
            lead = int(rng.uniform(0.2, 2.0) * SR)
            s = np.concatenate([np.zeros(lead, np.float32), s])[:n]
        tgt = s
        if rng.uniform() < 0.25:
            h, early = self.rirs[rng.integers(len(self.rirs))]
            s2 = signal.fftconvolve(s, h)[:n]
            tgt = signal.fftconvolve(s, early)[:n]
            g = 1.0 / (np.sqrt(np.mean(s2 ** 2)) + 1e-9)
            s, tgt = s2 * g, tgt * g
        return s.astype(np.float32), tgt.astype(np.float32)

    def item(self):
        rng = self.rng
        n = self.seg
        s, t = self.speech(n)
        lvl = rng.uniform(-50, -12)
        g = 10 ** ((lvl - active_rms_db(s)) / 20)
        s, t = s * g, t * g
        u = rng.uniform()
        alone = self.clean_share <= u < self.clean_share + self.noise_only
        if u < self.clean_share:
            nz = np.zeros(n, np.float32)
        else:
            nz = self.noise(n)
            if alone:
                s = np.zeros(n, np.float32)
                t = s
                nz = nz * 10 ** ((rng.uniform(-65, -15) - F.rms_db(nz)) / 20)
            else:
                nz = nz * 10 ** ((lvl - rng.uniform(-5, 25) - F.rms_db(nz)) / 20)
        if rng.uniform() < 0.3:  # a faint floor under the digital silence
            nz = nz + rng.standard_normal(n).astype(np.float32) * 10 ** (rng.uniform(-95, -70) / 20)
        x = s + nz
        if rng.uniform() < 0.2:  # band-limited channel (both the input and its target)
            sos = signal.butter(8, rng.uniform(3300, 7600), "low", fs=SR, output="sos")
            x, t = signal.sosfilt(sos, x), signal.sosfilt(sos, t)
        edge = self.band_edge_alone if alone else self.band_edge
        if edge and rng.uniform() < edge:
            # audio that came down from a higher rate: a resampler's steep edge leaves nothing
            # in the top few hundred hertz, where babble alone otherwise still has energy
            sos = signal.ellip(10, 0.1, 80, rng.uniform(7200, 7900), "low", fs=SR, output="sos")
            x, t = signal.sosfilt(sos, x), signal.sosfilt(sos, t)
        if rng.uniform() < 0.1:
            sos = signal.butter(2, rng.uniform(60, 300), "high", fs=SR, output="sos")
            x, t = signal.sosfilt(sos, x), signal.sosfilt(sos, t)
        if rng.uniform() < 0.1:  # DC offset in the input only
            x = x + rng.choice([-1, 1]) * 10 ** rng.uniform(-3.5, -1.5)
        pk = np.max(np.abs(x))
        if pk > 0.99:
            x, t = x * 0.99 / pk, t * 0.99 / pk
        if self.dropouts and rng.uniform() < self.dropouts:
            # the received stream drops out (digital silence in input and target alike); what
            # follows must come out as it would have without the gap
            for _ in range(rng.integers(1, 4)):
                m = min(int(rng.uniform(0.02, self.dropout_max) * SR), n // 2)
                a = rng.integers(0, n - m)
                x[a:a + m] = 0.0
                t[a:a + m] = 0.0
        return x.astype(np.float32), t.astype(np.float32)

    def batch(self, b):
        xs, ts = zip(*[self.item() for _ in range(b)])
        return torch.from_numpy(np.stack(xs)), torch.from_numpy(np.stack(ts))


def comp(z, c=0.3, eps=1e-8):
    mag2 = z.real ** 2 + z.imag ** 2 + eps
    m = mag2 ** (c / 2)
    return m, z * (m / torch.sqrt(mag2))


def si_sdr_t(est, ref):
    a = (est * ref).sum(1, keepdim=True) / ((ref * ref).sum(1, keepdim=True) + 1e-8)
    t = a * ref
    return 10 * torch.log10((t * t).sum(1) / (((est - t) ** 2).sum(1) + 1e-8) + 1e-8)


def third_octave_bands(n_bands=15, low=150.0):
    """[257, n_bands] 0/1 matrix summing the 512-point spectrum's bins into the one-third octave
    bands from 150 Hz that short-time intelligibility is measured on (up to about 4.3 kHz)."""
    fr = np.arange(F.NBIN) * SR / F.NFFT
    mid = low * 2.0 ** (np.arange(n_bands) / 3.0)
    lo, hi = mid * 2 ** (-1 / 6), mid * 2 ** (1 / 6)
    m = (fr[:, None] >= lo[None, :]) & (fr[:, None] < hi[None, :])
    return torch.from_numpy(m.astype(np.float32))


BANDS = third_octave_bands()
SEG_FRAMES = 24  # 384 ms of 16 ms frames


def envelope_corr(Y, S, seg=SEG_FRAMES, step=4, clip_db=-15.0):
    """Mean correlation between the clean and processed band envelopes over 384 ms segments,
    the processed one scaled to the clean one's energy and clipped at 15 dB above it (the
    measure of short-time objective intelligibility, on the runner's frames). Only segments
    that end in a frame within 40 dB of the item's loudest clean frame count. Returns a tensor
    of the mean correlation and the number of segments counted."""
    ey = torch.sqrt((Y.real ** 2 + Y.imag ** 2) @ BANDS + 1e-12)  # [B, T, bands]
    es = torch.sqrt((S.real ** 2 + S.imag ** 2) @ BANDS + 1e-12)
    fs = (S.real ** 2 + S.imag ** 2).sum(2)  # [B, T]
    act = fs > fs.max(1, keepdim=True).values * 1e-4
    ys = ey.unfold(1, seg, step)  # [B, nseg, bands, seg]
    ss = es.unfold(1, seg, step)
    ok = act[:, seg - 1::step][:, :ys.shape[1]]
    # every square root keeps a floor: silent target segments (masked out below) would
    # otherwise give 0 * inf in the gradient
    alpha = torch.sqrt(((ss ** 2).sum(3, keepdim=True) + 1e-12) / ((ys ** 2).sum(3, keepdim=True) + 1e-12))
    yc = torch.minimum(ys * alpha, ss * (1 + 10 ** (-clip_db / 20)))
    yc = yc - yc.mean(3, keepdim=True)
    sc = ss - ss.mean(3, keepdim=True)
    corr = (yc * sc).sum(3) / torch.sqrt((yc ** 2).sum(3) * (sc ** 2).sum(3) + 1e-18)
    w = ok.float().unsqueeze(2).expand_as(corr)
    return (corr * w).sum() / (w.sum() + 1e-9), w.sum()


def loss_fn(net, x, s, w_quiet, asym=0.0, w_sdr=0.002, w_stoi=0.0):
    X = F.nr_analyze_torch(x)
    S = F.nr_analyze_torch(s)
    feats = net.features(X.real[..., 1:], X.imag[..., 1:])
    o = net(feats)
    m = torch.tanh(o)
    Y = torch.cat([torch.zeros_like(X[..., :1]), X[..., 1:] * m], dim=2)
    # scale-free spectral loss: spectra divided by the mixture's RMS
    g = (x.pow(2).mean(1).sqrt() + 1e-6).reshape(-1, 1, 1) * 16.0
    my, cy = comp(Y / g)
    ms, cs = comp(S / g)
    # asym > 0 weighs a magnitude below the target's (lost speech) more than one above it
    l_mag = ((my - ms).pow(2) * (1.0 + asym * (my < ms))).mean()
    l_cpx = (cy - cs).abs().pow(2).mean()
    y = F.nr_synth_torch(Y)[:, F.HOP:]
    ref = s[:, : y.shape[1]]
    has = ref.pow(2).mean(1) > 0
    l_sdr = -si_sdr_t(y[has], ref[has]).mean() if has.any() else torch.zeros(())
    # residual noise where there is no speech: output over input energy per frame, in dB,
    # counted down to -45 dB
    ex = (X[..., 1:].abs() ** 2).sum(2)
    ey = (Y[..., 1:].abs() ** 2).sum(2)
    es = (S[..., 1:].abs() ** 2).sum(2)
    ref_e = es.max(1, keepdim=True).values
    quiet = (es < 1e-4 * ref_e) | (ref_e <= 0)
    quiet = quiet & (ex > 1e-9)
    res_db = 10 * torch.log10((ey + 1e-12 * ex + 1e-20) / (ex + 1e-20))
    l_q = (torch.relu(res_db + 45.0) / 45.0 * quiet).sum() / (quiet.sum() + 1)
    loss = l_mag + 0.3 * l_cpx + w_sdr * l_sdr + w_quiet * l_q
    corr = torch.zeros(())
    if w_stoi > 0:
        corr, _ = envelope_corr(Y, S)
        loss = loss + w_stoi * (1.0 - corr)
    return loss, (l_mag.item(), l_cpx.item(), -l_sdr.item(), l_q.item(), corr.item())


def grown(small, ch):
    """A wider NrGruNet that computes exactly what `small` computes: the old units keep their
    weights and take nothing from the new ones, the new units start from the default
    initialisation and the output layer starts with zero weights on them."""
    big = nets.NrGruNet(ch, small.gate)
    c0 = small.ch
    with torch.no_grad():
        big.inp.weight[:c0] = small.inp.weight
        big.inp.bias[:c0] = small.inp.bias
        for name in ("gru1", "gru2"):
            gs, gb = getattr(small, name), getattr(big, name)
            for w in ("weight_ih_l0", "weight_hh_l0", "bias_ih_l0", "bias_hh_l0"):
                ws, wb = getattr(gs, w), getattr(gb, w)
                for g in range(3):  # r, z, n blocks
                    rows = slice(g * ch, g * ch + c0)
                    if ws.dim() == 2:
                        wb[rows] = 0.0  # no input from the new units
                        wb[rows, :ws.shape[1]] = ws[g * c0:(g + 1) * c0]
                    else:
                        wb[rows] = ws[g * c0:(g + 1) * c0]
        big.out.weight.zero_()
        big.out.weight[:, :c0] = small.out.weight[:, :c0]
        big.out.weight[:, ch:ch + c0] = small.out.weight[:, c0:]
        big.out.bias.copy_(small.out.bias)
    return big


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default="../shared/corpus")
    ap.add_argument("--out", default="data/ainr.onnx")
    ap.add_argument("--name", default="ainr")
    ap.add_argument("--minutes", type=float, default=50.0)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--lr", type=float, default=1.5e-3)
    ap.add_argument("--quiet-weight", type=float, default=0.02)
    ap.add_argument("--asym", type=float, default=0.0)
    ap.add_argument("--sdr-weight", type=float, default=0.002)
    ap.add_argument("--stoi-weight", type=float, default=0.0,
                    help="weight of one minus the band-envelope correlation (envelope_corr)")
    ap.add_argument("--ch", type=int, default=nets.NRG_CH,
                    help="width of the recurrent layers (an --init of a smaller width is grown)")
    ap.add_argument("--save-every", type=int, default=500,
                    help="also keep the checkpoint of every this many steps as NAME_sSTEP.pt")
    ap.add_argument("--seconds", type=float, default=3.0, help="length of a training item")
    ap.add_argument("--clean-share", type=float, default=0.10)
    ap.add_argument("--noise-only", type=float, default=0.08, help="share of noise-only items")
    ap.add_argument("--noise-mix", type=float, nargs=3, default=[0.42, 0.25, 0.23],
                    help="shares of recordings, babble and synthetic noise (the rest: two summed)")
    ap.add_argument("--noise-weight", nargs="*", default=[], metavar="PREFIX=W",
                    help="draw the recordings whose names start with PREFIX W times as often")
    ap.add_argument("--songs", type=int, default=0,
                    help="add this many generated 8 s songs (music_aug.synth_song) to the "
                         "recordings, named synth_music_NNN")
    ap.add_argument("--dropouts", type=float, default=0.0,
                    help="share of items with one to three dropouts to digital silence")
    ap.add_argument("--dropout-max", type=float, default=0.3,
                    help="longest dropout in seconds (the shortest is 20 ms)")
    ap.add_argument("--band-edge", type=float, default=0.0,
                    help="share of items cut off above 7.2-7.9 kHz as by a resampler from a "
                         "higher rate (input and target alike)")
    ap.add_argument("--band-edge-alone", type=float, default=None,
                    help="the same share for items of noise alone (default: --band-edge); loud "
                         "babble without its top looks much like a near talker")
    ap.add_argument("--silence-gate", action="store_true",
                    help="frames of digital silence do not move the running log-power mean "
                         "(nets.silence_gate); an --init without it takes it on")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--init", default=None)
    ap.add_argument("--stop-after", type=int, default=0,
                    help="end after this many steps (the schedule still follows --minutes)")
    ap.add_argument("--workers", type=int, default=1,
                    help="processes training one net together, each on batches of its own "
                         "(seed + 1000 x its rank); the step uses the mean of their gradients")
    ap.add_argument("--port", type=int, default=29517, help="local port the workers meet on")
    a = ap.parse_args()
    # the log then holds the whole recipe of the run
    print("args " + " ".join("%s=%s" % kv for kv in sorted(vars(a).items())), flush=True)
    if a.workers > 1:
        torch.multiprocessing.spawn(train, args=(a,), nprocs=a.workers)
    else:
        train(0, a)


def share_step(net, elapsed, world):
    """Sums every worker's gradients and elapsed time in one exchange and divides by the
    number of workers, so each worker takes the same step at the same learning rate and all
    agree on when the time is up. Returns the mean elapsed time."""
    grads = [p.grad.reshape(-1) for p in net.parameters()]
    flat = torch.cat(grads + [torch.tensor([elapsed], dtype=grads[0].dtype)])
    torch.distributed.all_reduce(flat)
    flat /= world
    at = 0
    for p in net.parameters():
        n = p.numel()
        p.grad.copy_(flat[at:at + n].view_as(p.grad))
        at += n
    return flat[at].item()


def train(rank, a):
    world = a.workers
    if world > 1:
        torch.distributed.init_process_group("gloo", init_method="tcp://127.0.0.1:%d" % a.port,
                                             rank=rank, world_size=world)
    lead = rank == 0
    seed = a.seed + 1000 * rank
    torch.set_num_threads(a.threads)
    torch.set_flush_denormal(True)
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    sp = corpus.split(a.corpus)
    noise_names = [f for f in sp["noise_train"] if not f.startswith(EXCLUDED_NOISE_PREFIXES)]
    speech = corpus.load_many(a.corpus, "speech", sp["speech_train"])
    noise = corpus.load_many(a.corpus, "noise", noise_names)
    if a.songs:
        songs, song_names = music_aug.synth_pool(a.songs, 8.0, 1000 + a.seed)
        noise, noise_names = noise + songs, noise_names + song_names
    keep = [i for i, x in enumerate(noise) if len(x) > 2048]  # what the mixer keeps
    noise, noise_names = [noise[i] for i in keep], [noise_names[i] for i in keep]
    if lead:
        print("train: %d speech files, %d noise files" % (len(speech), len(noise)), flush=True)
    mx = corpus.Mixer(speech, noise, seed)
    rirs = [room_response(rng) for _ in range(200)]
    t0 = time.time()
    babble = make_babble_bank(mx, rng, 300, 6.0, rirs)
    if lead:
        print("babble bank %.0f s" % (time.time() - t0), flush=True)
    noise_p = noise_draw_weights(noise_names, a.noise_weight) if a.noise_weight else None
    data = Data(mx, rng, babble, rirs, int(a.seconds * SR), a.clean_share, a.noise_mix, noise_p,
                a.noise_only, a.dropouts, a.band_edge, a.dropout_max, a.band_edge_alone)
    net = nets.NrGruNet(a.ch, a.silence_gate)
    if a.init:
        small = nets.load_nr_gru(a.init, a.silence_gate)
        net = grown(small, a.ch) if small.ch < a.ch else small
    if world > 1:  # the seeds differ by rank, so a fresh net must start from rank 0's weights
        for t in net.state_dict().values():
            torch.distributed.broadcast(t, 0)
    nparam = sum(p.numel() for p in net.parameters())
    if lead:
        print("parameters %d (%.2f MB), %d worker(s)" % (nparam, nparam * 4 / 1e6, world),
              flush=True)
    opt = torch.optim.AdamW(net.parameters(), lr=a.lr, weight_decay=1e-4)
    ckdir = os.path.join(HERE, "checkpoints")
    os.makedirs(ckdir, exist_ok=True)
    budget = a.minutes * 60
    t0 = time.time()
    step = 0
    hist = []
    tdata = 0.0
    el = 0.0  # with several workers, their mean, so that all of them take the same decisions
    while True:
        if world == 1:
            el = time.time() - t0
        if el > budget:
            break
        prog = el / budget
        lr = a.lr * min(1.0, (step + 1) / 200) * (0.03 + 0.97 * 0.5 * (1 + np.cos(np.pi * prog)))
        for gr in opt.param_groups:
            gr["lr"] = lr
        td = time.time()
        x, s = data.batch(a.batch)
        tdata += time.time() - td
        loss, parts = loss_fn(net, x, s, a.quiet_weight, a.asym, a.sdr_weight, a.stoi_weight)
        opt.zero_grad()
        loss.backward()
        if world > 1:
            el = share_step(net, time.time() - t0, world)
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        hist.append(parts)
        step += 1
        if step % 50 == 0:
            h = np.mean(hist, axis=0)
            hist = []
            if lead:  # the log shows the lead worker's own loss terms
                print("step %d  %.1f min (data %.0f%%)  lr %.2e  mag %.4f cpx %.4f si-sdr %.2f"
                      " quiet %.3f env-corr %.3f" % (step, el / 60, 100 * tdata / max(el, 1e-9),
                                                     lr, h[0], h[1], h[2], h[3], h[4]), flush=True)
        if lead and step % 500 == 0:
            torch.save(net.state_dict(), os.path.join(ckdir, a.name + ".pt"))
        if lead and a.save_every and step % a.save_every == 0:
            torch.save(net.state_dict(), os.path.join(ckdir, "%s_s%d.pt" % (a.name, step)))
        if a.stop_after and step >= a.stop_after:
            break
    if world > 1:
        torch.distributed.destroy_process_group()
    if not lead:
        return
    torch.save(net.state_dict(), os.path.join(ckdir, a.name + ".pt"))
    nets.export_nr_gru(net, a.out)
    print("steps %d, exported %s" % (step, a.out), flush=True)


if __name__ == "__main__":
    main()
