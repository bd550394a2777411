/*
 * Checks the generated test programme, produced 256 samples per TestSignal_Generate call at 16
 * kHz. One cycle is 32000 samples of silence followed by 33 segments of 48000 samples, each
 * followed by 32000 more of silence. The segments are three sweeps and then 30 tones from
 * TestToneTable, and the whole cycle repeats exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/test_signal.h"

namespace {

constexpr int kFrame = 256;
constexpr int kSegment = 48000;
constexpr int kSilence = 32000;
constexpr int kCycle = 33 * (kSegment + kSilence);   // 165 s

// Generates `samples` samples (rounded up to whole frames).
std::vector<float> Programme(TestSignalState* s, size_t samples)
{
    // Rounds the length up to a whole number of 256-sample calls.
    std::vector<float> out((samples + kFrame - 1) / kFrame * kFrame);
    for (size_t at = 0; at < out.size(); at += kFrame) TestSignal_Generate(s, &out[at]);
    return out;
}

TEST(TestSignal, ProgrammeRepeatsBitForBitEveryCycle)
{
    TestSignalState* s = TestSignal_Create();
    // Two cycles plus one call; the first cycle is compared sample by sample with the second.
    const std::vector<float> y = Programme(s, 2 * static_cast<size_t>(kCycle) + kFrame);
    for (size_t i = 0; i < static_cast<size_t>(kCycle); ++i) ASSERT_EQ(y[i], y[i + kCycle]) << i;
    TestSignal_Free(s);
}

TEST(TestSignal, SilenceThenSweepsThenTones)
{
    TestSignalState* s = TestSignal_Create();
    const std::vector<float> y = Programme(s, kCycle);
    // The first 125 calls are the opening 2 s of silence.
    for (int i = 0; i < kSilence; ++i) ASSERT_EQ(y[i], 0.0f) << i;

    const int firstSweep = kSilence;
    // 3 · 80000 + 32000: three sweep segments with their silences, plus the opening silence.
    const int firstTone = 3 * (kSegment + kSilence) + kSilence;
    EXPECT_EQ(firstTone, 272000);
    float peak = 0.0f;
    for (int k = 0; k < 33; ++k) {
        const int start = kSilence + k * (kSegment + kSilence);
        EXPECT_EQ(y[start], 0.0f) << "segment " << k;                // fade-in at 0, phase 0
        EXPECT_NEAR(y[start + kSegment - 1], 0.0f, 1e-7f) << k;      // fade-out cos(pi/2)
        for (int i = start - kSilence; i < start; ++i) ASSERT_EQ(y[i], 0.0f) << i;
        // Samples 10000 to 38000 of each segment lie clear of the 8000-sample fades, so the peak
        // reflects the full amplitude.
        for (int i = start + 10000; i < start + 38000; ++i) peak = std::max(peak, std::fabs(y[i]));
    }
    EXPECT_NEAR(peak, 0.3548f, 2e-4f);

    // Zero crossings in the steady middle give each segment's frequency: the
    // first tone is 100 Hz, the last 1550 Hz, and a sweep's middle is near 4 kHz.
    auto freqAround = [&](int start, int from, int len) {
        int crossings = 0;
        for (int i = start + from + 1; i < start + from + len; ++i) crossings += (y[i - 1] < 0) != (y[i] < 0);
        // A tone crosses zero twice per period, so the frequency is crossings · 16000 / (2 · len).
        return crossings * 16000.0 / (2.0 * len);
    };
    EXPECT_NEAR(freqAround(firstTone, 10000, 16000), 100.0, 1.0);
    EXPECT_NEAR(freqAround(firstTone + 29 * (kSegment + kSilence), 10000, 16000), 1550.0, 1.0);
    // A 400-sample window around sample 24000, the middle of the sweep, where a 20 Hz to 8000 Hz
    // sweep that is linear in time would be at 4010 Hz.
    EXPECT_NEAR(freqAround(firstSweep, 23800, 400), 20 + 7980 * 0.5, 80.0);
    TestSignal_Free(s);
}

TEST(TestSignal, CreationValues)
{
    TestSignalState* s = TestSignal_Create();
    EXPECT_NEAR(s->amplitude, 0.35481, 1e-5);
    EXPECT_EQ(s->segmentLen, 48000);
    EXPECT_EQ(s->fadeLen, 8000);
    EXPECT_EQ(s->toneCount, 30);
    EXPECT_EQ(s->sweepCount, -1);
    EXPECT_EQ(s->silent, 1);
    EXPECT_EQ(TestToneTable[0], 100);
    EXPECT_EQ(TestToneTable[29], 1550);
    // lerp(a, b, t) gives a + (b − a)·t: 2 + 2 · 0.25 = 2.5.
    EXPECT_EQ(s->lerp(2.0, 4.0, 0.25), 2.5);
    TestSignal_Free(s);
}

}  // namespace
