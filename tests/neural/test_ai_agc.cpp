#include <cfloat>
#include <cmath>

#include "neural/ai_agc.h"
#include "neural_fixtures.h"

namespace {

constexpr uint32_t kN = 256;
constexpr float kStepDb = 100.0f / 2560.0f;   // 0.1 ramp position at n = 256

// A gain-step record as AiAgc_Create leaves it, without models.
AiAgcState FreshGainState(const int32_t* maxGainDb)
{
    AiAgcState s = {};
    s.curGain = 1.0f;
    s.smoothing = 0.3f;
    s.lastGainDb = 0.0f;
    s.prevGainDb = -15.0f;
    s.rampStep = 0.1f;
    s.aiAgcMaxGainDb = maxGainDb;
    return s;
}

std::vector<float> Sine(float amplitude)
{
    std::vector<float> v(kN);
    for (uint32_t i = 0; i < kN; ++i) v[i] = amplitude * sinf(2.0f * 3.14159265f * 5.0f * i / kN);
    return v;
}

std::vector<float> Scaled(const std::vector<float>& x, float db)
{
    std::vector<float> y(x);
    for (float& v : y) v *= powf(10.0f, db / 20.0f);
    return y;
}

float Db(float lin) { return 20.0f * log10f(lin); }

// Runs one gain step of x with models that raise it by `diffDb`.
void Step(AiAgcState* s, const std::vector<float>& x, float diffDb, std::vector<float>* out = nullptr)
{
    const std::vector<float> y = Scaled(x, diffDb);
    std::vector<float> o(kN);
    AiAgc_ApplyGain(s, x.data(), y.data(), o.data(), kN);
    if (out) *out = o;
}

}  // namespace

TEST(AiAgcPeak, PeakLevelInDb)
{
    const float zeros[4] = {};
    EXPECT_NEAR(AiAgc_PeakLevelDb(zeros, 4), -313.07f, 0.01f);
    const float mixed[4] = {0.25f, NAN, -1.0f, 0.5f};
    EXPECT_NEAR(AiAgc_PeakLevelDb(mixed, 4), 0.0f, 1e-6f);
    const float nanFirst[2] = {NAN, 0.1f};
    EXPECT_NEAR(AiAgc_PeakLevelDb(nanFirst, 2), -20.0f, 1e-5f);
}

// First frame: the smoothing starts from -15 dB, so a 12 dB difference gives
// 0.7 * 12 - 4.5 = 3.9 dB; the ramp starts at the position of gain 1.0
// (0.8 n for a 20 dB maximum) and rises 0.1 position per sample.
TEST(AiAgcGain, FirstFrameSmoothsFromMinusFifteenAndRampsFromUnity)
{
    const int32_t maxDb = 20;
    AiAgcState s = FreshGainState(&maxDb);
    const std::vector<float> x = Sine(0.1f);
    std::vector<float> out;
    Step(&s, x, 12.0f, &out);
    EXPECT_NEAR(s.lastGainDb, 3.9f, 1e-4f);
    EXPECT_EQ(s.prevGainDb, s.lastGainDb);
    // Sample 0 takes the gain at position 204.8 (1.0), sample 1 one step
    // (0.1 position = 100/2560 dB) higher.
    EXPECT_NEAR(Db(out[1] / x[1]), kStepDb, 1e-3f);
    // 3.9 dB lies 99.8 positions up: the ramp settles within one step below.
    const float reached = Db(s.curGain);
    EXPECT_LE(reached, 3.9f + 1e-4f);
    EXPECT_GT(reached, 3.9f - kStepDb - 1e-4f);
    EXPECT_NEAR(Db(out[250] / x[250]), reached, 1e-3f);
}

// Digital silence: the difference is replaced by 0.6 x the last gain, so
// with the smoothing the gain falls by 0.72 per frame toward 0 dB.
TEST(AiAgcGain, SilenceDecaysTowardZeroDb)
{
    const int32_t maxDb = 20;
    AiAgcState s = FreshGainState(&maxDb);
    s.lastGainDb = s.prevGainDb = 10.0f;
    const std::vector<float> silence(kN, 0.0f);
    float expected = 10.0f;
    for (int f = 0; f < 10; ++f) {
        Step(&s, silence, 40.0f);   // the models' level is ignored
        expected = 0.7f * (0.6f * expected) + 0.3f * expected;
        ASSERT_NEAR(s.lastGainDb, expected, 1e-4f) << "frame " << f;
    }
    EXPECT_LT(s.lastGainDb, 0.6f);
}

// The clamp: above the maximum the difference is the maximum, otherwise it
// is never below 0 - also when the maximum itself is negative.
// A negative maximum acts as 0 dB (the control only raises); a maximum past
// the float range still gives a finite factor and a finite output.
TEST(AiAgcGain, MaximumGainClampsTheDifference)
{
    struct Case {
        int32_t maxDb;
        float diffDb;
        float clampedDb;
        float maxLin;
    };
    const Case cases[] = {{20, 12.0f, 12.0f, 10.0f},        {20, 30.0f, 20.0f, 10.0f},
                          {20, -6.0f, 0.0f, 10.0f},         {0, 12.0f, 0.0f, 1.0f},
                          {-6, 10.0f, 0.0f, 1.0f},          {-6, -6.0f, 0.0f, 1.0f},
                          {-1000, 10.0f, 0.0f, 1.0f},       {INT32_MIN, 10.0f, 0.0f, 1.0f},
                          {INT32_MAX, 12.0f, 12.0f, FLT_MAX}};
    for (const Case& c : cases) {
        AiAgcState s = FreshGainState(&c.maxDb);
        s.prevGainDb = 0.0f;
        std::vector<float> out;
        Step(&s, Sine(0.1f), c.diffDb, &out);
        EXPECT_NEAR(s.lastGainDb, 0.7f * c.clampedDb, 1e-3f) << "max " << c.maxDb << " diff " << c.diffDb;
        EXPECT_FLOAT_EQ(s.maxGainLin, c.maxLin) << c.maxDb;
        EXPECT_TRUE(std::isfinite(s.curGain)) << c.maxDb;
        for (float v : out) ASSERT_TRUE(std::isfinite(v)) << c.maxDb;
    }
}

TEST(AiAgcGain, ZeroMaximumConvergesToUnity)
{
    const int32_t maxDb = 0;
    AiAgcState s = FreshGainState(&maxDb);
    s.curGain = 0.5f;
    for (int f = 0; f < 20; ++f) Step(&s, Sine(0.1f), 12.0f);
    EXPECT_NEAR(s.curGain, 1.0f, 1e-3f);
}

// A 28 dB step of the target gain is reached over several frames, the gain
// rising by at most 256 x 0.1 positions = 10 dB per frame.
TEST(AiAgcGain, RampRisesAtMostTenDbPerFrame)
{
    const int32_t maxDb = 40;
    AiAgcState s = FreshGainState(&maxDb);
    s.prevGainDb = s.lastGainDb = 28.0f;   // the smoothed target holds at 28 dB
    const std::vector<float> x = Sine(0.01f);
    std::vector<float> out;
    float before = Db(s.curGain);
    for (int f = 0; f < 4; ++f) {
        Step(&s, x, 28.0f, &out);
        const float now = Db(s.curGain);
        EXPECT_LE(now - before, 10.0f + 1e-3f) << "frame " << f;
        if (f < 2) {
            EXPECT_GT(now - before, 9.9f) << "frame " << f << " rises at full speed";
        }
        // Within a frame the gain changes by one step per sample at most.
        for (uint32_t i = 1; i < kN; ++i) {
            if (x[i] == 0.0f || x[i - 1] == 0.0f) continue;
            ASSERT_LE(fabsf(Db(out[i] / x[i]) - Db(out[i - 1] / x[i - 1])), kStepDb + 1e-3f);
        }
        before = now;
    }
    EXPECT_NEAR(Db(s.curGain), 28.0f, kStepDb + 1e-3f);
}

// Whole control with models of known behaviour: p1 returns its magnitudes and
// p2 raises its input by the target level, so the models' output is the
// frame raised by exactly the target in dB.
class AiAgcModels : public testing::Test {
protected:
    void SetUp() override
    {
        folder_.PutStored("aiagc_p1.onnx.mbin", Fixture("agc_p1_pass.onnx"));
        folder_.PutStored("aiagc_p2.onnx.mbin", Fixture("agc_p2_gain.onnx"));
    }
    AiAgcState* Make()
    {
        testing::internal::CaptureStdout();
        AiAgcState* s = AiAgc_Create();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        AiAgc_SetLevels(s, &maxDb_, &targetDb_);
        return s;
    }
    ModelFolder folder_;
    int32_t maxDb_ = 20;
    int32_t targetDb_ = 12;
};

TEST_F(AiAgcModels, LevelsTowardTheModelsGainAndCarriesTheirStates)
{
    AiAgcState* s = Make();
    const std::vector<float> x = Sine(0.05f);
    std::vector<float> q;
    for (int f = 1; f <= 30; ++f) {
        q = x;
        AiAgc_Process(s, q.data());
        for (int i = 0; i < kAgcStateFloats; ++i) {
            ASSERT_EQ(s->p1H1[i], 1.0f * f);
            ASSERT_EQ(s->p1H2[i], 2.0f * f);
            ASSERT_EQ(s->p2H1[i], 1.0f * f);
            ASSERT_EQ(s->p2H2[i], 2.0f * f);
        }
    }
    EXPECT_NEAR(s->targetLin, powf(10.0f, 12.0f / 20.0f), 1e-6f);
    EXPECT_NEAR(Db(s->curGain), 12.0f, 0.05f);
    EXPECT_NEAR(Db(q[10] / x[10]), Db(s->curGain), 1e-3f) << "the frame itself is scaled, not the models' output";
    AiAgc_Free(s);
}

// The level model's input "target_level_dbfs" is the target's linear
// amplitude: the fixture p2 multiplies its input by it, so -20 dB scales the
// frame by 0.1 (fed as the dB value, it would scale it by -20).
TEST_F(AiAgcModels, TargetIsFedAsLinearAmplitude)
{
    for (int32_t target : {-20, 6}) {
        targetDb_ = target;
        AiAgcState* s = Make();
        const std::vector<float> x = Sine(0.05f);
        std::vector<float> y(x.size());
        AiAgc_RunLevel(s, x.data(), y.data());
        const float lin = powf(10.0f, static_cast<float>(target / 20.0));
        for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], lin * x[i], 1e-6f) << target << " sample " << i;
        AiAgc_Free(s);
    }
}

// A frame near the float limit makes the spectral model's output infinite:
// that run counts as one without outputs, so its states stay as they were
// and the gain stays finite; the next sane frame carries on from them.
TEST_F(AiAgcModels, NonFiniteModelOutputIsNotKept)
{
    AiAgcState* s = Make();
    std::vector<float> q = Sine(0.05f);
    AiAgc_Process(s, q.data());
    ASSERT_EQ(s->p1H1[0], 1.0f);
    std::vector<float> huge(kN, 1e30f);
    AiAgc_Process(s, huge.data());
    EXPECT_EQ(s->p1H1[0], 1.0f);
    EXPECT_EQ(s->p1H2[0], 2.0f);
    EXPECT_TRUE(std::isfinite(s->curGain));
    EXPECT_TRUE(std::isfinite(s->lastGainDb));
    q = Sine(0.05f);
    AiAgc_Process(s, q.data());
    EXPECT_EQ(s->p1H1[0], 2.0f);
    for (float v : q) ASSERT_TRUE(std::isfinite(v));
    AiAgc_Free(s);
}
