#include "frame/resampler_bank.h"

#include <cstdlib>
#include <cstring>

#include <speex/speex_resampler.h>

ResamplerBank* Resampler_Create(int32_t inRate, int32_t outRate, int32_t channels, int32_t inLen)
{
    auto* bank = static_cast<ResamplerBank*>(calloc(1, sizeof(ResamplerBank)));
    if (channels < 0) channels = 0;
    if (channels > kResamplerMaxChannels) channels = kResamplerMaxChannels;
    bank->channels = channels;
    bank->inLen = inLen;
    // The input length scaled by the rate ratio, rounded up (in 64 bits, so a
    // long block cannot overflow the product).
    bank->outLen = inRate > 0 ? static_cast<int32_t>((static_cast<int64_t>(inRate) - 1 +
                                                      static_cast<int64_t>(outRate) * inLen) / inRate)
                              : 0;
    for (int c = 0; c < channels; ++c) {
        if (inRate <= 0 || outRate <= 0) continue;
        bank->states[c] = speex_resampler_init(1, static_cast<spx_uint32_t>(inRate),
                                               static_cast<spx_uint32_t>(outRate), kResamplerQuality, nullptr);
    }
    return bank;
}

void Resampler_ProcessChannel(ResamplerBank* bank, int32_t c, const float* in, float* out)
{
    // Every channel gets the bank's own lengths: speexdsp writes back what it
    // consumed and produced, which must not shrink the next channel's block.
    spx_uint32_t inLen = static_cast<spx_uint32_t>(bank->inLen);
    spx_uint32_t outLen = static_cast<spx_uint32_t>(bank->outLen);
    if (!bank->states[c]) {
        memset(out, 0, sizeof(float) * static_cast<size_t>(bank->outLen));
        return;
    }
    speex_resampler_process_interleaved_float(bank->states[c], in, &inLen, out, &outLen);
    // speexdsp delivers exactly outLen for these integer ratios; zero any
    // shortfall rather than leave stale samples.
    if (outLen < static_cast<spx_uint32_t>(bank->outLen))
        memset(out + outLen, 0, sizeof(float) * (bank->outLen - outLen));
}

int32_t Resampler_Process(ResamplerBank* bank, const float* const* in, float* const* out)
{
    for (int c = 0; c < bank->channels; ++c) Resampler_ProcessChannel(bank, c, in[c], out[c]);
    return 0;
}

void Resampler_Free(ResamplerBank* bank)
{
    if (!bank) return;
    for (int c = 0; c < bank->channels; ++c)
        if (bank->states[c]) speex_resampler_destroy(bank->states[c]);
    free(bank);
}
