"""Figures on signals: levels, activity, alignment, SI-SDR and STOI.

All functions take 1-D float arrays; nothing here knows about scenes or the library.
"""
import numpy as np
from scipy import fft as sfft
from scipy.signal import resample_poly

EPS = 1e-20


def power_db(x):
    """Mean power in dB (dBFS for full scale 1.0); -200 for silence."""
    p = float(np.mean(np.asarray(x, np.float64) ** 2)) if len(x) else 0.0
    return 10.0 * np.log10(p) if p > 0 else -200.0


def frame_powers(x, frame):
    """Mean power of consecutive whole frames of `frame` samples."""
    n = len(x) // frame
    return np.mean(np.asarray(x[:n * frame], np.float64).reshape(n, frame) ** 2, axis=1)


def active_level_db(x, rate):
    """Speech level: mean power over the 10 ms frames within 30 dB of the loud frames, in dB.

    The loud frames' power is the 95th percentile of the frames within 50 dB of the loudest (so that
    silence, however long, moves nothing). A plain stand-in for an active speech level: pauses and
    reverberant tails more than 30 dB under the loud frames do not pull the figure down."""
    p = frame_powers(x, rate // 100)
    if len(p) == 0 or p.max() <= 0:
        return -200.0
    top = np.percentile(p[p >= p.max() * 1e-5], 95)
    return 10.0 * np.log10(np.mean(p[p >= top * 1e-3]))


def activity(x, rate, level_db, below_db=35.0, frame_s=0.01):
    """Per-frame activity: True where the frame's power lies within `below_db` dB of `level_db`."""
    p = frame_powers(x, int(round(rate * frame_s)))
    return 10.0 * np.log10(p + EPS) > level_db - below_db


def _xcorr_lags(y, x, lags):
    """sum_m y[m] x[m - d] for each d in lags (integers), by one FFT of just the needed size."""
    n = min(len(x), len(y))
    lo, hi = int(min(lags.min(), 0)), int(max(lags.max(), 0))
    size = sfft.next_fast_len(n + hi - lo, real=True)
    c = sfft.irfft(sfft.rfft(y[:n], size) * np.conj(sfft.rfft(x[:n], size)), size)
    return c[np.mod(lags, size)]


def find_lag(y, x, max_lag, min_lag=0, rate_ratio=3):
    """Lag d in [min_lag, max_lag] maximising the cross-correlation of y[n] with x[n - d] (y lags x by d).

    Searched on both signals decimated by rate_ratio, then refined at the full rate around the coarse
    peak. Returns (d, normalised correlation at d)."""
    y = np.asarray(y, np.float64)
    x = np.asarray(x, np.float64)
    n = min(len(x), len(y))
    x, y = x[:n], y[:n]
    if rate_ratio > 1:
        yd, xd = resample_poly(y, 1, rate_ratio), resample_poly(x, 1, rate_ratio)
        coarse = np.arange(min_lag // rate_ratio - 1, max_lag // rate_ratio + 2)
        d0 = int(coarse[np.argmax(_xcorr_lags(yd, xd, coarse))]) * rate_ratio
        fine = np.arange(max(min_lag, d0 - 2 * rate_ratio), min(max_lag, d0 + 2 * rate_ratio) + 1)
    else:
        fine = np.arange(min_lag, max_lag + 1)
    vals = np.array([np.dot(y[d:], x[:n - d]) if d >= 0 else np.dot(y[:n + d], x[-d:]) for d in fine]) \
        if len(fine) <= 64 else _xcorr_lags(y, x, fine)
    k = int(np.argmax(vals))
    d = int(fine[k])
    a, b = (y[d:], x[:n - d]) if d >= 0 else (y[:n + d], x[-d:])
    den = np.sqrt(np.sum(a * a) * np.sum(b * b))
    return d, float(vals[k] / den) if den > 0 else 0.0


def shift(y, d, n):
    """y advanced by d samples (y[d:]), zero-padded or cut to n samples."""
    z = np.zeros(n, np.float64)
    seg = np.asarray(y[d:] if d >= 0 else np.concatenate([np.zeros(-d), y]), np.float64)[:n]
    z[:len(seg)] = seg
    return z


def si_sdr(est, ref):
    """Scale-invariant signal-to-distortion ratio in dB (both made zero-mean)."""
    est = np.asarray(est, np.float64) - np.mean(est)
    ref = np.asarray(ref, np.float64) - np.mean(ref)
    rr = np.dot(ref, ref)
    if rr <= 0:
        return float("nan")
    target = (np.dot(est, ref) / rr) * ref
    noise = est - target
    tn, nn = np.dot(target, target), np.dot(noise, noise)
    if nn <= 0:
        return 200.0
    if tn <= 0:
        return -200.0
    return float(10.0 * np.log10(tn / nn))


def projection_gain_db(est, ref):
    """20 log10 of the least-squares gain of ref within est: how loud ref's part of est is, against ref."""
    est = np.asarray(est, np.float64)
    ref = np.asarray(ref, np.float64)
    rr = np.dot(ref, ref)
    if rr <= 0:
        return float("nan")
    a = abs(np.dot(est, ref) / rr)
    return float(20.0 * np.log10(a)) if a > 0 else -200.0


# ---- STOI: short-time objective intelligibility (Taal, Hendriks, Heusdens, Jensen, 2011) --------------

STOI_RATE = 10000
STOI_FRAME = 256
STOI_FFT = 512
STOI_BANDS = 15
STOI_MIN_CF = 150.0
STOI_SEGMENT = 30       # frames per intermediate-intelligibility segment (384 ms)
STOI_BETA_DB = -15.0    # lower signal-to-distortion bound of the clipping
STOI_DYN_RANGE = 40.0   # frames more than this many dB under the loudest clean frame are dropped


def _hann(n):
    # The symmetric window without its two zero end points.
    return np.hanning(n + 2)[1:-1]


def _third_octave_matrix(rate, nfft, bands, min_cf):
    f = np.linspace(0, rate, nfft + 1)[:nfft // 2 + 1]
    k = np.arange(bands, dtype=np.float64)
    cf = min_cf * 2.0 ** (k / 3.0)
    lo = cf * 2.0 ** (-1.0 / 6.0)
    hi = cf * 2.0 ** (1.0 / 6.0)
    m = np.zeros((bands, len(f)))
    for i in range(bands):
        a = int(np.argmin((f - lo[i]) ** 2))
        b = int(np.argmin((f - hi[i]) ** 2))
        m[i, a:b] = 1.0
    return m


def _frames(x, n, hop):
    count = 1 + (len(x) - n) // hop if len(x) >= n else 0
    idx = np.arange(n)[None, :] + hop * np.arange(count)[:, None]
    return x[idx]


def _drop_silent_frames(x, y, dyn_range, n, hop):
    """Keeps the frames whose clean energy lies within dyn_range dB of the loudest, re-assembled by
    overlap-add of the windowed frames."""
    w = _hann(n)
    fx = _frames(x, n, hop) * w
    fy = _frames(y, n, hop) * w
    e = 20.0 * np.log10(np.linalg.norm(fx, axis=1) + np.finfo(np.float64).eps)
    keep = e > np.max(e) - dyn_range if len(e) else np.zeros(0, bool)
    fx, fy = fx[keep], fy[keep]
    count = len(fx)
    xo = np.zeros((count - 1) * hop + n if count else 0)
    yo = np.zeros_like(xo)
    for i in range(count):
        xo[i * hop:i * hop + n] += fx[i]
        yo[i * hop:i * hop + n] += fy[i]
    return xo, yo


def _band_envelopes(x, obm):
    w = _hann(STOI_FRAME)
    fr = _frames(x, STOI_FRAME, STOI_FRAME // 2) * w
    spec = np.fft.rfft(fr, n=STOI_FFT, axis=1)
    return np.sqrt(obm @ (np.abs(spec) ** 2).T)  # bands x frames


def stoi(clean, processed, rate):
    """STOI of `processed` against `clean` (same length, same rate), between about 0 and 1.

    Both are resampled to 10 kHz; frames more than 40 dB under the loudest clean frame are dropped;
    256-sample Hann frames with 50 % overlap, zero-padded to 512 points, are grouped into 15
    one-third-octave bands from 150 Hz; within every 30-frame segment of every band the processed
    envelope is scaled to the clean envelope's energy, clipped at 15 dB above it (a -15 dB
    signal-to-distortion bound), and correlated with the clean envelope; the figure is the mean
    correlation. NaN when fewer than 30 frames remain."""
    x = np.asarray(clean, np.float64)
    y = np.asarray(processed, np.float64)
    if len(x) != len(y):
        raise ValueError("stoi needs signals of equal length")
    if rate != STOI_RATE:
        g = np.gcd(int(rate), STOI_RATE)
        x = resample_poly(x, STOI_RATE // g, int(rate) // g)
        y = resample_poly(y, STOI_RATE // g, int(rate) // g)
    x, y = _drop_silent_frames(x, y, STOI_DYN_RANGE, STOI_FRAME, STOI_FRAME // 2)
    obm = _third_octave_matrix(STOI_RATE, STOI_FFT, STOI_BANDS, STOI_MIN_CF)
    X = _band_envelopes(x, obm)
    Y = _band_envelopes(y, obm)
    frames = X.shape[1]
    if frames < STOI_SEGMENT:
        return float("nan")
    clip = 1.0 + 10.0 ** (-STOI_BETA_DB / 20.0)
    total, count = 0.0, 0
    for m in range(STOI_SEGMENT, frames + 1):
        xs = X[:, m - STOI_SEGMENT:m]
        ys = Y[:, m - STOI_SEGMENT:m]
        nx = np.linalg.norm(xs, axis=1, keepdims=True)
        ny = np.linalg.norm(ys, axis=1, keepdims=True)
        alpha = nx / (ny + np.finfo(np.float64).eps)
        yp = np.minimum(alpha * ys, clip * xs)
        xc = xs - xs.mean(axis=1, keepdims=True)
        yc = yp - yp.mean(axis=1, keepdims=True)
        num = np.sum(xc * yc, axis=1)
        den = np.linalg.norm(xc, axis=1) * np.linalg.norm(yc, axis=1) + np.finfo(np.float64).eps
        total += float(np.sum(num / den))
        count += xs.shape[0]
    return total / count
