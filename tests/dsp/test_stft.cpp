/*
 * Tests a short-time transform frame built by Stft_Create(nIn, nOut) or Stft_CreateHann. Each call
 * pair feeds one 256-sample block per channel: an analysis call adds the block to that channel's
 * history and leaves the spectrum in spec[ch], and a synthesis call turns spec back into time
 * samples, overlap-adds them and emits one block, one hop behind the input. Several tests read the
 * frame's fields directly, among them window, spec, the per-channel buffers, wolaNorm and
 * synthGain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dsp/stft.h"
#include "support/signals.h"

namespace {

std::vector<float> Noise(size_t n, unsigned seed) { return testsig::Noise(n, seed); }

// name labels the instantiation. hann selects the Stft_CreateHann frame, driven by
// Stft_AnalyzeFirst and Stft_SynthesizeNorm, instead of Stft_Create(1, 1) with channel 0.
struct Variant {
    const char* name;
    bool hann;
};

class StftRoundTrip : public ::testing::TestWithParam<Variant> {};

// Unchanged spectra: frame 0 has no history, so the first hop out is silence
// (up to transform rounding) and every later hop is the previous input.
TEST_P(StftRoundTrip, ReturnsInputOneHopLate)
{
    const bool hann = GetParam().hann;
    StftFrame* f = hann ? Stft_CreateHann() : Stft_Create(1, 1);
    const int kCalls = 40;
    const std::vector<float> x = Noise(kCalls * kFrameLen, 1);
    float out[kFrameLen];
    float maxErr = 0.0f;
    for (int call = 0; call < kCalls; ++call) {
        const float* in = &x[call * kFrameLen];
        if (hann) {
            Stft_AnalyzeFirst(f, in);
            Stft_SynthesizeNorm(f, out);
        } else {
            Stft_Analyze(f, in, 0);
            Stft_Synthesize(f, out, 0);
        }
        for (int i = 0; i < kFrameLen; ++i) {
            // Call 0 expects zeros; call c expects the input of call c − 1.
            const float expect = call == 0 ? 0.0f : x[(call - 1) * kFrameLen + i];
            maxErr = std::max(maxErr, std::fabs(out[i] - expect));
        }
    }
    EXPECT_LT(maxErr, 1e-6f);
    Stft_Free(f);
}

INSTANTIATE_TEST_SUITE_P(Windows, StftRoundTrip,
                         ::testing::Values(Variant{"SqrtHann", false}, Variant{"Hann", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Stft, HannWindowAndNormalisationValues)
{
    float w[kFftLen];
    Stft_MakeHann(w);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[256], 1.0f);
    // The window is symmetric about its peak at 256; the tolerance absorbs rounding in the cosine.
    for (int i = 1; i < kFftLen; ++i) EXPECT_NEAR(w[kFftLen - i], w[i], 2.5e-7f) << i;

    StftFrame* f = Stft_CreateHann();
    ASSERT_NE(f->wolaNorm, nullptr);
    EXPECT_EQ(f->wolaNorm[0], 1.0f);
    // With w a Hann window, this matches 1 / (w²[n] + w²[n + 256]), which works out to 2 / (1 +
    // cos²(2πn/512)): 1 at n = 0 and 2 at n = 128, where the cosine is 0.
    EXPECT_EQ(f->wolaNorm[128], 2.0f);
    for (int n = 0; n < kFrameLen; ++n) {
        const double c = cos(2 * M_PI * n / kFftLen);
        EXPECT_NEAR(f->wolaNorm[n], 2.0 / (1.0 + c * c), 1e-6) << n;
    }
    EXPECT_NEAR(f->synthGain, 4.0f / 3.0f, 1e-6f);
    Stft_Free(f);

    StftFrame* g = Stft_Create(1, 1);
    // A frame from Stft_Create has no normalisation table, and its synthesis gain is 1 up to
    // rounding.
    EXPECT_EQ(g->wolaNorm, nullptr);
    EXPECT_NEAR(g->synthGain, 1.0f, 4e-7f);
    Stft_Free(g);
}

struct Counts {
    int nIn, nOut, nSpec;
};

TEST(Stft, BuffersFollowChannelCounts)
{
    // Across these cases nSpec is the larger of the input and output counts, as in {2, 1, 2} and
    // {1, 3, 3}.
    for (Counts c : {Counts{1, 1, 1}, Counts{4, 4, 4}, Counts{2, 1, 2}, Counts{1, 3, 3}, Counts{8, 8, 8}}) {
        StftFrame* f = Stft_Create(c.nIn, c.nOut);
        EXPECT_EQ(f->nSpec, c.nSpec);
        for (int i = 0; i < kStftMaxChannels; ++i) {
            // Each buffer array is filled only below its own count, and every entry past it stays
            // null.
            EXPECT_EQ(f->inHist[i] != nullptr, i < c.nIn);
            EXPECT_EQ(f->olaBuf[i] != nullptr, i < c.nOut);
            EXPECT_EQ(f->spec[i] != nullptr, i < c.nSpec);
        }
        Stft_Free(f);
    }
}

// Channel numbers past the count land on the last channel and share its
// buffers rather than reaching beyond the arrays.
TEST(Stft, ChannelPastCountSelectsLastChannel)
{
    const std::vector<float> x = Noise(2 * kFrameLen, 2);
    StftFrame* a = Stft_Create(1, 1);
    StftFrame* b = Stft_Create(1, 1);
    float outA[kFrameLen], outB[kFrameLen];
    for (int call = 0; call < 2; ++call) {
        Stft_Analyze(a, &x[call * kFrameLen], 0);
        // Frame b uses channels 5 and 3 on a one-channel frame, yet its output must equal frame
        // a's bit for bit on both calls.
        Stft_Analyze(b, &x[call * kFrameLen], 5);
        Stft_Synthesize(a, outA, 0);
        Stft_Synthesize(b, outB, 3);
        for (int i = 0; i < kFrameLen; ++i) ASSERT_EQ(outA[i], outB[i]);
    }
    Stft_Free(a);
    Stft_Free(b);
}

TEST(Stft, TwoInputsOneOutputSynthesisReadsInputZerosSpectrum)
{
    const std::vector<float> x = Noise(3 * kFrameLen, 3);
    const std::vector<float> other = Noise(3 * kFrameLen, 4);
    StftFrame* f = Stft_Create(2, 1);
    float out[kFrameLen];
    for (int call = 0; call < 3; ++call) {
        Stft_Analyze(f, &x[call * kFrameLen], 0);
        Stft_Analyze(f, &other[call * kFrameLen], 1);
        // Synthesis on channel 0 uses spec[0], which holds input 0's spectrum, so the output is x
        // one hop late and input 1 plays no part.
        Stft_Synthesize(f, out, 0);
        if (call == 0) continue;
        for (int i = 0; i < kFrameLen; ++i) EXPECT_NEAR(out[i], x[(call - 1) * kFrameLen + i], 1e-6f);
    }
    Stft_Free(f);
}

TEST(Stft, ZeroedSpectrumLeavesOnlyTheTail)
{
    const std::vector<float> x = Noise(kFrameLen, 5);
    StftFrame* f = Stft_Create(1, 1);
    float out[kFrameLen];
    Stft_Analyze(f, x.data(), 0);
    Stft_Synthesize(f, out, 0);
    // The tail of that frame: window^2 times the input, times synthGain.
    std::fill(f->spec[0], f->spec[0] + kSpecFloats, 0.0f);
    Stft_Synthesize(f, out, 0);
    for (int i = 0; i < kFrameLen; ++i) {
        const float w = f->window[kFrameLen + i];
        EXPECT_NEAR(out[i], f->synthGain * w * w * x[i], 1e-6f) << i;
    }
    // The held tail was consumed by the previous call, so a second zeroed spectrum gives exact
    // silence.
    std::fill(f->spec[0], f->spec[0] + kSpecFloats, 0.0f);
    Stft_Synthesize(f, out, 0);
    for (int i = 0; i < kFrameLen; ++i) EXPECT_EQ(out[i], 0.0f) << i;
    Stft_Free(f);
}

TEST(Stft, SynthesisLeavesTimeFrameInSpectrumBuffer)
{
    const std::vector<float> x = Noise(kFrameLen, 6);
    StftFrame* f = Stft_Create(1, 1);
    float out[kFrameLen];
    Stft_Analyze(f, x.data(), 0);
    Stft_Synthesize(f, out, 0);
    // History was [0 x 256, x], so the windowed frame is w[256 + i] x[i].
    for (int i = 0; i < kFrameLen; ++i) {
        EXPECT_NEAR(f->spec[0][i], 0.0f, 1e-6f) << i;
        EXPECT_NEAR(f->spec[0][kFrameLen + i], f->window[kFrameLen + i] * x[i], 1e-6f) << i;
    }
    // The two floats past the 512-sample time frame are left at zero.
    EXPECT_EQ(f->spec[0][512], 0.0f);
    EXPECT_EQ(f->spec[0][513], 0.0f);
    Stft_Free(f);
}

TEST(Stft, AnalysisTakesInputBeforeOutputReusesIt)
{
    const std::vector<float> x = Noise(4 * kFrameLen, 8);
    StftFrame* a = Stft_Create(1, 1);
    StftFrame* b = Stft_Create(1, 1);
    float sep[kFrameLen], shared[kFrameLen];
    for (int call = 0; call < 4; ++call) {
        std::copy(&x[call * kFrameLen], &x[(call + 1) * kFrameLen], shared);
        Stft_Analyze(a, &x[call * kFrameLen], 0);
        Stft_Synthesize(a, sep, 0);
        Stft_Analyze(b, shared, 0);
        // Frame b reads its input from the buffer its output goes to; equality with frame a shows
        // the block is used by analysis before synthesis overwrites it.
        Stft_Synthesize(b, shared, 0);
        for (int i = 0; i < kFrameLen; ++i) ASSERT_EQ(sep[i], shared[i]);
    }
    Stft_Free(a);
    Stft_Free(b);
}

// Misuse the callers never commit: a negative channel and a normalised
// synthesis on a frame without its table stop a debug build; an optimised
// build (both of CI's) goes on with channel 0 and the plain synthesis gain,
// inside the frame's own buffers, exactly as a correct call would.
TEST(StftDeathTest, MisuseIsCaughtNotCorrupting)
{
    const std::vector<float> x = Noise(kFrameLen, 9);
    float out[kFrameLen], expected[kFrameLen];
    StftFrame* f = Stft_Create(1, 1);
    StftFrame* ref = Stft_Create(1, 1);
    Stft_Analyze(ref, x.data(), 0);
    // Outside NDEBUG builds the call must die. In NDEBUG builds it simply runs, so the branch
    // below checks what it did.
    EXPECT_DEBUG_DEATH(Stft_Analyze(f, x.data(), -1), "");
#ifdef NDEBUG
    // Channel −1 was analysed as channel 0, giving exactly the reference frame's spectrum.
    for (int k = 0; k < kSpecFloats; ++k) ASSERT_EQ(f->spec[0][k], ref->spec[0][k]) << k;
    Stft_Synthesize(ref, expected, 0);
    EXPECT_DEBUG_DEATH(Stft_Synthesize(f, out, -3), "");
    for (int i = 0; i < kFrameLen; ++i) ASSERT_EQ(out[i], expected[i]) << i;
    Stft_Analyze(f, x.data(), 0);
    Stft_Analyze(ref, x.data(), 0);
    Stft_Synthesize(ref, expected, 0);
    // f has no wolaNorm, so the normalised synthesis must give exactly the plain synthesis output
    // of ref.
    EXPECT_DEBUG_DEATH(Stft_SynthesizeNorm(f, out), "");
    for (int i = 0; i < kFrameLen; ++i) ASSERT_EQ(out[i], expected[i]) << i;
#else
    // These calls die before producing output, so only the deaths are checked here.
    EXPECT_DEBUG_DEATH(Stft_Synthesize(f, out, -3), "");
    EXPECT_DEBUG_DEATH(Stft_SynthesizeNorm(f, out), "");
#endif
    Stft_Free(f);
    Stft_Free(ref);
}

}  // namespace
