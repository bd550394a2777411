"""The three models: training form (whole sequences) and export form (one frame per run,
written with elementary ops, recurrent state passed in and out).

The noise-reduction model is a causal dilated convolution stack whose state is the history of
its block inputs; the two AGC models are two-layer GRUs whose cells are written out by hand.

Both forms share the same parameters; the export form only re-arranges the arithmetic.
OpenCV's ONNX importer wants two-dimensional tensors for element-wise ops and does not
broadcast between two computed tensors, so the export forms reshape the 1-D contract tensors
to [1, N] first and expand per-frame scalars with a MatMul by a row of ones.
"""
import math

import torch
import torch.nn as nn

# ------------------------------------------------------------------ noise reduction
NR_CH = 192
NR_DILATIONS = (1, 2, 4, 8, 16, 32)
NR_ALPHA = math.exp(-0.016 / 1.0)  # per-frame decay of the running log-power mean (1 s)
NR_EPS = 1e-7
NR_HIST = 2 * sum(NR_DILATIONS) * NR_CH  # past block inputs kept for the dilated convolutions
NR_STATE = NR_HIST + 256 + 1  # history, running mean of 256 log powers, its weight
NR_FEAT_SCALE = 0.25


def gru_cell(x, h, w_ih, w_hh, b_ih, b_hh, hid):
    """One GRU step with PyTorch's gate order (r, z, n), as elementary ops."""
    gi = torch.nn.functional.linear(x, w_ih, b_ih)
    gh = torch.nn.functional.linear(h, w_hh, b_hh)
    r = torch.sigmoid(gi[:, :hid] + gh[:, :hid])
    z = torch.sigmoid(gi[:, hid:2 * hid] + gh[:, hid:2 * hid])
    n = torch.tanh(gi[:, 2 * hid:] + r * gh[:, 2 * hid:])
    return n + z * (h - n)


def _cell(gru, x, h):
    return gru_cell(x, h, gru.weight_ih_l0, gru.weight_hh_l0, gru.bias_ih_l0, gru.bias_hh_l0,
                    gru.hidden_size)


class NrBlock(nn.Module):
    """Causal residual block: depthwise 3-tap convolution over frames t-2d, t-d, t, ReLU,
    pointwise (1x1) convolution, added to the block input."""

    def __init__(self, ch, d):
        super().__init__()
        self.d = d
        self.dw = nn.Conv1d(ch, ch, 3, dilation=d, groups=ch)
        self.pw = nn.Conv1d(ch, ch, 1)

    def forward(self, x):  # [B, C, T]
        y = self.dw(nn.functional.pad(x, (2 * self.d, 0)))
        return x + self.pw(torch.relu(y))


class NrNet(nn.Module):
    """Mask estimator on the 256 bins above DC, a causal dilated convolution stack.

    Features per frame: f = ln(re^2 + im^2 + 1e-7) of bins 1..256; a running mean mu of f
    (decay NR_ALPHA, divided by its weight 1 - alpha^t so it is unbiased from frame 1);
    input = 0.25 * [f - mu, f - mean_bins(mu)], which does not depend on the signal's scale.
    Network: 1x1 conv 512 -> 192 + ReLU, six residual blocks with dilations 1..32 (receptive
    field 127 frames, about 2 s), ReLU, 1x1 conv 192 -> 256 -> o. The runner squashes o with
    tanh and multiplies both parts of each bin by it ("output1" = [o, o]).
    """

    def __init__(self, ch=NR_CH):
        super().__init__()
        self.ch = ch
        self.inp = nn.Conv1d(512, ch, 1)
        self.blocks = nn.ModuleList([NrBlock(ch, d) for d in NR_DILATIONS])
        self.out = nn.Conv1d(ch, 256, 1)
        with torch.no_grad():
            self.out.bias.fill_(2.0)

    @staticmethod
    def features(re, im):
        """re, im [B, T, 256] -> features [B, T, 512] (no gradient needed)."""
        f = torch.log(re * re + im * im + NR_EPS)
        b, t, k = f.shape
        mu = torch.zeros(b, k, dtype=f.dtype)
        c = 0.0
        out = []
        for i in range(t):
            mu = NR_ALPHA * mu + (1 - NR_ALPHA) * f[:, i]
            c = NR_ALPHA * c + (1 - NR_ALPHA)
            mh = mu / c
            g = mh.mean(dim=1, keepdim=True)
            out.append(torch.cat([f[:, i] - mh, f[:, i] - g], dim=1))
        return torch.stack(out, dim=1) * NR_FEAT_SCALE

    def forward(self, feats):  # [B, T, 512] -> [B, T, 256]
        x = torch.relu(self.inp(feats.transpose(1, 2)))
        for b in self.blocks:
            x = b(x)
        return self.out(torch.relu(x)).transpose(1, 2)


def _dense(conv):
    """A 1x1 Conv1d as (weight [out, in], bias) for a Gemm."""
    return conv.weight[:, :, 0], conv.bias


class NrExport(nn.Module):
    def __init__(self, net):
        super().__init__()
        self.net = net
        self.register_buffer("ones256", torch.ones(1, 256))
        self.register_buffer("mean256", torch.full((256, 1), 1.0 / 256))

    def forward(self, input1, inp_state1):
        ch = self.net.ch
        x = input1.reshape(1, 512)
        re = x[:, :256]
        im = x[:, 256:]
        f = torch.log(re * re + im * im + NR_EPS)
        s = inp_state1.reshape(1, NR_STATE)
        mu = s[:, NR_HIST:NR_HIST + 256]
        c = s[:, NR_HIST + 256:NR_HIST + 257]
        mu = mu * NR_ALPHA + f * (1 - NR_ALPHA)
        c = c * NR_ALPHA + (1 - NR_ALPHA)
        mh = mu / torch.matmul(c, self.ones256)
        g = torch.matmul(torch.matmul(mh, self.mean256), self.ones256)
        feat = torch.cat([f - mh, f - g], dim=1) * NR_FEAT_SCALE
        w, b = _dense(self.net.inp)
        h = torch.relu(torch.nn.functional.linear(feat, w, b))
        hist = []
        off = 0
        for blk in self.net.blocks:
            d = blk.d
            buf = s[:, off:off + 2 * d * ch]
            off += 2 * d * ch
            k = blk.dw.weight[:, 0, :]  # [C, 3], tap 0 is the oldest frame
            y = (buf[:, :ch] * k[:, 0].reshape(1, ch) + buf[:, d * ch:(d + 1) * ch] *
                 k[:, 1].reshape(1, ch) + h * k[:, 2].reshape(1, ch) + blk.dw.bias.reshape(1, ch))
            hist.append(torch.cat([buf[:, ch:], h], dim=1))
            w, b = _dense(blk.pw)
            h = h + torch.nn.functional.linear(torch.relu(y), w, b)
        w, b = _dense(self.net.out)
        o = torch.nn.functional.linear(torch.relu(h), w, b)
        output1 = torch.cat([o, o], dim=1).reshape(512)
        out_state1 = torch.cat(hist + [mu, c], dim=1).reshape(NR_STATE)
        return output1, out_state1


# ------------------------------------------------------------------ AGC spectral model p1
P1_HIDDEN = 32
P1_FLOOR = 0.2
P1_EPS = 1e-7


class P1Net(nn.Module):
    """Speech-preserving magnitude mask on the 129 bins of the raw 256-sample frame.

    Features: f = ln(mag^2 + 1e-7); input = [0.2 * (f - mean(f)), 0.1 * mean(f)].
    Network: Linear(130, 32) + ReLU, GRU(32), GRU(32), Linear(32, 129), sigmoid;
    y1 = mag * (0.2 + 0.8 * sigmoid), so noise-only bins drop by at most 14 dB.
    """

    def __init__(self):
        super().__init__()
        self.inp = nn.Linear(130, P1_HIDDEN)
        self.gru1 = nn.GRU(P1_HIDDEN, P1_HIDDEN, batch_first=True)
        self.gru2 = nn.GRU(P1_HIDDEN, P1_HIDDEN, batch_first=True)
        self.out = nn.Linear(P1_HIDDEN, 129)
        with torch.no_grad():
            self.out.bias.fill_(2.0)

    @staticmethod
    def features(mag):
        f = torch.log(mag * mag + P1_EPS)
        m = f.mean(dim=-1, keepdim=True)
        return torch.cat([(f - m) * 0.2, m * 0.1], dim=-1)

    def forward(self, mag):
        x = torch.relu(self.inp(self.features(mag)))
        x, _ = self.gru1(x)
        x, _ = self.gru2(x)
        return mag * (P1_FLOOR + (1 - P1_FLOOR) * torch.sigmoid(self.out(x)))


class P1Export(nn.Module):
    def __init__(self, net):
        super().__init__()
        self.net = net
        self.register_buffer("mean129", torch.full((129, 1), 1.0 / 129))
        self.register_buffer("ones129", torch.ones(1, 129))

    def forward(self, mag, h1_in, h2_in):
        m = mag.reshape(1, 129)
        f = torch.log(m * m + P1_EPS)
        mean = torch.matmul(f, self.mean129)
        feat = torch.cat([(f - torch.matmul(mean, self.ones129)) * 0.2, mean * 0.1], dim=1)
        e = torch.relu(self.net.inp(feat))
        h1 = _cell(self.net.gru1, e, h1_in.reshape(1, P1_HIDDEN))
        h2 = _cell(self.net.gru2, h1, h2_in.reshape(1, P1_HIDDEN))
        mask = torch.sigmoid(self.net.out(h2)) * (1 - P1_FLOOR) + P1_FLOOR
        y1 = (m * mask).reshape(129)
        return y1, torch.cat([h1, h2], dim=1).reshape(64)


# ------------------------------------------------------------------ AGC level model p2
P2_HIDDEN = 32
P2_SUB = 16  # sub-frames of 16 samples (1 ms) per 256-sample frame
P2_BANDS = 16
DB_PER_NEPER = 20.0 / math.log(10.0)


def _p2_matrices():
    """Constant matrices of the level model's features: sub-frame averaging [256, 16], the
    256-point DFT of bins 0..128 as cosine and sine parts [256, 129], and mel-spaced band
    averaging of the power spectrum [129, 16] (bins 1..128)."""
    blk = torch.zeros(256, P2_SUB)
    for i in range(256):
        blk[i, i // (256 // P2_SUB)] = 1.0 / (256 // P2_SUB)
    n = torch.arange(256, dtype=torch.float64)[:, None]
    k = torch.arange(129, dtype=torch.float64)[None, :]
    cos = torch.cos(2 * math.pi * n * k / 256).float()
    sin = torch.sin(2 * math.pi * n * k / 256).float()
    mel = lambda f: 2595 * math.log10(1 + f / 700)
    imel = lambda m: 700 * (10 ** (m / 2595) - 1)
    edges = [1]
    for b in range(1, P2_BANDS + 1):
        e = int(round(imel(mel(62.5) + b * (mel(8000) - mel(62.5)) / P2_BANDS) / 62.5))
        edges.append(max(e, edges[-1] + 1))
    edges[-1] = 129
    band = torch.zeros(129, P2_BANDS)
    for b in range(P2_BANDS):
        lo, hi = edges[b], max(edges[b + 1], edges[b] + 1)
        band[lo:hi, b] = 1.0 / (hi - lo)
    return blk, cos, sin, band


def _unit_clamp(z):
    """min(max(z, 0), 1) written with two ReLUs."""
    return 1.0 - torch.relu(1.0 - torch.relu(z))


class P2Net(nn.Module):
    """Level model: estimates the speech level and whether speech has been heard.

    Features per frame (all ln of mean powers, times 0.1, floor 1e-10): the 16 one-millisecond
    sub-frames, and 16 mel-spaced bands of the frame's 256-point power spectrum.
    Network: Linear(32, 32) + ReLU, GRU(32), GRU(32), Linear(32, 2) -> (a, b);
    presence p = min(max(1.5 sigmoid(a) - 0.25, 0), 1), so it reaches exactly 0 and 1;
    speech level L = 10 b - 30 dBFS; gain in dB = p (target - L); y = input * 10^(gain/20).
    """

    def __init__(self):
        super().__init__()
        blk, cos, sin, band = _p2_matrices()
        self.register_buffer("blk", blk)
        self.register_buffer("cos", cos)
        self.register_buffer("sin", sin)
        self.register_buffer("band", band)
        self.inp = nn.Linear(P2_SUB + P2_BANDS, P2_HIDDEN)
        self.gru1 = nn.GRU(P2_HIDDEN, P2_HIDDEN, batch_first=True)
        self.gru2 = nn.GRU(P2_HIDDEN, P2_HIDDEN, batch_first=True)
        self.out = nn.Linear(P2_HIDDEN, 2)
        with torch.no_grad():
            self.out.bias[0] = -3.0

    def features(self, x):
        """x [..., 256] -> [..., 32]"""
        sub = torch.matmul(x * x, self.blk)
        re = torch.matmul(x, self.cos)
        im = torch.matmul(x, self.sin)
        bands = torch.matmul(re * re + im * im, self.band) * (1.0 / 256)
        return torch.cat([torch.log(sub + 1e-10), torch.log(bands + 1e-10)], dim=-1) * 0.1

    def head(self, o):
        p = _unit_clamp(torch.sigmoid(o[..., 0:1]) * 1.5 - 0.25)
        lvl = o[..., 1:2] * 10.0 - 30.0
        return p, lvl

    def gain_db(self, frames, target_db):
        """frames [B, T, 256], target_db [B, 1] -> gain in dB [B, T], presence logit, level."""
        x = torch.relu(self.inp(self.features(frames)))
        x, _ = self.gru1(x)
        x, _ = self.gru2(x)
        o = self.out(x)
        p, lvl = self.head(o)
        p, lvl = p[..., 0], lvl[..., 0]
        return p * (target_db - lvl), o[..., 0], lvl


class P2Export(nn.Module):
    def __init__(self, net):
        super().__init__()
        self.net = net
        self.register_buffer("ones256", torch.ones(1, 256))

    def forward(self, y1, h1_in, h2_in, target_level_dbfs):
        x = y1.reshape(1, 256)
        e = torch.relu(self.net.inp(self.net.features(x)))
        h1 = _cell(self.net.gru1, e, h1_in.reshape(1, P2_HIDDEN))
        h2 = _cell(self.net.gru2, h1, h2_in.reshape(1, P2_HIDDEN))
        p, lvl = self.net.head(self.net.out(h2))
        t = torch.log(target_level_dbfs.reshape(1, 1)) * DB_PER_NEPER
        gdb = p * (t - lvl)
        gain = torch.exp(gdb * (1.0 / DB_PER_NEPER))
        y = (x * torch.matmul(gain, self.ones256)).reshape(256)
        return y, torch.cat([h1, h2], dim=1).reshape(64)


# ------------------------------------------------------------------ export
def export(module, args, path, input_names, output_names):
    module.eval()
    with torch.no_grad():
        torch.onnx.export(module, args, path, input_names=input_names,
                          output_names=output_names, opset_version=11,
                          do_constant_folding=True)


def export_nr(net, path):
    export(NrExport(net), (torch.zeros(512), torch.zeros(NR_STATE)), path,
           ["input1", "inp_state1"], ["output1", "out_state1"])


def export_p1(net, path):
    export(P1Export(net), (torch.zeros(1, 1, 129), torch.zeros(1, 1, 32), torch.zeros(1, 1, 32)),
           path, ["mag", "h1_in", "h2_in"], ["y1", "out_state1"])


def export_p2(net, path):
    export(P2Export(net), (torch.zeros(1, 256, 1), torch.zeros(1, 1, 32), torch.zeros(1, 1, 32),
                           torch.full((1,), 0.1)),
           path, ["y1", "h1_in", "h2_in", "target_level_dbfs"], ["y", "out_state2"])
