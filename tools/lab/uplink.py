"""The uplink driven through libmurmex.so's exports with ctypes, the way an audio host drives it.

The record layouts mirror include/murmex.h byte for byte; tests/test_uplink.py checks every size and
offset against the header's own static assertions.
"""
import ctypes
import os
import time

import numpy as np

RATE = 48000
BLOCK = 768  # frames per call: 16 ms at 48 kHz

EQ_TYPES = ["flat", "lowpass", "highpass", "peak", "lowshelf", "highshelf", "bandpass", "bandpass0",
            "notch", "allpass"]


class EqBand(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int32), ("freqHz", ctypes.c_float), ("gainDb", ctypes.c_float),
                ("q", ctypes.c_float)]


class EffectMode(ctypes.Structure):
    _fields_ = [
        ("processingOn", ctypes.c_uint8), ("reserved1", ctypes.c_uint8 * 3),
        ("event6Value", ctypes.c_int32),
        ("captureGainDb", ctypes.c_int32), ("reserved12", ctypes.c_uint8 * 4),
        ("outputGainDb", ctypes.c_int32),
        ("echoPathOn", ctypes.c_uint8), ("reserved21", ctypes.c_uint8 * 3),
        ("spatialOn", ctypes.c_uint8), ("reserved25", ctypes.c_uint8 * 15),
        ("nsMode", ctypes.c_int32), ("reserved44", ctypes.c_uint8 * 4),
        ("aiAgcOn", ctypes.c_int32), ("aiAgcTargetDb", ctypes.c_int32), ("aiAgcMaxGainDb", ctypes.c_int32),
        ("eqOn", ctypes.c_uint8), ("reserved61", ctypes.c_uint8 * 3),
        ("eqBands", EqBand * 6),
    ]


class CoreConfig(ctypes.Structure):
    _fields_ = [("reserved0", ctypes.c_uint8 * 16), ("sampleRate", ctypes.c_int32),
                ("reserved20", ctypes.c_uint8 * 12), ("effectMode", EffectMode)]


class _EventArg(ctypes.Union):
    _fields_ = [("value", ctypes.c_int32), ("effectMode", ctypes.POINTER(EffectMode))]


class CoreEvent(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int32), ("reserved4", ctypes.c_uint8 * 4), ("arg", _EventArg)]


class DownlinkConfig(ctypes.Structure):
    _fields_ = [("sampleRate", ctypes.c_int32)]


class DownlinkRuntimeCfg(ctypes.Structure):
    _fields_ = [("bytes", ctypes.c_uint8 * 8)]


# The names the header's static assertions use, for the layout test.
RECORDS = {"EqBand": EqBand, "EffectMode": EffectMode, "CoreConfig": CoreConfig, "CoreEvent": CoreEvent,
           "DownlinkConfig": DownlinkConfig, "DownlinkRuntimeCfg": DownlinkRuntimeCfg}


class Mode:
    """The EffectMode as plain Python values; the defaults are murmex_host's uplink defaults."""

    FIELDS = ["processing", "capture_gain", "output_gain", "echo_path", "spatial", "ns_mode", "agc",
              "agc_target", "agc_max_gain", "eq"]

    def __init__(self, **kw):
        self.processing = 1
        self.capture_gain = 0
        self.output_gain = 0
        self.echo_path = 1
        self.spatial = 1
        self.ns_mode = 2
        self.agc = 1
        self.agc_target = -20
        self.agc_max_gain = 20
        self.eq = 0
        self.eq_bands = [(0, 0.0, 0.0, 0.0)] * 6  # (type, freqHz, gainDb, q)
        for k, v in kw.items():
            if k not in self.FIELDS and k != "eq_bands":
                raise ValueError("unknown mode field %s" % k)
            setattr(self, k, v)

    def copy(self, **kw):
        m = Mode(**{k: getattr(self, k) for k in self.FIELDS})
        m.eq_bands = list(self.eq_bands)
        for k, v in kw.items():
            setattr(m, k, v)
        return m

    def record(self):
        em = EffectMode()
        em.processingOn = 1 if self.processing else 0
        em.captureGainDb = int(self.capture_gain)
        em.outputGainDb = int(self.output_gain)
        em.echoPathOn = 1 if self.echo_path else 0
        em.spatialOn = 1 if self.spatial else 0
        em.nsMode = int(self.ns_mode)
        em.aiAgcOn = 1 if self.agc else 0
        em.aiAgcTargetDb = int(self.agc_target)
        em.aiAgcMaxGainDb = int(self.agc_max_gain)
        em.eqOn = 1 if self.eq else 0
        for i, (t, f, g, q) in enumerate(self.eq_bands):
            em.eqBands[i].type = int(t)
            em.eqBands[i].freqHz = float(f)
            em.eqBands[i].gainDb = float(g)
            em.eqBands[i].q = float(q)
        return em

    def to_dict(self):
        d = {k: int(getattr(self, k)) for k in self.FIELDS}
        d["eq_bands"] = [list(b) for b in self.eq_bands]
        return d

    def describe(self):
        on = lambda v: "on" if v else "off"
        s = ("processing %s, capture %+d dB, output %+d dB, echo path %s, spatial %s, ns-mode %d, "
             "AGC %s (target %d dBFS, max %d dB), eq %s" % (
                 on(self.processing), self.capture_gain, self.output_gain, on(self.echo_path),
                 on(self.spatial), self.ns_mode, on(self.agc), self.agc_target, self.agc_max_gain, on(self.eq)))
        if self.eq:
            for i, (t, f, g, q) in enumerate(self.eq_bands):
                if 1 <= t <= 9:
                    s += "; band %d %s %g Hz %g dB Q %g" % (i, EQ_TYPES[t], f, g, q)
        return s


def parse_eq_band(text):
    """'I:TYPE:FREQ:GAIN:Q' (TYPE a name or 0..9) -> (index, (type, freq, gain, q))."""
    p = text.split(":")
    if len(p) != 5:
        raise ValueError("an EQ band is I:TYPE:FREQ:GAIN:Q, not %r" % text)
    i = int(p[0])
    if not 0 <= i <= 5:
        raise ValueError("EQ band index %d is not in 0..5" % i)
    t = EQ_TYPES.index(p[1]) if p[1] in EQ_TYPES else int(p[1])
    return i, (t, float(p[2]), float(p[3]), float(p[4]))


def parse_event(text):
    """'BLOCK:CODE:VALUE' (CODE 1..12, as murmex_host takes it) -> (block, code, value)."""
    p = text.split(":")
    if len(p) != 3:
        raise ValueError("an event is BLOCK:CODE:VALUE, not %r" % text)
    blk, code, value = int(p[0]), int(p[1]), int(p[2])
    if blk < 0 or not 1 <= code <= 12 or not -2 ** 31 <= value < 2 ** 31:
        raise ValueError("event %r: BLOCK >= 0, CODE 1..12, VALUE a 32-bit integer" % text)
    return blk, code, value


def default_library():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return os.path.join(root, "build", "release", "libmurmex.so")


class Library:
    """The loaded shared library with typed exports."""

    def __init__(self, path=None):
        self.path = os.path.abspath(path or default_library())
        if not os.path.exists(self.path):
            raise SystemExit("error: %s not found (build it: cmake -S . -B build/release "
                             "-DCMAKE_BUILD_TYPE=Release && cmake --build build/release)" % self.path)
        self.lib = ctypes.CDLL(self.path)
        self.libc = ctypes.CDLL(None)
        L = self.lib
        L.TovrakMurmexCoreInit.restype = ctypes.c_void_p
        L.TovrakMurmexCoreInit.argtypes = [ctypes.POINTER(CoreConfig)]
        L.TovrakMurmexCoreProcess.restype = None
        L.TovrakMurmexCoreProcess.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32),
                                              ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        L.TovrakMurmexCoreRuntimeEvent.restype = None
        L.TovrakMurmexCoreRuntimeEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(CoreEvent)]
        L.TovrakMurmexCoreFree.restype = None
        L.TovrakMurmexCoreFree.argtypes = [ctypes.c_void_p]
        L.TMX_Downlink_Init.restype = ctypes.c_void_p
        L.TMX_Downlink_Init.argtypes = [ctypes.POINTER(DownlinkConfig), ctypes.POINTER(DownlinkRuntimeCfg)]
        L.TMX_Downlink_Process.restype = None
        L.TMX_Downlink_Process.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64,
                                           ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p)]
        L.TMX_Downlink_Free.restype = None
        L.TMX_Downlink_Free.argtypes = [ctypes.c_void_p]

    def _quiet(self, fn, *args):
        """Calls fn with the C library's standard output sent to /dev/null: creation prints its model
        report there, and the lab's own output is a table."""
        self.libc.fflush(None)
        saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null, 1)
            r = fn(*args)
            self.libc.fflush(None)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            os.close(null)
        return r

    def run(self, mode, mic, ref=None, flush_frames=4800, events=()):
        """Runs one fresh instance over a whole scene.

        mic, ref: float arrays (frames, 2) at 48 kHz (ref None: silent). Calls carry one 768-frame block
        each, as a host's audio callback does; flush_frames of silence are appended so that the chain's
        latency does not cut off the end. events: (block, code, value) runtime events, each sent just
        before its block. Returns (output (frames + flush, 2) float32, CPU seconds spent inside the
        process calls on this thread, number of calls)."""
        n = mic.shape[0] + flush_frames
        n_pad = -(-n // BLOCK) * BLOCK
        m = np.zeros((n_pad, 2), np.float32)
        m[:mic.shape[0]] = mic
        r = np.zeros((n_pad, 2), np.float32)
        if ref is not None:
            r[:ref.shape[0]] = ref
        out = np.zeros((n_pad, 2), np.float32)
        cfg = CoreConfig()
        cfg.sampleRate = RATE
        cfg.effectMode = mode.record()
        h = self._quiet(self.lib.TovrakMurmexCoreInit, ctypes.byref(cfg))
        if not h:
            raise RuntimeError("TovrakMurmexCoreInit refused the configuration")
        frames = ctypes.c_uint32(BLOCK)
        step = BLOCK * 2 * 4  # bytes per block, interleaved float32
        pm, pr, po = m.ctypes.data, r.ctypes.data, out.ctypes.data
        process = self.lib.TovrakMurmexCoreProcess
        clock = time.thread_time
        cpu = 0.0
        calls = n_pad // BLOCK
        pending = {}
        for blk, code, value in events:
            ev = CoreEvent()
            ev.code = int(code)
            ev.arg.value = int(value)
            pending.setdefault(int(blk), []).append(ev)
        try:
            for b in range(calls):
                for ev in pending.get(b, ()):
                    self.lib.TovrakMurmexCoreRuntimeEvent(h, ctypes.byref(ev))
                off = b * step
                t0 = clock()
                process(h, pm + off, ctypes.byref(frames), pr + off, None, po + off)
                cpu += clock() - t0
        finally:
            self.lib.TovrakMurmexCoreFree(ctypes.c_void_p(h))
        return out[:n], cpu, calls

    def run_downlink(self, x, rate, chunk=None):
        """Runs one fresh downlink instance over a mono signal at `rate`, in calls of `chunk` frames
        (16 ms by default). Returns the output (same length, float32), as the library writes it: one
        16 ms block late plus the resamplers' and the framing's own delay."""
        x = np.ascontiguousarray(x, np.float32)
        out = np.zeros_like(x)
        chunk = chunk or rate * 16 // 1000
        cfg = DownlinkConfig(rate)
        h = self._quiet(self.lib.TMX_Downlink_Init, ctypes.byref(cfg), ctypes.byref(DownlinkRuntimeCfg()))
        if not h:
            raise RuntimeError("TMX_Downlink_Init refused %d Hz" % rate)
        pin, pout = (ctypes.c_void_p * 1)(), (ctypes.c_void_p * 1)()
        try:
            for a in range(0, len(x), chunk):
                pin[0], pout[0] = x.ctypes.data + 4 * a, out.ctypes.data + 4 * a
                self.lib.TMX_Downlink_Process(h, 1, min(chunk, len(x) - a), pin, pout)
        finally:
            self.lib.TMX_Downlink_Free(ctypes.c_void_p(h))
        return out
