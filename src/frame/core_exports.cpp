// The uplink's exported C functions: thin wrappers that cut the host's
// interleaved buffers into 768-frame blocks and apply events.
#include <cerrno>
#include <cstring>

#include "murmex.h"
#include "frame/core_instance.h"
#include "frame/fp_scope.h"

namespace {

// Copies the host's block in, or a partial block followed by zeros; a null
// buffer is silence. Corrupt samples stop here.
void Deinterleave(const float* src, uint64_t frames, float* a, float* b)
{
    // k counts the frames copied so far. With a null source the copy loop is skipped, and the zero
    // fill below then starts at 0, so the whole block becomes silence.
    uint64_t k = 0;
    if (src) {
        for (; k < frames; ++k) {
            a[k] = Sample_Clean(src[2 * k]);
            b[k] = Sample_Clean(src[2 * k + 1]);
        }
    }
    // The rest of the 768-frame block is padded with zeros. A final partial block of 100 frames
    // gets 668 zeros, so the pipeline always receives a full block.
    for (; k < static_cast<uint64_t>(kUplinkBlock); ++k) a[k] = b[k] = 0.0f;
}

void SetEffectMode(CoreInstance* inst, const EffectMode* mode)
{
    if (mode) {
        memcpy(&inst->effect, mode, sizeof(EffectMode));
    } else {
        // A null mode clears every field. processingOn becomes 0, so later blocks take the bypass
        // path until a mode is set again.
        memset(&inst->effect, 0, sizeof(EffectMode));
        errno = EINVAL;
    }
}

}  // namespace

extern "C" {

MURMEX_EXPORT CoreInstance* TovrakMurmexCoreInit(const CoreConfig* config)
{
    // Only 48 kHz is accepted. Any other rate, or a null config, returns null before anything is
    // allocated.
    if (!config || config->sampleRate != kUplinkRate) return nullptr;
    CoreInstance* inst = Core_Create(kUplinkBlock, config->sampleRate);
    memcpy(&inst->effect, &config->effectMode, sizeof(EffectMode));
    // The equaliser designs its bands from the copied effect mode the first time it runs.
    inst->eqRedesignRequest = 1;
    return inst;
}

MURMEX_EXPORT void TovrakMurmexCoreProcess(CoreInstance* inst, const float* capture, const uint32_t* frameCount,
                                           const float* reference, void* /*unused*/, float* output)
{
    // Reference may be null and is then treated as silence; the other pointers are required.
    if (!inst || !frameCount || !capture || !output) return;
    const FpScope fp;

    float in[4][kUplinkBlock] = {};
    float out[2][kUplinkBlock] = {};
    float* inPtr[4] = {in[0], in[1], in[2], in[3]};
    float* outPtr[2] = {out[0], out[1]};

    // 64-bit position: no frame count can make the loop wrap.
    for (uint64_t done = 0; done < *frameCount;) {
        // frames is the smaller of what remains and 768. For frameCount 1000 this gives 768, then
        // 232.
        const uint64_t frames = *frameCount - done < static_cast<uint64_t>(kUplinkBlock)
                                    ? *frameCount - done
                                    : static_cast<uint64_t>(kUplinkBlock);
        Deinterleave(capture + 2 * done, frames, in[0], in[1]);
        Deinterleave(reference ? reference + 2 * done : nullptr, frames, in[2], in[3]);
        // The pipeline always processes a full 768 frames, including any zero padding. Only the
        // first frames of the result are written back below.
        Core_ProcessBlock(inst, inPtr, outPtr, kUplinkBlock);
        float* dst = output + 2 * done;
        for (uint64_t k = 0; k < frames; ++k) {
            dst[2 * k] = out[0][k];
            dst[2 * k + 1] = out[1][k];
        }
        done += frames;
    }
}

MURMEX_EXPORT void TovrakMurmexCoreRuntimeEvent(CoreInstance* inst, const CoreEvent* event)
{
    if (!inst || !event) return;
    EffectMode& fx = inst->effect;
    const int32_t v = event->arg.value;
    switch (event->code) {
    // Boolean switches store any nonzero value as on, while the numeric settings keep v as it is.
    case CORE_EVENT_PROCESSING: fx.processingOn = v != 0; break;
    case CORE_EVENT_NS_MODE: fx.nsMode = v; break;
    case CORE_EVENT_SPATIAL: fx.spatialOn = v != 0; break;
    case CORE_EVENT_ECHO_PATH: fx.echoPathOn = v != 0; break;
    case CORE_EVENT_AGC_ON: fx.aiAgcOn = v; break;
    case CORE_EVENT_VALUE6: fx.event6Value = v; break;
    case CORE_EVENT_CAPTURE_GAIN: fx.captureGainDb = v; break;
    case CORE_EVENT_AGC_TARGET: fx.aiAgcTargetDb = v; break;
    case CORE_EVENT_AGC_MAX_GAIN: fx.aiAgcMaxGainDb = v; break;
    case CORE_EVENT_OUTPUT_GAIN: fx.outputGainDb = v; break;
    // The canceller reads this field through the pointer wired in Core_Create, so the reset
    // happens at its next frame.
    case CORE_EVENT_AEC_RESET: inst->aecResetRequest = v; break;
    // Unlike TovrakMurmexCoreEffectModeChangedEvent, this event replaces the mode without asking
    // the canceller to reset.
    case CORE_EVENT_EFFECT_MODE:
        SetEffectMode(inst, event->arg.effectMode);
        inst->eqRedesignRequest = 1;
        break;
    default: break;    // 10 and anything outside 1..13
    }
}

MURMEX_EXPORT void TovrakMurmexCoreEffectModeChangedEvent(CoreInstance* inst, const EffectMode* mode)
{
    if (!inst) return;
    SetEffectMode(inst, mode);
    // A whole mode change both resets the canceller and redesigns the equaliser at the next block.
    inst->aecResetRequest = 1;
    inst->eqRedesignRequest = 1;
}

MURMEX_EXPORT void TovrakMurmexCoreFree(CoreInstance* inst)
{
    // A null handle is ignored.
    if (inst) Core_Free(inst);
}

}  // extern "C"
