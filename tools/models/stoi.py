"""Short-time objective intelligibility (STOI) of a processed signal against its clean
reference, after Taal, Hendriks, Heusdens and Jensen (2011): both signals at 10 kHz, frames
of 256 samples with half overlap and a Hann window, frames more than 40 dB below the
clean signal's loudest frame dropped, 15 one-third-octave bands from 150 Hz, envelopes over
segments of 30 frames (384 ms), the processed envelope scaled to the clean one's norm and
clipped at a signal-to-distortion ratio of -15 dB, then the mean correlation of the band
envelopes. A value between about 0 and 1; 1 for identical signals.
"""
import numpy as np
from scipy.signal import resample_poly

FS = 10000
N_FRAME = 256
N_FFT = 512
N_BANDS = 15
MIN_FREQ = 150.0
SEGMENT = 30
BETA_DB = -15.0
DYN_RANGE_DB = 40.0


def _window():
    return np.hanning(N_FRAME + 2)[1:-1]


def _third_octave_matrix():
    f = np.linspace(0, FS, N_FFT + 1)[: N_FFT // 2 + 1]
    k = np.arange(N_BANDS)
    cf = 2.0 ** (k / 3.0) * MIN_FREQ
    lo = MIN_FREQ * 2.0 ** ((2 * k - 1) / 6.0)
    hi = MIN_FREQ * 2.0 ** ((2 * k + 1) / 6.0)
    obm = np.zeros((N_BANDS, len(f)))
    for i in range(N_BANDS):
        a = np.argmin((f - lo[i]) ** 2)
        b = np.argmin((f - hi[i]) ** 2)
        obm[i, a:b] = 1.0
    return obm, cf


OBM, _ = _third_octave_matrix()


def _frames(x):
    hop = N_FRAME // 2
    n = (len(x) - N_FRAME) // hop + 1
    if n <= 0:
        return np.zeros((0, N_FRAME))
    idx = np.arange(n)[:, None] * hop + np.arange(N_FRAME)[None, :]
    return x[idx] * _window()[None, :]


def _drop_silent(x, y):
    """Drops the frames in which the clean signal is more than 40 dB below its loudest frame,
    and rebuilds both signals by overlap-add of the frames kept."""
    fx, fy = _frames(x), _frames(y)
    if len(fx) == 0:
        return x, y
    e = 20 * np.log10(np.linalg.norm(fx, axis=1) + np.finfo(float).eps)
    keep = e > e.max() - DYN_RANGE_DB
    fx, fy = fx[keep], fy[keep]
    hop = N_FRAME // 2
    n = (len(fx) - 1) * hop + N_FRAME
    xo, yo = np.zeros(n), np.zeros(n)
    for i in range(len(fx)):
        xo[i * hop:i * hop + N_FRAME] += fx[i]
        yo[i * hop:i * hop + N_FRAME] += fy[i]
    return xo, yo


def _bands(x):
    spec = np.fft.rfft(_frames(x), n=N_FFT, axis=1)
    return np.sqrt(np.abs(spec) ** 2 @ OBM.T).T  # [bands, frames]


def stoi(clean, processed, fs):
    """STOI of processed against clean, both sampled at fs (10, 16 or 48 kHz)."""
    clean = np.asarray(clean, np.float64)
    processed = np.asarray(processed, np.float64)
    if fs != FS:
        g = np.gcd(int(fs), FS)
        clean = resample_poly(clean, FS // g, int(fs) // g)
        processed = resample_poly(processed, FS // g, int(fs) // g)
    x, y = _drop_silent(clean, processed)
    X, Y = _bands(x), _bands(y)
    m = X.shape[1]
    if m < SEGMENT:
        raise ValueError("signal too short for STOI")
    clip = 1.0 + 10.0 ** (-BETA_DB / 20.0)
    scores = []
    for j in range(SEGMENT, m + 1):
        xs = X[:, j - SEGMENT:j]
        ys = Y[:, j - SEGMENT:j]
        a = np.linalg.norm(xs, axis=1, keepdims=True) / (
            np.linalg.norm(ys, axis=1, keepdims=True) + np.finfo(float).eps)
        yn = np.minimum(ys * a, xs * clip)
        xc = xs - xs.mean(axis=1, keepdims=True)
        yc = yn - yn.mean(axis=1, keepdims=True)
        den = np.linalg.norm(xc, axis=1) * np.linalg.norm(yc, axis=1) + np.finfo(float).eps
        scores.append(np.sum(xc * yc, axis=1) / den)
    return float(np.mean(scores))
