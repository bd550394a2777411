/*
 * These tests cover a six-band EQ bank that filters 256-sample blocks in place. Host wires the
 * bank to a host-owned EffectMode band table and a request flag. When the flag is set, processing
 * redesigns every band from that table and clears the flag. Host edits made without the flag leave
 * the filters as they were. Eq_RedesignBand designs one band from a table and truncates type and
 * frequency. It leaves a flat section for types 0, −1 and 10 and for 9000 Hz or NaN frequencies,
 * stores the raw parameters, and zeroes that band's filter state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/eq.h"

namespace {

// This returns the bank's gain in dB at hz. It runs 16384 samples of a 0.1-amplitude sine at 16
// kHz through the bank in 256-sample blocks. It then compares energies over the second half only,
// so the filter's start-up transient is left out.
double ToneGainDb(EqBank* eq, double hz)
{
    const int n = 256 * 64;
    std::vector<float> x(n), y(n);
    for (int i = 0; i < n; ++i) x[i] = y[i] = static_cast<float>(0.1 * sin(2 * M_PI * hz * i / 16000.0));
    for (int at = 0; at < n; at += 256) Eq_Process(eq, &y[at], 256);
    double ex = 0, ey = 0;
    for (int i = n / 2; i < n; ++i) ex += double(x[i]) * x[i], ey += double(y[i]) * y[i];
    return 10 * log10(ey / ex);
}

struct Host {
    EffectMode fx{};
    int32_t request = 0;
    EqBank* eq = Eq_Create();
    Host()
    {
        // The bank keeps these pointers rather than copies, so later writes to fx and request
        // reach it. This Host must therefore outlive the bank.
        eq->redesignRequest = &request;
        eq->eqSource = fx.eqBands;
    }
    ~Host() { Eq_Free(eq); }
};

TEST(Eq, CreatedFlatAndCopiesInput)
{
    Host h;
    EXPECT_EQ(h.eq->count, 6);
    std::vector<float> x(256), y(256);
    for (int i = 0; i < 256; ++i) x[i] = y[i] = std::sin(0.1f * i);
    Eq_Process(h.eq, y.data(), 256);
    EXPECT_EQ(x, y);
}

TEST(Eq, PendingRequestRedesignsAllBandsFromHostAndClears)
{
    Host h;
    // Band 2 is type 3 at 1000 Hz with 6 dB gain. The test expects a +6 dB rise at 1000 Hz and
    // about 0 dB at 100 Hz and 6000 Hz.
    h.fx.eqBands[2] = EqBand{3, 1000.0f, 6.0f, 1.0f};
    h.request = 1;
    EXPECT_NEAR(ToneGainDb(h.eq, 1000), 6.0, 0.05);
    EXPECT_EQ(h.request, 0);
    EXPECT_EQ(h.eq->bands[2].type, 3.0f);
    EXPECT_EQ(h.eq->bands[2].freqHz, 1000.0f);
    EXPECT_NEAR(ToneGainDb(h.eq, 100), 0.0, 0.1);
    EXPECT_NEAR(ToneGainDb(h.eq, 6000), 0.0, 0.1);

    // Without a request the host's later edits do not reach the filters.
    h.fx.eqBands[2].gainDb = -6.0f;
    EXPECT_NEAR(ToneGainDb(h.eq, 1000), 6.0, 0.05);
    h.request = 1;
    EXPECT_NEAR(ToneGainDb(h.eq, 1000), -6.0, 0.05);
}

TEST(Eq, RedesignTruncatesTypeAndFrequency)
{
    struct Case {
        EqBandParams band;
        bool flat;
    };
    // The first case, 3.7 and 1000.9, is expected to design a real filter. The others expect the
    // band to stay flat.
    for (Case c : {Case{{3.7f, 1000.9f, 6, 1}, false}, Case{{10, 1000, 6, 1}, true}, Case{{-1, 1000, 6, 1}, true},
                   Case{{0, 1000, 6, 1}, true}, Case{{3, 9000, 6, 1}, true}, Case{{3, NAN, 6, 1}, true}}) {
        Host h;
        EqBandParams table[6] = {};
        table[4] = c.band;
        Eq_RedesignBand(h.eq, table, 4);
        // A flat section has coefficients b0 = 1 with all others 0.
        const BiquadCoef k = h.eq->filters[4]->coefs[0];
        const bool flat = k.b0 == 1 && k.b1 == 0 && k.b2 == 0 && k.a1 == 0 && k.a2 == 0;
        EXPECT_EQ(flat, c.flat) << c.band.type << " " << c.band.freqHz;
        // The bank stores the parameters exactly as given, without truncation.
        EXPECT_EQ(0, memcmp(&h.eq->bands[4], &c.band, sizeof(EqBandParams)));
    }
    Host h;
    EqBandParams a[6] = {}, b[6] = {};
    a[0] = {3.7f, 1000.9f, 6, 1};
    b[0] = {3, 1000, 6, 1};
    Eq_RedesignBand(h.eq, a, 0);
    const BiquadCoef ka = h.eq->filters[0]->coefs[0];
    Eq_RedesignBand(h.eq, b, 0);
    // 3.7 and 1000.9 produce coefficients identical to 3 and 1000, which shows the truncation.
    EXPECT_EQ(0, memcmp(&ka, &h.eq->filters[0]->coefs[0], sizeof(BiquadCoef)));
}

TEST(Eq, RedesignClearsThatBandsState)
{
    Host h;
    EqBandParams p[6] = {};
    p[1] = {2, 500, 0, 0.7f};
    Eq_RedesignBand(h.eq, p, 1);
    std::vector<float> x(256, 0.5f);
    Eq_Process(h.eq, x.data(), 256);
    // A constant 0.5 input leaves nonzero output history in band 1. This gives the redesign
    // something to clear.
    EXPECT_NE(h.eq->filters[1]->state[0].y1, 0.0f);
    Eq_RedesignBand(h.eq, p, 1);
    const BiquadState s = h.eq->filters[1]->state[0];
    EXPECT_EQ(s.x1, 0.0f);
    EXPECT_EQ(s.x2, 0.0f);
    EXPECT_EQ(s.y1, 0.0f);
    EXPECT_EQ(s.y2, 0.0f);
}

}  // namespace
