/*
 * murmex: real-time voice enhancement.
 *
 * The one public header. A host loads the shared library and drives two
 * independent objects through the plain C functions below:
 *   - the uplink ("Core"), which cleans captured speech: 48 kHz, interleaved
 *     two-channel microphones plus an interleaved two-channel echo reference,
 *     in blocks of 768 frames (16 ms);
 *   - the downlink, which cleans received speech: one or two planar channels
 *     at 16, 32 or 48 kHz, any number of frames per call.
 *
 * All samples are 32-bit float, full scale 1.0. Input samples that are NaN,
 * infinite or more than 1e5 (100 dB over full scale) in size are corrupt data
 * and are taken as 0. Processed output never exceeds full scale: both paths
 * end by saturating to [-1, 1]. The process functions run with flush-to-zero
 * and denormals-are-zero, all floating-point exceptions masked and rounding
 * to nearest, and give the caller's floating-point control word back on
 * return. The records below are laid out byte for byte as hosts expect them;
 * the static_asserts at the end pin every offset. Calls on one handle must
 * not overlap; different handles may run on different threads at the same
 * time.
 */
#ifndef MURMEX_H
#define MURMEX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MURMEX_EXPORT __attribute__((visibility("default")))
#else
#define MURMEX_EXPORT
#endif

/* One equaliser band. type: 1 low-pass, 2 high-pass, 3 peaking, 4 low shelf,
 * 5 high shelf, 6 band-pass (peak gain q), 7 band-pass (0 dB peak), 8 notch,
 * 9 all-pass; any other value is a flat band. Designed at 16 kHz. */
typedef struct EqBand {
    int32_t type;
    float freqHz;
    float gainDb;
    float q;
} EqBand;

/* The 160-byte effect-parameter block. Byte switches count only their one
 * byte (0 off, anything else on); gains are whole decibels. */
typedef struct EffectMode {
    uint8_t processingOn;   /* off: each output channel is its microphone times capture+output gain, limited */
    uint8_t reserved1[3];
    int32_t event6Value;    /* stored by event 6; nothing reads it */
    int32_t captureGainDb;  /* gain on both microphones at the head of the chain */
    uint8_t reserved12[4];
    int32_t outputGainDb;   /* gain before the output limiter */
    uint8_t echoPathOn;     /* runs the echo canceller and the residual-echo suppressor */
    uint8_t reserved21[3];
    uint8_t spatialOn;      /* applies the spatial processor's direction gains */
    uint8_t reserved25[15];
    int32_t nsMode;         /* 2 runs the statistical noise suppressor */
    uint8_t reserved44[4];
    int32_t aiAgcOn;        /* nonzero runs the neural automatic gain control */
    int32_t aiAgcTargetDb;  /* AGC target level, dBFS */
    int32_t aiAgcMaxGainDb; /* AGC maximum gain, dB */
    uint8_t eqOn;           /* runs the six-band equaliser */
    uint8_t reserved61[3];
    EqBand eqBands[6];      /* read when an equaliser redesign is carried out */
} EffectMode;

/* The uplink creation record (the host's record is at least 192 bytes). */
typedef struct CoreConfig {
    uint8_t reserved0[16];
    int32_t sampleRate;     /* must be 48000 */
    uint8_t reserved20[12];
    EffectMode effectMode;  /* initial effect parameters, copied */
} CoreConfig;

/* Runtime event codes of CoreEvent. */
enum {
    CORE_EVENT_PROCESSING = 1,   /* processingOn := value != 0 */
    CORE_EVENT_NS_MODE = 2,      /* nsMode := value */
    CORE_EVENT_SPATIAL = 3,      /* spatialOn := value != 0 */
    CORE_EVENT_ECHO_PATH = 4,    /* echoPathOn := value != 0 */
    CORE_EVENT_AGC_ON = 5,       /* aiAgcOn := value */
    CORE_EVENT_VALUE6 = 6,       /* event6Value := value */
    CORE_EVENT_CAPTURE_GAIN = 7, /* captureGainDb := value */
    CORE_EVENT_AGC_TARGET = 8,   /* aiAgcTargetDb := value */
    CORE_EVENT_AGC_MAX_GAIN = 9, /* aiAgcMaxGainDb := value */
    CORE_EVENT_NONE = 10,        /* nothing */
    CORE_EVENT_OUTPUT_GAIN = 11, /* outputGainDb := value */
    CORE_EVENT_AEC_RESET = 12,   /* nonzero requests an echo-canceller reset, 0 withdraws it */
    CORE_EVENT_EFFECT_MODE = 13  /* whole EffectMode := *effectMode; requests an equaliser redesign */
};

/* One 16-byte runtime event. Codes outside 1..13 are ignored. */
typedef struct CoreEvent {
    int32_t code;
    uint8_t reserved4[4];
    union {
        int32_t value;                  /* codes 1 to 12 */
        const EffectMode* effectMode;   /* code 13; null zeroes the block and sets errno to EINVAL */
    } arg;
} CoreEvent;

typedef struct CoreInstance CoreInstance;

/* Creates an uplink instance. Returns null for a null record or a rate other
 * than 48000. Prints diagnostic lines on standard output while the neural
 * models are loaded. */
MURMEX_EXPORT CoreInstance* TovrakMurmexCoreInit(const CoreConfig* config);

/* Processes *frameCount interleaved two-channel frames. capture: microphone 1,
 * microphone 2; reference: the signal being played out (left, right); output
 * receives two identical channels (or, with processing off, each microphone
 * on its own channel). The count should be a multiple of 768; a trailing
 * partial block is processed zero-padded and only its frames are written.
 * *frameCount is read again before every block. `unused` is not read.
 * A null reference is silence (a host with no playback). A null handle,
 * capture, frameCount or output makes the call return at once: nothing is
 * read or written and the instance is left as it was. */
MURMEX_EXPORT void TovrakMurmexCoreProcess(CoreInstance* handle, const float* capture,
                                           const uint32_t* frameCount, const float* reference,
                                           void* unused, float* output);

/* Applies one runtime event; it takes effect from the next block. A null
 * handle or event does nothing. */
MURMEX_EXPORT void TovrakMurmexCoreRuntimeEvent(CoreInstance* handle, const CoreEvent* event);

/* Replaces the whole EffectMode and requests both an echo-canceller reset and
 * an equaliser redesign. A null mode zeroes the block (bypass at 0 dB) and sets
 * errno to EINVAL; the requests are still made. */
MURMEX_EXPORT void TovrakMurmexCoreEffectModeChangedEvent(CoreInstance* handle, const EffectMode* mode);

/* Releases the instance; null returns at once. */
MURMEX_EXPORT void TovrakMurmexCoreFree(CoreInstance* handle);

/* ---- downlink ---------------------------------------------------------- */

/* The downlink creation record; nothing behind byte 3 is read. */
typedef struct DownlinkConfig {
    int32_t sampleRate;     /* 16000, 32000 or 48000 */
} DownlinkConfig;

/* An 8-byte value the downlink keeps a copy of and never interprets. */
typedef struct DownlinkRuntimeCfg {
    uint8_t bytes[8];
} DownlinkRuntimeCfg;

typedef struct DownlinkInstance DownlinkInstance;

/* Creates a downlink instance. Returns null for a null config or a rate other
 * than 16000, 32000 or 48000. A null runtime config keeps 8 zero bytes and
 * sets errno to EINVAL; the handle is still returned. Prints the noise-reduction
 * model's creation lines on standard output. */
MURMEX_EXPORT DownlinkInstance* TMX_Downlink_Init(const DownlinkConfig* config, const DownlinkRuntimeCfg* runtimeCfg);

/* Processes `frames` frames of planar audio. One or two channels: mixed to
 * mono, enhanced and written to every output channel, one 16 ms block later
 * (plus the resamplers' and the framing's own delay). Three or more channels
 * pass through untouched. Any frame count is accepted; the output does not
 * depend on how a stream is cut into calls. in and out may be the same
 * buffers. Zero channels or a null handle do nothing; so does a null `in` or
 * `out` array, or a null pointer among their first `channels` entries: the
 * call returns without reading or writing anything. Passed-through channels
 * (three or more) are copied as they are. */
MURMEX_EXPORT void TMX_Downlink_Process(DownlinkInstance* handle, uint64_t channels, uint64_t frames,
                                        const float* const* in, float* const* out);

/* Replaces the kept 8-byte value (null: zeroes it and sets errno to EINVAL). */
MURMEX_EXPORT void TMX_Downlink_OnRuntimeCfgChanged(DownlinkInstance* handle, const DownlinkRuntimeCfg* runtimeCfg);

/* Accepts a handle and an event pointer as a host passes them; reads neither
 * and does nothing. */
MURMEX_EXPORT void TMX_Downlink_RuntimeEvent(DownlinkInstance* handle, const void* event);

/* Releases the instance; null returns at once. */
MURMEX_EXPORT void TMX_Downlink_Free(DownlinkInstance* handle);

#ifdef __cplusplus
}
#endif

/* The host is compiled against these layouts: pin every byte. */
#ifdef __cplusplus
#define MURMEX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define MURMEX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
MURMEX_STATIC_ASSERT(sizeof(EqBand) == 16, "EqBand is 16 bytes");
MURMEX_STATIC_ASSERT(offsetof(EqBand, freqHz) == 4 && offsetof(EqBand, gainDb) == 8 && offsetof(EqBand, q) == 12,
                     "EqBand layout");
MURMEX_STATIC_ASSERT(sizeof(EffectMode) == 160, "EffectMode is 160 bytes");
MURMEX_STATIC_ASSERT(offsetof(EffectMode, processingOn) == 0, "processingOn at 0");
MURMEX_STATIC_ASSERT(offsetof(EffectMode, event6Value) == 4, "event6Value at 4");
MURMEX_STATIC_ASSERT(offsetof(EffectMode, captureGainDb) == 8, "captureGainDb at 8");
MURMEX_STATIC_ASSERT(offsetof(EffectMode, outputGainDb) == 16, "outputGainDb at 16");
MURMEX_STATIC_ASSERT(offsetof(EffectMode, echoPathOn) == 20, "echoPathOn at 20");
MURMEX_STATIC_ASSERT(offsetof(EffectMode, spatialOn) == 24, "spatialOn at 24");
MURMEX_STATIC_ASSERT(offsetof(EffectMode, nsMode) == 40, "nsMode at 40");
MURMEX_STATIC_ASSERT(offsetof(EffectMode, aiAgcOn) == 48, "aiAgcOn at 48");
MURMEX_STATIC_ASSERT(offsetof(EffectMode, aiAgcTargetDb) == 52, "aiAgcTargetDb at 52");
MURMEX_STATIC_ASSERT(offsetof(EffectMode, aiAgcMaxGainDb) == 56, "aiAgcMaxGainDb at 56");
MURMEX_STATIC_ASSERT(offsetof(EffectMode, eqOn) == 60, "eqOn at 60");
MURMEX_STATIC_ASSERT(offsetof(EffectMode, eqBands) == 64, "eqBands at 64");
MURMEX_STATIC_ASSERT(sizeof(CoreConfig) == 192, "CoreConfig is 192 bytes");
MURMEX_STATIC_ASSERT(offsetof(CoreConfig, sampleRate) == 16, "sampleRate at 16");
MURMEX_STATIC_ASSERT(offsetof(CoreConfig, effectMode) == 32, "effectMode at 32");
MURMEX_STATIC_ASSERT(sizeof(CoreEvent) == 16, "CoreEvent is 16 bytes");
MURMEX_STATIC_ASSERT(offsetof(CoreEvent, arg) == 8, "event value at 8");
MURMEX_STATIC_ASSERT(sizeof(DownlinkConfig) == 4 && offsetof(DownlinkConfig, sampleRate) == 0, "DownlinkConfig layout");
MURMEX_STATIC_ASSERT(sizeof(DownlinkRuntimeCfg) == 8, "DownlinkRuntimeCfg is 8 bytes");

#endif /* MURMEX_H */
