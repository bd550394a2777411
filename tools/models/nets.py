"""The three models: training form (whole sequences) and export form (one frame per run,
written with elementary ops, recurrent state passed in and out).

The noise-reduction model (the committed image) is `NrGruNet`: two GRU layers written out as
elementary ops, whose state is their hidden vectors and the running mean of the features;
`NrNet`, a causal dilated convolution stack whose state is the history of its block inputs, is
the model it replaced. The AGC spectral model p1 runs per-frame layers and two gated leaky
integrators (its 64-float state); it carries the speech decision and level estimate and scales
the frame by one factor. The AGC level model p2 multiplies by the target amplitude.

Both forms share the same parameters; the export form only re-arranges the arithmetic.
OpenCV's ONNX importer wants two-dimensional tensors for element-wise ops and does not
broadcast between two computed tensors, so the export forms reshape the 1-D contract tensors
to [1, N] first and expand per-frame scalars with a MatMul by a row of ones.
"""
import copy
import math

import numpy as np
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
NR_C_EPS = 1e-20  # keeps the mean defined while only silence has been seen (far below any weight)
# Silence gate of the recurrent model's running mean: ~1 above a mean log power of -11 (white
# noise at about -70 dBFS), ~0 at digital silence (ln 1e-7 = -16.1).
NR_GATE_AT = -12.0
NR_GATE_SLOPE = 4.0


def silence_gate(mean_f):
    return torch.sigmoid(NR_GATE_SLOPE * (mean_f - NR_GATE_AT))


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
    def features(re, im, gate=False):
        """re, im [B, T, 256] -> features [B, T, 512] (no gradient needed). With `gate`, a
        frame moves the running mean in proportion to silence_gate(mean log power), so frames
        of digital silence (a dropout, a muted stream) leave it where it was."""
        f = torch.log(re * re + im * im + NR_EPS)
        b, t, k = f.shape
        mu = torch.zeros(b, k, dtype=f.dtype)
        c = torch.zeros(b, 1, dtype=f.dtype)
        out = []
        for i in range(t):
            w = (1 - NR_ALPHA) * (silence_gate(f[:, i].mean(dim=1, keepdim=True)) if gate else 1.0)
            mu = mu + w * (f[:, i] - mu)
            c = c + w * (1 - c)
            mh = mu / (c + NR_C_EPS)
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
        hidden = NRG_LAYERS * ch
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


# ------------------------------------------------------------------ noise reduction, GRU
NRG_CH = 128  # width of the input layer and of each recurrent layer
NRG_LAYERS = 2
NRG_HIDDEN = NRG_LAYERS * NRG_CH  # recurrent state of the GRU layers
NRG_STATE = NRG_HIDDEN + 256 + 1  # GRU states, running mean of 256 log powers, its weight


class NrGruNet(nn.Module):
    """Mask estimator on the 256 bins above DC: two GRU layers over per-frame features.

    Features per frame: f = ln(re^2 + im^2 + 1e-7) of bins 1..256; a running mean mu of f
    (decay NR_ALPHA, divided by its weight 1 - alpha^t so it is unbiased from frame 1);
    input = 0.25 * [f - mu, f - mean_bins(mu)], which does not depend on the signal's scale.
    Network: Linear 512 -> 128 + ReLU, GRU 128, GRU 128, Linear on both GRU outputs
    256 -> 256 = o. The runner squashes o with tanh and multiplies both parts of each bin by
    it ("output1" = [o, o]).
    """

    def __init__(self, ch=NRG_CH, gate=False):
        super().__init__()
        self.ch = ch
        # kept in the checkpoint: models trained before the gate existed load without it
        self.register_buffer("silence_gate", torch.tensor(1.0 if gate else 0.0))
        self.inp = nn.Linear(512, ch)
        self.gru1 = nn.GRU(ch, ch, batch_first=True)
        self.gru2 = nn.GRU(ch, ch, batch_first=True)
        self.out = nn.Linear(2 * ch, 256)
        with torch.no_grad():
            self.out.bias.fill_(2.0)

    @property
    def gate(self):
        return bool(self.silence_gate > 0.5)

    def features(self, re, im):
        return NrNet.features(re, im, self.gate)

    def forward(self, feats):  # [B, T, 512] -> [B, T, 256]
        u = torch.relu(self.inp(feats))
        h1, _ = self.gru1(u)
        h2, _ = self.gru2(h1)
        return self.out(torch.cat([h1, h2], dim=2))


def _gru_step(gru, x, h, ch):
    """One step of a one-layer nn.GRU written with elementary ops."""
    lin = torch.nn.functional.linear
    gi = lin(x, gru.weight_ih_l0, gru.bias_ih_l0)
    gh = lin(h, gru.weight_hh_l0, gru.bias_hh_l0)
    r = torch.sigmoid(gi[:, :ch] + gh[:, :ch])
    z = torch.sigmoid(gi[:, ch:2 * ch] + gh[:, ch:2 * ch])
    n = torch.tanh(gi[:, 2 * ch:] + r * gh[:, 2 * ch:])
    return n + z * (h - n)


class NrGruExport(nn.Module):
    def __init__(self, net):
        super().__init__()
        self.net = net
        self.register_buffer("ones256", torch.ones(1, 256))
        self.register_buffer("mean256", torch.full((256, 1), 1.0 / 256))

    def forward(self, input1, inp_state1):
        ch = self.net.ch
        hidden = NRG_LAYERS * ch
        x = input1.reshape(1, 512)
        re = x[:, :256]
        im = x[:, 256:]
        f = torch.log(re * re + im * im + NR_EPS)
        s = inp_state1.reshape(1, hidden + 257)
        mu = s[:, hidden:hidden + 256]
        c = s[:, hidden + 256:hidden + 257]
        if self.net.gate:
            w = silence_gate(torch.matmul(f, self.mean256)) * (1 - NR_ALPHA)  # [1, 1]
            mu = mu + torch.matmul(w, self.ones256) * (f - mu)
            c = c + w * (1 - c)
            mh = mu / torch.matmul(c + NR_C_EPS, self.ones256)
        else:
            mu = mu * NR_ALPHA + f * (1 - NR_ALPHA)
            c = c * NR_ALPHA + (1 - NR_ALPHA)
            mh = mu / torch.matmul(c, self.ones256)
        g = torch.matmul(torch.matmul(mh, self.mean256), self.ones256)
        feat = torch.cat([f - mh, f - g], dim=1) * NR_FEAT_SCALE
        u = torch.relu(torch.nn.functional.linear(feat, self.net.inp.weight, self.net.inp.bias))
        h1 = _gru_step(self.net.gru1, u, s[:, :ch], ch)
        h2 = _gru_step(self.net.gru2, h1, s[:, ch:2 * ch], ch)
        o = torch.nn.functional.linear(torch.cat([h1, h2], dim=1), self.net.out.weight,
                                       self.net.out.bias)
        output1 = torch.cat([o, o], dim=1).reshape(512)
        out_state1 = torch.cat([h1, h2, mu, c], dim=1).reshape(hidden + 257)
        return output1, out_state1


# ------------------------------------------------------------------ AGC spectral model p1
P1_HIDDEN = 32  # each of the two recurrent layers; the runner keeps 2 x 32 floats
P1_FRAME = 128  # width of the per-frame layers
P1_EPS = 1e-7
P1_NFEAT = 131


def _dense_t(lin):
    return lin.weight, lin.bias


class P1Net(nn.Module):
    """Speech-level model on the 129 magnitudes of the raw 256-sample frame.

    It decides whether speech has been heard and estimates the speech level L (dBFS), and
    scales every magnitude of the frame by the same factor 10^(G/20) with G = -p L (p the
    presence in [0, 1]). Because the factor is the same for all bins and the runner puts the
    frame's own phases back, the resynthesised frame is the input frame times 10^(G/20): the
    frame peak moves by exactly G dB. Model p2 then multiplies by the target amplitude, so
    the gain rule measures G + target dB: target - L on speech, the target (at most 0 dB,
    clamped to 0 by the rule) on anything else.

    Features: f = ln(mag^2 + 1e-7), [0.2 (f - mean f), 0.1 mean f, 0.1 ln(mean mag^2 + 1e-7)].
    Per frame: Linear(131, 128) + ReLU, Linear(128, 128) + ReLU = u.
    Two gated leaky integrators of 32 values each (h <- h + sigmoid(z) (tanh(c) - h), where z
    and c depend only on the current frame: u for the first layer, [u, h1] for the second),
    so a unit can hold its value through pauses and non-speech. Head: Linear(64, 32) + ReLU,
    Linear(32, 2) on [h1, h2] -> (a, b); p = min(max(1.5 sigmoid(a) - 0.25, 0), 1),
    L = 10 b - 30.
    """

    def __init__(self, width=P1_FRAME):
        super().__init__()
        H = P1_HIDDEN
        self.width = width
        self.f1 = nn.Linear(P1_NFEAT, width)
        self.f2 = nn.Linear(width, width)
        self.g1 = nn.Linear(width, 2 * H)
        self.g2 = nn.Linear(width + H, 2 * H)
        self.o1 = nn.Linear(2 * H, 32)
        self.o2 = nn.Linear(32, 2)
        with torch.no_grad():
            self.g1.bias[:H].fill_(-1.0)
            self.g2.bias[:H].fill_(-1.0)
            self.o2.bias[0] = -2.0

    @staticmethod
    def features(mag):
        p = mag * mag
        f = torch.log(p + P1_EPS)
        m = f.mean(dim=-1, keepdim=True)
        e = torch.log(p.mean(dim=-1, keepdim=True) + P1_EPS)
        return torch.cat([(f - m) * 0.2, m * 0.1, e * 0.1], dim=-1)

    @staticmethod
    def _conv(lin, x):  # x [B, C, T]; a 1x1 convolution runs in oneDNN here, a Linear does not
        return torch.nn.functional.conv1d(x, lin.weight[:, :, None], lin.bias)

    def head(self, o):
        p = _unit_clamp(torch.sigmoid(o[..., 0:1]) * 1.5 - 0.25)
        lvl = o[..., 1:2] * 10.0 - 30.0
        return p, lvl

    def forward(self, mag):
        """mag [B, T, 129] -> gain G in dB [B, T], presence logit [B, T], level [B, T]."""
        H = P1_HIDDEN
        x = self.features(mag).transpose(1, 2)
        u = torch.relu(self._conv(self.f2, torch.relu(self._conv(self.f1, x))))
        g = self._conv(self.g1, u)
        z1 = torch.sigmoid(g[:, :H]).permute(2, 0, 1)
        c1 = torch.tanh(g[:, H:]).permute(2, 0, 1)
        b = z1.shape[1]
        h = mag.new_zeros(b, H)
        hs = []
        # unbind, not indexing: the backward of t index ops would build t full-size gradients
        for z, c in zip(z1.unbind(0), c1.unbind(0)):
            h = h + z * (c - h)
            hs.append(h)
        h1 = torch.stack(hs, 2)  # [B, H, T]
        g = self._conv(self.g2, torch.cat([u, h1], 1))
        z2 = torch.sigmoid(g[:, :H]).permute(2, 0, 1)
        c2 = torch.tanh(g[:, H:]).permute(2, 0, 1)
        h = mag.new_zeros(b, H)
        hs = []
        for z, c in zip(z2.unbind(0), c2.unbind(0)):
            h = h + z * (c - h)
            hs.append(h)
        h2 = torch.stack(hs, 2)
        o = self._conv(self.o2, torch.relu(self._conv(self.o1, torch.cat([h1, h2], 1))))
        o = o.transpose(1, 2)
        p, lvl = self.head(o)
        p, lvl = p[..., 0], lvl[..., 0]
        return -p * lvl, o[..., 0], lvl


class P1Export(nn.Module):
    def __init__(self, net):
        super().__init__()
        self.net = net
        self.register_buffer("mean129", torch.full((129, 1), 1.0 / 129))
        self.register_buffer("ones129", torch.ones(1, 129))

    def forward(self, mag, h1_in, h2_in):
        n = self.net
        H = P1_HIDDEN
        lin = torch.nn.functional.linear
        m = mag.reshape(1, 129)
        p = m * m
        f = torch.log(p + P1_EPS)
        mean = torch.matmul(f, self.mean129)
        e = torch.log(torch.matmul(p, self.mean129) + P1_EPS)
        feat = torch.cat([(f - torch.matmul(mean, self.ones129)) * 0.2, mean * 0.1, e * 0.1],
                         dim=1)
        u = torch.relu(lin(torch.relu(lin(feat, *_dense_t(n.f1))), *_dense_t(n.f2)))
        h1 = h1_in.reshape(1, H)
        h2 = h2_in.reshape(1, H)
        g = lin(u, *_dense_t(n.g1))
        h1 = h1 + torch.sigmoid(g[:, :H]) * (torch.tanh(g[:, H:]) - h1)
        g = lin(torch.cat([u, h1], dim=1), *_dense_t(n.g2))
        h2 = h2 + torch.sigmoid(g[:, :H]) * (torch.tanh(g[:, H:]) - h2)
        o = lin(torch.relu(lin(torch.cat([h1, h2], dim=1), *_dense_t(n.o1))), *_dense_t(n.o2))
        pres, lvl = n.head(o)
        gain = torch.exp(pres * lvl * (-1.0 / DB_PER_NEPER))
        y1 = (m * torch.matmul(gain, self.ones129)).reshape(129)
        return y1, torch.cat([h1, h2], dim=1).reshape(2 * H)


# ------------------------------------------------------------------ AGC level model p2
P2_HIDDEN = 32
DB_PER_NEPER = 20.0 / math.log(10.0)


def _unit_clamp(z):
    """min(max(z, 0), 1) written with two ReLUs."""
    return 1.0 - torch.relu(1.0 - torch.relu(z))


class P2Net(nn.Module):
    """Level model: multiplies the frame from p1 (speech already brought to 0 dBFS speech
    level, anything else passed at its own level) by the linear target amplitude. It keeps
    no state; its state outputs are zero."""

    def __init__(self):
        super().__init__()


class P2Export(nn.Module):
    def __init__(self, net):
        super().__init__()
        self.net = net
        self.register_buffer("ones256", torch.ones(1, 256))

    def forward(self, y1, h1_in, h2_in, target_level_dbfs):
        x = y1.reshape(1, 256)
        gain = torch.matmul(target_level_dbfs.reshape(1, 1), self.ones256)
        y = (x * gain).reshape(256)
        st = torch.cat([h1_in.reshape(1, P2_HIDDEN), h2_in.reshape(1, P2_HIDDEN)], dim=1) * 0.0
        return y, st.reshape(2 * P2_HIDDEN)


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


def load_nr_gru(path, gate=None):
    """An NrGruNet from a checkpoint of any width; `gate` overrides the checkpoint's setting
    (checkpoints from before the gate carry none and load without it)."""
    sd = torch.load(path)
    g = bool(sd.get("silence_gate", torch.tensor(0.0)) > 0.5) if gate is None else gate
    sd["silence_gate"] = torch.tensor(1.0 if g else 0.0)
    net = NrGruNet(sd["inp.weight"].shape[0], g)
    net.load_state_dict(sd)
    return net


def load_nr_gru_onnx(path):
    """The NrGruNet a float image was exported from, so a committed image can be trained on
    when its checkpoint is gone. The image keeps every parameter under its state-dict name; the
    gate shows as the mean of the frame's log powers (a MatMul of the Log with mean256), which
    only the gated running mean takes."""
    import onnx
    from onnx import numpy_helper
    m = onnx.load(path)
    init = {i.name: torch.from_numpy(numpy_helper.to_array(i).copy()) for i in m.graph.initializer}
    if "net.inp.weight" not in init:
        raise ValueError("%s holds no float NrGruNet weights (an 8-bit image?)" % path)
    logs = {n.output[0] for n in m.graph.node if n.op_type == "Log"}
    gate = any(n.op_type == "MatMul" and n.input[0] in logs and n.input[1] == "mean256"
               for n in m.graph.node)
    net = NrGruNet(init["net.inp.weight"].shape[0], gate)
    sd = {k[len("net."):]: v for k, v in init.items() if k.startswith("net.")}
    sd["silence_gate"] = net.silence_gate
    net.load_state_dict(sd)
    return net


def average_nr_gru(paths):
    """An NrGruNet holding the mean of the weights of checkpoints of one width and gate: a run's
    last few checkpoints, or runs from one start, which stay close enough for their mean to
    work as a net."""
    loaded = [load_nr_gru(p) for p in paths]
    if len({(n.ch, n.gate) for n in loaded}) != 1:
        raise ValueError("checkpoints of different widths or gates cannot be averaged")
    sds = [n.state_dict() for n in loaded]
    mean = {k: sum(sd[k].float() for sd in sds) / len(sds) if v.is_floating_point() else v
            for k, v in sds[0].items()}
    loaded[0].load_state_dict(mean)
    return loaded[0]


def export_nr_gru(net, path, int8=False):
    """With int8, every weight matrix is stored as 8-bit integers with one scale per row (a
    quarter of the file); the image then computes what `dequantized(net)` computes."""
    export(NrGruExport(net), (torch.zeros(512), torch.zeros(NRG_LAYERS * net.ch + 257)), path,
           ["input1", "inp_state1"], ["output1", "out_state1"])
    if int8:
        int8_gemm_weights(path)


def quantize_rows(w):
    """Symmetric 8-bit codes per row: w is close to q * s[:, None]."""
    w = np.asarray(w, np.float32)
    s = np.abs(w).max(axis=1) / 127.0
    s[s == 0] = 1.0
    q = np.clip(np.round(w / s[:, None]), -127, 127).astype(np.int8)
    return q, s.astype(np.float32)


def dequantized(net):
    """A copy of `net` whose weight matrices hold what their 8-bit codes stand for."""
    out = copy.deepcopy(net)
    with torch.no_grad():
        for p in out.parameters():
            if p.dim() == 2:
                q, s = quantize_rows(p.numpy())
                p.copy_(torch.from_numpy(q.astype(np.float32) * s[:, None]))
    return out


def int8_gemm_weights(path):
    """Rewrites an image in place: Gemm(x, W, b) becomes Mul(Gemm(x, Cast(Q), b / s), s).
    OpenCV 4.6 reads int8 initializers and folds the Cast of a constant, but it reads no float16
    and does not broadcast a constant in Mul, so the row scales are applied to the Gemm's
    [1, rows] output instead of to W."""
    import onnx  # only here: training and export need no onnx package
    from onnx import TensorProto, helper, numpy_helper
    m = onnx.load(path)
    g = m.graph
    inits = {t.name: numpy_helper.to_array(t) for t in g.initializer}
    drop, add, nodes = set(), [], []
    for n in g.node:
        w = inits.get(n.input[1]) if n.op_type == "Gemm" and len(n.input) == 3 else None
        if w is None or w.ndim != 2 or n.input[2] not in inits:
            nodes.append(n)
            continue
        assert [a.i for a in n.attribute if a.name == "transB"] == [1]
        q, s = quantize_rows(w)
        wn, bn, y = n.input[1], n.input[2], n.output[0]
        drop |= {wn, bn}
        add += [numpy_helper.from_array(q, wn + "_q8"),
                numpy_helper.from_array((inits[bn] / s).astype(np.float32), bn + "_unscaled"),
                numpy_helper.from_array(s[None, :], wn + "_scale")]
        nodes.append(helper.make_node("Cast", [wn + "_q8"], [wn + "_f"], to=TensorProto.FLOAT))
        n.input[1], n.input[2], n.output[0] = wn + "_f", bn + "_unscaled", y + "_unscaled"
        nodes += [n, helper.make_node("Mul", [y + "_unscaled", wn + "_scale"], [y])]
    keep = [t for t in g.initializer if t.name not in drop]
    del g.initializer[:]
    g.initializer.extend(keep + add)
    del g.node[:]
    g.node.extend(nodes)
    onnx.checker.check_model(m)
    onnx.save(m, path)


def load_p1_onnx(path):
    """The P1Net an image was exported from (the image keeps every parameter under its
    state-dict name), so training can go on from a committed image."""
    import onnx
    from onnx import numpy_helper
    init = {i.name: torch.from_numpy(numpy_helper.to_array(i).copy())
            for i in onnx.load(path).graph.initializer}
    net = P1Net(init["net.f1.weight"].shape[0])
    net.load_state_dict({k[len("net."):]: v for k, v in init.items() if k.startswith("net.")})
    return net


def load_p1(path):
    """A P1Net from a checkpoint of any per-frame width."""
    sd = torch.load(path)
    net = P1Net(sd["f1.weight"].shape[0])
    net.load_state_dict(sd)
    return net


def grown_p1(small, width):
    """small with per-frame layers `width` wide, computing exactly what small computes: the
    new units start with random inputs and zero outputs."""
    big = P1Net(width)
    w0 = small.width
    with torch.no_grad():
        big.f1.weight[:w0] = small.f1.weight
        big.f1.bias[:w0] = small.f1.bias
        big.f2.weight.mul_(0.5)
        big.f2.weight[:w0, :w0] = small.f2.weight
        big.f2.weight[:w0, w0:] = 0.0
        big.f2.bias[:w0] = small.f2.bias
        for name in ("g1", "g2"):
            b, s = getattr(big, name), getattr(small, name)
            b.weight.zero_()
            b.weight[:, :w0] = s.weight[:, :w0]
            b.weight[:, width:] = s.weight[:, w0:]  # g2's integrator inputs follow the frame units
            b.bias.copy_(s.bias)
        big.o1.load_state_dict(small.o1.state_dict())
        big.o2.load_state_dict(small.o2.state_dict())
    return big


def export_p1(net, path):
    export(P1Export(net), (torch.zeros(1, 1, 129), torch.zeros(1, 1, 32), torch.zeros(1, 1, 32)),
           path, ["mag", "h1_in", "h2_in"], ["y1", "out_state1"])


def export_p2(net, path):
    export(P2Export(net), (torch.zeros(1, 256, 1), torch.zeros(1, 1, 32), torch.zeros(1, 1, 32),
                           torch.full((1,), 0.1)),
           path, ["y1", "h1_in", "h2_in", "target_level_dbfs"], ["y", "out_state2"])
