#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "dsp/fft.h"
#include "dsp/rand.h"
#include "echo/echo_supp.h"
#include "support/signals.h"

namespace {

using Block = std::vector<float>;

// A suppressor driven the way the pipeline drives it: one hand-off from the
// canceller, then one frame.
struct Supp {
    EchoSuppState* s = EchoSupp_Create();
    Block main = Block(kFrameLen), second = Block(kFrameLen, -5.0f);
    ~Supp() { EchoSupp_Free(s); }

    // mic: the microphone as it entered the canceller; aecOut: after it.
    // channels 1..3 of the frame are microphone 2 and the reference.
    const EchoSuppOutput* Run(const float* mic, const float* aecOut, const float* mic2 = nullptr,
                              const float* ref = nullptr)
    {
        EchoSupp_PushBlock(s, mic, aecOut);
        return Frame(aecOut, mic2, ref);
    }
    const EchoSuppOutput* Frame(const float* ch0, const float* mic2 = nullptr, const float* ref = nullptr)
    {
        static const Block zeros(kFrameLen, 0.0f);
        float* ch[4] = {const_cast<float*>(ch0), const_cast<float*>(mic2 ? mic2 : zeros.data()),
                        const_cast<float*>(ref ? ref : zeros.data()), const_cast<float*>(ref ? ref : zeros.data())};
        float* outs[2] = {main.data(), second.data()};
        return EchoSupp_Process(s, ch, outs);
    }
};

bool Finite(const float* x, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// Every kept array and scalar of the record, and the output, are finite.
void ExpectFiniteState(const EchoSuppState* s)
{
    EXPECT_TRUE(std::isfinite(s->leak) && std::isfinite(s->leakNum) && std::isfinite(s->leakDen));
    for (const float* a : {s->echoTracker, s->cleanPow, s->echoAvg, s->resAvg, s->micPsd, s->noiseFloor, s->gains})
        EXPECT_TRUE(Finite(a, kBins));
    for (const float* a : {s->micSpec, s->resBlockSpec, s->resSpec, s->echoBlockSpec, s->echoSpec, s->noiseSpec})
        EXPECT_TRUE(Finite(a, kSpecFloats));
    EXPECT_TRUE(Finite(s->output.gain, kBins));
    EXPECT_TRUE(Finite(s->output.comfortNoise, kSpecFloats));
    for (int c = 0; c < s->stft->nOut; ++c) EXPECT_TRUE(Finite(s->stft->olaBuf[c], kFftLen));
}

// What every output must satisfy, whatever the input.
void ExpectOutputShape(const EchoSuppOutput* o)
{
    for (int k = 0; k < kBins; ++k) {
        ASSERT_GE(o->gain[k], 0.01f) << k;
        ASSERT_LE(o->gain[k], 1.0f) << k;
    }
    EXPECT_EQ(o->comfortNoise[0], 0.0f);
    EXPECT_EQ(o->comfortNoise[1], 0.0f);
    EXPECT_EQ(o->comfortNoise[kSpecFloats - 1], 0.0f);
}

Block Slice(const std::vector<float>& x, size_t b) { return Block(x.begin() + b * kFrameLen, x.begin() + (b + 1) * kFrameLen); }

TEST(EchoSupp, CreationState)
{
    Supp t;
    const EchoSuppState* s = t.s;
    EXPECT_EQ(s->micChannel, 0);
    EXPECT_EQ(s->leakNum, 0.1f);
    EXPECT_EQ(s->leakDen, 1.0f);
    EXPECT_EQ(s->warmupCount, 0);
    EXPECT_EQ(s->queueFresh, 0);
    EXPECT_EQ(s->queueCount, 0);
    EXPECT_EQ(s->stft->nIn, 4);
    EXPECT_EQ(s->stft->nOut, 4);
    for (int k = 0; k < kBins; ++k) {
        EXPECT_EQ(s->gains[k], 1.0f);
        EXPECT_EQ(s->noiseFloor[k], 1e-4f);
        EXPECT_EQ(s->noiseSpec[2 * k], 1.0f);
        EXPECT_EQ(s->noiseSpec[2 * k + 1], 0.0f);
    }
}

// All inputs zero from creation: leak 0.1, every gain at its 0.01 floor, and
// comfort noise of magnitude 0.01 * sqrt(1 - 0.01^2) in bins 1..255 for 49
// blocks. From the 50th block the floor falls by 0.3 * 1.0003 per block, but
// never below 1e-12: the comfort noise must not vanish for the rest of the
// call after a stretch of digital silence.
TEST(EchoSupp, ComfortNoiseInSilenceAndItsFloorAfterLongSilence)
{
    Supp t;
    const Block zero(kFrameLen, 0.0f);
    const float fill = sqrtf(1.0f - 0.01f * 0.01f);
    for (int b = 1; b <= 49; ++b) {
        const EchoSuppOutput* o = t.Run(zero.data(), zero.data());
        ASSERT_EQ(t.s->leak, 0.1f) << b;
        for (int k = 0; k < kBins; ++k) ASSERT_EQ(o->gain[k], 0.01f) << b << " " << k;
        for (int k = 1; k < kBins - 1; ++k) {
            const float mag = std::hypot(o->comfortNoise[2 * k], o->comfortNoise[2 * k + 1]);
            ASSERT_NEAR(mag, 0.01f * fill, 1e-8f) << b << " " << k;
        }
        ASSERT_EQ(t.s->noiseFloor[100], 1e-4f);
    }
    float expect = 1e-4f;
    for (int b = 50; b <= 60; ++b) {
        t.Run(zero.data(), zero.data());
        expect = static_cast<float>(static_cast<double>(expect) * 0.3 * 1.0003);
        ASSERT_EQ(t.s->noiseFloor[100], expect) << b;
    }
    // Long silence: the floor settles at its minimum in every bin, and the
    // comfort noise keeps that level.
    for (int b = 61; b <= 400; ++b) t.Run(zero.data(), zero.data());
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(t.s->noiseFloor[k], 1e-12f) << k;
    const EchoSuppOutput* o = t.Run(zero.data(), zero.data());
    for (int k = 1; k < kBins - 1; ++k)
        ASSERT_NEAR(std::hypot(o->comfortNoise[2 * k], o->comfortNoise[2 * k + 1]), 1e-6f * fill, 1e-11f) << k;
    ExpectFiniteState(t.s);

    // Sound returns: the floor rises again, 0.03 % per block.
    const std::vector<float> noise = testsig::Noise(100 * kFrameLen, 3, 0.1f);
    for (int b = 0; b < 100; ++b) {
        const Block x = Slice(noise, b);
        const float before = t.s->noiseFloor[50];
        t.Run(x.data(), x.data());
        ASSERT_GT(t.s->noiseFloor[50], before) << b;
    }
}

// Every phase the generator can draw, 0 to 32767, has the cosine and sine of
// its angle computed per bin in single precision.
TEST(EchoSupp, PhaseTableHoldsEveryDrawsCosineAndSine)
{
    for (int32_t r = 0; r <= kRandMax; ++r) {
        const float phase = static_cast<float>(r) / 32767.0f * 6.2831855f;
        float c, s;
        EchoSupp_PhaseCosSin(r, &c, &s);
        ASSERT_EQ(c, cosf(phase)) << r;
        ASSERT_EQ(s, sinf(phase)) << r;
    }
}

// The comfort-noise phases are the per-thread runtime sequence, one draw per
// bin in increasing order, 257 per block; bin 0 and the imaginary part of
// bin 256 are then cleared.
TEST(EchoSupp, ComfortNoisePhasesFollowTheThreadSequence)
{
    std::vector<float> first, second;
    std::thread worker([&] {
        Supp t;
        const Block zero(kFrameLen, 0.0f);
        const EchoSuppOutput* o = t.Run(zero.data(), zero.data());
        first.assign(o->comfortNoise, o->comfortNoise + kSpecFloats);
        o = t.Run(zero.data(), zero.data());
        second.assign(o->comfortNoise, o->comfortNoise + kSpecFloats);
    });
    worker.join();

    // The sequence from state 1: 41, 18467, 6334, ...
    uint32_t x = 1;
    auto draw = [&x] {
        x = x * 214013u + 2531011u;
        return static_cast<int32_t>((x >> 16) & 0x7FFF);
    };
    const float amp = sqrtf(1e-4f);
    const float fill = sqrtf(1.0f - 0.01f * 0.01f);
    for (const std::vector<float>* block : {&first, &second}) {
        for (int k = 0; k < kBins; ++k) {
            const int32_t v = draw();
            static const int32_t kFirst[3] = {41, 18467, 6334};
            if (block == &first && k < 3) {
                ASSERT_EQ(v, kFirst[k]);
            }
            const float phase = static_cast<float>(v) / 32767.0f * 6.2831855f;
            const float re = amp * cosf(phase) * fill;
            const float im = amp * sinf(phase) * fill;
            if (k == 0) {
                EXPECT_EQ((*block)[0], 0.0f);
                EXPECT_EQ((*block)[1], 0.0f);
            } else {
                EXPECT_EQ((*block)[2 * k], re) << k;
                EXPECT_EQ((*block)[2 * k + 1], k == kBins - 1 ? 0.0f : im) << k;
            }
        }
    }
}

// The stage writes the cancelled microphone (channel 0) one hop late,
// whatever its gains; the first block is silent. It changes none of its
// inputs and leaves outs[1] alone.
TEST(EchoSupp, MainSignalIsChannelZeroOneHopLate)
{
    Supp t;
    const int blocks = 12;
    const std::vector<float> mic = testsig::Noise(blocks * kFrameLen, 11, 0.5f);
    const std::vector<float> ch0 = testsig::Noise(blocks * kFrameLen, 12, 0.5f);
    const std::vector<float> ref = testsig::Noise(blocks * kFrameLen, 13, 0.5f);
    for (int b = 0; b < blocks; ++b) {
        const Block m = Slice(mic, b), c = Slice(ch0, b), r = Slice(ref, b);
        const Block mCopy = m, cCopy = c, rCopy = r;
        t.Run(m.data(), c.data(), r.data(), r.data());
        EXPECT_EQ(m, mCopy);
        EXPECT_EQ(c, cCopy);
        EXPECT_EQ(r, rCopy);
        for (int j = 0; j < kFrameLen; ++j) {
            const float expect = b == 0 ? 0.0f : ch0[(b - 1) * kFrameLen + j];
            ASSERT_NEAR(t.main[j], expect, 2e-6f) << b << " " << j;
            ASSERT_EQ(t.second[j], -5.0f);
        }
    }
}

// A canceller that leaves the fraction f of the echo behind: the removed echo
// is (1 - f) e and the residual f e, so the leakage factor (residual power per
// removed power) converges to f^2 / (1 - f)^2. Pure residual echo is then
// estimated at four times its power and every gain sits at the 0.01 floor;
// a near-end tone in the cancelled signal keeps its bins' gains near 1.
TEST(EchoSupp, LeakageAndGainsOnASyntheticLeak)
{
    for (float f : {0.1f, 0.2f, 0.35f}) {
        SCOPED_TRACE(f);
        Supp t;
        const int blocks = 1500;
        const std::vector<float> echo = testsig::Noise(blocks * kFrameLen, 21, 0.3f);
        const std::vector<float> tone = testsig::Tone(blocks * kFrameLen, 1000.0, 16000.0, 0.3f);
        Block mic(kFrameLen), res(kFrameLen);
        const EchoSuppOutput* o = nullptr;
        for (int b = 0; b < blocks; ++b) {
            const bool talk = b >= blocks - 100;
            for (int j = 0; j < kFrameLen; ++j) {
                const float e = echo[b * kFrameLen + j];
                const float s = talk ? tone[b * kFrameLen + j] : 0.0f;
                mic[j] = e + s;
                res[j] = mic[j] - (1.0f - f) * e;
            }
            o = t.Run(mic.data(), res.data());
            if (b == blocks - 101) {
                const float expect = f * f / ((1.0f - f) * (1.0f - f));
                EXPECT_NEAR(t.s->leak, expect, 0.03f * expect);
                for (int k = 0; k < kBins; ++k) ASSERT_EQ(o->gain[k], 0.01f) << k;
            }
            ExpectOutputShape(o);
        }
        // 1000 Hz is bin 32; its neighbours carry the tone's window leakage.
        EXPECT_GT(o->gain[32], 0.95f);
        for (int k : {5, 80, 160, 250}) EXPECT_EQ(o->gain[k], 0.01f) << k;
    }
}

// The gains are the decision-directed Wiener rule on the residual-echo
// tracker and the memory of the suppressed power, worked out here in double
// precision from the spectra and the leakage factor the frame analysed. A
// near-end talker (noise) beside the leaking echo keeps the gains between
// the floor and 1; the echo fades for a while in the middle, so the tracker
// also falls.
TEST(EchoSupp, GainsFollowTheDecisionDirectedRule)
{
    Supp t;
    const int blocks = 40;
    const float f = 0.2f;     // the fraction of the echo the canceller leaves
    const std::vector<float> echo = testsig::Noise(blocks * kFrameLen, 71, 0.3f);
    const std::vector<float> near = testsig::Noise(blocks * kFrameLen, 72, 0.15f);
    std::vector<double> tracker(kBins, 0.0), clean(kBins, 0.0);
    Block mic(kFrameLen), res(kFrameLen);
    int between = 0, betweenAtNyquist = 0;
    for (int b = 0; b < blocks; ++b) {
        const float level = b >= 20 && b < 28 ? 0.05f : 1.0f;
        for (int j = 0; j < kFrameLen; ++j) {
            const float e = level * echo[b * kFrameLen + j];
            mic[j] = e + near[b * kFrameLen + j];
            res[j] = mic[j] - (1.0f - f) * e;
        }
        const EchoSuppOutput* o = t.Run(mic.data(), res.data());
        const EchoSuppState* s = t.s;
        for (int k = 0; k < kBins; ++k) {
            const double pr = static_cast<double>(s->resSpec[2 * k]) * s->resSpec[2 * k] +
                              static_cast<double>(s->resSpec[2 * k + 1]) * s->resSpec[2 * k + 1];
            const double pe = static_cast<double>(s->echoSpec[2 * k]) * s->echoSpec[2 * k] +
                              static_cast<double>(s->echoSpec[2 * k + 1]) * s->echoSpec[2 * k + 1];
            const double eps = 2.2204e-16;
            tracker[k] = std::max(0.85 * tracker[k], pe * s->leak * 4.0);
            const double post = std::min(pr / (tracker[k] + eps), 100.0);
            const double alpha = 0.8 * clean[k] / (tracker[k] + clean[k] + eps) + 0.2;
            const double prior =
                std::min((1.0 - alpha) * clean[k] / (tracker[k] + eps) + alpha * std::max(post - 1.0, 0.0), 100.0);
            const double g = std::min(std::max(prior / (prior + 1.0), 0.01), 1.0);
            clean[k] = 0.2 * g * pr + 0.8 * clean[k];
            ASSERT_NEAR(s->gains[k], g, 1e-5) << "block " << b << " bin " << k;
            ASSERT_EQ(o->gain[k], s->gains[k]);
            if (g > 0.05 && g < 0.95) {
                ++between;
                if (k == kBins - 1) ++betweenAtNyquist;
            }
        }
    }
    EXPECT_GT(between, blocks * kBins / 8);
    EXPECT_GT(betweenAtNyquist, blocks / 8);
}

// Comfort noise fills exactly what the gain takes away: sqrt(1 - G^2) of the
// floor's amplitude, while the gains move between suppression and none.
TEST(EchoSupp, ComfortNoiseIsWeightedByWhatTheGainRemoves)
{
    Supp t;
    const std::vector<float> x = testsig::Noise(120 * kFrameLen, 31, 0.3f);
    float lo = 1.0f, hi = 0.0f;
    for (int b = 0; b < 120; ++b) {
        const Block m = Slice(x, b);
        Block res = m;
        // Residual echo first, then a cancelled signal with no echo in it.
        if (b < 60)
            for (float& v : res) v *= 0.2f;
        const EchoSuppOutput* o = t.Run(m.data(), res.data());
        for (int k = 1; k < kBins - 1; ++k) {
            const float mag = std::hypot(o->comfortNoise[2 * k], o->comfortNoise[2 * k + 1]);
            const float expect = sqrtf(t.s->noiseFloor[k]) * sqrtf(1.0f - o->gain[k] * o->gain[k]);
            ASSERT_NEAR(mag, expect, 1e-6f * sqrtf(t.s->noiseFloor[k])) << b << " " << k;
            lo = std::min(lo, o->gain[k]);
            hi = std::max(hi, o->gain[k]);
        }
    }
    EXPECT_EQ(lo, 0.01f);
    EXPECT_GT(hi, 0.9f);
}

// Hand-offs and takes: two blocks handed over before two takes arrive in
// order, a third hand-off is refused, a take with nothing new reads the next
// slot and then nothing (the frame's own channels 1..3).
TEST(EchoSupp, HandOffQueue)
{
    Supp t;
    FftSetup fft;
    FftSetup_Init(&fft, kFftLen);
    // The block after cancellation that the frame analysed, from resBlockSpec.
    auto analysed = [&](const Block& expect) {
        float spec[kSpecFloats] = {};
        for (int j = 0; j < kFrameLen; ++j) spec[kFrameLen + j] = expect[j];
        RealFft_Transform(&fft, spec, spec, kFftForward);
        for (int i = 0; i < kSpecFloats; ++i)
            if (spec[i] != t.s->resBlockSpec[i]) return false;
        return true;
    };
    const Block a(kFrameLen, 0.25f), b(kFrameLen, -0.5f), c(kFrameLen, 0.75f), d(kFrameLen, 0.125f);
    const Block mic2(kFrameLen, 0.0625f), zero(kFrameLen, 0.0f);

    EXPECT_EQ(EchoSupp_PushBlock(t.s, a.data(), a.data()), 0);
    EXPECT_EQ(EchoSupp_PushBlock(t.s, b.data(), b.data()), 0);
    EXPECT_EQ(EchoSupp_PushBlock(t.s, c.data(), c.data()), 1);
    t.Frame(zero.data(), mic2.data());
    EXPECT_TRUE(analysed(a));
    t.Frame(zero.data(), mic2.data());
    EXPECT_TRUE(analysed(b));
    // Nothing queued: channel 1 of the frame is analysed.
    t.Frame(zero.data(), mic2.data());
    EXPECT_TRUE(analysed(mic2));

    // One hand-off, one take, then takes without hand-offs: slot 1, which
    // still holds b, then nothing.
    EXPECT_EQ(EchoSupp_PushBlock(t.s, d.data(), d.data()), 0);
    t.Frame(zero.data(), mic2.data());
    EXPECT_TRUE(analysed(d));
    t.Frame(zero.data(), mic2.data());
    EXPECT_TRUE(analysed(b));
    t.Frame(zero.data(), mic2.data());
    EXPECT_TRUE(analysed(mic2));
    FftSetup_Clear(&fft);
}

// The state never keeps an infinity or a NaN of its own making: not after
// digital silence, not under full-scale noise, not after a block so loud
// that its powers overflow (the stage then starts again and works on).
TEST(EchoSupp, StateStaysFinite)
{
    Supp t;
    const Block zero(kFrameLen, 0.0f);
    for (int b = 0; b < 300; ++b) ExpectOutputShape(t.Run(zero.data(), zero.data()));
    ExpectFiniteState(t.s);

    const std::vector<float> full = testsig::Noise(300 * kFrameLen, 41, 1.0f);
    const std::vector<float> full2 = testsig::Noise(300 * kFrameLen, 42, 1.0f);
    for (int b = 0; b < 300; ++b) {
        const Block m = Slice(full, b), r = Slice(full2, b);
        ExpectOutputShape(t.Run(m.data(), r.data(), r.data(), m.data()));
    }
    ExpectFiniteState(t.s);

    Block huge(kFrameLen);
    for (int j = 0; j < kFrameLen; ++j) huge[j] = (j % 2 ? 1e30f : -1e30f) * (1.0f + 0.001f * j);
    const EchoSuppOutput* o = t.Run(huge.data(), zero.data(), huge.data(), huge.data());
    ExpectOutputShape(o);
    ExpectFiniteState(t.s);
    EXPECT_TRUE(Finite(t.main.data(), kFrameLen));
    for (int b = 0; b < 60; ++b) {
        const Block m = Slice(full, b);
        ExpectOutputShape(t.Run(m.data(), m.data()));
        ASSERT_TRUE(Finite(t.main.data(), kFrameLen)) << b;
    }
    ExpectFiniteState(t.s);
    // It works on: the main signal is again the input one hop late.
    const Block last = Slice(full, 59);
    const Block next = Slice(full, 60);
    t.Run(next.data(), next.data());
    for (int j = 0; j < kFrameLen; ++j) ASSERT_NEAR(t.main[j], last[j], 1e-5f) << j;
}

// Selector 0..2 store one value (0 also its truncation), 3 stores all, larger
// selectors change nothing.
TEST(EchoSupp, SetParamBySelector)
{
    struct Case {
        uint32_t selector;
        float v0, v1, v2;
        int32_t i;
    };
    const float values[3] = {-2.7f, 5.5f, 9.25f};
    for (const Case& c : {Case{0, -2.7f, 0, 0, -2}, Case{1, 0, 5.5f, 0, 0}, Case{2, 0, 0, 9.25f, 0},
                          Case{3, -2.7f, 5.5f, 9.25f, -2}, Case{4, 0, 0, 0, 0}, Case{1000, 0, 0, 0, 0}}) {
        Supp t;
        EXPECT_EQ(Echo_SetParam(t.s, values, c.selector), 0);
        EXPECT_EQ(t.s->tuning.tuningValues[0], c.v0) << c.selector;
        EXPECT_EQ(t.s->tuning.tuningValues[1], c.v1) << c.selector;
        EXPECT_EQ(t.s->tuning.tuningValues[2], c.v2) << c.selector;
        EXPECT_EQ(t.s->tuning.tuningInt, c.i) << c.selector;
    }
    Supp t;
    const float nan[3] = {std::numeric_limits<float>::quiet_NaN(), 0, 0};
    Echo_SetParam(t.s, nan, 0);
    EXPECT_EQ(t.s->tuning.tuningInt, 0);
}

}  // namespace
