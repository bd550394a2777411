// The equaliser and the high-pass filter as the host hears them: tones through
// the exported uplink, measured against the same chain with the stage out.
// The chain's fixed gains (-10 dB on the microphones, +10 dB around the
// noise-reduction section) cancel, and the tones stay below every limiter.
#include <gtest/gtest.h>

#include <cmath>

#include "frame/core_instance.h"
#include "support/signals.h"
#include "support/uplink_host.h"

namespace {

constexpr size_t kBlock = 768;
constexpr size_t kBlocks = 60;
constexpr float kAmp = 0.05f;   // -26 dBFS: +6 dB of equaliser still clears the -6 dB output limiter

struct Uplink {
    CoreInstance* h;
    explicit Uplink(const CoreConfig& cfg) : h(TovrakMurmexCoreInit(&cfg)) {}
    ~Uplink() { TovrakMurmexCoreFree(h); }
    // Both microphones carry the signal, the echo reference is silent.
    std::vector<float> Run(const std::vector<float>& x)
    {
        const std::vector<float> silence(x.size(), 0.0f);
        return uplink::Channel(uplink::Run(h, uplink::Interleave(x, x), uplink::Interleave(silence, silence), kBlock), 0);
    }
};

CoreConfig WithEq(bool eqOn, EqBand band0 = EqBand{0, 0, 0, 0})
{
    CoreConfig cfg = uplink::Config(true);
    cfg.effectMode.eqOn = eqOn ? 1 : 0;
    cfg.effectMode.eqBands[0] = band0;
    return cfg;
}

std::vector<float> ToneBlocks(double hz, size_t blocks)
{
    return testsig::Tone(blocks * kBlock, hz, 48000.0, kAmp);
}

const EqBand kPeak6DbAt1k = {3, 1000.0f, 6.0f, 1.0f};

// Level in dB of the second half of a signal (past every start-up transient).
double TailDb(const std::vector<float>& y) { return testsig::RmsDb(&y[y.size() / 2], y.size() - y.size() / 2); }

// The bands of the built-in tuning record are what the equaliser runs until
// the host's bands are designed. With the creation's redesign request
// withdrawn they are the ones that run: flat, bit for bit.
TEST(UplinkEq, BuiltInBandsAreFlat)
{
    const auto x = testsig::Multitone(kBlocks * kBlock, 48000.0, 0.1f);
    Uplink on(WithEq(true, kPeak6DbAt1k)), off(WithEq(false));
    on.h->eqRedesignRequest = 0;
    for (int32_t i = 0; i < on.h->eq->count; ++i) {
        EXPECT_EQ(on.h->eq->bands[i].type, kBuiltinTuning.eqBands[i].type) << i;
        EXPECT_EQ(on.h->eq->bands[i].freqHz, kBuiltinTuning.eqBands[i].freqHz) << i;
    }
    EXPECT_EQ(on.Run(x), off.Run(x));
}

// Host bands of type 0 are flat too.
TEST(UplinkEq, FlatHostBandsChangeNothing)
{
    const auto x = testsig::Multitone(kBlocks * kBlock, 48000.0, 0.1f);
    Uplink on(WithEq(true)), off(WithEq(false));
    EXPECT_EQ(on.Run(x), off.Run(x));
}

TEST(UplinkEq, PeakingBandRaisesItsFrequencyBySixDb)
{
    struct Case {
        double hz, gainDb, tol;
    };
    for (Case c : {Case{1000, 6.0, 0.1}, Case{7000, 0.0, 0.3}}) {
        const auto x = ToneBlocks(c.hz, kBlocks);
        Uplink eq(WithEq(true, kPeak6DbAt1k)), ref(WithEq(false, kPeak6DbAt1k));
        EXPECT_NEAR(TailDb(eq.Run(x)) - TailDb(ref.Run(x)), c.gainDb, c.tol) << c.hz;
    }
}

// A redesign requested while the equaliser is switched off waits, and is
// carried out in the first block in which the equaliser runs again. Flipping
// eqOn directly raises no new request, so only the pending one can act.
TEST(UplinkEq, RedesignRequestedWhileOffHappensAtFirstRun)
{
    const auto x = ToneBlocks(1000, 2 * kBlocks);
    const std::vector<float> first(x.begin(), x.begin() + kBlocks * kBlock);
    const std::vector<float> second(x.begin() + kBlocks * kBlock, x.end());

    Uplink eq(WithEq(false, kPeak6DbAt1k)), ref(WithEq(false));
    EXPECT_EQ(eq.Run(first), ref.Run(first));
    EXPECT_EQ(eq.h->eqRedesignRequest, 1);

    eq.h->effect.eqOn = 1;
    const std::vector<float> firstBlock(second.begin(), second.begin() + kBlock);
    const std::vector<float> rest(second.begin() + kBlock, second.end());
    eq.Run(firstBlock);
    ref.Run(firstBlock);
    EXPECT_EQ(eq.h->eqRedesignRequest, 0);
    EXPECT_NEAR(TailDb(eq.Run(rest)) - TailDb(ref.Run(rest)), 6.0, 0.1);
}

TEST(UplinkHighPass, FiftyHertzSitsAboutSeventeenDbBelowOneKilohertz)
{
    Uplink low(WithEq(false)), mid(WithEq(false));
    const double lowDb = TailDb(low.Run(ToneBlocks(50, kBlocks)));
    const double midDb = TailDb(mid.Run(ToneBlocks(1000, kBlocks)));
    EXPECT_NEAR(lowDb - midDb, -17.6, 0.3);
    EXPECT_NEAR(midDb, 20 * log10(kAmp / sqrt(2.0)), 0.1);
}

}  // namespace
