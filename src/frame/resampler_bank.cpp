#include "frame/resampler_bank.h"

#include <cstdlib>
#include <cstring>

#include <speex/speex_resampler.h>

namespace {

int32_t Gcd(int32_t a, int32_t b)
{
    while (b != 0) {
        const int32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Whether every block leaves a state that depends only on that block: the
// ratio is a whole number either way, a block is a whole number of input
// periods, so speexdsp's position counters come back to zero, and the block
// is at least as long as the filter's memory.
bool TwinsHold(const ResamplerBank* bank, int32_t inRate, int32_t outRate)
{
    if (bank->channels < 2 || inRate <= 0 || outRate <= 0 || bank->inLen <= 0) return false;
    for (int c = 0; c < bank->channels; ++c)
        if (!bank->states[c]) return false;
    if (inRate % outRate != 0 && outRate % inRate != 0) return false;
    const int32_t period = inRate / Gcd(inRate, outRate);
    if (bank->inLen % period != 0) return false;
    if (static_cast<int64_t>(bank->inLen) * outRate / inRate != bank->outLen) return false;
    const int filterLen = 2 * speex_resampler_get_input_latency(bank->states[0]);
    return filterLen - 1 <= bank->inLen;
}

void Filter(ResamplerBank* bank, int32_t c, const float* in, float* out)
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

}  // namespace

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
    bank->twinsAllowed = TwinsHold(bank, inRate, outRate) ? 1 : 0;
    if (bank->twinsAllowed) {
        // Fresh states are those a block of silence leaves, so every channel
        // starts as its neighbour's twin.
        for (int c = 1; c < channels; ++c) {
            bank->lastIn[c] = static_cast<float*>(calloc(static_cast<size_t>(inLen), sizeof(float)));
            bank->lastSame[c] = 1;
        }
        bank->scratch = static_cast<float*>(calloc(static_cast<size_t>(bank->outLen), sizeof(float)));
    }
    return bank;
}

void Resampler_ProcessChannel(ResamplerBank* bank, int32_t c, const float* in, float* out) { Filter(bank, c, in, out); }

int32_t Resampler_Process(ResamplerBank* bank, const float* const* in, float* const* out)
{
    const size_t inBytes = sizeof(float) * static_cast<size_t>(bank->inLen);
    for (int c = 0; c < bank->channels; ++c) {
        if (!bank->twinsAllowed || c == 0) {
            Filter(bank, c, in[c], out[c]);
            continue;
        }
        // A missing state gives silence, not its neighbour's output.
        const bool same = bank->states[c] && bank->states[c - 1] && memcmp(in[c], in[c - 1], inBytes) == 0;
        if (same && bank->lastSame[c]) {
            memcpy(out[c], out[c - 1], sizeof(float) * static_cast<size_t>(bank->outLen));
            memcpy(bank->lastIn[c], in[c], inBytes);
            bank->lagging[c] = 1;
        } else {
            if (bank->lagging[c]) {
                speex_resampler_reset_mem(bank->states[c]);
                Filter(bank, c, bank->lastIn[c], bank->scratch);
                bank->lagging[c] = 0;
            }
            Filter(bank, c, in[c], out[c]);
        }
        bank->lastSame[c] = same ? 1 : 0;
    }
    return 0;
}

void Resampler_Free(ResamplerBank* bank)
{
    if (!bank) return;
    for (int c = 0; c < bank->channels; ++c) {
        if (bank->states[c]) speex_resampler_destroy(bank->states[c]);
        free(bank->lastIn[c]);
    }
    free(bank->scratch);
    free(bank);
}
