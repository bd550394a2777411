/*
 * These tests cover a real FFT against a long-double direct DFT and against the spx_drft routines.
 * RealFft_Transform uses n + 2 floats, with bin k's real part at 2k and its imaginary part at 2k +
 * 1. The forward transform writes zero to the DC and Nyquist imaginary slots, and the inverse
 * ignores them. The inverse equals spx_drft_backward scaled by 1/n, so forward followed by inverse
 * restores the input and zeroes the two tail slots. Direction values other than kFftForward and
 * kFftInverse leave both buffers untouched. FftPlan_For returns four-lane passes that must match
 * spx_drft bit for bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dsp/fft.h"
#include "dsp/fft_radix.h"
#include "dsp/fftpack.h"

namespace {

// Pairs FftSetup_Init with FftSetup_Clear, so each test's setup is released at scope exit.
struct Fft {
    FftSetup s{};
    explicit Fft(int n) { FftSetup_Init(&s, n); }
    ~Fft() { FftSetup_Clear(&s); }
};

// The vector is sized n + 2 with the last two entries left zero. The same buffer can then hold the
// full spectrum for in-place calls.
std::vector<float> Noise(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(n + 2);
    for (int i = 0; i < n; ++i) x[i] = u(rng);
    return x;
}

// Direct sum in long double, angles reduced exactly through jk mod n.
std::vector<long double> NaiveDft(const std::vector<float>& x, int n)
{
    const long double pi = 3.141592653589793238462643383279502884L;
    std::vector<long double> X(n + 2);
    for (int k = 0; k <= n / 2; ++k) {
        long double re = 0, im = 0;
        for (int j = 0; j < n; ++j) {
            // The product j·k is formed in long and reduced mod n before scaling. This keeps the
            // angle in [0, 2π) so long-double cosl and sinl stay accurate for large n.
            const long double w = 2 * pi * static_cast<long double>((static_cast<long>(j) * k) % n) / n;
            re += x[j] * cosl(w);
            im -= x[j] * sinl(w);
        }
        X[2 * k] = re;
        X[2 * k + 1] = im;
    }
    return X;
}

class FftSizes : public ::testing::TestWithParam<int> {};

TEST_P(FftSizes, ForwardMatchesLongDoubleDft)
{
    const int n = GetParam();
    Fft f(n);
    for (unsigned seed = 1; seed <= 3; ++seed) {
        std::vector<float> x = Noise(n, seed);
        const std::vector<long double> ref = NaiveDft(x, n);
        std::vector<float> X(n + 2);
        RealFft_Transform(&f.s, x.data(), X.data(), kFftForward);
        long double peak = 0, err = 0;
        for (int i = 0; i < n + 2; ++i) {
            peak = std::max(peak, fabsl(ref[i]));
            err = std::max(err, fabsl(X[i] - ref[i]));
        }
        // The tolerance is relative to the largest reference value. For example, a peak of 100
        // allows an error of 1e-3.
        EXPECT_LT(err, 1e-5L * peak) << "n=" << n << " seed=" << seed;
        EXPECT_EQ(X[1], 0.0f);
        EXPECT_EQ(X[n + 1], 0.0f);
    }
}

TEST_P(FftSizes, InverseRestoresInputAndZeroesTail)
{
    const int n = GetParam();
    Fft f(n);
    std::vector<float> x = Noise(n, 7);
    std::vector<float> X(n + 2), y(n + 2, 99.0f);
    RealFft_Transform(&f.s, x.data(), X.data(), kFftForward);
    RealFft_Transform(&f.s, X.data(), y.data(), kFftInverse);
    // Forward then inverse must give back the input, so the inverse carries the 1/n scale.
    for (int i = 0; i < n; ++i) EXPECT_NEAR(y[i], x[i], 2e-6f) << i;
    EXPECT_EQ(y[n], 0.0f);
    EXPECT_EQ(y[n + 1], 0.0f);
}

TEST_P(FftSizes, ImpulseIsFlatAndConstantIsDc)
{
    const int n = GetParam();
    Fft f(n);
    std::vector<float> x(n + 2, 0.0f), X(n + 2);
    x[0] = 1.0f;
    RealFft_Transform(&f.s, x.data(), X.data(), kFftForward);
    for (int k = 0; k <= n / 2; ++k) {
        EXPECT_FLOAT_EQ(X[2 * k], 1.0f) << k;
        EXPECT_NEAR(X[2 * k + 1], 0.0f, 1e-6f) << k;
    }
    std::fill(x.begin(), x.begin() + n, 1.0f);
    RealFft_Transform(&f.s, x.data(), X.data(), kFftForward);
    EXPECT_FLOAT_EQ(X[0], static_cast<float>(n));
    EXPECT_EQ(X[1], 0.0f);
    // A constant input of ones sums to n in bin 0 and cancels in every other bin.
    for (int i = 2; i < n + 2; ++i) EXPECT_NEAR(X[i], 0.0f, 1e-4f) << i;
}

TEST_P(FftSizes, SignConventionOfCosineAndSine)
{
    const int n = GetParam();
    Fft f(n);
    std::vector<float> c(n + 2), s(n + 2);
    for (int j = 0; j < n; ++j) {
        // A cosine of five cycles lands in bin 5, at indices 10 and 11. Its real part is n/2. A
        // sine gives −n/2 in the imaginary part, which matches a forward kernel of e^(−iω).
        c[j] = static_cast<float>(cos(2 * M_PI * 5 * j / n));
        s[j] = static_cast<float>(sin(2 * M_PI * 5 * j / n));
    }
    RealFft_Transform(&f.s, c.data(), c.data(), kFftForward);
    RealFft_Transform(&f.s, s.data(), s.data(), kFftForward);
    const float half = n / 2.0f;
    EXPECT_NEAR(c[10], half, 1e-3f);
    EXPECT_NEAR(c[11], 0.0f, 1e-3f);
    EXPECT_NEAR(s[10], 0.0f, 1e-3f);
    EXPECT_NEAR(s[11], -half, 1e-3f);
}

TEST_P(FftSizes, InverseIgnoresImaginaryPartsOfDcAndNyquist)
{
    const int n = GetParam();
    Fft f(n);
    std::vector<float> X = Noise(n + 2, 3), clean(n + 2), junk(n + 2);
    X[1] = 0.0f;
    X[n + 1] = 0.0f;
    RealFft_Transform(&f.s, X.data(), clean.data(), kFftInverse);
    // These junk values must have no effect, so the two inverse outputs compare equal bit for bit.
    X[1] = 123.0f;
    X[n + 1] = -4567.0f;
    RealFft_Transform(&f.s, X.data(), junk.data(), kFftInverse);
    EXPECT_EQ(clean, junk);
}

TEST_P(FftSizes, InPlaceEqualsOutOfPlace)
{
    const int n = GetParam();
    Fft f(n);
    std::vector<float> x = Noise(n, 11), out(n + 2), inPlace = x;
    RealFft_Transform(&f.s, x.data(), out.data(), kFftForward);
    RealFft_Transform(&f.s, inPlace.data(), inPlace.data(), kFftForward);
    EXPECT_EQ(out, inPlace);
    std::vector<float> back(n + 2);
    RealFft_Transform(&f.s, out.data(), back.data(), kFftInverse);
    RealFft_Transform(&f.s, inPlace.data(), inPlace.data(), kFftInverse);
    EXPECT_EQ(back, inPlace);
}

TEST_P(FftSizes, OtherDirectionsTouchNothing)
{
    const int n = GetParam();
    Fft f(n);
    // −1, 2 and 1000 are neither kFftForward nor kFftInverse.
    for (int dir : {-1, 2, 1000}) {
        std::vector<float> x = Noise(n, 5), out(n + 2, 42.0f);
        const std::vector<float> before = x;
        RealFft_Transform(&f.s, x.data(), out.data(), dir);
        EXPECT_EQ(out, std::vector<float>(n + 2, 42.0f)) << dir;
        EXPECT_EQ(x, before) << dir;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, FftSizes, ::testing::Values(256, 512));

// The four-lane passes give the facility's own results, bit for bit, in both
// directions and at every length they have a plan for (each exercises other
// pass shapes), on inputs spread over many decades, with exact zeros and
// sign patterns, in place and out of place through RealFft_Transform.
TEST(Fft, PassesEqualTheFacilityBitForBit)
{
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> decade(-30, 30);
    for (int n = 8; n <= 1024; n *= 2) {
        const FftPlan* plan = FftPlan_For(n);
        ASSERT_NE(plan, nullptr) << n;
        drft_lookup l{};
        spx_drft_init(&l, n);
        std::vector<float> scratch(n);
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<float> x(n);
            for (int i = 0; i < n; ++i) {
                const float v = u(rng) * std::pow(10.0f, static_cast<float>(decade(rng)) / 3.0f);
                // Trials cycle through four patterns: signed values, every third sample exactly
                // zero, all non-negative, and signed again. The magnitudes span 10^−10 to 10^10.
                x[i] = trial % 4 == 1 && i % 3 == 0 ? 0.0f : (trial % 4 == 2 ? std::fabs(v) : v);
            }
            std::vector<float> want = x, got(n);
            spx_drft_forward(&l, want.data());
            FftPlan_Forward(plan, x.data(), got.data(), scratch.data());
            for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], want[i]) << "forward n " << n << " at " << i;

            // Backward from a spectrum, and from arbitrary half-complex data.
            for (const std::vector<float>* in : {&want, &x}) {
                std::vector<float> back = *in, mine(n);
                spx_drft_backward(&l, back.data());
                FftPlan_Backward(plan, in->data(), mine.data(), scratch.data());
                for (int i = 0; i < n; ++i) ASSERT_EQ(mine[i], back[i]) << "backward n " << n << " at " << i;
            }

            // Through the entry point, against the facility with the layout's repacking.
            Fft f(n);
            std::vector<float> spec(n + 2), inPlace = x;
            inPlace.resize(n + 2);
            RealFft_Transform(&f.s, x.data(), spec.data(), kFftForward);
            RealFft_Transform(&f.s, inPlace.data(), inPlace.data(), kFftForward);
            // spx_drft gives r0, r1, i1, …, r(n/2) in n floats. Shifting everything after r0 up by
            // one inserts the zero DC imaginary slot at index 1 and leaves index n + 1 as the zero
            // Nyquist imaginary slot.
            std::vector<float> ref(n + 2, 0.0f);
            ref[0] = want[0];
            for (int i = 1; i < n; ++i) ref[i + 1] = want[i];
            ASSERT_EQ(spec, ref) << n;
            ASSERT_EQ(inPlace, ref) << n;
            std::vector<float> hc(n);
            hc[0] = ref[0];
            // This reverses the repacking by dropping indices 1 and n + 1, turning the spectrum
            // back into spx_drft's n-float order.
            for (int i = 2; i <= n; ++i) hc[i - 1] = ref[i];
            spx_drft_backward(&l, hc.data());
            std::vector<float> time(n + 2);
            RealFft_Transform(&f.s, spec.data(), time.data(), kFftInverse);
            // The entry point's inverse must equal spx_drft_backward divided by n, exactly, not
            // approximately.
            for (int i = 0; i < n; ++i) ASSERT_EQ(time[i], hc[i] / static_cast<float>(n)) << n << " " << i;
        }
        spx_drft_clear(&l);
    }
}

TEST(Fft, LengthOneIsIdentityInBothDirections)
{
    // At length 1 the forward keeps the single sample as DC and zeroes both imaginary slots. The
    // inverse ignores the 9 placed in buf[1].
    Fft f(1);
    float buf[3] = {0.75f, 5.0f, 6.0f};
    RealFft_Transform(&f.s, buf, buf, kFftForward);
    EXPECT_EQ(buf[0], 0.75f);
    EXPECT_EQ(buf[1], 0.0f);
    EXPECT_EQ(buf[2], 0.0f);
    buf[1] = 9.0f;
    RealFft_Transform(&f.s, buf, buf, kFftInverse);
    EXPECT_EQ(buf[0], 0.75f);
    EXPECT_EQ(buf[1], 0.0f);
    EXPECT_EQ(buf[2], 0.0f);
}

}  // namespace
