/*
 * Checks the biquad design routine against a double-precision cookbook reference, checks the fixed
 * high-pass coefficient tables by their analytic and measured responses, and checks how cascades
 * handle channels, state, in-place processing and overflow. ResponseDb evaluates a cascade's
 * transfer function on the unit circle, CookbookDouble gives reference coefficients, and
 * ToneGainDb measures the gain on a sine run through a cascade. Coefficients come in the order b0,
 * b1, b2, a1, a2 with a0 normalised to 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "dsp/biquad.h"

namespace {

// Sets the sample rate that every design, response and tone here assumes.
constexpr double kFs = 16000.0;

// Magnitude response in dB of cascaded sections at f Hz.
double ResponseDb(const BiquadCoef* c, int sections, double f)
{
    // z1 is e^(-jw), the one-sample delay on the unit circle. Each section contributes (b0 + b1 z1
    // + b2 z2) / (1 + a1 z1 + a2 z2) to the product.
    const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * f / kFs);
    const std::complex<double> z2 = z1 * z1;
    std::complex<double> h = 1.0;
    for (int s = 0; s < sections; ++s)
        h *= (double(c[s].b0) + double(c[s].b1) * z1 + double(c[s].b2) * z2) /
             (1.0 + double(c[s].a1) * z1 + double(c[s].a2) * z2);
    return 20 * std::log10(std::abs(h));
}

// Cookbook design in double precision, the reference for every type.
void CookbookDouble(int type, double f, double g, double q, double out[5])
{
    // alpha = sin(w0) / 2Q and A = 10^(g/40). sa = 2 sqrt(A) alpha is used only by the shelves.
    // The types are 1 low-pass, 2 high-pass, 3 peaking, 4 low shelf, 5 high shelf, 6 and 7
    // band-pass (skirt gain Q and peak gain 1), 8 notch, and anything else all-pass.
    const double w0 = 2 * M_PI * f / kFs, c = cos(w0), s = sin(w0), alpha = s / (2 * q);
    const double A = pow(10.0, g / 40), sa = 2 * sqrt(A) * alpha;
    double b0, b1, b2, a0, a1 = -2 * c, a2;
    switch (type) {
    case 1: b0 = (1 - c) / 2, b1 = 1 - c, b2 = b0, a0 = 1 + alpha, a2 = 1 - alpha; break;
    case 2: b0 = (1 + c) / 2, b1 = -(1 + c), b2 = b0, a0 = 1 + alpha, a2 = 1 - alpha; break;
    case 3: b0 = 1 + alpha * A, b1 = -2 * c, b2 = 1 - alpha * A, a0 = 1 + alpha / A, a2 = 1 - alpha / A; break;
    case 4:
        b0 = A * ((A + 1) - (A - 1) * c + sa), b1 = 2 * A * ((A - 1) - (A + 1) * c);
        b2 = A * ((A + 1) - (A - 1) * c - sa), a0 = (A + 1) + (A - 1) * c + sa;
        a1 = -2 * ((A - 1) + (A + 1) * c), a2 = (A + 1) + (A - 1) * c - sa;
        break;
    case 5:
        b0 = A * ((A + 1) + (A - 1) * c + sa), b1 = -2 * A * ((A - 1) + (A + 1) * c);
        b2 = A * ((A + 1) + (A - 1) * c - sa), a0 = (A + 1) - (A - 1) * c + sa;
        a1 = 2 * ((A - 1) - (A + 1) * c), a2 = (A + 1) - (A - 1) * c - sa;
        break;
    case 6: b0 = q * alpha, b1 = 0, b2 = -q * alpha, a0 = 1 + alpha, a2 = 1 - alpha; break;
    case 7: b0 = alpha, b1 = 0, b2 = -alpha, a0 = 1 + alpha, a2 = 1 - alpha; break;
    case 8: b0 = 1, b1 = -2 * c, b2 = 1, a0 = 1 + alpha, a2 = 1 - alpha; break;
    default: b0 = 1 - alpha, b1 = -2 * c, b2 = 1 + alpha, a0 = 1 + alpha, a2 = 1 - alpha; break;
    }
    // Dividing by a0 gives the normalised form the design routine returns.
    out[0] = b0 / a0, out[1] = b1 / a0, out[2] = b2 / a0, out[3] = a1 / a0, out[4] = a2 / a0;
}

struct DesignCase {
    int type;
    int freqHz;
    float gainDb;
    float q;
};

class BiquadDesignTypes : public ::testing::TestWithParam<DesignCase> {};

TEST_P(BiquadDesignTypes, MatchesDoubleCookbook)
{
    const DesignCase c = GetParam();
    float b[3], a[2];
    Biquad_Design(c.type, c.freqHz, c.gainDb, c.q, b, a);
    double ref[5];
    CookbookDouble(c.type, c.freqHz, c.gainDb, c.q, ref);
    const float got[5] = {b[0], b[1], b[2], a[0], a[1]};
    // The tolerance is relative for coefficients above 1 in magnitude and absolute at 2e-6 below
    // that.
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(got[i], ref[i], 2e-6 * std::max(1.0, std::fabs(ref[i]))) << i;
}

INSTANTIATE_TEST_SUITE_P(
    AllTypes, BiquadDesignTypes,
    ::testing::Values(DesignCase{1, 1000, 0, 0.707f}, DesignCase{2, 120, 0, 0.70710678f},
                      DesignCase{3, 1000, 6, 1}, DesignCase{3, 250, -9, 2.5f}, DesignCase{4, 300, 4, 0.7f},
                      DesignCase{4, 150, -6, 1}, DesignCase{5, 4000, -3, 0.7f}, DesignCase{5, 2500, 8, 1.2f},
                      DesignCase{6, 2000, 0, 2}, DesignCase{7, 500, 0, 0.5f}, DesignCase{8, 3000, 0, 4},
                      DesignCase{9, 7000, 0, 0.9f}));

TEST(BiquadDesign, PeakingSixDbAtOneKilohertz)
{
    float b[3], a[2];
    Biquad_Design(3, 1000, 6.0f, 1.0f, b, a);
    // Biquad_Design's a array holds only a1 and a2, which map onto the struct's last two fields.
    const BiquadCoef c{b[0], b[1], b[2], a[0], a[1]};
    EXPECT_NEAR(ResponseDb(&c, 1, 1000), 6.0, 0.01);
    EXPECT_NEAR(ResponseDb(&c, 1, 50), 0.0, 0.1);
    // At 0 dB A is 1, so the numerator equals the denominator: b0 becomes 1, b1 equals a1 and b2
    // equals a2.
    Biquad_Design(3, 1000, 0.0f, 1.0f, b, a);
    EXPECT_NEAR(b[0], 1.0f, 1e-6f);
    EXPECT_NEAR(b[1], a[0], 1e-6f);
    EXPECT_NEAR(b[2], a[1], 1e-6f);
}

TEST(BiquadDesign, ReproducesDownlinkHighPassWithinAnUlp)
{
    float b[3], a[2];
    Biquad_Design(2, 120, 0.0f, 0.70710678f, b, a);
    const float got[5] = {b[0], b[1], b[2], a[0], a[1]};
    const BiquadCoef& t = DownlinkHpfCoefs[0];
    const float want[5] = {t.b0, t.b1, t.b2, t.a1, t.a2};
    for (int i = 0; i < 5; ++i) {
        // Measures the spacing of floats at the table value's magnitude, which bounds the allowed
        // difference to one unit.
        const float ulp = std::nextafter(std::fabs(want[i]), INFINITY) - std::fabs(want[i]);
        EXPECT_LE(std::fabs(got[i] - want[i]), ulp) << i;
    }
}

// Bands a host can send that the cookbook cannot design at 16 kHz: each must
// come out flat, never unstable and never NaN.
TEST(BiquadDesign, UndesignableBandsAreFlat)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Covers types outside 1..9, frequencies at or above 8000 Hz (Nyquist) or not above 0, Q that
    // is zero, negative, tiny or infinite, and non-finite or huge gains.
    const DesignCase cases[] = {
        {0, 1000, 6, 1},       {-1, 1000, 6, 1},     {10, 1000, 6, 1},    {3, 8000, 6, 1},    {3, 12000, 6, 1},
        {1, 0, 0, 1},          {2, -100, 0, 1},      {3, 1000, 6, 0},     {3, 1000, 6, -1},   {1, 1000, 0, nan},
        {3, 1000, nan, 1},     {4, 1000, inf, 1},    {5, 1000, -inf, 1},  {2, 1000, 0, inf},  {3, 1000, 1e30f, 1},
        {1, 2000, 0, 1e-30f},  {7, 16000, 0, 1},     {9, INT32_MAX, 0, 1}, {8, INT32_MIN, 0, 1},
    };
    for (const DesignCase& c : cases) {
        // Prefilling with 7 makes the check prove that every coefficient was written.
        float b[3] = {7, 7, 7}, a[2] = {7, 7};
        Biquad_Design(c.type, c.freqHz, c.gainDb, c.q, b, a);
        EXPECT_EQ(b[0], 1.0f) << c.type << " " << c.freqHz << " " << c.gainDb << " " << c.q;
        EXPECT_EQ(b[1], 0.0f);
        EXPECT_EQ(b[2], 0.0f);
        EXPECT_EQ(a[0], 0.0f);
        EXPECT_EQ(a[1], 0.0f);
    }
    // A NaN gain does not matter to a type that does not use it.
    float b[3], a[2];
    // Type 2 ignores the gain, so the design goes ahead and b0 is not the flat 1.
    Biquad_Design(2, 120, nan, 0.70710678f, b, a);
    EXPECT_NE(b[0], 1.0f);
}

TEST(BiquadCascade, UplinkHighPassResponse)
{
    struct Point {
        double hz, db, tol;
    };
    // Points in the stopband and transition band of the three-section uplink high-pass, with a
    // looser tolerance at 20 Hz where the response is steep.
    for (Point p : {Point{20, -65, 1}, Point{50, -17.6, 0.1}, Point{60, -8.7, 0.1}, Point{80, -0.8, 0.1},
                    Point{100, -0.06, 0.03}})
        EXPECT_NEAR(ResponseDb(CoreHpfCoefs, 3, p.hz), p.db, p.tol) << p.hz;
    // Requires the passband to be flat within 0.01 dB from 150 Hz up to 7975 Hz in 25 Hz steps.
    for (double f = 150; f < 8000; f += 25) EXPECT_NEAR(ResponseDb(CoreHpfCoefs, 3, f), 0.0, 0.01) << f;
}

double ToneGainDb(BiquadCascade* c, double hz)
{
    // Runs one second at 16 kHz and measures energy only over the second half, after the filter's
    // start-up transient. Each channel filters the same x into y with its own block of section
    // states, so y ends up holding the last channel's output.
    const int n = 16000;
    std::vector<float> x(n), y(n);
    for (int i = 0; i < n; ++i) x[i] = static_cast<float>(sin(2 * M_PI * hz * i / kFs));
    for (int ch = 0; ch < c->channels; ++ch)
        Biquad_Process(c, x.data(), y.data(), c->state + ch * c->sections, n);
    double ex = 0, ey = 0;
    for (int i = n / 2; i < n; ++i) ex += double(x[i]) * x[i], ey += double(y[i]) * y[i];
    return 10 * log10(ey / ex);
}

TEST(BiquadCascade, UplinkHighPassOnTones)
{
    BiquadCascade* hpf = Biquad_Create(4, 3, CoreHpfCoefs);
    // 60 bytes are 3 sections of 5 four-byte floats. 192 bytes are 4 channels times 3 sections at
    // 16 bytes of state each.
    EXPECT_EQ(hpf->coefBytes, 60);
    EXPECT_EQ(hpf->stateBytes, 192);
    EXPECT_NEAR(ToneGainDb(hpf, 1000), 0.0, 0.01);
    Biquad_Free(hpf);
    hpf = Biquad_Create(1, 3, CoreHpfCoefs);
    // Takes a single channel at 20 Hz, the deep stopband, measured on a real signal rather than
    // analytically.
    EXPECT_NEAR(ToneGainDb(hpf, 20), -65.0, 1.5);
    Biquad_Free(hpf);
}

TEST(BiquadCascade, IdentityCopiesAndInPlaceMatchesOutOfPlace)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> x(256);
    for (float& v : x) v = u(rng);

    // Null coefficients give a pass-through cascade, so the output must equal the input bit for
    // bit.
    BiquadCascade* id = Biquad_Create(1, 1, nullptr);
    std::vector<float> y(256);
    Biquad_Process(id, x.data(), y.data(), id->state, 256);
    EXPECT_EQ(y, x);
    Biquad_Free(id);

    for (int sections : {1, 3}) {
        BiquadCascade* a = Biquad_Create(1, sections, CoreHpfCoefs);
        BiquadCascade* b = Biquad_Create(1, sections, CoreHpfCoefs);
        std::vector<float> out(256), inPlace = x;
        // Three consecutive blocks compare the state carried between calls too; the in-place
        // buffer is reloaded from x before each block.
        for (int rep = 0; rep < 3; ++rep) {
            Biquad_Process(a, x.data(), out.data(), a->state, 256);
            std::copy(x.begin(), x.end(), inPlace.begin());
            Biquad_Process(b, inPlace.data(), inPlace.data(), b->state, 256);
            ASSERT_EQ(out, inPlace) << sections;
        }
        Biquad_Free(a);
        Biquad_Free(b);
    }
}

// The one-section shortcut and the per-sample cascade routine are the same
// arithmetic, and a channel's state is its own.
TEST(BiquadCascade, ChannelsKeepSeparateState)
{
    std::vector<float> x(256, 0.5f), y0(256), y1(256), ref(256);
    BiquadCascade* c = Biquad_Create(2, 1, DownlinkHpfCoefs);
    // c->state + 1 is the second channel's single section. Both start at rest, so equal outputs
    // show the two channels do not share memory.
    Biquad_Process(c, x.data(), y0.data(), c->state, 256);
    Biquad_Process(c, x.data(), y1.data(), c->state + 1, 256);
    EXPECT_EQ(y0, y1);
    BiquadState s{};
    // Filtering sample by sample with the last argument 1 (one section) must reproduce the block
    // routine exactly.
    for (int i = 0; i < 256; ++i) ref[i] = Biquad_ProcessSample(x[i], DownlinkHpfCoefs, &s, 1);
    EXPECT_EQ(ref, y0);
    Biquad_Free(c);
}

}  // namespace

// Input near the float limit overflows a section's sum; the memory it would
// keep starts again from silence, so the next block is what a fresh filter
// gives, not NaN for the rest of the call.
TEST(BiquadCascade, OverflowedMemoryStartsAgainFromSilence)
{
    for (int32_t sections : {1, 3}) {
        const BiquadCoef* coefs = sections == 1 ? DownlinkHpfCoefs : CoreHpfCoefs;
        BiquadCascade* hit = Biquad_Create(1, sections, coefs);
        BiquadCascade* fresh = Biquad_Create(1, sections, coefs);
        // Alternating +3e38 and -3e38 pushes each section's weighted sum past the float range.
        std::vector<float> huge(256, 3e38f), y(256), z(256);
        for (size_t i = 1; i < huge.size(); i += 2) huge[i] = -3e38f;
        Biquad_Process(hit, huge.data(), y.data(), hit->state, 256);
        for (int32_t s = 0; s < sections; ++s) {
            EXPECT_TRUE(std::isfinite(hit->state[s].y1) && std::isfinite(hit->state[s].y2)) << sections;
        }
        std::vector<float> x(256);
        for (int i = 0; i < 256; ++i) x[i] = 0.5f * static_cast<float>(sin(2 * M_PI * 1000.0 * i / 16000.0));
        Biquad_Process(hit, x.data(), y.data(), hit->state, 256);
        Biquad_Process(fresh, x.data(), z.data(), fresh->state, 256);
        // Exact equality with a fresh cascade shows the overflowed memory was cleared to zero
        // rather than merely kept finite.
        EXPECT_EQ(y, z) << sections;
        Biquad_Free(hit);
        Biquad_Free(fresh);
    }
}
