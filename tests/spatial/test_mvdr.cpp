#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "spatial/mvdr.h"
#include "spatial/spatial_fixtures.h"
#include "support/plane_wave.h"

namespace {

using cd = std::complex<double>;

struct Beamformer {
    MvdrState* s = Mvdr_Create();
    ~Beamformer() { Mvdr_Free(s); }
};

// w^H a(theta) of bin k, a(theta) the pair's response to a plane wave from theta.
cd Response(const MvdrState* s, int k, double angleDeg)
{
    const double f = 31.25 * k;
    cd r = 0.0;
    const double pos[2] = {-0.025, 0.025};
    for (int m = 0; m < 2; ++m) {
        const double tau = -pos[m] * std::cos(angleDeg * M_PI / 180.0) / 342.0;
        const cd a = std::polar(1.0, -2.0 * M_PI * f * tau);
        const cd w(s->weights[k][2 * m], s->weights[k][2 * m + 1]);
        r += std::conj(w) * a;
    }
    return r;
}

double Db(double amplitude) { return 20.0 * std::log10(amplitude); }

// Noise-only updates (no speech) from a pair of microphone streams.
void LearnNoise(MvdrState* s, const planewave::Pair& p, float scale, int frames)
{
    spatialtest::PairAnalyzer an;
    std::vector<float> m1(256), m2(256), ones(kBins, 1.0f);
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < 256; ++i) {
            m1[i] = scale * p.mic1[256 * f + i];
            m2[i] = scale * p.mic2[256 * f + i];
        }
        Mvdr_UpdateCovariance(s, an.Next(m1.data(), m2.data()), 90.0f, 0, ones.data(), ones.data());
    }
}

constexpr int kFrames = 60;

const planewave::Pair& DiffuseField()
{
    // rms 1 (0 dBFS) on each microphone; scaled per case.
    static const planewave::Pair p = planewave::Diffuse(256 * kFrames, 31, std::sqrt(3.0f));
    return p;
}

}  // namespace

TEST(Mvdr, SteeringIsBroadside)
{
    Beamformer b;
    for (int k = 0; k < kBins; ++k) {
        for (int m = 0; m < 2; ++m) {
            EXPECT_EQ(b.s->steering[k][2 * m], 1.0f) << k;
            EXPECT_LT(std::fabs(b.s->steering[k][2 * m + 1]), 2e-7f) << k;
        }
    }
}

// An identity covariance weights both microphones alike: the plain average.
TEST(Mvdr, IdentityCovarianceGivesHalfAndHalf)
{
    Beamformer b;
    for (int k = 1; k < kBins; ++k) {
        Mvdr_BinWeights(b.s, k);
        for (int m = 0; m < 2; ++m) {
            EXPECT_NEAR(b.s->weights[k][2 * m], 0.5f, 1e-6f) << k;
            EXPECT_NEAR(b.s->weights[k][2 * m + 1], 0.0f, 1e-6f) << k;
        }
    }
}

TEST(Mvdr, InverseOfIdentityAndZero)
{
    Cmat2 id = {{1, 0, 0, 0, 0, 0, 1, 0}}, zero = {}, inv;
    Cmat2_Inverse(&id, &inv);
    for (int e = 0; e < 8; ++e) EXPECT_NEAR(inv.v[e], id.v[e], 1e-7f) << e;
    Cmat2_Inverse(&zero, &inv);
    for (int e = 0; e < 8; ++e) EXPECT_EQ(inv.v[e], 0.0f) << e;
}

// The look direction passes at 0 dB whatever the noise level. Quiet fields
// keep the weights of the regularised inverse bit for bit; at -20 dBFS that
// route would lose about 29 dB to its 1e-15 guard, and at 0 dBFS the
// determinant's square overflows single precision.
TEST(Mvdr, DistortionlessAtAnyNoiseLevel)
{
    for (float levelDb : {-50.0f, -35.0f, -20.0f, 0.0f}) {
        Beamformer b;
        LearnNoise(b.s, DiffuseField(), std::pow(10.0f, levelDb / 20.0f), kFrames);
        double worst = 0.0;
        bool sameAsInverse = true;
        for (int k = 1; k < kBins; ++k) {
            Mvdr_BinWeights(b.s, k);
            worst = std::max(worst, std::fabs(Db(std::abs(Response(b.s, k, 90.0)))));
            Cmat2 inv;
            float w[4];
            Cmat2_Inverse(&b.s->loadedCov[k], &inv);
            Mvdr_Weights(&inv, b.s->steering[k], w);
            sameAsInverse = sameAsInverse && memcmp(w, b.s->weights[k], sizeof(w)) == 0;
        }
        EXPECT_LT(worst, 0.5) << levelDb << " dBFS";
        if (levelDb <= -40.0f) {
            EXPECT_TRUE(sameAsInverse) << levelDb << " dBFS";
        }
    }
}

// A loud point source of noise off broadside is nulled while broadside passes.
TEST(Mvdr, NullsADirectionalNoise)
{
    const planewave::Pair p = planewave::FromDirection(testsig::Noise(256 * kFrames, 8, 0.17f), 30.0);
    Beamformer b;
    LearnNoise(b.s, p, 1.0f, kFrames);
    for (int k : {20, 60, 120, 200}) {
        Mvdr_BinWeights(b.s, k);
        EXPECT_NEAR(Db(std::abs(Response(b.s, k, 90.0))), 0.0, 0.1) << k;
        EXPECT_LT(Db(std::abs(Response(b.s, k, 30.0))), -20.0) << k;
    }
}

// A source at broadside reaches both microphones alike, so its covariance is
// singular. However loud it is, the look direction still passes at 0 dB and
// the weights stay those of the plain average (|w|^2 = 0.5): they neither
// silence the bin nor raise what differs between the microphones (their own
// noise) by their size. Single-precision rounding of a loud field's entries
// once swamped the fixed loading: at 0 dBFS the low bins' weights reached
// |w|^2 = 1e18 and silenced the look direction.
TEST(Mvdr, BroadsideSourceAtAnyLevel)
{
    const planewave::Pair p = planewave::FromDirection(testsig::Noise(256 * kFrames, 8, 1.0f), 90.0);
    for (float levelDb : {-60.0f, -40.0f, -20.0f, 0.0f, 20.0f}) {
        Beamformer b;
        LearnNoise(b.s, p, std::pow(10.0f, levelDb / 20.0f), kFrames);
        for (int k = 1; k < kBins; ++k) {
            Mvdr_BinWeights(b.s, k);
            const float* w = b.s->weights[k];
            const double power = w[0] * w[0] + w[1] * w[1] + w[2] * w[2] + w[3] * w[3];
            ASSERT_NEAR(Db(std::abs(Response(b.s, k, 90.0))), 0.0, 0.1) << levelDb << " dBFS, bin " << k;
            ASSERT_LT(power, 0.51) << levelDb << " dBFS, bin " << k;
        }
    }
}

// With no signal, the noise covariance decays from the identity by 0.92 per
// frame; the loaded copy divides the bins below 400 Hz by 5 and adds 12.
TEST(Mvdr, CovarianceDecaysInSilence)
{
    Beamformer b;
    const std::vector<float> zero(kPairFloats, 0.0f), ones(kBins, 1.0f);
    float diag = 1.0f;
    for (int f = 0; f < 30; ++f) {
        Mvdr_UpdateCovariance(b.s, zero.data(), 90.0f, 0, ones.data(), ones.data());
        diag = static_cast<float>(0.92 * static_cast<double>(diag));
    }
    for (int k : {0, 12, 13, 256}) {
        const Cmat2& n = b.s->noiseCov[k];
        const Cmat2& l = b.s->loadedCov[k];
        EXPECT_EQ(n.v[0], diag) << k;
        EXPECT_EQ(n.v[6], diag) << k;
        EXPECT_EQ(n.v[2], 0.0f) << k;
        const float low = k <= 12 ? diag / 5.0f : diag;
        EXPECT_EQ(l.v[0], low + 12.0f) << k;
        EXPECT_EQ(l.v[6], low + 12.0f) << k;
    }
    Mvdr_BinWeights(b.s, 100);
    EXPECT_NEAR(b.s->weights[100][0], 0.5f, 1e-6f);
    EXPECT_NEAR(b.s->weights[100][2], 0.5f, 1e-6f);
}

// In speech frames the update depends on the direction: from 50..130 degrees
// (inclusive) masked low-gain bins enter slowly (0.6 keep), elsewhere fast
// (0.92 keep) with a looser gain test; a bin whose mask is 0 only decays.
TEST(Mvdr, SpeechFrameUpdateByDirection)
{
    const struct {
        float doa;
        float gain;
        float keep;
    } cases[] = {{50.0f, 0.1f, 0.6f},  {130.0f, 0.1f, 0.6f}, {49.9f, 0.1f, 0.92f},
                 {130.1f, 0.1f, 0.92f}, {90.0f, 0.2f, 0.6f}, {30.0f, 0.2f, 0.92f}};
    std::vector<float> pair(kPairFloats, 0.0f);
    pair[2 * 40] = 100.0f;                      // bin 40 of microphone 1 only
    std::vector<float> mask(kBins, 0.0f);
    mask[40] = 1.0f;
    for (const auto& c : cases) {
        Beamformer b;
        const std::vector<float> gains(kBins, c.gain);
        Mvdr_UpdateCovariance(b.s, pair.data(), c.doa, 1, mask.data(), gains.data());
        // A masked bin: the new term enters when the gain passes the test of the case.
        const bool target = c.keep == 0.6f;
        const bool enters = target ? c.gain < 0.15f : c.gain < 0.25f;
        const float e = target ? 0.0625f : 0.125f;
        const float expect = static_cast<float>(c.keep * 1.0 + (1.0 - c.keep) * (enters ? 10000.0f * e : 0.0f));
        EXPECT_FLOAT_EQ(b.s->noiseCov[40].v[0], expect) << c.doa << " " << c.gain;
        // An unmasked bin only decays.
        EXPECT_FLOAT_EQ(b.s->noiseCov[41].v[0], c.keep) << c.doa;
    }
}
