"""Runs the uplink on a scene and computes the figures that judge it.

Runs of one scene (each on a fresh instance, 768-frame calls):
  A  microphones + reference, test mode            -> the output under test (CPU time measured here)
  C  microphones + reference, reference mode       -> "before": the same uplink with the stage under test off
  B  clean near talker alone, reference mode       -> the target of SI-SDR and STOI
  D  clean near talker alone, test mode            -> the near talker alone for double talk and levels
  G  clean near talker alone, test mode, spatial off -> the direction gate's effect (only if spatial is on)
  E  echo alone + reference, reference mode        -> the echo power going in, for ERLE

Every output is aligned to the scene by the peak of its phase-transform-weighted cross-correlation
with its own input (microphone 1, 300 Hz to 7 kHz; the high-pass filter's phase cannot pull it off)
and taken at 16 kHz (scene audio holds nothing above 8 kHz). The reference mode is
the test mode with the stages under test switched off, so what every uplink does anyway (the
high-pass filter's phase, gains, resampling) counts neither for nor against a stage.

Figures (truth activity: 10 ms frames of a clean component within 35 dB of its active level):
  ERLE              10 log10(echo power in / output power) on 1 s windows inside far single talk
                    segments: no near-talker activity, echo active in at least half the frames, the
                    window's echo power within 10 dB of the echo's active level and at least 10 dB over
                    the noise. Echo power in = run E; output = run A. Windows start every 0.25 s from
                    the first far-end activity (or from the echo-path change). "per second": the
                    windows at whole seconds. Median: over those starting 3 s or more after the onset
                    (before the change) or after the change. Time to 20 dB: end of the first window at
                    or above 20 dB, from the onset or the change.
  echo-to-noise     median ratio of echo to noise power at microphone 1 (as recorded) in the ERLE
                    windows: about the ERLE that the noise leaves room for (the uplink's high-pass
                    filter takes low-frequency noise away, so the room can be larger).
  double talk       inside double-talk segments (first 0.5 s skipped): the gain of the near talker
                    alone (D) within the output (A) by least squares, in dB, and the SI-SDR of A
                    against D.
  SI-SDR, STOI      inside near-single-talk segments (first 0.5 s skipped), against B: before = C,
                    after = A.
  noise-only        power of C over power of A in the frames more than 0.3 s away from any near
  attenuation       or echo activity.
  direction gate    near talker alone: output power with spatial on (D) over spatial off (G), over
                    near-active frames. Near output level: D's power over near-active frames, dBFS.
  CPU               thread CPU time inside the process calls of run A per second of audio.
"""
import json
import os

import numpy as np
from scipy.io import wavfile
from scipy.signal import resample_poly

import metrics
import scene as scn

RATE = scn.RATE
RATE16 = 16000
FRAME16 = 160           # 10 ms
SKIP_S = 0.5            # skipped at each segment start: the previous segment's reverberant tail
QUIET_GUARD_S = 0.3     # noise-only frames keep this far from any speech or echo activity
MIN_ALIGN_CORR = 0.3    # weaker peaks borrow the lag of a run of the same mode
MAX_LAG_S = 0.2
ERLE_WIN_S, ERLE_HOP_S, ERLE_SETTLE_S, ERLE_TARGET_DB = 1.0, 0.25, 3.0, 20.0

# (key, group, label, unit); the table's rows in order.
FIGURES = [
    ("erle_median_db", "echo", "ERLE median from 3 s after far-end onset", "dB"),
    ("erle_t20_s", "echo", "ERLE time to 20 dB from far-end onset", "s"),
    ("erle_after_median_db", "echo", "ERLE median from 3 s after echo-path change", "dB"),
    ("erle_after_t20_s", "echo", "ERLE time to 20 dB after echo-path change", "s"),
    ("erle_enr_db", "echo", "echo-to-noise ratio at mic 1 in ERLE windows", "dB"),
    ("dt_level_db", "double talk", "near speech level change vs near talker alone", "dB"),
    ("dt_sisdr_db", "double talk", "near speech SI-SDR vs near talker alone", "dB"),
    ("sisdr_before_db", "noise", "SI-SDR in near single talk, stage off", "dB"),
    ("sisdr_after_db", "noise", "SI-SDR in near single talk, stage on", "dB"),
    ("stoi_before", "noise", "STOI in near single talk, stage off", ""),
    ("stoi_after", "noise", "STOI in near single talk, stage on", ""),
    ("noise_att_db", "noise", "noise-only attenuation", "dB"),
    ("talker_angle_deg", "spatial", "near talker angle (true)", "deg"),
    ("gate_effect_db", "spatial", "near talker level, spatial on vs off", "dB"),
    ("near_level_dbfs", "spatial", "near talker output level (alone)", "dBFS"),
    ("cpu_ms_per_s", "cpu", "library CPU time per second of audio", "ms/s"),
    ("latency_ms", "align", "output latency (test mode)", "ms"),
]
ROW_KEYS = [k for k, _, _, _ in FIGURES] + ["erle_per_second_db"]


def _to16(x):
    return resample_poly(x, 1, 3)


def _frames_mask(samples_mask):
    n = len(samples_mask) // FRAME16
    return samples_mask[:n * FRAME16].reshape(n, FRAME16).all(axis=1)


def _segment_mask(segments, kinds, n16, skip_s=SKIP_S):
    m = np.zeros(n16, bool)
    for s in segments:
        if s["kind"] in kinds:
            a = int((s["start"] + skip_s) * RATE16)
            b = int(s["end"] * RATE16)
            if b > a:
                m[a:b] = True
    return m


def _active(x16):
    if not np.any(x16):
        return np.zeros(len(x16) // FRAME16, bool)
    lv = metrics.active_level_db(x16, RATE16)
    return metrics.activity(x16, RATE16, lv, scn.ACTIVE_BELOW_DB)


def _dilate(mask, frames):
    out = mask.copy()
    for k in range(1, frames + 1):
        out[k:] |= mask[:-k]
        out[:-k] |= mask[k:]
    return out


def _erle_series(e_in, out, noise_in, echo_act, near_act, far_mask, echo_level, t0, t_end):
    """(start times, ERLE dB, echo-to-noise dB) of the eligible 1 s windows starting from t0 in
    ERLE_HOP_S steps and ending by t_end."""
    win = int(ERLE_WIN_S * RATE16)
    starts, erle, enr = [], [], []
    t = t0
    while t + ERLE_WIN_S <= t_end + 1e-9:
        a = int(round(t * RATE16))
        b = a + win
        fa, fb = a // FRAME16, b // FRAME16
        if b <= len(out) and far_mask[a:b].all() and not near_act[fa:fb].any() \
                and echo_act[fa:fb].mean() >= 0.5:
            pe = np.mean(e_in[a:b] ** 2)
            pn = np.mean(noise_in[a:b] ** 2)
            po = np.mean(out[a:b] ** 2)
            pe_db = 10 * np.log10(pe + metrics.EPS)
            if pe_db >= echo_level - 10.0 and pe_db >= 10 * np.log10(pn + metrics.EPS) + 10.0:
                starts.append(round(t - t0, 3))
                erle.append(float(10 * np.log10((pe + metrics.EPS) / (po + metrics.EPS))))
                enr.append(float(10 * np.log10((pe + metrics.EPS) / (pn + metrics.EPS))))
        t += ERLE_HOP_S
    return np.array(starts), np.array(erle), np.array(enr)


def _erle_figures(starts, erle, span):
    """(median from ERLE_SETTLE_S on, time to 20 dB or None, per-second list, limit of the search)."""
    whole = np.abs(starts - np.round(starts)) < 1e-6
    per_second = [[float(s), round(float(e), 2)] for s, e in zip(starts[whole], erle[whole])]
    late = whole & (starts >= ERLE_SETTLE_S - 1e-9)
    median = float(np.median(erle[late])) if np.any(late) else None
    hit = np.flatnonzero(erle >= ERLE_TARGET_DB)
    t20 = float(starts[hit[0]] + ERLE_WIN_S) if len(hit) else None
    return median, t20, per_second, round(span, 2)


def resolve_lags(found, same_mode):
    """{run: (lag, run whose lag it is)} from {run: (lag, correlation)}.

    A run whose output no longer resembles its input (an echo canceller's output in far single
    talk) has no trustworthy peak of its own: it takes the lag of another run of the same mode, or
    else of the run that resembles its input best (the chain's latency does not depend on the
    signal)."""
    best = max(found, key=lambda k: found[k][1])
    out = {}
    for k, (lag, corr) in found.items():
        alt = same_mode.get(k)
        if corr >= MIN_ALIGN_CORR:
            out[k] = (lag, k)
        elif alt in found and found[alt][1] >= MIN_ALIGN_CORR:
            out[k] = (found[alt][0], alt)
        else:
            out[k] = (found[best][0], best)
    return out


class Runner:
    """Runs the uplink on scenes: lib (uplink.Library), the test mode and the reference mode."""

    def __init__(self, lib, mode, ref_mode, tag="run", write=True, events=()):
        """events: (block, code, value) runtime events sent to the runs of the test mode (A, D, G)."""
        self.lib, self.mode, self.ref_mode, self.tag, self.write = lib, mode, ref_mode, tag, write
        self.events = list(events)

    def _run(self, mode, mic, ref, events=()):
        out, cpu, calls = self.lib.run(mode, mic.astype(np.float32), None if ref is None else ref.astype(np.float32),
                                       events=events)
        return out.astype(np.float64), cpu, calls

    def scene(self, scene_dir):
        meta, sig = scn.load(scene_dir)
        n = sig["mic"].shape[0]
        has_near = bool(np.any(sig["near"]))
        has_echo = bool(np.any(sig["echo"]))
        runs = {}
        runs["A"] = self._run(self.mode, sig["mic"], sig["ref"], self.events)
        runs["C"] = self._run(self.ref_mode, sig["mic"], sig["ref"])
        inputs = {"A": sig["mic"], "C": sig["mic"]}
        same_mode = {"A": "D", "C": "B", "B": "C", "D": "A", "G": "D", "E": "C"}
        if has_near:
            runs["B"] = self._run(self.ref_mode, sig["near"], None)
            runs["D"] = self._run(self.mode, sig["near"], None, self.events)
            inputs["B"] = inputs["D"] = sig["near"]
            if self.mode.spatial:
                runs["G"] = self._run(self.mode.copy(spatial=0), sig["near"], None, self.events)
                inputs["G"] = sig["near"]
        if has_echo:
            runs["E"] = self._run(self.ref_mode, sig["echo"], sig["ref"])
            inputs["E"] = sig["echo"]

        max_lag = int(MAX_LAG_S * RATE)
        found = {k: metrics.find_lag(runs[k][0][:, 0], inputs[k][:, 0], max_lag, -int(0.01 * RATE), RATE)
                 for k in runs}
        lags = resolve_lags(found, same_mode)
        y = {k: _to16(metrics.shift(runs[k][0][:, 0], lags[k][0], n)) for k in runs}
        n16 = min(len(v) for v in y.values())
        y = {k: v[:n16] for k, v in y.items()}
        near16 = _to16(sig["near"][:, 0])[:n16]
        echo16 = _to16(sig["echo"][:, 0])[:n16]
        noise16 = _to16(sig["noise"][:, 0])[:n16]
        near_act = _active(near16)
        echo_act = _active(echo16)
        segs = meta["segments"]
        fig = {k: None for k in ROW_KEYS}
        fig["erle_per_second_db"] = []
        fig["erle_after_per_second_db"] = []

        # ---- echo
        if has_echo:
            far_mask = _segment_mask(segs, ("far",), n16, 0.0)
            echo_level = metrics.active_level_db(echo16, RATE16)
            onset = np.flatnonzero(echo_act)
            t0 = onset[0] * FRAME16 / RATE16 if len(onset) else 0.0
            change = meta["path_change"]["at"]
            t_end = change if change is not None else n16 / RATE16
            s, e, enr = _erle_series(y["E"], y["A"], noise16, echo_act, near_act, far_mask, echo_level, t0, t_end)
            fig["erle_median_db"], fig["erle_t20_s"], fig["erle_per_second_db"], fig["erle_t20_limit_s"] = \
                _erle_figures(s, e, t_end - t0)
            enr_all = list(enr)
            if change is not None:
                s2, e2, enr2 = _erle_series(y["E"], y["A"], noise16, echo_act, near_act, far_mask, echo_level,
                                            change, n16 / RATE16)
                fig["erle_after_median_db"], fig["erle_after_t20_s"], fig["erle_after_per_second_db"], \
                    fig["erle_after_t20_limit_s"] = _erle_figures(s2, e2, n16 / RATE16 - change)
                enr_all += list(enr2)
                if not len(s2):
                    fig["erle_after_t20_limit_s"] = None
            if not len(s):
                fig["erle_t20_limit_s"] = None
            fig["erle_enr_db"] = float(np.median(enr_all)) if enr_all else None
            fig["erle_windows"] = len(enr_all)

        # ---- double talk
        dt = _segment_mask(segs, ("double",), n16)
        fig["double_talk_s"] = round(dt.sum() / RATE16, 2)
        if has_near and dt.any():
            fig["dt_level_db"] = metrics.projection_gain_db(y["A"][dt], y["D"][dt])
            fig["dt_sisdr_db"] = metrics.si_sdr(y["A"][dt], y["D"][dt])

        # ---- noise
        ns = _segment_mask(segs, ("near",), n16)
        fig["near_single_talk_s"] = round(ns.sum() / RATE16, 2)
        if has_near and ns.sum() > RATE16:
            fig["sisdr_before_db"] = metrics.si_sdr(y["C"][ns], y["B"][ns])
            fig["sisdr_after_db"] = metrics.si_sdr(y["A"][ns], y["B"][ns])
            fig["stoi_before"] = metrics.stoi(y["B"][ns], y["C"][ns], RATE16)
            fig["stoi_after"] = metrics.stoi(y["B"][ns], y["A"][ns], RATE16)
        guard = int(QUIET_GUARD_S * RATE16 / FRAME16)
        quiet = ~_dilate(near_act | echo_act, guard)
        quiet[:int(SKIP_S * RATE16 / FRAME16)] = False
        qs = np.repeat(quiet, FRAME16)[:n16]
        qs = np.concatenate([qs, np.zeros(n16 - len(qs), bool)])
        fig["noise_only_s"] = round(qs.sum() / RATE16, 2)
        if qs.sum() >= RATE16 // 2 and np.any(sig["noise"]):
            fig["noise_att_db"] = metrics.power_db(y["C"][qs]) - metrics.power_db(y["A"][qs])

        # ---- spatial
        if has_near:
            fig["talker_angle_deg"] = meta["talker"]["angle"]
            act = np.repeat(near_act, FRAME16)[:n16]
            act = np.concatenate([act, np.zeros(n16 - len(act), bool)])
            fig["near_level_dbfs"] = metrics.power_db(y["D"][act])
            if "G" in y:
                fig["gate_effect_db"] = metrics.power_db(y["D"][act]) - metrics.power_db(y["G"][act])

        # ---- cost and alignment
        out_a, cpu, calls = runs["A"]
        audio_s = calls * 768 / RATE
        fig["cpu_ms_per_s"] = 1000.0 * cpu / audio_s
        fig["cpu_us_per_block"] = 1e6 * cpu / calls
        fig["latency_ms"] = 1000.0 * lags["A"][0] / RATE
        fig["alignment"] = {k: dict(lag=int(v[0]), corr=round(found[k][1], 3), lag_from=v[1]) for k, v in lags.items()}

        result = dict(scene=os.path.abspath(scene_dir), tag=self.tag, mode=self.mode.to_dict(),
                      events=[list(e) for e in self.events],
                      ref_mode=self.ref_mode.to_dict(), mode_text=self.mode.describe(),
                      ref_mode_text=self.ref_mode.describe(), seconds=meta["seconds"], kind=meta["kind"],
                      scene_meta=dict(rt60=meta["room"]["rt60_target"], talker_angle=meta["talker"]["angle"],
                                      talker_distance=meta["talker"]["distance"],
                                      talker_present=meta["talker"]["present"],
                                      path_change=meta["path_change"], segments=segs),
                      figures={k: _clean(v) for k, v in fig.items()})
        if self.write:
            names = {"A": "", "C": "_stageoff", "B": "_near_stageoff", "D": "_near", "G": "_near_spatialoff",
                     "E": "_echo_stageoff"}
            for k, (o, _, _) in runs.items():
                wavfile.write(os.path.join(scene_dir, "out_%s%s.wav" % (self.tag, names[k])), RATE,
                              o.astype(np.float32))
            with open(os.path.join(scene_dir, "figures_%s.json" % self.tag), "w") as f:
                json.dump(result, f, indent=1)
            with open(os.path.join(scene_dir, "figures_%s.txt" % self.tag), "w") as f:
                f.write(scene_table(result))
        return result


def _clean(v):
    if isinstance(v, (np.floating, float)):
        return None if not np.isfinite(v) else round(float(v), 4)
    if isinstance(v, np.integer):
        return int(v)
    return v


# ---- tables ---------------------------------------------------------------------------------------------

def _fmt(key, v, fig):
    if key in ("erle_t20_s", "erle_after_t20_s"):
        lim = fig.get(key[:-2] + "_limit_s")
        if v is None:
            return ">%.1f" % lim if lim is not None else "-"
        return "%.2f" % v
    if v is None:
        return "-"
    if key.startswith("stoi"):
        return "%.3f" % v
    text = "%.1f" % v if abs(v) >= 10 or key in ("talker_angle_deg",) else "%.2f" % v
    return text[1:] if text.startswith("-") and float(text) == 0 else text


def _one(v):
    text = "%.1f" % v
    return text[1:] if text == "-0.0" else text


def scene_table(result):
    """The one table of a run, as printed."""
    f = result["figures"]
    m = result["scene_meta"]
    lines = ["scene %s (%s, %.1f s, RT60 %.2f s, %s, path change %s)" % (
        result["scene"], result["kind"], result["seconds"], m["rt60"],
        "talker at %.0f deg, %.2f m" % (m["talker_angle"], m["talker_distance"]) if m["talker_present"]
        else "no near talker",
        "at %.1f s (%s)" % (m["path_change"]["at"], m["path_change"]["kind"]) if m["path_change"]["at"] is not None
        else "none"),
        "test mode:      " + result["mode_text"] + "".join(
            "; event %d before block %d: %d" % (c, b, v) for b, c, v in result.get("events", [])),
        "reference mode: " + result["ref_mode_text"],
        "%-12s %-50s %10s  %s" % ("group", "figure", "value", "unit")]
    for key, group, label, unit in FIGURES:
        lines.append("%-12s %-50s %10s  %s" % (group, label, _fmt(key, f[key], f), unit))
    ps = " ".join(_one(e) for _, e in f["erle_per_second_db"]) or "-"
    lines.append("%-12s %-50s %10s  %s" % ("echo", "ERLE per second (from far-end onset)", ps, "dB"))
    ps = " ".join(_one(e) for _, e in f.get("erle_after_per_second_db") or []) or "-"
    lines.append("%-12s %-50s %10s  %s" % ("echo", "ERLE per second (from echo-path change)", ps, "dB"))
    return "\n".join(lines) + "\n"
