/*
 * Checks the spectrum helpers on seeded noise: addition and complex multiplication with the output
 * aliasing an operand, per-bin gain, power, recursive smoothing, the variance of a 256-sample
 * frame, convolution with a 257-value operand, and pre-emphasis with its carried state. Spectra
 * are interleaved pairs, bin k's real part at float 2k and its imaginary part at 2k + 1. Most
 * checks demand exact equality, so they fix the order of the arithmetic as well as the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "dsp/spectrum.h"
#include "support/signals.h"

namespace {

std::vector<float> Noise(size_t n, unsigned seed) { return testsig::Noise(n, seed); }

// Every bin holds the same complex value re + i·im: (1, 0) is the multiplicative identity and (0,
// 1) is i.
std::vector<float> AllBins(float re, float im)
{
    std::vector<float> s(kSpecFloats);
    for (int k = 0; k < kBins; ++k) {
        s[2 * k] = re;
        s[2 * k + 1] = im;
    }
    return s;
}

TEST(Spectrum, AddInPlaceDoubles)
{
    std::vector<float> x = Noise(kSpecFloats, 1);
    const std::vector<float> orig = x;
    // Output and both inputs are one buffer, so each element must be read before it is written;
    // doubling is exact in float, which is why EXPECT_EQ holds.
    Spec_Add(x.data(), x.data(), x.data());
    for (int f = 0; f < kSpecFloats; ++f) EXPECT_EQ(x[f], 2.0f * orig[f]);
}

TEST(Spectrum, MulByOneAndByIWithOutputAliasingEitherOperand)
{
    const std::vector<float> x = Noise(kSpecFloats, 2);
    std::vector<float> a = x, one = AllBins(1, 0);
    Spec_Mul(a.data(), one.data(), a.data());
    EXPECT_EQ(a, x);
    std::vector<float> i = AllBins(0, 1);
    // Here the output aliases the second operand. (a + bi)·i = −b + ai, and the check fails if bin
    // k's real part is overwritten before its imaginary part has been computed from it.
    Spec_Mul(x.data(), i.data(), i.data());
    for (int k = 0; k < kBins; ++k) {
        EXPECT_EQ(i[2 * k], -x[2 * k + 1]) << k;
        EXPECT_EQ(i[2 * k + 1], x[2 * k]) << k;
    }
}

TEST(Spectrum, GainPowerAndSmoothing)
{
    std::vector<float> x = Noise(kSpecFloats, 3);
    // One gain per bin: bin 7 is silenced and bin 256, the last, is halved.
    std::vector<float> gain(kBins, 1.0f);
    gain[7] = 0.0f;
    gain[256] = 0.5f;
    std::vector<float> y(kSpecFloats);
    Spec_ApplyGain(x.data(), gain.data(), y.data());
    for (int f = 0; f < kSpecFloats; ++f) {
        // Float f belongs to bin f / 2, so floats 14 and 15 must be 0 and floats 512 and 513
        // halved.
        const float expect = (f / 2 == 7) ? 0.0f : (f / 2 == 256 ? 0.5f * x[f] : x[f]);
        EXPECT_EQ(y[f], expect) << f;
    }

    // Bin 3 becomes 3 + 4i, whose power 3² + 4² = 25 is exact.
    x[6] = 3.0f;
    x[7] = 4.0f;
    std::vector<float> p(kBins);
    Spec_Power(x.data(), p.data());
    EXPECT_EQ(p[3], 25.0f);

    std::vector<float> s = Noise(kBins, 4);
    const std::vector<float> q = Noise(kBins, 5), before = s;
    // As the checks show, Spec_Smooth(s, a, q) leaves a·s + (1 − a)·q: a = 1 keeps s and a = 0
    // copies q.
    Spec_Smooth(s.data(), 1.0f, q.data());
    EXPECT_EQ(s, before);
    Spec_Smooth(s.data(), 0.0f, q.data());
    EXPECT_EQ(s, q);
    // Smoothing toward the power of x with factor 0 makes s exactly the p computed above.
    Spec_SmoothPower(s.data(), 0.0f, x.data());
    EXPECT_EQ(s, p);
    // s now equals p, so 0.25 gives 0.25·p + 0.75·q; FLOAT_EQ allows for the rounding of the two
    // products.
    Spec_Smooth(s.data(), 0.25f, q.data());
    for (int k = 0; k < kBins; ++k) EXPECT_FLOAT_EQ(s[k], 0.75f * q[k] + 0.25f * p[k]);
}

TEST(Spectrum, VarianceIsPopulationVariance)
{
    std::vector<float> x(kFrameLen, 0.5f);
    EXPECT_EQ(Frame_Variance256(x.data()), 0.0f);
    // Alternating ±1 has mean 0 and mean square 1, so the population variance is 1; dividing by n
    // − 1 would give 256/255.
    for (int i = 0; i < kFrameLen; ++i) x[i] = (i % 2) ? -1.0f : 1.0f;
    EXPECT_EQ(Frame_Variance256(x.data()), 1.0f);
}

TEST(Spectrum, ConvolutionWithUnitAndSmoothingKernels)
{
    const std::vector<float> b = Noise(kBins, 6);
    std::vector<float> out(kBins + 40, -1.0f);
    const float unit = 1.0f;
    // The return value is the output length, n + 257 − 1.
    EXPECT_EQ(Fir257_Convolve(&unit, 1, b.data(), out.data()), 257);
    for (int k = 0; k < kBins; ++k) EXPECT_EQ(out[k], b[k]);

    const float tri[3] = {0.25f, 0.5f, 0.25f};
    EXPECT_EQ(Fir257_Convolve(tri, 3, b.data(), out.data()), 259);
    // b counts as zero outside 0..256, so out[j + 1] is centred on b[j], and out[0] and out[258]
    // each see only one tap.
    auto at = [&](int j) { return (j < 0 || j > 256) ? 0.0f : b[j]; };
    for (int j = 0; j < kBins; ++j) EXPECT_FLOAT_EQ(out[j + 1], 0.25f * at(j - 1) + 0.5f * at(j) + 0.25f * at(j + 1));
    EXPECT_EQ(out[0], 0.25f * b[0]);
    EXPECT_EQ(out[258], 0.25f * b[256]);
}

// Each output is its terms b[m] a[j - m] added in ascending m from 0, bit for
// bit: the noise suppressor's smoothing depends on that order. Magnitudes
// spread over many decades, so any other order rounds differently somewhere.
TEST(Spectrum, ConvolutionAddsInAscendingTapOrder)
{
    std::vector<float> b = Noise(kBins, 8);
    // Scales b by powers of ten cycling through nine decades, and a below through five.
    for (int k = 0; k < kBins; ++k) b[k] *= std::pow(10.0f, static_cast<float>(k % 9) - 4.0f);
    for (int n : {1, 3, 31}) {
        std::vector<float> a = Noise(static_cast<size_t>(n), 9 + n);
        for (int i = 0; i < n; ++i) a[i] *= std::pow(10.0f, static_cast<float>(i % 5) - 2.0f);
        std::vector<float> out(n + kBins - 1);
        ASSERT_EQ(Fir257_Convolve(a.data(), n, b.data(), out.data()), n + kBins - 1);
        for (int j = 0; j < n + kBins - 1; ++j) {
            float acc = 0.0f;
            // The reference adds the same terms in float, m ascending from max(0, j − n + 1) to
            // min(j, 256).
            for (int m = std::max(0, j - n + 1); m <= std::min(j, kBins - 1); ++m) acc += b[m] * a[j - m];
            ASSERT_EQ(out[j], acc) << "n " << n << " j " << j;
        }
    }
}

TEST(Spectrum, PreEmphasisCarriesStateAcrossFrames)
{
    const std::vector<float> x = Noise(kFrameLen, 7);
    std::vector<float> out(kFrameLen);
    float state = 0.3f;
    // With coefficient 0 the input passes unchanged, and the state becomes the last input sample
    // whatever it held before.
    PreEmphasis_Process(out.data(), x.data(), 0.0f, &state);
    EXPECT_EQ(out, x);
    EXPECT_EQ(state, x[255]);

    const std::vector<float> c(kFrameLen, 0.8f);
    state = 0.5f;
    // Output is x[n] − c·x[n − 1], with the state standing in for x[−1]: 0.8 − 0.5 first, then 0.
    PreEmphasis_Process(out.data(), c.data(), 1.0f, &state);
    EXPECT_FLOAT_EQ(out[0], 0.8f - 0.5f);
    for (int i = 1; i < kFrameLen; ++i) EXPECT_EQ(out[i], 0.0f);
    // The state is now 0.8, so a constant input yields zeros from the first sample on.
    PreEmphasis_Process(out.data(), c.data(), 1.0f, &state);
    for (int i = 0; i < kFrameLen; ++i) EXPECT_EQ(out[i], 0.0f);
}

}  // namespace
