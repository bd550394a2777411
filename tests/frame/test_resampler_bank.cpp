#include <gtest/gtest.h>

#include <array>
#include <vector>

#include <speex/speex_resampler.h>

#include "frame/resampler_bank.h"
#include "support/signals.h"

TEST(ResamplerBank, OutputLengthIsInputScaledByTheRatioRoundedUp)
{
    struct Case {
        int32_t inRate, outRate, channels, inLen, outLen;
    };
    const Case cases[] = {
        {48000, 16000, 4, 768, 256}, {16000, 48000, 2, 256, 768}, {32000, 16000, 1, 512, 256},
        {16000, 32000, 1, 256, 512}, {48000, 16000, 1, 100, 34},
    };
    for (const Case& c : cases) {
        ResamplerBank* b = Resampler_Create(c.inRate, c.outRate, c.channels, c.inLen);
        EXPECT_EQ(b->outLen, c.outLen) << c.inRate << "->" << c.outRate;
        for (int ch = 0; ch < c.channels; ++ch) EXPECT_NE(b->states[ch], nullptr);
        Resampler_Free(b);
    }
}

// Every call yields the full block on every channel, and consecutive calls
// continue one filter history: cutting the stream changes nothing.
TEST(ResamplerBank, ChannelsKeepTheirOwnCountsAndHistory)
{
    const int blocks = 6;
    ResamplerBank* b = Resampler_Create(48000, 16000, 4, 768);
    std::vector<float> x[4];
    for (int c = 0; c < 4; ++c) x[c] = testsig::Noise(768 * blocks, 20 + c, 0.5f);
    std::vector<float> y[4];
    for (auto& v : y) v.assign(256 * blocks, -9.0f);
    for (int k = 0; k < blocks; ++k) {
        const float* in[4];
        float* out[4];
        for (int c = 0; c < 4; ++c) {
            in[c] = x[c].data() + 768 * k;
            out[c] = y[c].data() + 256 * k;
        }
        Resampler_Process(b, in, out);
        EXPECT_EQ(b->inLen, 768);
        EXPECT_EQ(b->outLen, 256);
    }
    for (int c = 0; c < 4; ++c) {
        std::vector<float> whole(256 * blocks);
        const float* in[1] = {x[c].data()};
        float* out[1] = {whole.data()};
        ResamplerBank* ref = Resampler_Create(48000, 16000, 1, 768 * blocks);
        Resampler_Process(ref, in, out);
        Resampler_Free(ref);
        EXPECT_EQ(y[c], whole) << "channel " << c;
    }
    Resampler_Free(b);
}

// Twin channels are copied rather than filtered; every output must still be,
// bit for bit, what a resampler of its own gives: through silence on every
// channel, a block where a twin pair splits off, a channel that differs for
// one block and rejoins (one matching block before it is copied again), a
// difference in one sample, and random switching between equal and unequal
// blocks.
TEST(ResamplerBank, TwinChannelsGetExactlyTheirOwnOutput)
{
    struct Case {
        int32_t inRate, outRate, inLen;
    };
    const Case cases[] = {{48000, 16000, 768}, {16000, 48000, 256}, {32000, 16000, 512}, {16000, 32000, 256}};
    for (const Case& rc : cases) {
        constexpr int kCh = 4;
        const int32_t n = rc.inLen;
        ResamplerBank* bank = Resampler_Create(rc.inRate, rc.outRate, kCh, n);
        ASSERT_EQ(bank->twinsAllowed, 1) << rc.inRate << "->" << rc.outRate;
        ResamplerBank* own[kCh];
        for (ResamplerBank*& o : own) o = Resampler_Create(rc.inRate, rc.outRate, 1, n);

        // Per block, which source each channel reads: 0 silence, 1..4 signals.
        std::vector<std::array<int, kCh>> plan = {
            {0, 0, 0, 0}, {1, 1, 1, 1}, {1, 1, 2, 2}, {1, 1, 2, 3}, {1, 1, 2, 2}, {1, 1, 2, 2},
            {1, 4, 2, 2}, {1, 1, 1, 1}, {1, 1, 1, 1},
        };
        uint32_t lcg = 7;
        for (int k = 0; k < 40; ++k) {
            std::array<int, kCh> p;
            for (int& v : p) {
                lcg = lcg * 1664525u + 1013904223u;
                v = 1 + static_cast<int>((lcg >> 24) % 2);
            }
            plan.push_back(p);
        }
        const int blocks = static_cast<int>(plan.size());
        std::vector<float> src[5];
        src[0].assign(static_cast<size_t>(n) * blocks, 0.0f);
        for (int s = 1; s <= 3; ++s) src[s] = testsig::Noise(static_cast<size_t>(n) * blocks, 40 + s, 0.5f);
        src[4] = src[1];
        for (int k = 0; k < blocks; ++k) src[4][static_cast<size_t>(n) * k + n - 1] += 0.25f;   // last sample only

        std::vector<float> got(bank->outLen), want(bank->outLen);
        std::vector<std::vector<float>> outs(kCh, std::vector<float>(bank->outLen));
        for (int k = 0; k < blocks; ++k) {
            const float* in[kCh];
            float* out[kCh];
            for (int c = 0; c < kCh; ++c) {
                in[c] = src[plan[k][c]].data() + static_cast<size_t>(n) * k;
                out[c] = outs[c].data();
            }
            Resampler_Process(bank, in, out);
            for (int c = 0; c < kCh; ++c) {
                const float* one[1] = {in[c]};
                float* w[1] = {want.data()};
                Resampler_Process(own[c], one, w);
                ASSERT_EQ(outs[c], want) << rc.inRate << "->" << rc.outRate << " block " << k << " channel " << c;
            }
        }
        for (ResamplerBank* o : own) Resampler_Free(o);
        Resampler_Free(bank);
    }
}

TEST(ResamplerBank, MissingStatesYieldZerosAndZeroChannelsNothing)
{
    ResamplerBank* idle = Resampler_Create(16000, 0, 2, 256);   // output rate 0: no state
    EXPECT_EQ(idle->states[0], nullptr);
    EXPECT_EQ(idle->states[1], nullptr);
    Resampler_Free(idle);

    // A channel whose state is missing gets silence; its neighbour is unharmed.
    ResamplerBank* b = Resampler_Create(48000, 16000, 2, 768);
    speex_resampler_destroy(b->states[0]);
    b->states[0] = nullptr;
    std::vector<float> x(768, 0.5f), y0(256, 5.0f), y1(256, 5.0f);
    const float* in[2] = {x.data(), x.data()};
    float* out[2] = {y0.data(), y1.data()};
    Resampler_Process(b, in, out);
    for (float v : y0) ASSERT_EQ(v, 0.0f);
    EXPECT_NEAR(y1[200], 0.5f, 0.01f);
    Resampler_Free(b);

    ResamplerBank* none = Resampler_Create(48000, 16000, 0, 768);
    EXPECT_EQ(Resampler_Process(none, nullptr, nullptr), 0);
    Resampler_Free(none);
}
