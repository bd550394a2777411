#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dsp/dynamics.h"

namespace {

struct Dyn {
    DynamicsState* d;
    Dyn(uint32_t mode, int32_t rate) : d(Dynamics_Create(mode, rate)) {}
    ~Dyn() { Dynamics_Free(d); }
    void Set(uint32_t selector, float value)
    {
        float v[kDynamicsParamCount] = {};
        v[selector] = value;
        Dynamics_SetParam(d, v, selector);
    }
};

std::vector<float> Noise(size_t n, unsigned seed, float amp)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-amp, amp);
    std::vector<float> x(n);
    for (float& v : x) v = u(rng);
    return x;
}

TEST(Dynamics, LimiterStepResponse)
{
    Dyn lim(kDynLimiter, 16000);
    EXPECT_EQ(lim.d->lookAheadMs, 4);
    ASSERT_NE(lim.d->lookAhead, nullptr);
    EXPECT_EQ(lim.d->lookAhead->delay, 64);

    // After the attack time (2 ms = 32 samples) the gain has gone 8/9 of the way.
    std::vector<float> one(32, 1.0f), out(32);
    Dynamics_Process(lim.d, one.data(), out.data(), 32);
    const float target = -3.0f - 20.0f * log10f(1.0f + 1e-6f);
    EXPECT_NEAR(lim.d->smoothedGainDb, target * 8.0f / 9.0f, 1e-4f);
    for (float v : out) EXPECT_EQ(v, 0.0f);

    // Look-ahead: the step reaches the output 64 samples late, under the gain
    // that has been falling since the step entered the detector.
    Dyn fresh(kDynLimiter, 16000);
    const int n = 4096;
    std::vector<float> step(n, 1.0f), y(n);
    for (int at = 0; at < n; at += 256) Dynamics_Process(fresh.d, &step[at], &y[at], 256);
    const double a = exp(-log(9.0) / 32.0);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(y[i], 0.0f) << i;
    for (int i = 64; i < 400; ++i) {
        const double g = target * (1.0 - pow(a, i + 1));
        ASSERT_NEAR(y[i], pow(10.0, g / 20.0), 1e-4) << i;
    }
    EXPECT_NEAR(y[n - 1], pow(10.0, -3.0 / 20.0), 1e-5);
}

// Steady state through the whole processor for every mode: a constant level
// settles on the mode's static curve.
struct CurveCase {
    uint32_t mode;
    float thresholdDb, kneeDb, ratio, floorDb;
    float inDb, outDb;
};

class DynamicsStaticCurve : public ::testing::TestWithParam<CurveCase> {};

TEST_P(DynamicsStaticCurve, ConstantLevelSettlesOnCurve)
{
    const CurveCase c = GetParam();
    Dyn dyn(c.mode, 16000);
    dyn.Set(3, c.thresholdDb);
    dyn.Set(4, 1.0f);
    dyn.Set(5, 1.0f);
    dyn.Set(6, c.kneeDb);
    dyn.Set(7, c.ratio);
    dyn.Set(9, c.floorDb);
    const float amp = powf(10.0f, c.inDb / 20.0f);
    std::vector<float> x(256, amp), y(256);
    for (int b = 0; b < 40; ++b) Dynamics_Process(dyn.d, x.data(), y.data(), 256);
    ASSERT_TRUE(std::isfinite(y[255]));
    EXPECT_NEAR(20.0 * log10(std::fabs(y[255])), c.outDb, 0.01)
        << "mode " << c.mode << " in " << c.inDb;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DynamicsStaticCurve,
    ::testing::Values(
        // limiter: min(T, e); soft knee e - (e - T + W/2)^2 / 2W
        CurveCase{0, -10, 0, 1, 0, -20, -20}, CurveCase{0, -10, 0, 1, 0, -3, -10},
        CurveCase{0, -10, 6, 1, 0, -10, -10.75f}, CurveCase{0, -10, 6, 1, 0, -5, -10},
        // compressor: (e - T)/R + T above T
        CurveCase{1, -20, 0, 4, 0, -8, -17}, CurveCase{1, -20, 0, 4, 0, -30, -30},
        CurveCase{1, -10, 10, 5, 0, -10, -11}, CurveCase{1, -20, 0, 4.9f, 0, -8, -17},
        // a ratio below 1 acts as 1: no division by zero, no expansion
        CurveCase{1, -20, 0, 0.5f, 0, -8, -8}, CurveCase{1, -20, 0, -3, 0, -8, -8},
        // expander: (e - T) R + T below T
        CurveCase{2, -30, 0, 2, 0, -40, -50}, CurveCase{2, -30, 0, 2, 0, -20, -20},
        CurveCase{2, -30, 4, 3, 0, -30, -31}, CurveCase{2, -30, 0, 0, 0, -40, -40},
        // gate: 0 dB above T, floorDb below
        CurveCase{3, -40, 0, 1, -30, -20, -20}, CurveCase{3, -40, 0, 1, -30, -50, -80}));

TEST(Dynamics, CurveKneeMeetsStraightParts)
{
    Dyn comp(kDynCompressor, 16000);
    comp.Set(3, -10.0f);
    comp.Set(6, 10.0f);
    comp.Set(7, 5.0f);
    EXPECT_NEAR(Dynamics_CurveDb(comp.d, -5.0f), -9.0f, 1e-5f);
    EXPECT_NEAR(Dynamics_CurveDb(comp.d, -15.0f), -15.0f, 1e-5f);
    for (uint32_t mode : {0u, 1u, 2u}) {
        Dyn d(mode, 16000);
        d.Set(3, -20.0f);
        d.Set(6, 8.0f);
        d.Set(7, 3.0f);
        for (float edge : {-24.0f, -16.0f}) {
            const float inside = Dynamics_CurveDb(d.d, edge + (edge < -20 ? 1e-4f : -1e-4f));
            const float outside = Dynamics_CurveDb(d.d, edge + (edge < -20 ? -1e-4f : 1e-4f));
            EXPECT_NEAR(inside, outside, 1e-3f) << "mode " << mode << " edge " << edge;
        }
    }
}

// After every change of direction the gain holds for holdSamples + 1 samples.
TEST(Dynamics, HoldCountsSamplesAfterEachTurn)
{
    for (float holdMs : {0.0f, 0.125f, 1.0f}) {
        Dyn gate(kDynGate, 16000);
        gate.Set(8, holdMs);
        const int hold = gate.d->holdSamples;
        EXPECT_EQ(hold, static_cast<int>(std::lround(holdMs * 16)));
        for (float target : {-60.0f, 0.0f, -60.0f}) {
            const float g0 = gate.d->smoothedGainDb;
            for (int i = 0; i <= hold; ++i) ASSERT_EQ(Dynamics_SmoothGain(gate.d, target), g0) << holdMs << " " << i;
            ASSERT_NE(Dynamics_SmoothGain(gate.d, target), g0) << holdMs;
            for (int i = 0; i < 50; ++i) Dynamics_SmoothGain(gate.d, target);
        }
    }
}

TEST(Dynamics, BypassRateLimiterInPlaceHasNoLookAhead)
{
    const std::vector<float> x = Noise(768 * 3, 1, 0.2f);
    Dyn inPlace(kDynLimiter, 48000);
    EXPECT_EQ(inPlace.d->lookAhead->delay, 192);
    EXPECT_EQ(inPlace.d->sideLen, 768);
    std::vector<float> y = x;
    for (int b = 0; b < 3; ++b) Dynamics_Process(inPlace.d, &y[b * 768], &y[b * 768], 768);
    // Below the threshold the gain stays 0 dB: the block comes back as it went in.
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], x[i]) << i;

    Dyn small(kDynLimiter, 48000);
    std::vector<float> z = x;
    for (size_t at = 0; at < z.size(); at += 256) Dynamics_Process(small.d, &z[at], &z[at], 256);
    for (int i = 0; i < 192; ++i) ASSERT_EQ(z[i], 0.0f);
    for (size_t i = 192; i < z.size(); ++i) ASSERT_EQ(z[i], x[i - 192]) << i;
}

// An in-place block longer than the side buffer runs in side-buffer pieces:
// same result as the caller cutting it, and nothing written past the buffer.
TEST(Dynamics, LongInPlaceBlockIsProcessedInPieces)
{
    const std::vector<float> x = Noise(1024, 2, 1.0f);
    Dyn whole(kDynLimiter, 16000), cut(kDynLimiter, 16000);
    std::vector<float> a = x, b = x;
    Dynamics_Process(whole.d, a.data(), a.data(), 1024);
    for (int at = 0; at < 1024; at += 256) Dynamics_Process(cut.d, &b[at], &b[at], 256);
    EXPECT_EQ(a, b);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(a[i], 0.0f);
}

TEST(Dynamics, OffCopiesBitForBitAndMakeupScales)
{
    const std::vector<float> x = Noise(256, 3, 1.0f);
    Dyn off(kDynLimiter, 16000);
    off.Set(0, 1.0f);
    std::vector<float> y(256);
    Dynamics_Process(off.d, x.data(), y.data(), 256);
    EXPECT_EQ(y, x);

    const std::vector<float> quiet = Noise(512, 4, 0.05f);
    for (uint32_t mode : {0u, 1u}) {
        Dyn d(mode, 16000);
        d.Set(2, 6.0f);
        std::vector<float> out(512);
        Dynamics_Process(d.d, quiet.data(), out.data(), 256);
        Dynamics_Process(d.d, quiet.data() + 256, out.data() + 256, 256);
        EXPECT_EQ(d.d->smoothedGainDb, 0.0f);
        const int lag = mode == 0 ? 64 : 0;
        for (int i = lag; i < 512; ++i) ASSERT_FLOAT_EQ(out[i], quiet[i - lag] * powf(10.0f, 0.3f)) << i;
    }
}

// Settings carried as floats become integers safely: out-of-range modes are
// clamped before they index the defaults, NaN reads as 0.
TEST(Dynamics, ModeAndSwitchValuesAreClamped)
{
    struct ModeCase {
        float value;
        int32_t mode;
        float thresholdDb;
    };
    for (ModeCase c : {ModeCase{7, 3, -60}, ModeCase{3.9f, 3, -60}, ModeCase{-2, 0, -3}, ModeCase{1e20f, 3, -60},
                       ModeCase{std::numeric_limits<float>::quiet_NaN(), 0, -3}, ModeCase{2.5f, 2, -40}}) {
        Dyn d(kDynCompressor, 16000);
        d.Set(1, c.value);
        EXPECT_EQ(d.d->mode, c.mode) << c.value;
        EXPECT_EQ(d.d->params.thresholdDb, c.thresholdDb) << c.value;
    }
    Dyn big(99, 16000);
    EXPECT_EQ(big.d->mode, 3);
    EXPECT_EQ(big.d->lookAhead, nullptr);
    EXPECT_EQ(big.d->params.floorDb, -60.0f);

    Dyn d(kDynLimiter, 16000);
    const DynamicsParams before = d.d->params;
    float v[kDynamicsParamCount] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Dynamics_SetParam(d.d, v, 11);
    EXPECT_EQ(0, memcmp(&before, &d.d->params, sizeof(before)));
    d.Set(0, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(d.d->off, 0);
    d.Set(0, 1e10f);
    EXPECT_NE(d.d->off, 0);
}

TEST(Dynamics, SelectorTenSetsAllOverModeDefaults)
{
    Dyn d(kDynLimiter, 16000);
    const DynamicsParams p = {0, 2, 0, -33, 10, 20, 2, 3, 5, -12};
    Dynamics_SetParam(d.d, &p.off, 10);
    EXPECT_EQ(d.d->mode, 2);
    EXPECT_EQ(d.d->params.thresholdDb, -33.0f);
    EXPECT_EQ(d.d->params.ratio, 3.0f);
    EXPECT_EQ(d.d->holdSamples, 80);
    EXPECT_FLOAT_EQ(d.d->attackCoef, expf(-2.19722457733622f / 160.0f));
    // The look-ahead belongs to creation and stays.
    EXPECT_EQ(d.d->lookAhead->delay, 64);
}

TEST(Dynamics, BadTimesGiveInstantNotDivergentSmoothing)
{
    for (float ms : {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN()}) {
        Dyn d(kDynCompressor, 16000);
        d.Set(4, ms);
        d.Set(5, ms);
        EXPECT_EQ(d.d->attackCoef, 0.0f) << ms;
        EXPECT_EQ(d.d->releaseCoef, 0.0f) << ms;
        std::vector<float> x(256, 0.9f), y(256);
        Dynamics_Process(d.d, x.data(), y.data(), 256);
        EXPECT_TRUE(std::isfinite(y[255])) << ms;
        EXPECT_LT(y[255], 0.9f) << ms;
    }
}

}  // namespace

// An infinite, NaN or float-limit sample pulls the gain down but can never
// make it infinite or NaN: once the input is sane again, every mode's gain
// goes back to where a processor that never saw the sample would be.
TEST(Dynamics, GainRecoversAfterNonFiniteAndHugeSamples)
{
    const float bad[] = {INFINITY, -INFINITY, NAN, std::numeric_limits<float>::max()};
    for (uint32_t mode : {kDynLimiter, kDynCompressor, kDynExpander, kDynGate}) {
        for (float b : bad) {
            Dyn hit(mode, 16000), clean(mode, 16000);
            const auto x = Noise(16000, 7, 0.1f);
            std::vector<float> y(256), z(256);
            std::vector<float> spoiled(x.begin(), x.begin() + 256);
            for (int i = 100; i < 110; ++i) spoiled[i] = b;
            Dynamics_Process(hit.d, spoiled.data(), y.data(), 256);
            Dynamics_Process(clean.d, x.data(), z.data(), 256);
            ASSERT_TRUE(std::isfinite(hit.d->smoothedGainDb)) << mode << " " << b;
            // One second of sane input: the release (200 ms for the limiter
            // and compressor) has long brought the gains together.
            for (size_t pos = 256; pos + 256 <= x.size(); pos += 256) {
                Dynamics_Process(hit.d, x.data() + pos, y.data(), 256);
                Dynamics_Process(clean.d, x.data() + pos, z.data(), 256);
            }
            EXPECT_NEAR(hit.d->smoothedGainDb, clean.d->smoothedGainDb, 0.05f) << mode << " " << b;
            for (int i = 0; i < 256; ++i) ASSERT_TRUE(std::isfinite(y[i])) << mode << " " << b;
        }
    }
}
