// A bank of single-channel speexdsp resamplers with fixed block lengths.
//
// Twin channels: a channel whose block is, bit for bit, the same as the
// previous channel's, after a block in which that was so too, has the same
// filter history and gets the same output, so the bank copies it instead of
// filtering again (a mono far end sent on both reference channels, or
// silence). With an integer rate ratio and blocks at least as long as the
// filter, a speexdsp state depends only on the last block it was given, so a
// channel that was copied is brought up to date, when it next differs, by
// clearing its state and giving it that block again.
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
    // Twin bookkeeping (only when twinsAllowed; channel 0 never copies).
    int32_t twinsAllowed;                       // rates and lengths for which the above holds
    uint8_t lastSame[kResamplerMaxChannels];    // the last block matched the previous channel's
    uint8_t lagging[kResamplerMaxChannels];     // the state has not seen lastIn yet
    float* lastIn[kResamplerMaxChannels];       // the last block of a channel that was copied
    float* scratch;                             // output of a catch-up block
};

ResamplerBank* Resampler_Create(int32_t inRate, int32_t outRate, int32_t channels, int32_t inLen);
// Every channel, in order; a twin channel is copied as described above.
int32_t Resampler_Process(ResamplerBank* bank, const float* const* in, float* const* out);
// One block of channel c alone (0 <= c < channels), always filtered. A bank is
// driven either by this or by Resampler_Process, not both.
void Resampler_ProcessChannel(ResamplerBank* bank, int32_t c, const float* in, float* out);
void Resampler_Free(ResamplerBank* bank);
