#include <gtest/gtest.h>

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
