"""Per-frame feature preparation and output application of the library's neural runners.

Everything here mirrors, step for step, what the C++ runners do around a model run, so that
training sees exactly what inference feeds the model:

Noise reduction (one 256-sample hop per run, 16 kHz):
  * analysis: the last 512 input samples (zeros before the start), times the periodic Hann
    window, unscaled 512-point real FFT -> 257 bins;
  * "input1" (512 floats): real parts of bins 1..256, then imaginary parts of bins 1..256;
  * the model returns "output1" (512 floats); bin 0 is zeroed, the real part of bin l+1 is
    multiplied by tanh(o[l]) and the imaginary part by tanh(o[256 + l]);
  * synthesis: inverse FFT (1/512 scaling), times the Hann window again, overlap-add, and the
    first 256 accumulator samples times 1 / (w[n]^2 + w[n+256]^2). Output lags input by 256.

Automatic gain control (one 256-sample frame per run, no window, no overlap):
  * spectral step: unscaled 256-point FFT of the raw frame; "mag" = |X_k| for k = 0..128;
    the model returns 129 new magnitudes, recombined with the frame's own phases
    (atan2(im, re), so a zero bin takes phase 0) and inverse-transformed (1/256 scaling);
  * level step: the 256 samples of the spectral step go to model p2 with the linear target
    amplitude 10^(target_dB/20); p2 returns 256 samples;
  * gain rule: peak level of p2's samples minus peak level of the raw frame, silence decay,
    clamp to [0, max gain], smoothing 0.3, and a logarithmic sample ramp of 0.1 position per
    sample (see AgcGainRule).
"""
import math

import numpy as np

SR = 16000
HOP = 256
NFFT = 512
NBIN = 257
AGC_N = 256
AGC_BINS = 129


def hann512():
    """Periodic Hann window as the framing code builds it (float32 angle and cosine)."""
    i = np.arange(512, dtype=np.float32)
    ang = (np.float32(2.0 * math.pi) * i / np.float32(512.0)).astype(np.float32)
    c = np.cos(ang).astype(np.float32)
    return (0.5 * (1.0 - c.astype(np.float64))).astype(np.float32)


def wola_norm(w):
    """Per-sample output normalisation 1 / (w[n]^2 + w[n+256]^2), n = 0..255."""
    sq = (w * w).astype(np.float32)
    return (1.0 / (sq[256:].astype(np.float32) + sq[:256]).astype(np.float64)).astype(np.float32)


WINDOW = hann512()
WOLA = wola_norm(WINDOW)


# ---------------------------------------------------------------- noise reduction, numpy
def nr_frames(x):
    """Windowed 512-sample analysis frames, one per 256-sample hop: [T, 512]."""
    x = np.asarray(x, dtype=np.float32)
    t = len(x) // HOP
    xp = np.concatenate([np.zeros(HOP, np.float32), x[: t * HOP]])
    idx = np.arange(t)[:, None] * HOP + np.arange(NFFT)[None, :]
    return xp[idx] * WINDOW[None, :]


def nr_analyze(x):
    """257-bin unscaled spectra of every frame: complex [T, 257]."""
    return np.fft.rfft(nr_frames(x).astype(np.float64), n=NFFT, axis=1)


def nr_input1(spec):
    """The 512 floats of "input1" for every frame: [T, 512] float32."""
    return np.concatenate([spec[:, 1:].real, spec[:, 1:].imag], axis=1).astype(np.float32)


def nr_apply(spec, out1):
    """Masks "output1" [T, 512] applied to the spectra as the runner does."""
    o = np.tanh(np.asarray(out1, dtype=np.float32))
    y = np.zeros_like(spec)
    y[:, 1:] = o[:, :256] * spec[:, 1:].real + 1j * (o[:, 256:] * spec[:, 1:].imag)
    return y


def nr_gains(spec, y):
    """Per-bin magnitude gains the runner reports: |Y| / (|X| + 1e-12)."""
    m = np.sqrt(np.abs(spec) ** 2 + 1e-12)
    return np.abs(y) / (m + 1e-12)


def nr_synth(spec):
    """Overlap-add synthesis with the Hann window and the per-sample normalisation.

    Returns T * 256 samples; block k is the runner's output of call k, i.e. the input of
    call k - 1 when the spectra pass unchanged."""
    fr = np.fft.irfft(spec, n=NFFT, axis=1) * WINDOW[None, :]
    t = fr.shape[0]
    acc = fr[:, :HOP].copy()
    acc[1:] += fr[:-1, HOP:]
    return (acc * WOLA[None, :]).reshape(t * HOP).astype(np.float32)


# ---------------------------------------------------------------- noise reduction, torch
def nr_analyze_torch(x):
    """Batched torch version of nr_analyze: x [B, N] -> complex [B, T, 257]."""
    import torch
    b, n = x.shape
    t = n // HOP
    xp = torch.cat([x.new_zeros(b, HOP), x[:, : t * HOP]], dim=1)
    fr = xp.unfold(1, NFFT, HOP)[:, :t] * torch.from_numpy(WINDOW).to(x)
    return torch.fft.rfft(fr, n=NFFT, dim=2)


def nr_synth_torch(spec):
    """Batched torch version of nr_synth: complex [B, T, 257] -> [B, T * 256]."""
    import torch
    fr = torch.fft.irfft(spec, n=NFFT, dim=2) * torch.from_numpy(WINDOW).to(spec.real)
    head = fr[:, :, :HOP]
    tail = torch.nn.functional.pad(fr[:, :-1, HOP:], (0, 0, 1, 0))
    out = (head + tail) * torch.from_numpy(WOLA).to(spec.real)
    return out.reshape(out.shape[0], -1)


# ---------------------------------------------------------------- automatic gain control
def agc_frames(x):
    x = np.asarray(x, dtype=np.float32)
    t = len(x) // AGC_N
    return x[: t * AGC_N].reshape(t, AGC_N)


def agc_spectral_in(frames):
    """mag [T, 129] float32 and phase [T, 129] float32 of the unwindowed 256-point frames."""
    spec = np.fft.rfft(frames.astype(np.float64), n=AGC_N, axis=1)
    re = spec.real.astype(np.float32)
    im = spec.imag.astype(np.float32)
    im[:, 0] = 0.0
    im[:, -1] = 0.0
    mag = np.sqrt(re * re + im * im).astype(np.float32)
    phase = np.arctan2(im, re).astype(np.float32)
    return mag, phase


def agc_spectral_out(y1, phase):
    """New magnitudes with the frame's own phases, back to 256 time samples per frame."""
    spec = np.cos(phase) * y1 + 1j * (np.sin(phase) * y1)
    return np.fft.irfft(spec, n=AGC_N, axis=1).astype(np.float32)


def agc_spectral_torch(frames):
    """Torch version for training: frames [B, T, 256] -> (mag, cos(phase), sin(phase))."""
    import torch
    spec = torch.fft.rfft(frames, n=AGC_N, dim=-1)
    re = spec.real
    im = spec.imag.clone()
    im[..., 0] = 0.0
    im[..., -1] = 0.0
    mag = torch.sqrt(re * re + im * im)
    ph = torch.atan2(im, re)
    return mag, torch.cos(ph), torch.sin(ph)


def agc_spectral_out_torch(y1, cph, sph):
    import torch
    return torch.fft.irfft(torch.complex(y1 * cph, y1 * sph), n=AGC_N, dim=-1)


def peak_level_db(v):
    p = np.float32(np.max(np.abs(v))) if len(v) else np.float32(0.0)
    return np.float32(20.0) * np.log10(np.float32(np.float64(p) + 2.220446049250313e-16))


class AgcGainRule:
    """The gain rule the AGC runner applies after its two models, in single precision."""

    def __init__(self, max_gain_db):
        self.cur = np.float32(1.0)
        self.smoothing = np.float32(0.3)
        self.last_db = np.float32(0.0)
        self.prev_db = np.float32(-15.0)
        self.step = np.float32(0.1)
        self.max_db = np.float32(max_gain_db)
        self.max_lin = np.float32(10.0) ** np.float32(np.float64(self.max_db) / 20.0)

    def _pos(self, v, n):
        c = lambda z: np.float32(min(1.0, max(0.0, z)))
        r = c(np.float32(v / self.max_lin))
        lg = np.log10(np.float32(np.float64(r) + 1e-7))
        return np.float32(n) * c(np.float32(lg / np.float32(5.0) + np.float32(1.0)))

    def apply(self, x, y):
        n = len(x)
        f32 = np.float32
        g = f32(peak_level_db(y) - peak_level_db(x))
        e = f32(np.sum(x.astype(np.float32) ** 2, dtype=np.float32))
        level = f32(10.0) * np.log10(f32(np.float64(f32(e / f32(n))) + 1e-12))
        if level < -80:
            g = f32(0.6 * np.float64(self.last_db))
        if g > self.max_db:
            g = self.max_db
        else:
            g = f32(max(f32(0.0), g))
        s = f32((f32(1.0) - self.smoothing) * g + self.smoothing * self.prev_db)
        self.last_db = self.prev_db = s
        h = f32(10.0) ** f32(np.float64(s) / 20.0)
        p0 = self._pos(self.cur, n)
        p1 = self._pos(h, n)
        self.cur = h
        # the ramp position moves 0.1 per sample from p0 toward p1 (sequential float32 adds)
        steps = np.full(n, self.step if p1 > p0 else -self.step, np.float32)
        steps[0] = p0
        a = np.cumsum(steps, dtype=np.float32)
        if p1 > p0:
            live = (a >= p0) & (a < p1)
        elif p0 > p1:
            live = (a > p1) & (a <= p0)
        else:
            live = np.zeros(n, bool)
        # the position is monotonic, so the live samples are a prefix of the frame
        k = int(np.argmin(live)) if not live.all() else n
        gains = np.full(n, self.cur, np.float32)
        if k > 0:
            cz = np.clip(a[:k] / np.float32(n), 0.0, 1.0).astype(np.float32)
            ramp = (np.float32(0.1) ** (np.float32(5.0) * (np.float32(1.0) - cz))).astype(np.float32)
            gains[:k] = (ramp * self.max_lin).astype(np.float32)
            gains[k:] = gains[k - 1]
            self.cur = gains[k - 1]
        out = (x * gains).astype(np.float32)
        return out


# ---------------------------------------------------------------- measures
def si_sdr(est, ref):
    est = np.asarray(est, np.float64)
    ref = np.asarray(ref, np.float64)
    a = np.dot(est, ref) / (np.dot(ref, ref) + 1e-20)
    t = a * ref
    return 10.0 * np.log10(np.dot(t, t) / (np.dot(est - t, est - t) + 1e-20) + 1e-20)


def rms_db(x):
    x = np.asarray(x, np.float64)
    return 10.0 * np.log10(np.mean(x * x) + 1e-20)


def active_frames(ref, rel_db=25.0):
    """16 ms frames of a (clean) reference whose energy lies within rel_db of its loud frames
    (the 95th percentile of frame energies)."""
    f = agc_frames(ref).astype(np.float64)
    e = 10.0 * np.log10(np.mean(f * f, axis=1) + 1e-20)
    return e > np.percentile(e, 95) - rel_db


def speech_level_db(x, active):
    """Speech level used by the AGC recipe: the power mean of the 16 ms frame peaks over the
    active frames, in dBFS. A steady sine of amplitude A reads 20*log10(A)."""
    f = agc_frames(x).astype(np.float64)
    pk = np.max(np.abs(f), axis=1)
    act = active[: len(pk)]
    return 10.0 * np.log10(np.mean(pk[act] ** 2) + 1e-20)
