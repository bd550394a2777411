// The de-reverberation stage: parameters, switching, the late-power
// subtraction and its settling value, and robustness.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dereverb/dereverb.h"
#include "support/signals.h"

namespace {

struct Stage {
    DereverbState* dr = Dereverb_Create();
    ~Stage() { Dereverb_Free(dr); }
    void SetFloorDb(float db)
    {
        const float p[2] = {0.0f, db};
        Dereverb_SetParam(dr, p, 1);
    }
    std::vector<float> Run(const std::vector<float>& x)
    {
        std::vector<float> y(x.size());
        for (size_t f = 0; f + kFrameLen <= x.size(); f += kFrameLen) Dereverb_Process(dr, x.data() + f, y.data() + f, kFrameLen);
        return y;
    }
};

bool AllFinite(const float* x, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

TEST(DereverbSetParam, FloorAndSwitch)
{
    Stage s;
    EXPECT_NEAR(s.dr->late->gainFloor, 0.501187f, 1e-6f);       // -3 dB by default
    EXPECT_EQ(s.dr->offFlag, 0);
    struct Case {
        uint32_t selector;
        float value;
        float floor;
        int32_t off;
    };
    const Case cases[] = {{1, -1.0f, 0.794328f, 0}, {1, 0.0f, 1.0f, 0},   {1, 3.0f, 1.0f, 0},
                          {1, -10.0f, 0.1f, 0},     {0, 1.0f, 0.501187f, 1}, {0, 0.5f, 0.501187f, 0},
                          {0, NAN, 0.501187f, 1},   {0, -2.0f, 0.501187f, -2}};
    for (const Case& c : cases) {
        Stage t;
        float values[2] = {0.0f, -3.0f};
        values[c.selector] = c.value;
        EXPECT_EQ(Dereverb_SetParam(t.dr, values, c.selector), 0);
        EXPECT_NEAR(t.dr->late->gainFloor, c.floor, 1e-6f) << c.selector << " " << c.value;
        EXPECT_EQ(t.dr->offFlag, c.off) << c.selector << " " << c.value;
        if (!std::isnan(c.value)) {
            EXPECT_EQ(t.dr->params[c.selector], c.value);
        }
    }
    const float both[2] = {1.0f, -6.0f};
    EXPECT_EQ(Dereverb_SetParam(s.dr, both, 2), 0);
    EXPECT_EQ(s.dr->offFlag, 1);
    EXPECT_NEAR(s.dr->late->gainFloor, 0.251189f, 1e-6f);
    const float other[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (uint32_t sel : {3u, 100u}) {
        EXPECT_EQ(Dereverb_SetParam(s.dr, other, sel), 0);
        EXPECT_EQ(s.dr->offFlag, 1);
        EXPECT_NEAR(s.dr->late->gainFloor, 0.251189f, 1e-6f);
    }
}

// Off, or any count but one hop: the samples pass through unchanged and the
// stage's state stands still.
TEST(DereverbProcess, OffOrOtherCountsPassThroughAndKeepTheState)
{
    const std::vector<float> x = testsig::Noise(1024, 41, 0.5f);
    struct Case {
        bool off;
        int32_t count;
    };
    for (const Case c : {Case{true, 256}, Case{false, 255}, Case{false, 257}, Case{false, 512}, Case{false, 1},
                         Case{false, 0}, Case{false, -5}, Case{true, 100}}) {
        Stage s;
        s.Run(testsig::Noise(10 * kFrameLen, 42, 0.1f));
        if (c.off) {
            const float p[2] = {1.0f, -3.0f};
            Dereverb_SetParam(s.dr, p, 0);
        }
        const int32_t frameIndex = s.dr->frameIndex;
        Rt60Estimator rt60;
        memcpy(&rt60, s.dr->rt60, sizeof(rt60));
        std::vector<float> y(1024, 7.0f), inPlace = x;
        Dereverb_Process(s.dr, x.data(), y.data(), c.count);
        Dereverb_Process(s.dr, inPlace.data(), inPlace.data(), c.count);
        const size_t n = c.count > 0 ? static_cast<size_t>(c.count) : 0;
        for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], i < n ? x[i] : 7.0f) << c.count << " " << i;
        EXPECT_EQ(inPlace, x);
        EXPECT_EQ(s.dr->frameIndex, frameIndex);
        EXPECT_EQ(memcmp(&rt60, s.dr->rt60, sizeof(rt60)), 0);
    }
}

// With a floor of 0 dB or more every gain is 1: the output is the input one
// hop late, at any RT60.
TEST(DereverbProcess, ZeroDbFloorOnlyDelays)
{
    const std::vector<float> x = testsig::Noise(40 * kFrameLen, 43, 0.3f);
    for (float floorDb : {0.0f, 6.0f}) {
        Stage s;
        s.SetFloorDb(floorDb);
        s.dr->rt60->smoothedRt60 = 1.2f;
        const std::vector<float> y = s.Run(x);
        for (size_t i = 0; i < kFrameLen; ++i) ASSERT_NEAR(y[i], 0.0f, 1e-6f);
        for (size_t i = kFrameLen; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i - kFrameLen], 2e-6f) << i;
    }
}

// A bin whose power is P in every frame: the ring settles at P, the late
// power at 0.1 P for RT60 0.3 s, and the gain at 1 - sqrt(0.1). Frames 1 and
// 2 are not touched; frame 3 is the first that is.
TEST(DereverbSuppressLate, SteadyBinSettlesAtOneMinusRootOfPointOne)
{
    Stage s;
    LateReverbState* late = s.dr->late;
    float x[kSpecFloats];
    for (int f = 1; f <= 300; ++f) {
        for (int k = 0; k < kBins; ++k) {
            x[2 * k] = 3.0f;
            x[2 * k + 1] = 4.0f;
        }
        Dereverb_SuppressLate(late, x, 0.3f, f);
        const float g = x[2 * 100] / 3.0f;
        if (f < 3) {
            ASSERT_EQ(g, 1.0f) << f;
        } else if (f == 3) {
            EXPECT_NEAR(g, 1.0f - std::sqrt(0.1f * 2.5f / 25.0f), 1e-6f);          // late power from frame 1
        } else if (f == 4) {
            EXPECT_NEAR(g, 1.0f - std::sqrt(0.1f * 4.75f / 25.0f), 1e-6f);         // from frame 2
        }
        EXPECT_FLOAT_EQ(x[2 * 100 + 1] / 4.0f, g);
    }
    EXPECT_NEAR(x[2 * 100] / 3.0f, 0.683772f, 2e-6f);
    EXPECT_NEAR(x[0] / 3.0f, 0.683772f, 2e-6f);
    EXPECT_NEAR(x[2 * 256] / 3.0f, 0.683772f, 2e-6f);
    for (int k = 0; k < kBins; ++k) EXPECT_NEAR(late->powerRing[late->slot][k], 25.0f, 1e-4f);
}

// The late power follows the RT60: 10^(-0.3 / RT60) of the smoothed power two
// frames back; a longer time leaves less, down to the floor.
TEST(DereverbSuppressLate, GainFallsWithReverberationTime)
{
    float last = 1.0f;
    for (float rt : {0.2f, 0.3f, 0.6f, 1.2f}) {
        Stage s;
        s.SetFloorDb(-20.0f);
        float x[kSpecFloats];
        for (int f = 1; f <= 300; ++f) {
            for (float& v : x) v = 1.0f;
            Dereverb_SuppressLate(s.dr->late, x, rt, f);
        }
        const float expect = 1.0f - std::sqrt(std::pow(10.0f, -0.3f / rt));
        EXPECT_NEAR(x[50], expect, 1e-5f) << rt;
        EXPECT_LT(x[50], last);
        last = x[50];
    }
}

// A power of 0 gets the floor gain without dividing.
TEST(DereverbSuppressLate, SilentBinTakesTheFloor)
{
    Stage s;
    float x[kSpecFloats];
    for (int f = 1; f <= 5; ++f) {
        for (float& v : x) v = 1.0f;
        x[20] = x[21] = 0.0f;
        Dereverb_SuppressLate(s.dr->late, x, 0.3f, f);
    }
    EXPECT_EQ(x[20], 0.0f);
    EXPECT_TRUE(AllFinite(x, kSpecFloats));
}

// A 1 kHz tone on a bin centre keeps a steady power in every bin it touches,
// votes for no decay (RT60 stays 0.3 s), and comes out scaled by
// 1 - sqrt(0.1) once the ring has settled.
TEST(DereverbProcess, SteadyToneSettlesAtTheSubtractionGain)
{
    Stage s;
    const std::vector<float> x = testsig::Tone(400 * kFrameLen, 1000.0, kRate16k, 0.1f);
    const std::vector<float> y = s.Run(x);
    EXPECT_EQ(s.dr->rt60->voteCount, 0);
    EXPECT_NEAR(s.dr->rt60->smoothedRt60, 0.3f, 1e-5f);
    const size_t from = 300 * kFrameLen, n = 90 * kFrameLen;
    const double ratio = std::sqrt(testsig::Energy(y.data() + from, n) / testsig::Energy(x.data() + from - kFrameLen, n));
    EXPECT_NEAR(ratio, 0.683772, 1e-3);
}

// Reverberant bursts: the tail after each burst is attenuated, the bursts
// themselves much less.
TEST(DereverbProcess, ReducesTheTailMoreThanTheBurst)
{
    std::vector<float> x(60 * kFrameLen, 0.0f);
    const std::vector<float> noise = testsig::Noise(x.size(), 44, 0.1f);
    for (size_t start = 0; start + 30 * kFrameLen <= x.size(); start += 30 * kFrameLen) {
        for (size_t i = 0; i < 30 * kFrameLen; ++i) {
            const double env = i < 10 * kFrameLen ? 1.0 : std::pow(10.0, -3.0 * (i - 10.0 * kFrameLen) / (0.5 * kRate16k));
            x[start + i] = static_cast<float>(noise[start + i] * env);
        }
    }
    Stage s;
    s.SetFloorDb(-20.0f);
    const std::vector<float> y = s.Run(x);
    // Second burst (the ring has history): frames 33..39 burst, 43..50 tail.
    const double burstDb = 10.0 * std::log10(testsig::Energy(y.data() + 34 * kFrameLen, 6 * kFrameLen) /
                                             testsig::Energy(x.data() + 33 * kFrameLen, 6 * kFrameLen));
    const double tailDb = 10.0 * std::log10(testsig::Energy(y.data() + 44 * kFrameLen, 8 * kFrameLen) /
                                            testsig::Energy(x.data() + 43 * kFrameLen, 8 * kFrameLen));
    EXPECT_GT(burstDb, -3.0);
    EXPECT_LT(tailDb, burstDb - 3.0);
}

TEST(DereverbProcess, StateStaysFiniteAfterNonFiniteInput)
{
    Stage s;
    s.Run(std::vector<float>(50 * kFrameLen, 0.0f));
    std::vector<float> loud = testsig::Noise(50 * kFrameLen, 45, 1.0f);
    s.Run(loud);
    std::vector<float> bad = testsig::Noise(kFrameLen, 46, 0.1f);
    bad[3] = NAN;
    bad[100] = INFINITY;
    bad[200] = -3e38f;
    float y[kFrameLen];
    Dereverb_Process(s.dr, bad.data(), y, kFrameLen);
    const std::vector<float> after = s.Run(testsig::Noise(40 * kFrameLen, 47, 0.1f));
    EXPECT_TRUE(AllFinite(after.data() + 2 * kFrameLen, after.size() - 2 * kFrameLen));
    EXPECT_TRUE(AllFinite(&s.dr->late->powerRing[0][0], kLateRingLen * kBins));
    EXPECT_TRUE(AllFinite(s.dr->stft->olaBuf[0], 2 * kFrameLen));
    EXPECT_TRUE(AllFinite(s.dr->stft->inHist[0], 2 * kFrameLen));
    EXPECT_TRUE(AllFinite(s.dr->stft->spec[0], kSpecFloats));
    EXPECT_TRUE(AllFinite(s.dr->rt60->decayBuf, kRt60BufLen));
    EXPECT_TRUE(std::isfinite(s.dr->rt60->smoothedRt60));
}

}  // namespace
