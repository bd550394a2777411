#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "spatial/cdr.h"
#include "spatial/spatial_fixtures.h"
#include "support/plane_wave.h"

namespace {

struct Record {
    CdrState* s = Cdr_Create();
    ~Record() { free(s); }
};

const float kLook[3] = {1.5707964f, 1.2217305f, 1.9198622f};   // 90, 70, 110 degrees

// Median ratio over bins 8..230 after `frames` frames of the pair.
float MedianRatio(CdrState* s, float look, const planewave::Pair& p, int frames)
{
    spatialtest::PairAnalyzer an;
    float q[kBins];
    for (int f = 0; f < frames; ++f) Cdr_Estimate(s, look, an.Next(&p.mic1[256 * f], &p.mic2[256 * f]), q);
    return spatialtest::Median(std::vector<float>(q + 8, q + 231));
}

}  // namespace

// A plane wave from the look direction, with a little independent sensor noise
// on each microphone (-40 dB), is almost fully coherent once steered: a large
// ratio. (Without any independent part the coherence rounds to 1, which counts
// as 0.) A diffuse field is not more coherent than the model: a small ratio.
// Each of the three look directions the processor uses.
TEST(Cdr, CoherentWaveFromLookDirectionHighDiffuseFieldLow)
{
    const int frames = 30;
    const size_t n = 256 * frames;
    const planewave::Pair diffuse = planewave::Diffuse(n, 11, 0.1f);
    const double lookDeg[3] = {90.0, 70.0, 110.0};
    for (int i = 0; i < 3; ++i) {
        planewave::Pair wave = planewave::FromDirection(testsig::Noise(n, 5, 0.1f), lookDeg[i]);
        const std::vector<float> s1 = testsig::Noise(n, 6, 0.001f), s2 = testsig::Noise(n, 7, 0.001f);
        for (size_t t = 0; t < n; ++t) {
            wave.mic1[t] += s1[t];
            wave.mic2[t] += s2[t];
        }
        Record coherent, spread;
        EXPECT_GT(MedianRatio(coherent.s, kLook[i], wave, frames), 1000.0f) << lookDeg[i];
        EXPECT_LT(MedianRatio(spread.s, kLook[i], diffuse, frames), 0.5f) << lookDeg[i];
    }
}

// The steering toward 70 degrees tells a wave from 70 degrees from one from
// broadside: at high frequencies only the matching direction stays coherent.
TEST(Cdr, SteeringSelectsTheLookDirection)
{
    const int frames = 30;
    const planewave::Pair wave = planewave::FromDirection(testsig::Noise(256 * frames, 3, 0.1f), 70.0);
    Record at70, at110;
    spatialtest::PairAnalyzer an;
    float q70[kBins], q110[kBins];
    for (int f = 0; f < frames; ++f) {
        const float* pair = an.Next(&wave.mic1[256 * f], &wave.mic2[256 * f]);
        Cdr_Estimate(at70.s, kLook[1], pair, q70);
        Cdr_Estimate(at110.s, kLook[2], pair, q110);
    }
    const float hi70 = spatialtest::Median(std::vector<float>(q70 + 160, q70 + 231));
    const float hi110 = spatialtest::Median(std::vector<float>(q110 + 160, q110 + 231));
    EXPECT_GT(hi70, 20.0f);
    EXPECT_LT(hi110, 1.0f);
}

// Zero spectra have no coherence, so the ratio is the negated model wherever
// the model is negative. The model is taken one bin up (31.25 Hz at bin 0), so
// it is negative in exactly bins 109..217 and never reaches 1.
TEST(Cdr, ZeroSpectraGiveTheNegatedModelWhereItIsNegative)
{
    Record r;
    const std::vector<float> zero(kPairFloats, 0.0f);
    float q[kBins];
    Cdr_Estimate(r.s, kLook[0], zero.data(), q);
    for (int k = 0; k < kBins; ++k) {
        const bool negativeModel = k >= 109 && k <= 217;
        EXPECT_EQ(r.s->diffuseCoh[k] < 0.0f, negativeModel) << k;
        EXPECT_EQ(q[k], negativeModel ? -r.s->diffuseCoh[k] : 0.0f) << k;
        EXPECT_LE(q[k], 0.22f);
    }
    EXPECT_NEAR(1.0f - r.s->diffuseCoh[0], 1.37e-4f, 0.05e-4f);
}

// Bin 0 is compared with the 31.25 Hz model value, so a coherence between it
// and 1 counts as coherent; a coherence of exactly 1 gives 0, not infinity.
TEST(Cdr, BinZeroAndUnitCoherence)
{
    Record nearOne, unit;
    std::vector<float> pair(kPairFloats, 0.0f);
    float q[kBins];
    pair[0] = 1.0f;                 // X0[0] = 1 + 0.01 i, X1[0] = 1
    pair[1] = 0.01f;
    pair[kSpecFloats] = 1.0f;
    Cdr_Estimate(nearOne.s, kLook[0], pair.data(), q);
    const float r = nearOne.s->measuredCoh[0];
    ASSERT_GT(r, nearOne.s->diffuseCoh[0]);
    ASSERT_LT(r, 1.0f);
    EXPECT_GT(q[0], 1.0f);

    pair[1] = 0.0f;                 // identical bins: the coherence rounds to exactly 1
    Cdr_Estimate(unit.s, kLook[0], pair.data(), q);
    EXPECT_EQ(unit.s->measuredCoh[0], 1.0f);
    EXPECT_EQ(q[0], 0.0f);
}

// Each bin's ratio depends on that bin's own history only.
TEST(Cdr, BinsAreIndependent)
{
    Record a, b;
    std::vector<float> pa = testsig::Noise(kPairFloats, 21, 1000.0f);
    std::vector<float> pb = pa;
    pb[2 * 77] *= -3.0f;            // X0[77] only
    float qa[kBins], qb[kBins];
    for (int f = 0; f < 3; ++f) {
        Cdr_Estimate(a.s, kLook[1], pa.data(), qa);
        Cdr_Estimate(b.s, kLook[1], pb.data(), qb);
    }
    for (int k = 0; k < kBins; ++k) {
        if (k == 77) {
            EXPECT_NE(qa[k], qb[k]);
        } else {
            EXPECT_EQ(qa[k], qb[k]) << k;
        }
    }
}

// A bin that falls silent forgets by 0.68 per frame: its powers toward the
// 1e-20 floor, its cross-power toward 0.
TEST(Cdr, SilentBinDecaysTowardTheFloor)
{
    Record r;
    std::vector<float> pair = testsig::Noise(kPairFloats, 4, 100.0f);
    float q[kBins];
    Cdr_Estimate(r.s, kLook[0], pair.data(), q);
    const float p0 = r.s->autoPsd0[40], c0 = r.s->crossPsd[80];
    std::fill(pair.begin(), pair.end(), 0.0f);
    Cdr_Estimate(r.s, kLook[0], pair.data(), q);
    EXPECT_EQ(r.s->autoPsd0[40], 0.68f * p0 + 0.32f * static_cast<float>(1e-20));
    EXPECT_EQ(r.s->crossPsd[80], 0.68f * c0);
    for (int f = 0; f < 200; ++f) Cdr_Estimate(r.s, kLook[0], pair.data(), q);
    EXPECT_NEAR(r.s->autoPsd0[40], 1e-20f, 1e-26f);
    EXPECT_LT(std::fabs(r.s->crossPsd[80]), 1e-25f);
}

// Broadside in single precision is not exactly pi/2: every steering factor
// still lies within 1e-6 of 1.
TEST(Cdr, BroadsideSteeringIsOne)
{
    Record r;
    float q[kBins];
    const std::vector<float> zero(kPairFloats, 0.0f);
    Cdr_Estimate(r.s, kLook[0], zero.data(), q);
    for (int k = 0; k < kBins; ++k) {
        EXPECT_NEAR(r.s->lookSteering[2 * k], 1.0f, 1e-6f) << k;
        EXPECT_NEAR(r.s->lookSteering[2 * k + 1], 0.0f, 1e-6f) << k;
    }
}
