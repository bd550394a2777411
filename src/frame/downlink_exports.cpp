// The downlink's exported C functions.
#include <cerrno>
#include <cstring>

#include "murmex.h"
#include "dsp/numeric.h"
#include "frame/downlink.h"
#include "frame/fp_scope.h"

namespace {

// A null configuration still leaves an instance, holding a zeroed copy, and sets errno to EINVAL.
void KeepRuntimeCfg(DownlinkInstance* dl, const DownlinkRuntimeCfg* cfg)
{
    if (cfg) {
        memcpy(&dl->runtimeCfg, cfg, sizeof(DownlinkRuntimeCfg));
    } else {
        memset(&dl->runtimeCfg, 0, sizeof(DownlinkRuntimeCfg));
        errno = EINVAL;
    }
}

// Every channel's input and output pointer must be non-null, or the call does nothing.
bool ChannelsPresent(uint64_t channels, const float* const* in, float* const* out)
{
    if (!in || !out) return false;
    for (uint64_t c = 0; c < channels; ++c)
        if (!in[c] || !out[c]) return false;
    return true;
}

// One slice of at most kDownlinkMaxChunk frames of one or two channels.
void ProcessSlice(DownlinkInstance* dl, uint64_t channels, uint64_t offset, int32_t n, const float* const* in,
                  float* const* out)
{
    // Corrupt samples stop here.
    for (uint64_t c = 0; c < channels; ++c)
        for (int32_t j = 0; j < n; ++j) dl->chanCopy[c][j] = Sample_Clean(in[c][offset + j]);
    // The mono signal is the plain mean of the one or two cleaned channels.
    const float count = static_cast<float>(channels);
    for (int32_t j = 0; j < n; ++j) {
        float sum = 0.0f;
        for (uint64_t c = 0; c < channels; ++c) sum += dl->chanCopy[c][j];
        dl->mono[j] = sum / count;
    }
    Downlink_ProcessChunks(dl, dl->mono, dl->result, n);
    // Every output channel receives the same processed mono signal.
    for (uint64_t c = 0; c < channels; ++c) memcpy(out[c] + offset, dl->result, sizeof(float) * n);
}

}  // namespace

extern "C" {

// A null config gives null, and so does any rate that Downlink_Create refuses.
MURMEX_EXPORT DownlinkInstance* TMX_Downlink_Init(const DownlinkConfig* config, const DownlinkRuntimeCfg* runtimeCfg)
{
    if (!config) return nullptr;
    DownlinkInstance* dl = Downlink_Create(config->sampleRate);
    if (dl) KeepRuntimeCfg(dl, runtimeCfg);
    return dl;
}

MURMEX_EXPORT void TMX_Downlink_Process(DownlinkInstance* dl, uint64_t channels, uint64_t frames,
                                        const float* const* in, float* const* out)
{
    if (!dl || channels == 0 || frames == 0 || !ChannelsPresent(channels, in, out)) return;
    // chanCopy has room for two channels only, so wider layouts pass through untouched; memmove
    // copes with overlapping in and out.
    if (channels > 2) {
        for (uint64_t c = 0; c < channels; ++c)
            if (out[c] != in[c]) memmove(out[c], in[c], sizeof(float) * frames);
        return;
    }
    // Covers every slice below; the early returns above leave the host's environment as it was.
    const FpScope fp;
    // Long calls run in slices; the queue makes the output independent of the cut.
    for (uint64_t done = 0; done < frames;) {
        const uint64_t left = frames - done;
        // Each slice fits the instance's kDownlinkMaxChunk arrays; for example, 2000 frames run as
        // 960, 960 and 80.
        const int32_t n = left < static_cast<uint64_t>(kDownlinkMaxChunk) ? static_cast<int32_t>(left)
                                                                          : kDownlinkMaxChunk;
        ProcessSlice(dl, channels, done, n, in, out);
        done += static_cast<uint64_t>(n);
    }
}

MURMEX_EXPORT void TMX_Downlink_OnRuntimeCfgChanged(DownlinkInstance* dl, const DownlinkRuntimeCfg* runtimeCfg)
{
    if (dl) KeepRuntimeCfg(dl, runtimeCfg);
}

// Events are accepted and ignored.
MURMEX_EXPORT void TMX_Downlink_RuntimeEvent(DownlinkInstance*, const void*) {}

// A null instance is ignored.
MURMEX_EXPORT void TMX_Downlink_Free(DownlinkInstance* dl)
{
    if (dl) Downlink_Free(dl);
}

}  // extern "C"
