// A bank of single-channel speexdsp resamplers with fixed block lengths.
#pragma once

#include <cstdint>

struct SpeexResamplerState_;

constexpr int kResamplerMaxChannels = 6;
constexpr int kResamplerQuality = 7;

struct ResamplerBank {
    int32_t inLen;      // input samples per channel and call
    int32_t outLen;     // output samples per channel and call
    int32_t channels;
    SpeexResamplerState_* states[kResamplerMaxChannels];   // null where creation failed
};

ResamplerBank* Resampler_Create(int32_t inRate, int32_t outRate, int32_t channels, int32_t inLen);
int32_t Resampler_Process(ResamplerBank* bank, const float* const* in, float* const* out);
// One block of channel c alone (0 <= c < channels).
void Resampler_ProcessChannel(ResamplerBank* bank, int32_t c, const float* in, float* out);
void Resampler_Free(ResamplerBank* bank);
