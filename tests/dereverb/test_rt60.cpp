// The RT60 estimator: its tables, the decay search, the fit and the vote.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dereverb/rt60.h"

namespace {

struct Estimator {
    Rt60Estimator* e = Rt60_Create();
    ~Estimator() { Rt60_Free(e); }
};

// Gaussian noise at 8 kHz under an envelope falling 60 dB in rt60 seconds,
// starting at amplitude amp.
std::vector<float> Decay(size_t n, double rt60, double amp, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(amp * g(rng) * std::pow(10.0, -3.0 * static_cast<double>(i) / (rt60 * 8000.0)));
    return x;
}

TEST(Rt60Tables, CandidatesAccumulateInSinglePrecision)
{
    Estimator est;
    const float expect[kRt60Models] = {0.2f,       0.3f,       0.4f,       0.5f,       0.6f,      0.70000005f,
                                       0.8000001f, 0.9000001f, 1.0000001f, 1.1000001f, 1.2000002f};
    for (int k = 0; k < kRt60Models; ++k) EXPECT_EQ(est.e->candidates[k], expect[k]) << k;
    EXPECT_EQ(est.e->latestRt60, 0.3f);
    EXPECT_EQ(est.e->smoothedRt60, 0.3f);
}

TEST(Rt60Tables, DecayTemplatesFollowTheRule)
{
    const float* t = Rt60_DecayTemplates();
    EXPECT_EQ(t[0], 1.0f);
    EXPECT_EQ(t[10 * kRt60Span], 1.0f);
    EXPECT_FLOAT_EQ(t[1], 1.0086721f);
    EXPECT_FLOAT_EQ(t[10 * kRt60Span + 1], 1.0014402f);
    EXPECT_FLOAT_EQ(t[1791], 5202954.0f);
    EXPECT_FLOAT_EQ(t[10 * kRt60Span + 1791], 13.1636095f);
    for (int k = 0; k < kRt60Models; ++k) {
        for (int n = 0; n < kRt60Span; ++n) {
            const double ref = std::exp(2.0 * std::log(1000.0) * n / ((2 + k) * 800.0));
            const float v = t[k * kRt60Span + n];
            const double ulp = std::nextafter(v, INFINITY) - v;
            ASSERT_LE(std::fabs(v - ref), 0.5 * ulp * (1.0 + 1e-6)) << k << " " << n;
        }
    }
}

// The stored values are the exact logarithms rounded to seven decimals.
TEST(Rt60Tables, LogDecayRoundedValues)
{
    for (int k = 0; k < kRt60Models; ++k) {
        const double exact = -std::log(1000.0) / ((0.2 + 0.1 * k) * 8000.0);
        EXPECT_NEAR(kRt60LogDecay[k], std::round(exact * 1e7) / 1e7, 1e-10) << k;
    }
}

// 256-sample frames add 128 samples each; every 14th frame fills the
// buffer, which is analysed and emptied. Silence casts no vote.
TEST(Rt60Feed, SilenceIsAnalysedEveryFourteenFramesWithoutVoting)
{
    Estimator est;
    const std::vector<float> zeros(256, 0.0f);
    for (int f = 1; f <= 28; ++f) {
        Rt60_Feed(est.e, zeros.data(), 256);
        EXPECT_EQ(est.e->fill, (f % 14) * 128) << f;
    }
    EXPECT_EQ(est.e->voteCount, 0);
    EXPECT_EQ(est.e->latestRt60, 0.3f);
}

// An odd count whose last sample would land past the buffer: the append stops
// at the buffer's end (the vote ring right behind it stays untouched).
TEST(Rt60Feed, OddCountStopsAtTheBufferEnd)
{
    Estimator est;
    const std::vector<float> x(2 * kRt60BufLen + 1, 0.5f);
    Rt60_Feed(est.e, x.data(), static_cast<int32_t>(x.size()));
    EXPECT_EQ(est.e->voteRing[0], 0);
    EXPECT_EQ(est.e->fill, 0);      // full, analysed, emptied

    est.e->fill = 1800;
    Rt60_Feed(est.e, x.data(), 17);
    EXPECT_EQ(est.e->voteRing[0], 0);
    EXPECT_EQ(est.e->fill, 0);
}

// Blocks of the buffer continue a decay when variance and maximum fall and
// the minimum rises. Two transitions are not enough; three fit the first 768
// samples, six the first 1536.
TEST(Rt60Analyze, DecayRunLengthDecidesTheVoteAndTheFitSpan)
{
    struct Case {
        int decayingBlocks;     // blocks 0..n-1 decay; block n is loud again
        bool votes;
        int fitBlocks;
    };
    for (const Case c : {Case{3, false, 0}, Case{4, true, 3}, Case{7, true, 6}}) {
        Estimator est;
        std::vector<float> x = Decay(kRt60Span, 0.4, 0.01, 5);
        for (int i = c.decayingBlocks * kRt60Block; i < kRt60Span; ++i) x[i] = 0.02f * ((i % 3) - 1.0f);
        memcpy(est.e->decayBuf, x.data(), sizeof(float) * kRt60Span);
        Rt60_Analyze(est.e);
        EXPECT_EQ(est.e->voteCount, c.votes ? 1 : 0) << c.decayingBlocks;
        if (!c.votes) continue;
        const int idx = Rt60_FitDecay(x.data(), c.fitBlocks);
        EXPECT_EQ(est.e->voteHist[idx], 1) << c.decayingBlocks;
        EXPECT_EQ(est.e->latestRt60, est.e->candidates[idx]);
    }
}

// A block continues the decay only when all three fall strictly: variance,
// maximum, and the depth of the minimum. Seven blocks of one zero-mean
// pattern (peaks +1 and -1) shrinking by 0.7 per block decay over six
// transitions; block 3 is then changed so that exactly one condition fails,
// which leaves two transitions and no vote.
TEST(Rt60Analyze, EveryConditionOfTheDecayIsStrict)
{
    float pattern[kRt60Block];
    for (int i = 0; i < kRt60Block; ++i) pattern[i] = static_cast<float>((i * 37) % 17 - 8) / 8.0f;
    float amp[kRt60Blocks];
    for (int b = 0; b < kRt60Blocks; ++b) amp[b] = 0.01f * std::pow(0.7f, static_cast<float>(b));
    const float a2 = amp[2];
    struct Case {
        const char* what;
        void (*change)(float* block3, float a2);
        bool votes;
    };
    const Case cases[] = {
        {"all three fall", [](float*, float) {}, true},
        {"variance rises",
         [](float* x, float a) {
             for (int i = 0; i < kRt60Block; ++i) x[i] = (i % 2 ? 0.9f : -0.9f) * a;
         },
         false},
        {"maximum equal", [](float* x, float a) { x[10] = a; }, false},
        {"minimum equal", [](float* x, float a) { x[10] = -a; }, false},
        {"minimum deeper", [](float* x, float a) { x[10] = -1.5f * a; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Estimator est;
        float* buf = est.e->decayBuf;
        for (int b = 0; b < kRt60Blocks; ++b)
            for (int i = 0; i < kRt60Block; ++i) buf[b * kRt60Block + i] = amp[b] * pattern[i];
        c.change(buf + 3 * kRt60Block, a2);
        Rt60_Analyze(est.e);
        EXPECT_EQ(est.e->voteCount, c.votes ? 1 : 0);
        if (c.votes) {
            EXPECT_EQ(est.e->voteHist[Rt60_FitDecay(buf, 6)], 1);
        }
    }
}

// The fit depends only on the first 256 x blocks samples.
TEST(Rt60Fit, UsesOnlyTheFirstBlocks)
{
    std::vector<float> x = Decay(kRt60Span, 0.5, 0.01, 6);
    const int idx = Rt60_FitDecay(x.data(), 3);
    for (int i = 768; i < kRt60Span; ++i) x[i] = 1.0f;
    EXPECT_EQ(Rt60_FitDecay(x.data(), 3), idx);
    EXPECT_NE(Rt60_FitDecay(x.data(), 4), idx);
}

// Quiet decays of 0.2 to 1.2 s fitted over six blocks land on or next to
// their model.
TEST(Rt60Fit, QuietDecaysFindTheirModel)
{
    for (int k = 0; k < kRt60Models; ++k) {
        const double rt = 0.2 + 0.1 * k;
        const std::vector<float> x = Decay(kRt60Span, rt, 0.01, 7 + k);
        EXPECT_NEAR(Rt60_FitDecay(x.data(), 6), k, 1) << rt;
    }
}

// The likelihood is not scale-free: when no model's log-likelihood is above
// 0, as for a loud, long decay, the vote goes to the shortest model.
TEST(Rt60Fit, LoudLongDecayVotesForTheShortestModel)
{
    const std::vector<float> quiet = Decay(kRt60Span, 1.2, 0.01, 8);
    std::vector<float> loud = quiet;
    for (float& v : loud) v *= 80.0f;
    EXPECT_GE(Rt60_FitDecay(quiet.data(), 6), 9);
    EXPECT_EQ(Rt60_FitDecay(loud.data(), 6), 0);
    const std::vector<float> zeros(kRt60Span, 0.0f);
    EXPECT_EQ(Rt60_FitDecay(zeros.data(), 3), 0);
}

TEST(Rt60Vote, TiesGoToTheShorterTime)
{
    Estimator est;
    EXPECT_EQ(Rt60_Vote(est.e, 7), est.e->candidates[7]);
    EXPECT_EQ(Rt60_Vote(est.e, 3), est.e->candidates[3]);
    EXPECT_EQ(Rt60_Vote(est.e, 7), est.e->candidates[7]);
    EXPECT_EQ(Rt60_Vote(est.e, 3), est.e->candidates[3]);
}

// The histogram counts exactly the votes in the ring: after 400 votes each
// new one pushes out the oldest.
TEST(Rt60Vote, HistogramHoldsTheLastFourHundred)
{
    Estimator est;
    Rt60_Vote(est.e, 5);
    for (int i = 1; i < kRt60Votes; ++i) Rt60_Vote(est.e, 2 + (i % 2) * 8);
    int sum = 0;
    for (int h : est.e->voteHist) sum += h;
    EXPECT_EQ(sum, kRt60Votes);
    EXPECT_EQ(est.e->voteHist[5], 1);
    EXPECT_EQ(est.e->voteCount, kRt60Votes);

    Rt60_Vote(est.e, 2);                // the 401st vote removes the first
    EXPECT_EQ(est.e->voteHist[5], 0);
    for (int i = 0; i < 1000; ++i) Rt60_Vote(est.e, i % kRt60Models);
    sum = 0;
    for (int h : est.e->voteHist) sum += h;
    EXPECT_EQ(sum, kRt60Votes);
    EXPECT_EQ(est.e->voteCount, kRt60Votes + 1);
}

// A first vote for model 4 and the same frame's average update.
TEST(Rt60Vote, FirstVoteMovesTheAverageByPointFourPercent)
{
    Estimator est;
    est.e->latestRt60 = Rt60_Vote(est.e, 4);
    EXPECT_EQ(est.e->latestRt60, 0.6f);
    const float none = 0.0f;
    Rt60_Feed(est.e, &none, 0);
    EXPECT_EQ(est.e->smoothedRt60, 0.0040000081f * 0.6f + 0.996f * 0.3f);
    EXPECT_NEAR(est.e->smoothedRt60, 0.3012f, 1e-6f);
}

}  // namespace
