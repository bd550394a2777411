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


def find_lag(y, x, max_lag, min_lag=0, rate=48000, band=(300.0, 7000.0), excerpt_s=8.0):
    """Lag d in [min_lag, max_lag] by which y follows x (y[n] ~ x[n - d]).

    The peak of the phase-transform-weighted cross-correlation (GCC-PHAT) over `band`: every frequency
    votes with its phase alone, so a filter in the path (the uplink's high-pass filter, whose phase
    turns steeply at low frequencies where speech can carry much of its power) does not pull the
    peak off the delay. Returns (d, the normalised correlation of the two signals restricted to
    `band` at that lag), the latter for judging whether y still resembles x at all. Only the
    loudest `excerpt_s` seconds of x (and what of y they can reach) are searched."""
    y = np.asarray(y, np.float64)
    x = np.asarray(x, np.float64)
    n = min(len(x), len(y))
    x, y = x[:n], y[:n]
    if excerpt_s and n > excerpt_s * rate:
        # A fixed latency shows in any stretch: take the one where x is loudest.
        m = int(excerpt_s * rate)
        hop = rate // 2
        e = np.cumsum(np.concatenate([[0.0], x * x]))
        starts = np.arange(0, n - m + 1, hop)
        a = int(starts[np.argmax(e[starts + m] - e[starts])])
        lo, hi = max(0, a + min(min_lag, 0)), min(n, a + m + max(max_lag, 0))
        # x's stretch padded with its own neighbours so that every lag sees whole signals
        x, y = x[lo:hi] * (np.arange(lo, hi) >= a) * (np.arange(lo, hi) < a + m), y[lo:hi]
        n = len(x)
    size = sfft.next_fast_len(n + max(max_lag, -min_lag, 0) + 1, real=True)
    X = sfft.rfft(x, size)
    Y = sfft.rfft(y, size)
    f = sfft.rfftfreq(size, 1.0 / rate)
    keep = (f >= band[0]) & (f <= band[1])
    C = Y * np.conj(X)
    mag = np.abs(C)
    phat = sfft.irfft(np.where(keep & (mag > 0), C / np.maximum(mag, 1e-300), 0.0), size)
    lags = np.arange(min_lag, max_lag + 1)
    d = int(lags[np.argmax(phat[np.mod(lags, size)])])
    xb = sfft.irfft(np.where(keep, X, 0.0), size)[:n]
    yb = sfft.irfft(np.where(keep, Y, 0.0), size)[:n]
    a, b = (yb[d:], xb[:n - d]) if d >= 0 else (yb[:n + d], xb[-d:])
    den = np.sqrt(np.dot(a, a) * np.dot(b, b))
    return d, float(np.dot(a, b) / den) if den > 0 else 0.0


def shift(y, d, n):
    """y advanced by d samples (y[d:]), zero-padded or cut to n samples."""
    z = np.zeros(n, np.float64)
    seg = np.asarray(y[d:] if d >= 0 else np.concatenate([np.zeros(-d), y]), np.float64)[:n]
    z[:len(seg)] = seg
    return z


def window_ratios_db(y, x, rate, t0, win_s=1.0, hop_s=0.1):
    """(start times, dB) of y's power over x's on win_s windows starting at t0 and every hop_s after,
    as long as a whole window fits in both signals."""
    n = min(len(x), len(y))
    win = int(round(win_s * rate))
    cy = np.concatenate([[0.0], np.cumsum(np.asarray(y[:n], np.float64) ** 2)])
    cx = np.concatenate([[0.0], np.cumsum(np.asarray(x[:n], np.float64) ** 2)])
    starts = np.arange(int(np.floor((n / rate - win_s - t0) / hop_s + 1e-9)) + 1) * hop_s + t0
    a = np.round(starts * rate).astype(int)
    a = a[a + win <= n]
    ratio = 10.0 * np.log10((cy[a + win] - cy[a] + EPS) / (cx[a + win] - cx[a] + EPS))
    return a / rate, ratio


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


def onset_gain(on, off, talker, noise, onset, rate, frame=800, window_s=0.5, final_s=6.0,
               over_db=10.0, within_db=3.0):
    """How fast a gain stage takes a talker who starts at sample `onset`.

    on, off: the output with the stage and without it, aligned to the input; talker, noise: the
    talker's and everything else's part of that input. Frames of `frame` samples from the onset;
    only those where the talker is over_db or more over the noise count (elsewhere the stage is
    free to do what it likes with the noise). Per frame, gain = power of on over power of off, dB.
    Returns dict(windows: the median gain of each window_s window from the onset, NaN where a
    window has no counted frame; final: the median over the counted frames starting in the last
    final_s seconds; settle: the start, in seconds after the onset, of the first window from which
    every later window with a value lies within within_db of final; engage: the same with only the
    windows more than within_db under final counting against it, so that a gain already up when
    the talker starts (raised on the background) and coming down to final counts as engaged at
    once; both NaN without a final value)."""
    k = (min(len(on), len(off), len(talker), len(noise)) - onset) // frame
    fp = lambda x: frame_powers(np.asarray(x[onset:onset + k * frame], np.float64), frame)
    counted = 10 * np.log10(fp(talker) + EPS) >= 10 * np.log10(fp(noise) + EPS) + over_db
    gain = np.where(counted, 10 * np.log10((fp(on) + EPS) / (fp(off) + EPS)), np.nan)
    per = int(round(window_s * rate / frame))
    nw = -(-k // per)
    g = np.concatenate([gain, np.full(nw * per - k, np.nan)]).reshape(nw, per)
    windows = np.array([np.median(w[np.isfinite(w)]) if np.isfinite(w).any() else np.nan for w in g])
    last = gain[np.arange(k) * frame >= k * frame - final_s * rate]
    last = last[np.isfinite(last)]
    final = float(np.median(last)) if len(last) else float("nan")

    def settled(bad):  # the end of the last window that breaks; NaN compares False: an empty one never does
        if not np.isfinite(final):
            return float("nan")
        return (np.flatnonzero(bad)[-1] + 1 if bad.any() else 0) * window_s
    return dict(windows=windows, final=final, settle=settled(np.abs(windows - final) > within_db),
                engage=settled(windows < final - within_db))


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
