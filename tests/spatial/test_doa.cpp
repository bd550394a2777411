#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "spatial/doa.h"
#include "spatial/spatial_fixtures.h"
#include "support/plane_wave.h"

namespace {

struct Search {
    DoaState* s = Doa_Create();
    ~Search() { free(s); }
};

// Gains of a gate that starts this frame afresh (no ramp): the target itself.
float Target(float directionDeg)
{
    Search d;
    const float* g = Doa_DirectionGain(d.s, directionDeg, 1);
    for (int i = 1; i < kFrameLen; ++i) EXPECT_EQ(g[i], g[0]);
    return g[0];
}

}  // namespace

// A plane wave of white noise from 60, 90 and 120 degrees is found within a
// degree by either search, frame after frame, with the scores smoothed
// across speech frames as the processor drives them.
TEST(Doa, FindsPlaneWaveDirection)
{
    const int frames = 20;
    const std::vector<float> ones(kBins, 1.0f);
    for (double angle : {60.0, 90.0, 120.0}) {
        const planewave::Pair p = planewave::FromDirection(testsig::Noise(256 * frames, 9, 0.1f), angle);
        for (bool weighted : {true, false}) {
            Search d;
            spatialtest::PairAnalyzer an;
            for (int f = 0; f < frames; ++f) {
                const float* pair = an.Next(&p.mic1[256 * f], &p.mic2[256 * f]);
                const float found = weighted ? Doa_EstimateWeighted(d.s, pair, ones.data(), ones.data())
                                             : Doa_EstimatePlain(d.s, pair, ones.data());
                Doa_DirectionGain(d.s, found, 1);
                if (f >= 2) {
                    EXPECT_NEAR(found, angle, 1.0) << "frame " << f << (weighted ? " weighted" : " plain");
                }
            }
        }
    }
}

// The gate's target: 1 within 10 degrees of broadside, up to 1.25 at 20,
// back to 1 at 30, then a decade per step to 0 at 45; on both sides.
TEST(Doa, GateCurve)
{
    const struct {
        float delta, gain;
    } cases[] = {{0, 1},      {10, 1},   {15, 1.125f}, {20, 1.25f}, {25, 1.125f}, {30, 1},
                 {31, 0.55f}, {32, 0.1f}, {35, 0.01f}, {40, 0.001f}, {45, 0},     {60, 0}};
    for (const auto& c : cases) {
        EXPECT_NEAR(Target(90.0f + c.delta), c.gain, 1e-6f) << c.delta;
        EXPECT_NEAR(Target(90.0f - c.delta), c.gain, 1e-6f) << -c.delta;
    }
    EXPECT_EQ(Target(0.0f), 0.0f) << "no direction: 90 degrees off broadside";
    EXPECT_EQ(Target(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

// The gains jump to the target in a first speech frame (and in any frame
// without speech), and ramp toward it with 0.997 per sample while speech
// continues, carrying on from the previous frame's last gain.
TEST(Doa, GateRampsOnlyWhileSpeechContinues)
{
    Search d;
    Doa_DirectionGain(d.s, 90.0f, 0);
    const float* g = Doa_DirectionGain(d.s, 90.0f, 1);      // first speech frame: all 1
    EXPECT_EQ(g[0], 1.0f);
    EXPECT_EQ(g[255], 1.0f);
    g = Doa_DirectionGain(d.s, 20.0f, 1);                   // second: ramp toward 0
    EXPECT_EQ(g[0], static_cast<float>(0.997 * 1.0 + 0.003 * 0.0));
    EXPECT_EQ(g[1], static_cast<float>(0.997 * static_cast<double>(g[0])));
    EXPECT_NEAR(g[255], std::pow(0.997, 256), 1e-5);        // about 54 % of the step in one frame
    const float last = g[255];
    g = Doa_DirectionGain(d.s, 110.0f, 1);                  // third: toward 1.25 from where it stopped
    EXPECT_EQ(g[0], static_cast<float>(0.997 * static_cast<double>(last) + 0.003 * 1.25));
    g = Doa_DirectionGain(d.s, 110.0f, 0);                  // a pause: the target at once
    for (int i = 0; i < kFrameLen; ++i) EXPECT_EQ(g[i], 1.25f);
    EXPECT_EQ(d.s->prevSpeech, 0);
}

// Without an accepted peak, a direction within 55..125 degrees is held and any
// other becomes 0. A new search holds nothing: it reports 0.
TEST(Doa, HeldDirectionAndItsLimits)
{
    const std::vector<float> pair(kPairFloats, 1.0f), zeroMask(kBins, 0.0f), ones(kBins, 1.0f);
    {
        Search fresh;
        EXPECT_EQ(fresh.s->lastDoa, 0.0f);
        EXPECT_EQ(Doa_EstimatePlain(fresh.s, pair.data(), zeroMask.data()), 0.0f);
        EXPECT_EQ(Doa_EstimateWeighted(fresh.s, pair.data(), zeroMask.data(), ones.data()), 0.0f);
    }
    const struct {
        float held, result;
    } cases[] = {{55, 55}, {125, 125}, {90, 90}, {54, 0}, {126, 0}, {30, 0}};
    for (const auto& c : cases) {
        Search d;
        d.s->lastDoa = c.held;
        EXPECT_EQ(Doa_EstimatePlain(d.s, pair.data(), zeroMask.data()), c.result) << c.held;
        EXPECT_EQ(d.s->lastDoa, c.result) << c.held;
    }
}

// A smoothed maximum at the threshold is not accepted, the next float above
// it is. Scores reach the threshold through the smoothing of a frame whose
// mask is all 0 (new score 0, smoothed = 0.9 x old). For the weighted
// threshold, 8, some score smooths to it exactly.
TEST(Doa, ThresholdIsExclusive)
{
    const std::vector<float> pair(kPairFloats, 1.0f), zeroMask(kBins, 0.0f), ones(kBins, 1.0f);
    const struct {
        bool weighted;
        float threshold;
    } kinds[] = {{true, 8.0f}, {false, 15.0f}};
    auto smoothed = [](float x) { return static_cast<float>(0.9 * static_cast<double>(x)); };
    for (const auto& kind : kinds) {
        float at = static_cast<float>(kind.threshold / 0.9) - 0.001f;
        while (smoothed(std::nextafter(at, 100.0f)) <= kind.threshold) at = std::nextafter(at, 100.0f);
        const float above = std::nextafter(at, 100.0f);
        if (kind.weighted) {
            ASSERT_EQ(smoothed(at), kind.threshold);
        }
        for (float start : {at, above}) {
            Search d;
            d.s->prevSpeech = 1;
            d.s->srpSmooth[100] = start;
            const float found = kind.weighted ? Doa_EstimateWeighted(d.s, pair.data(), zeroMask.data(), ones.data())
                                              : Doa_EstimatePlain(d.s, pair.data(), zeroMask.data());
            EXPECT_EQ(found, start == at ? 0.0f : 100.0f) << kind.threshold;
        }
    }
}

// Weighted search: bins up to 153 (below 4.8 kHz) count with their weight,
// the bins above with 0.8, and bins 0 and 240..256 not at all.
TEST(Doa, WeightedSearchBands)
{
    // One bin kept at a time: its phase-transformed contribution at angle 90
    // is the real part of a unit vector of phase 0, times the bin's weight.
    std::vector<float> pair(kPairFloats, 0.0f);
    for (int k = 0; k < kBins; ++k) {
        pair[2 * k] = 3.0f;
        pair[kSpecFloats + 2 * k] = 3.0f;
    }
    std::vector<float> weights(kBins, 0.25f);
    const struct {
        int bin;
        float score;
    } cases[] = {{0, 0.0f}, {1, 0.25f}, {153, 0.25f}, {154, 0.8f}, {239, 0.8f}, {240, 0.0f}, {256, 0.0f}};
    for (const auto& c : cases) {
        std::vector<float> mask(kBins, 0.0f);
        mask[c.bin] = 1.0f;
        Search d;
        Doa_EstimateWeighted(d.s, pair.data(), mask.data(), weights.data());
        EXPECT_NEAR(d.s->srpSmooth[90], c.score, 1e-6f) << c.bin;
    }
}

TEST(Doa, ArgMaxFirstMaximumAndNaN)
{
    std::vector<float> v(kDoaAngles, 0.0f);
    v[3] = std::numeric_limits<float>::quiet_NaN();
    v[7] = 2.0f;
    v[9] = 2.0f;
    EXPECT_EQ(Doa_ArgMax(v.data()), 7);
    v.assign(kDoaAngles, 0.0f);
    v[0] = std::numeric_limits<float>::quiet_NaN();
    v[5] = 1.0f;
    EXPECT_EQ(Doa_ArgMax(v.data()), 0) << "NaN is the first candidate and nothing is greater than it";
    v.assign(kDoaAngles, -1.0f);
    EXPECT_EQ(Doa_ArgMax(v.data()), 0);
}
