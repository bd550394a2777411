#include <cmath>
#include <random>

#include "dsp/stft.h"
#include "neural/dnn_nr.h"
#include "neural_fixtures.h"
#include "support/signals.h"

namespace {

// The ramp fixture's masks in frame n (from 0), provided frame n is fed the
// state frame n - 1 handed back: tanh(0.25 n) on real parts, tanh(0.5 n) on
// imaginary parts.
float RealMask(int n) { return tanhf(0.25f * static_cast<float>(n)); }
float ImagMask(int n) { return tanhf(0.5f * static_cast<float>(n)); }

struct RampRunner {
    ModelFolder folder;
    DnnNrState* nr = nullptr;
    RampRunner()
    {
        folder.PutStored("ainr.onnx.mbin", Fixture("nr_ramp.onnx"));
        testing::internal::CaptureStdout();
        nr = DnnNr_Create();
        testing::internal::GetCapturedStdout();
    }
    ~RampRunner() { DnnNr_Free(nr); }
};

std::vector<float> Noise(uint32_t seed, size_t n) { return testsig::Noise(n, seed, 0.5f); }

}  // namespace

// Against a reference built from the framing alone: the masks of the frame
// index reveal whether each frame got the previous frame's state, and the two
// parts of every bin take their own factor.
TEST(DnnNr, StateChainsFrameToFrameAndMasksApplyPerPart)
{
    RampRunner r;
    StftFrame* ref = Stft_CreateHann();
    const int frames = 8;
    const std::vector<float> input = Noise(7, frames * kFrameLen);
    float gains[kBins];
    float out[kFrameLen];
    float expectOut[kFrameLen];
    for (int n = 0; n < frames; ++n) {
        const float* in = &input[static_cast<size_t>(n) * kFrameLen];
        ASSERT_EQ(DnnNr_Process(r.nr, in, out, gains, nullptr), 0);

        Stft_AnalyzeFirst(ref, in);
        float* x = ref->spec[0];
        for (int k = 0; k < kBins; ++k) {
            const float re = x[2 * k], im = x[2 * k + 1];
            const float m = sqrtf(static_cast<float>(static_cast<double>(re * re + im * im) + 1e-12));
            const float a = k == 0 ? 0.0f : RealMask(n), b = k == 0 ? 0.0f : ImagMask(n);
            const float expected = sqrtf((re * a) * (re * a) + (im * b) * (im * b)) / m;
            EXPECT_NEAR(gains[k], expected, 1e-6f) << "frame " << n << " bin " << k;
            x[2 * k] = re * a;
            x[2 * k + 1] = im * b;
        }
        EXPECT_EQ(gains[0], 0.0f);
        Stft_SynthesizeNorm(ref, expectOut);
        for (int i = 0; i < kFrameLen; ++i) ASSERT_NEAR(out[i], expectOut[i], 1e-6f) << "frame " << n;
        for (int i = 0; i < r.nr->cacheLen; ++i)
            ASSERT_EQ(r.nr->cache[i], 0.25f * static_cast<float>(n + 1)) << "state after frame " << n;
    }
    Stft_Free(ref);
}

TEST(DnnNr, SilentFrameGivesZeroGains)
{
    RampRunner r;
    const std::vector<float> zeros(kFrameLen, 0.0f);
    float gains[kBins];
    float out[kFrameLen];
    for (int n = 0; n < 4; ++n) {
        DnnNr_Process(r.nr, zeros.data(), out, gains, nullptr);
        for (int k = 0; k < kBins; ++k) ASSERT_EQ(gains[k], 0.0f) << "frame " << n << " bin " << k;
        for (float v : out) ASSERT_EQ(v, 0.0f);
    }
}

// Pre-gains scale the analysed spectrum only while the echo path is on and
// the suppressor switch is exactly 0.0. The ramp fixture's masks do not
// depend on the signal, so applied pre-gains of one half halve the output.
TEST(DnnNr, PreGainsOnlyWithEchoPathOnAndSuppressorSwitchExactlyZero)
{
    struct Case {
        uint8_t echoPathOn;
        float echoSuppOff;
        bool applied;
    };
    const Case cases[] = {
        {1, 0.0f, true}, {1, -0.0f, true}, {7, 0.0f, true}, {0, 0.0f, false}, {1, 1.0f, false}, {1, NAN, false},
    };
    const std::vector<float> input = Noise(3, 3 * kFrameLen);
    const std::vector<float> half(kBins, 0.5f);
    for (const Case& c : cases) {
        RampRunner plain, gained;
        DnnNr_SetSwitches(gained.nr, &c.echoSuppOff, &c.echoPathOn);
        float a[kFrameLen], b[kFrameLen];
        for (int n = 0; n < 3; ++n) {
            const float* in = &input[static_cast<size_t>(n) * kFrameLen];
            DnnNr_Process(plain.nr, in, a, nullptr, nullptr);
            DnnNr_Process(gained.nr, in, b, nullptr, half.data());
        }
        const float scale = c.applied ? 0.5f : 1.0f;
        for (int i = 0; i < kFrameLen; ++i)
            ASSERT_NEAR(b[i], scale * a[i], 1e-6f) << "echoPathOn " << int(c.echoPathOn) << " off " << c.echoSuppOff;
    }
}

// A downlink runner has no switches wired: pre-gains are ignored and the
// null pointers are never read; in and out may be one buffer.
TEST(DnnNr, RunnerWithoutSwitchesIgnoresPreGainsInPlace)
{
    RampRunner plain, unwired;
    const std::vector<float> input = Noise(11, 2 * kFrameLen);
    const std::vector<float> zero(kBins, 0.0f);
    float a[kFrameLen], b[kFrameLen];
    for (int n = 0; n < 2; ++n) {
        DnnNr_Process(plain.nr, &input[static_cast<size_t>(n) * kFrameLen], a, nullptr, nullptr);
        std::copy_n(&input[static_cast<size_t>(n) * kFrameLen], kFrameLen, b);
        DnnNr_Process(unwired.nr, b, b, nullptr, zero.data());
    }
    for (int i = 0; i < kFrameLen; ++i) ASSERT_EQ(a[i], b[i]);
}

// The built-in image runs: finite output and gains in every frame.
TEST(DnnNr, BuiltInModelRunsFrames)
{
    ModelFolder emptyFolder;
    testing::internal::CaptureStdout();
    DnnNrState* nr = DnnNr_Create();
    testing::internal::GetCapturedStdout();
    const std::vector<float> input = Noise(5, 4 * kFrameLen);
    float gains[kBins], out[kFrameLen];
    for (int n = 0; n < 4; ++n) {
        DnnNr_Process(nr, &input[static_cast<size_t>(n) * kFrameLen], out, gains, nullptr);
        EXPECT_EQ(gains[0], 0.0f);
        for (float g : gains) ASSERT_TRUE(std::isfinite(g));
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
    }
    DnnNr_Free(nr);
}

// A frame near the float limit overflows inside the built-in model: that run
// counts as one without outputs, so the recurrent state stays the last
// finite one, the reported gains stay finite, and the runner goes on with
// finite output once its window is sane again.
TEST(DnnNr, NonFiniteModelOutputIsNotKept)
{
    ModelFolder folder;    // empty: the built-in model
    testing::internal::CaptureStdout();
    DnnNrState* nr = DnnNr_Create();
    testing::internal::GetCapturedStdout();
    const std::vector<float> x = Noise(21, 12 * kFrameLen);
    float out[kFrameLen], gains[kBins];
    for (int n = 0; n < 4; ++n) DnnNr_Process(nr, &x[n * kFrameLen], out, gains, nullptr);
    const std::vector<float> before(nr->cache, nr->cache + nr->cacheLen);
    std::vector<float> huge(kFrameLen);
    for (int i = 0; i < kFrameLen; ++i) huge[i] = (i % 2 ? -1e30f : 1e30f);
    // Two frames: the analysis window holds the huge samples for both.
    for (int k = 0; k < 2; ++k) {
        DnnNr_Process(nr, huge.data(), out, gains, nullptr);
        EXPECT_EQ(std::vector<float>(nr->cache, nr->cache + nr->cacheLen), before) << k;
        for (float g : gains) ASSERT_TRUE(std::isfinite(g)) << k;
    }
    for (int n = 4; n < 12; ++n) {
        DnnNr_Process(nr, &x[n * kFrameLen], out, gains, nullptr);
        if (n >= 6) {
            for (float v : out) ASSERT_TRUE(std::isfinite(v)) << n;
        }
    }
    EXPECT_NE(std::vector<float>(nr->cache, nr->cache + nr->cacheLen), before) << "the state moves on";
    DnnNr_Free(nr);
}
