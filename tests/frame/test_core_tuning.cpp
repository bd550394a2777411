// The built-in tuning record and what applying it derives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "frame/core_instance.h"
#include "support/uplink_host.h"

namespace {
using Uplink = uplink::Instance;
}  // namespace

// The built-in record gives -10 dB on the microphone, 0 dB on the reference and +10 dB both before
// and after noise reduction, with no delay on either path.
TEST(CoreTuning, DerivedValuesOfTheBuiltInRecord)
{
    Uplink up;
    // 10^(-10/20) and 10^(10/20) as the float power of a float exponent.
    EXPECT_EQ(up.h->micGain, powf(10.0f, -0.5f));
    EXPECT_EQ(up.h->micGain, 0.316227764f);
    EXPECT_EQ(up.h->refGain, 1.0f);
    EXPECT_EQ(up.h->preNrGain, powf(10.0f, 0.5f));
    EXPECT_EQ(up.h->postNrGain, 3.1622777f);
    EXPECT_EQ(up.h->refDelay, 0);
    EXPECT_EQ(up.h->micDelay, 0);
    // The instance holds its own copy, byte for byte equal to the built-in record.
    EXPECT_EQ(memcmp(up.h->tuning, &kBuiltinTuning, sizeof(CoreTuning)), 0);
}

TEST(CoreTuning, DelaysRoundHalfAwayFromZero)
{
    struct Case {
        float ms;
        int32_t samples;
    };
    // Milliseconds become 16 samples each, rounded half away from zero: 2.5 ms gives 40, 1.03125
    // ms gives 16.5 and so 17, 1.0312 ms gives 16.4992 and so 16, and -1.03125 ms gives -17.
    const Case cases[] = {{1.03f, 16}, {1.0312f, 16}, {1.03125f, 17}, {0.0f, 0}, {2.5f, 40}, {-1.03125f, -17}};
    for (const Case& c : cases) {
        Uplink up;
        CoreTuning src = *up.h->tuning;
        src.refDelayMs = c.ms;
        src.micDelayMs = c.ms;
        // Selector 0 copies both delays and derives their sample counts.
        Core_ApplyTuning(up.h, &src, 0);
        EXPECT_EQ(up.h->refDelay, c.samples) << c.ms;
        EXPECT_EQ(up.h->micDelay, c.samples) << c.ms;
    }
}

TEST(CoreTuning, GainsFromSectionZero)
{
    Uplink up;
    CoreTuning src = *up.h->tuning;
    src.micGainDb = -6.0f;
    src.refGainDb = 3.0f;
    src.preNrGainDb = 0.5f;
    src.postNrGainDb = -20.0f;
    // Section 0 also carries the four gains; -20 dB derives to exactly 0.1f, and the record itself
    // takes the new dB values.
    EXPECT_EQ(Core_ApplyTuning(up.h, &src, 0), 0);
    EXPECT_EQ(up.h->micGain, powf(10.0f, static_cast<float>(-6.0 / 20.0)));
    EXPECT_EQ(up.h->refGain, powf(10.0f, static_cast<float>(3.0 / 20.0)));
    EXPECT_EQ(up.h->preNrGain, powf(10.0f, static_cast<float>(0.5 / 20.0)));
    EXPECT_EQ(up.h->postNrGain, 0.1f);
    EXPECT_EQ(up.h->tuning->micGainDb, -6.0f);
}

TEST(CoreTuning, SelectorsSevenAndAboveElevenDoNothing)
{
    for (uint32_t selector : {7u, 12u, 1000u}) {
        Uplink up;
        CoreTuning src;
        memset(&src, 0x7F, sizeof(src));   // every float a huge value
        const CoreTuning before = *up.h->tuning;
        const float micGain = up.h->micGain;
        // Even with these selectors the call returns 0, and neither the record nor the derived
        // microphone gain changes.
        EXPECT_EQ(Core_ApplyTuning(up.h, &src, selector), 0);
        EXPECT_EQ(memcmp(&before, up.h->tuning, sizeof(CoreTuning)), 0) << selector;
        EXPECT_EQ(up.h->micGain, micGain);
    }
}

// Selector 11 is 0..10 in turn: the same record, the same derived values and
// the same processing afterwards.
TEST(CoreTuning, SelectorElevenEqualsEachInTurn)
{
    CoreTuning src = kBuiltinTuning;
    src.micGainDb = -4.0f;
    src.refDelayMs = 2.0f;
    src.preNrGainDb = 6.0f;
    src.gateParams.thresholdDb = -50.0f;
    src.outLimiterParams.thresholdDb = -12.0f;
    // Set to a value the built-in record lacks, so a copy would be visible in the check below.
    src.spareSection[1] = 99.0f;

    Uplink all, each;
    // kTuningSections as the selector applies every section at once; the loop applies each lower
    // selector one by one.
    Core_ApplyTuning(all.h, &src, kTuningSections);
    for (uint32_t s = 0; s < kTuningSections; ++s) Core_ApplyTuning(each.h, &src, s);
    EXPECT_EQ(memcmp(all.h->tuning, each.h->tuning, sizeof(CoreTuning)), 0);
    EXPECT_EQ(all.h->micGain, each.h->micGain);
    EXPECT_EQ(all.h->preNrGain, each.h->preNrGain);
    // 2 ms at 16 samples per millisecond gives 32.
    EXPECT_EQ(all.h->refDelay, 32);
    EXPECT_EQ(each.h->refDelay, 32);
    EXPECT_EQ(all.h->tuning->spareSection[1], 10.0f) << "no selector applies the spare section";

    std::vector<float> m(8 * 768);
    for (size_t i = 0; i < m.size(); ++i) m[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    auto mic = uplink::Interleave(m, m);
    // Identical records and derived values must also give identical output for the same sine
    // input.
    EXPECT_EQ(uplink::Run(all.h, mic, mic, 768), uplink::Run(each.h, mic, mic, 768));
}
