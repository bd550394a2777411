// Presence probability and the a-priori absence estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "denoise/noise_est.h"

namespace {

struct Absence {
    float work[kNoiseWorkFloats] = {};
    std::unique_ptr<AbsenceEstState> est{new AbsenceEstState};
    Absence() { AbsenceEst_Init(est.get(), work); }
};

TEST(PresenceProb, WithAndWithoutIndicators)
{
    struct Case {
        float q, xi, v;
        float indicator;    // < 0: the form without indicators
        float p;
    };
    const Case cases[] = {
        {0.0f, 1.0f, 0.0f, -1.0f, 1.0f},            // q = 0: present
        {0.9f, 1.0f, 0.0f, -1.0f, 0.0f},            // q at 0.9 or more: absent
        {0.95f, 1.0f, 0.0f, -1.0f, 0.0f},
        {0.5f, 1.0f, 0.0f, -1.0f, 1.0f / 3.0f},
        {0.5f, 1.0f, 0.0f, 1.0f, 1.0f / 3.0f},
        {0.5f, 1.0f, 0.0f, 0.0f, 0.0f},             // not judged without the indicator
        {0.0f, 1.0f, 0.0f, 0.0f, 1.0f},             // q = 0 wins over the indicator
        {0.95f, 1.0f, 0.0f, 1.0f, 1.0f / 39.0f},    // the indicator form has no 0.9 cut-off
        {0.5f, 1.0f, 0.0f, 0.6f, 1.0f / 3.0f},      // indicators are rounded
        {0.5f, 3.0f, std::log(4.0f), -1.0f, 0.5f},
    };
    for (const Case& c : cases) {
        std::vector<float> q(kBins, c.q), xi(kBins, c.xi), v(kBins, c.v), ind(kBins, c.indicator), p(kBins, -1.0f);
        NoiseSup_PresenceProb(q.data(), xi.data(), v.data(), c.indicator < 0.0f ? nullptr : ind.data(), p.data());
        EXPECT_NEAR(p[0], c.p, 1e-6f) << c.q << " " << c.indicator;
        EXPECT_EQ(p[kBins - 1], p[0]);
        // In place, as the estimators call it.
        NoiseSup_PresenceProb(q.data(), xi.data(), v.data(), c.indicator < 0.0f ? nullptr : ind.data(), q.data());
        EXPECT_EQ(q[0], p[0]);
    }
}

TEST(SnrToProb, RampBetweenLoAndHi)
{
    std::vector<float> x(kBins, 0.0f);
    x[0] = -20.0f;
    x[1] = -15.0f;
    x[2] = -12.5f;
    x[3] = -10.0f;
    x[4] = 3.0f;
    NoiseSup_SnrToProb(x.data(), -15.0f, -10.0f, 0.005f, x.data());
    EXPECT_EQ(x[0], 0.005f);
    EXPECT_EQ(x[1], 0.005f);
    EXPECT_FLOAT_EQ(x[2], 0.5025f);
    EXPECT_EQ(x[3], 1.0f);
    EXPECT_EQ(x[4], 1.0f);
}

// From powers: the same probabilities, bit for bit, as 10 log10 followed by
// the ramp, over a dense sweep through both thresholds and the margins where
// the logarithm is skipped, and for 0, negative, infinite and NaN powers.
TEST(SnrToProb, FromPowersMatchesDecibelsThenRamp)
{
    std::vector<float> x;
    for (float lo : {0.0316227766f, 0.1f})
        for (int i = -20000; i <= 20000; ++i) x.push_back(lo * (1.0f + 1e-6f * static_cast<float>(i)));
    for (int i = 0; i <= 2000; ++i) x.push_back(std::pow(10.0f, -6.0f + 0.004f * static_cast<float>(i)));
    for (float v : {0.0f, -0.0f, -1.0f, INFINITY, -INFINITY, NAN, 1e-45f, 3e38f}) x.push_back(v);
    while (x.size() % kBins != 0) x.push_back(0.05f);
    std::vector<float> got(kBins), want(kBins);
    for (size_t at = 0; at < x.size(); at += kBins) {
        for (int k = 0; k < kBins; ++k) want[k] = x[at + k] > 0.0f ? 10.0f * log10f(x[at + k]) : -100.0f;
        NoiseSup_SnrToProb(want.data(), -15.0f, -10.0f, 0.005f, want.data());
        NoiseSup_SnrPowerToProb(&x[at], got.data());
        for (int k = 0; k < kBins; ++k) ASSERT_EQ(got[k], want[k]) << x[at + k];
    }
}

// xi = 0 everywhere: every probability at its minimum, so q = 1 - 0.005^3,
// capped at 0.998.
TEST(AbsenceProb, FirstCallWithZeroSnrIsAbsent)
{
    Absence a;
    const std::vector<float> xi(kBins, 0.0f), slow(kBins, 1.0f);
    std::vector<float> q(kBins);
    NoiseSup_AbsenceProb(a.est.get(), xi.data(), 1, slow.data(), q.data());
    for (int k = 0; k < kBins; ++k) {
        ASSERT_EQ(a.est->zetaAvg[k], 0.0f);
        ASSERT_EQ(q[k], 0.998f) << k;
    }
}

// Narrow-band noise (a slow-noise peak more than 2.5 times its neighbours two
// bins away) counts as absent in a weak frame, but only after frame 120 and
// only on bins 6 to 249. Peaks at bins 4, 155 and 252, all with a high SNR.
TEST(AbsenceProb, NarrowBandCheckAfterFrame120OnBinsSixTo249)
{
    std::vector<float> xi(kBins, 0.001f), slow(kBins, 1.0f);
    for (int k : {4, 155, 252}) {
        slow[k] = 10.0f;
        for (int j = k - 10; j <= k + 10; ++j)
            if (j >= 0 && j < kBins) xi[j] = 100.0f;
    }
    auto qAt = [&](int frame) {
        Absence a;
        std::vector<float> q(kBins);
        NoiseSup_AbsenceProb(a.est.get(), xi.data(), frame, slow.data(), q.data());
        return q;
    };
    const std::vector<float> before = qAt(120), after = qAt(121);
    for (int k : {154, 155, 156}) {
        EXPECT_LT(before[k], 0.01f) << k;
        EXPECT_NEAR(after[k], 0.995f, 1e-6f) << k;
    }
    for (int k = 0; k < kBins; ++k) {
        if (k < 154 || k > 156) {
            ASSERT_EQ(after[k], before[k]) << k;
        }
    }
    for (int k : {3, 4, 5, 251, 252, 253}) EXPECT_LT(after[k], 0.01f) << k;
}

// A weak frame (mean local probability over bins 2..126 below 0.25) counts
// bins 16..112 as absent whatever their own SNR.
TEST(AbsenceProb, WeakFrameSilencesTheSpeechBand)
{
    std::vector<float> xi(kBins, 0.001f), slow(kBins, 1.0f);
    for (int k = 100; k < 130; ++k) xi[k] = 100.0f;
    Absence a;
    std::vector<float> q(kBins);
    NoiseSup_AbsenceProb(a.est.get(), xi.data(), 1, slow.data(), q.data());
    for (int k = 100; k <= 112; ++k) EXPECT_GT(q[k], 0.99f) << k;
    for (int k = 113; k < 120; ++k) EXPECT_LT(q[k], 0.01f) << k;
}

// The frame term follows the mean SNR against its last peak: 1 while rising
// or within 10 dB of the peak, pmin 15 dB below, linear between.
TEST(AbsenceProb, FramePresenceFollowsThePeak)
{
    Absence a;
    const std::vector<float> slow(kBins, 1.0f);
    std::vector<float> q(kBins);
    auto frameWith = [&](float xi) {
        for (float& z : a.est->zetaAvg) z = xi;     // beta smoothing of a constant keeps it
        const std::vector<float> x(kBins, xi);
        NoiseSup_AbsenceProb(a.est.get(), x.data(), 1, slow.data(), q.data());
        return q[200];
    };
    // 10 dB everywhere: local and global probabilities are 1, so q = 1 - Pframe.
    EXPECT_EQ(frameWith(10.0f), 0.0f);
    EXPECT_EQ(a.est->zetaPeakDb, 10.0f);
    EXPECT_NEAR(frameWith(std::pow(10.0f, 0.5f)), 0.0f, 1e-6f);                             // 5 dB: within 10 dB
    EXPECT_NEAR(frameWith(std::pow(10.0f, -0.25f)), 1.0f - (0.005f + 0.995f * 0.5f), 1e-5f); // -2.5 dB
    EXPECT_NEAR(frameWith(std::pow(10.0f, -0.6f)), 0.995f, 1e-6f);                          // -6 dB
    EXPECT_EQ(a.est->zetaPeakDb, 10.0f);
}

}  // namespace
