"""Shoebox-room impulse responses by the image-source method (Allen and Berkley, 1979).

Every wall reflects with the same frequency-independent coefficient, chosen so that the room's
energy decay matches a target RT60. Each image contributes a windowed-sinc fractional delay, so
arrival times keep sub-sample precision (what a 5 cm pair's phase differences rest on).
"""
import numpy as np
from scipy.signal import butter, sosfilt

SPEED_OF_SOUND = 342.0  # m/s, the figure the library's spatial stages assume
SINC_TAPS = 16          # per image; scene audio holds nothing above 8 kHz, a sixth of 48 kHz
HIGHPASS_HZ = 40.0      # all images arrive with the same sign: their sum carries a slowly decaying
                        # offset that would stretch the decay, so (as Allen and Berkley did) it is
                        # filtered out, well below speech


def _axis_images(src, length, reach):
    """Image coordinates along one axis and their reflection counts, for images within `reach` metres."""
    n_max = int(np.ceil(reach / (2.0 * length))) + 1
    n = np.arange(-n_max, n_max + 1)
    pos, refl = [], []
    for q in (0, 1):
        pos.append((1 - 2 * q) * src + 2 * n * length)
        refl.append(np.abs(n - q) + np.abs(n))
    return np.concatenate(pos), np.concatenate(refl)


def _images(room, src, mic, reach):
    """(distances, reflection counts) of all images within `reach` metres of the microphone,
    generated one x-slice at a time to bound memory."""
    px, rx = _axis_images(src[0], room[0], reach)
    py, ry = _axis_images(src[1], room[1], reach)
    pz, rz = _axis_images(src[2], room[2], reach)
    dy2 = (py - mic[1]) ** 2
    dz2 = (pz - mic[2]) ** 2
    yz = dy2[:, None] + dz2[None, :]
    ryz = ry[:, None] + rz[None, :]
    r2 = reach * reach
    for i in range(len(px)):
        d2 = (px[i] - mic[0]) ** 2 + yz
        sel = d2 <= r2
        if np.any(sel):
            yield np.sqrt(d2[sel]), (rx[i] + ryz[sel])


def eyring_reflection(room, rt60):
    """Wall reflection coefficient (pressure) for `rt60` seconds by Eyring's formula."""
    lx, ly, lz = room
    volume = lx * ly * lz
    surface = 2.0 * (lx * ly + lx * lz + ly * lz)
    alpha = 1.0 - np.exp(-0.161 * volume / (surface * rt60))
    return float(np.sqrt(max(1.0 - alpha, 0.0)))


def schroeder_rt60(times, energies, lo_db=-5.0, hi_db=-25.0):
    """RT60 from the backward-integrated energy decay between lo_db and hi_db (T20 extrapolated),
    for energy arrivals at the given times (seconds). NaN when the decay never reaches hi_db."""
    order = np.argsort(times)
    t = np.asarray(times)[order]
    e = np.asarray(energies, np.float64)[order]
    edc = np.cumsum(e[::-1])[::-1]
    edc_db = 10.0 * np.log10(edc / edc[0] + 1e-300)
    sel = (edc_db <= lo_db) & (edc_db >= hi_db)
    if np.count_nonzero(sel) < 2:
        return float("nan")
    slope, _ = np.polyfit(t[sel], edc_db[sel], 1)
    return float(-60.0 / slope) if slope < 0 else float("nan")


def decay_rt60(room, src, mic, beta, reach):
    """RT60 measured on the image arrivals' energies within `reach` metres (T15: the decay from -5 to
    -20 dB, far enough above the truncation at reach)."""
    ts, es = [], []
    for d, r in _images(room, src, mic, reach):
        ts.append(d / SPEED_OF_SOUND)
        es.append((beta ** r / d) ** 2)
    return schroeder_rt60(np.concatenate(ts), np.concatenate(es), -5.0, -20.0)


def calibrate_reflection(room, src, mic, rt60, rounds=3):
    """Reflection coefficient whose rendered decay matches rt60: Eyring's value, corrected on the
    measured decay (uniform-absorption image rooms decay somewhat off Eyring's prediction)."""
    beta = eyring_reflection(room, rt60)
    reach = SPEED_OF_SOUND * rt60 * 0.6  # enough for the -5..-25 dB part of the decay
    measured = float("nan")
    for _ in range(rounds):
        measured = decay_rt60(room, src, mic, beta, reach)
        if not np.isfinite(measured) or abs(measured / rt60 - 1.0) < 0.03:
            break
        # ln(beta) scales the decay rate: the decay time goes as 1 / -ln(beta).
        beta = float(np.exp(np.log(beta) * measured / rt60))
        beta = min(beta, 0.999)
    return beta, measured


def impulse_response(room, src, mic, beta, rate, length_s, direct_only=False):
    """Pressure impulse response from src to mic (metres, inside the room), `length_s` seconds long;
    with direct_only, the direct path alone (the same filtering, no reflection).

    Image amplitudes are beta^reflections / (4 pi distance); each is placed with a Hann-windowed sinc
    of SINC_TAPS taps around its exact arrival time; the sum is high-passed at HIGHPASS_HZ."""
    n = int(round(length_s * rate))
    reach = SPEED_OF_SOUND * length_s
    if direct_only:
        reach = min(reach, float(np.linalg.norm(np.subtract(src, mic))) + 1e-3)
    h = np.zeros(n + SINC_TAPS + 1)
    half = SINC_TAPS // 2
    k = np.arange(-half + 1, half + 1)
    for d, r in _images(room, src, mic, reach):
        if direct_only:
            d, r = d[r == 0], r[r == 0]
        tau = d / SPEED_OF_SOUND * rate
        amp = beta ** r / (4.0 * np.pi * d)
        base = np.floor(tau).astype(np.int64)
        frac = tau - base
        x = k[None, :] - frac[:, None]
        w = 0.5 + 0.5 * np.cos(np.pi * x / (half + 1))
        taps = np.sinc(x) * w * amp[:, None]
        idx = base[:, None] + k[None, :]
        ok = (idx >= 0) & (idx < len(h))
        h += np.bincount(idx[ok], weights=taps[ok], minlength=len(h))
    sos = butter(4, HIGHPASS_HZ, "highpass", fs=rate, output="sos")
    return sosfilt(sos, h[:n])


def with_drr(hs, directs, drr_db):
    """Responses whose direct path is scaled against the rest so that the first one's
    direct-to-reverberant energy ratio is drr_db; the reflections stay as they are.

    hs, directs: each microphone's full response and its direct path alone (impulse_response with
    direct_only, same length). One gain serves every microphone, so the pair's level and phase
    differences, which the spatial stages read, stay those of the geometry."""
    h0, d0 = np.asarray(hs[0], np.float64), np.asarray(directs[0], np.float64)
    tail = float(np.sum((h0 - d0) ** 2))
    g = np.sqrt(10.0 ** (drr_db / 10.0) * tail / float(np.sum(d0 ** 2)))
    return [np.asarray(h, np.float64) + (g - 1.0) * np.asarray(d, np.float64)
            for h, d in zip(hs, directs)]


def rir_rt60(h, rate):
    """RT60 of a rendered impulse response by Schroeder integration (T20)."""
    t = np.arange(len(h)) / rate
    return schroeder_rt60(t, np.asarray(h, np.float64) ** 2)
