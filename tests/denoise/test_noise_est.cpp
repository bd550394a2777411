// Minima-controlled noise estimation: start-up phases, the subwindow rings,
// the a-priori absence decision and the bias per mode.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "denoise/noise_est.h"
#include "denoise/noise_sup.h"
#include "support/signals.h"

namespace {

struct Estimator {
    float work[kNoiseWorkFloats] = {};
    std::unique_ptr<NoiseEstState> est{new NoiseEstState};
    Estimator() { NoiseEst_Init(est.get(), work); }
};

// Per-bin powers that differ from frame to frame and from bin to bin.
std::vector<float> Power(uint32_t seed)
{
    std::vector<float> p = testsig::Noise(kBins, seed);
    for (float& v : p) v = v * v + 0.01f;
    return p;
}

const std::vector<float> kXi(kBins, 1.0f), kV(kBins, 0.5f);

bool SameBins(const float* a, const float* b) { return memcmp(a, b, sizeof(float) * kBins) == 0; }

TEST(HannNormalized, ThreeAndThirtyOnePoints)
{
    float w3[3];
    Window_HannNormalized(3, w3);
    EXPECT_EQ(w3[0], 0.25f);
    EXPECT_EQ(w3[1], 0.5f);
    EXPECT_EQ(w3[2], 0.25f);
    float w31[31];
    Window_HannNormalized(31, w31);
    double sum = 0.0;
    for (int i = 0; i < 31; ++i) {
        EXPECT_NEAR(w31[i], (1.0 - std::cos(2.0 * M_PI * (i + 1) / 32.0)) / 32.0, 1e-8) << i;
        sum += w31[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
}

// Frame 1 takes the frame's power as the noise average, whatever the SNRs;
// the output carries the mode's bias. Modes reach the estimator through the
// suppressor's parameter setter, truncated and clamped.
TEST(NoiseEstimate, FirstFrameIsBiasTimesPower)
{
    struct Case {
        float modeParam;
        float bias;
    };
    const Case cases[] = {{1.0f, 2.0f}, {2.0f, 2.819f}, {0.0f, 1.4685f}, {3.7f, 2.819f},
                          {-1.0f, 1.4685f}, {1.9f, 2.0f}, {NAN, 1.4685f}};
    const std::vector<float> power = Power(3);
    const std::vector<float> xi = testsig::Noise(kBins, 4, 50.0f), v = testsig::Noise(kBins, 5, 20.0f);
    for (const Case& c : cases) {
        NoiseSupState* ns = NoiseSup_Create();
        const float params[5] = {0.0f, c.modeParam, 0.9f, 0.95f, -15.0f};
        NoiseSup_SetParam(ns, params, 1);
        std::vector<float> noise(kBins);
        NoiseSup_EstimateNoise(&ns->noiseEst, power.data(), 1, xi.data(), v.data(), noise.data());
        for (int k = 0; k < kBins; ++k) ASSERT_NEAR(noise[k], c.bias * power[k], 1e-6f * noise[k]) << c.modeParam << " bin " << k;
        NoiseSup_Free(ns);
    }
}

// Up to frame 14 the minima are the smoothed power itself and the slow
// average trails the fast one by a frame.
TEST(NoiseEstimate, StartUpFramesCopyTheSmoothedPower)
{
    Estimator e;
    NoiseEstState* est = e.est.get();
    std::vector<float> noise(kBins), previousRaw;
    for (int f = 1; f <= 14; ++f) {
        previousRaw.assign(est->noiseRaw, est->noiseRaw + kBins);
        if (f == 1) previousRaw = Power(100 + f);      // frame 1 starts the average from the power
        const std::vector<float> power = Power(100 + f);
        NoiseSup_EstimateNoise(est, power.data(), f, kXi.data(), kV.data(), noise.data());
        ASSERT_TRUE(SameBins(est->minPow, est->smoothPow)) << f;
        ASSERT_TRUE(SameBins(est->tmpMinPow, est->smoothPow)) << f;
        ASSERT_TRUE(SameBins(est->minPow2, est->smoothPow)) << f;
        ASSERT_TRUE(SameBins(est->noiseSlow, previousRaw.data())) << f;
        EXPECT_EQ(est->ringPos, 7);
        EXPECT_EQ(est->subframeCount, f);
    }
}

// Frame 15 fills every slot of both rings; frame 30 makes the first real
// update, into slot 7, and frame 45 the next, into slot 0.
TEST(NoiseEstimate, RingsFillAtFrameFifteenThenAdvanceFromSlotSeven)
{
    Estimator e;
    NoiseEstState* est = e.est.get();
    std::vector<float> noise(kBins);
    auto run = [&](int f) {
        const std::vector<float> power = Power(200 + f);
        NoiseSup_EstimateNoise(est, power.data(), f, kXi.data(), kV.data(), noise.data());
    };
    for (int f = 1; f <= 15; ++f) run(f);
    for (int s = 0; s < kNoiseRingSlots; ++s) {
        EXPECT_TRUE(SameBins(est->minRing[s], est->smoothPow)) << s;
        EXPECT_TRUE(SameBins(est->minRing2[s], est->smoothPow2)) << s;
    }
    EXPECT_EQ(est->ringPos, 7);
    EXPECT_EQ(est->subframeCount, 0);

    struct Update {
        int frame;
        int slot;
    };
    for (const Update u : {Update{30, 7}, Update{45, 0}}) {
        for (int f = u.frame - 14; f < u.frame; ++f) run(f);
        std::vector<float> tmp(est->tmpMinPow, est->tmpMinPow + kBins);
        float before[kNoiseRingSlots][kBins];
        memcpy(before, est->minRing, sizeof(before));
        // The frame's own smoothed power joins the running minimum before the
        // slot is written.
        const std::vector<float> power = Power(200 + u.frame);
        NoiseSup_EstimateNoise(est, power.data(), u.frame, kXi.data(), kV.data(), noise.data());
        for (int k = 0; k < kBins; ++k) tmp[k] = std::min(tmp[k], est->smoothPow[k]);
        for (int s = 0; s < kNoiseRingSlots; ++s) {
            if (s == u.slot) EXPECT_TRUE(SameBins(est->minRing[s], tmp.data())) << u.frame;
            else EXPECT_TRUE(SameBins(est->minRing[s], before[s])) << u.frame << " slot " << s;
        }
        for (int k = 0; k < kBins; ++k) {
            float m = est->minRing[0][k];
            for (int s = 1; s < kNoiseRingSlots; ++s) m = std::min(m, est->minRing[s][k]);
            ASSERT_EQ(est->minPow[k], m) << k;
        }
        EXPECT_TRUE(SameBins(est->tmpMinPow, est->smoothPow));
        EXPECT_EQ(est->ringPos, (u.slot + 1) % kNoiseRingSlots);
    }
}

TEST(NoiseEstimate, PriorAbsenceBoundaries)
{
    struct Case {
        float gammaMin, zeta, q, indicator;
    };
    const Case cases[] = {
        {1.0f, 1.0f, 1.0f, 0.0f},  {3.0f, 1.0f, 0.0f, 0.0f}, {2.0f, 1.67f, 0.0f, 0.0f}, {2.0f, 1.0f, 0.5f, 1.0f},
        {0.2f, 1.0f, 1.0f, 0.0f},  {0.2f, 2.0f, 0.0f, 0.0f}, {2.5f, 1.66f, 0.25f, 1.0f},
    };
    for (const Case& c : cases) {
        float indicator = -1.0f;
        EXPECT_EQ(NoiseSup_PriorAbsence(c.gammaMin, c.zeta, &indicator), c.q) << c.gammaMin << " " << c.zeta;
        EXPECT_EQ(indicator, c.indicator) << c.gammaMin << " " << c.zeta;
    }
}

// Silent bins have a zero minimum; the speech test on them must not divide
// 0 by 0 (nothing may raise an invalid-operation or division flag).
TEST(NoiseEstimate, SilenceFormsNoNaN)
{
    Estimator e;
    const std::vector<float> zeros(kBins, 0.0f);
    std::vector<float> noise(kBins);
    std::feclearexcept(FE_ALL_EXCEPT);
    for (int f = 1; f <= 40; ++f) NoiseSup_EstimateNoise(e.est.get(), zeros.data(), f, kXi.data(), kV.data(), noise.data());
    EXPECT_FALSE(std::fetestexcept(FE_INVALID | FE_DIVBYZERO));
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(noise[k], 0.0f);
}

TEST(NoiseEstimate, UpdateNoiseFollowsPowerWhereSpeechIsAbsent)
{
    std::vector<float> avg(kBins, 4.0f), power(kBins, 2.0f), p(kBins, 0.0f);
    p[1] = 1.0f;
    p[2] = 0.5f;
    NoiseSup_UpdateNoise(p.data(), 0.8f, power.data(), avg.data());
    EXPECT_FLOAT_EQ(avg[0], 0.8f * 4.0f + 0.2f * 2.0f);
    EXPECT_EQ(avg[1], 4.0f);                                // speech present: the average holds
    EXPECT_FLOAT_EQ(avg[2], 0.9f * 4.0f + 0.1f * 2.0f);
}

}  // namespace
