#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/fft.h"
#include "dsp/spectrum.h"
#include "echo/aec.h"
#include "support/signals.h"

namespace {

using Signal = std::vector<float>;

// A canceller with its suppressor and reset request, as the uplink owns them.
struct Canceller {
    AecState* aec = Aec_Create();
    EchoSuppState* supp = EchoSupp_Create();
    int32_t reset = 0;
    Canceller() { Aec_SetResetRequest(aec, &reset); }
    ~Canceller()
    {
        Aec_Free(aec);
        EchoSupp_Free(supp);
    }

    // Block b of the two microphones and the reference; outputs to out1/out2.
    void Block(const Signal& mic1, const Signal& mic2, const Signal& ref, Signal& out1, Signal& out2, size_t b)
    {
        const size_t off = b * kFrameLen;
        float* in[4] = {const_cast<float*>(&mic1[off]), const_cast<float*>(&mic2[off]), const_cast<float*>(&ref[off]),
                        nullptr};
        float* out[2] = {&out1[off], &out2[off]};
        Aec_Process(aec, supp, in, out, kFrameLen);
    }
};

// x through h (taps at their index), sample by sample.
Signal Convolve(const Signal& x, const Signal& h)
{
    Signal y(x.size(), 0.0f);
    for (size_t i = 0; i < x.size(); ++i) {
        double s = 0.0;
        for (size_t j = 0; j < h.size() && j <= i; ++j) s += static_cast<double>(h[j]) * x[i - j];
        y[i] = static_cast<float>(s);
    }
    return y;
}

// A short decaying FIR of alternating sign behind `delay` samples.
Signal EchoPath(int delay, float gain, float decay)
{
    Signal h(delay + 24, 0.0f);
    float g = gain;
    for (int j = 0; j < 24; ++j, g *= decay) h[delay + j] = (j % 3 == 1) ? -g : g;
    return h;
}

double ErleDb(const Signal& mic, const Signal& out, size_t fromBlock, size_t toBlock)
{
    const size_t a = fromBlock * kFrameLen, n = (toBlock - fromBlock) * kFrameLen;
    return 10.0 * std::log10(testsig::Energy(&mic[a], n) / (testsig::Energy(&out[a], n) + 1e-30));
}

// The identified impulse response of one microphone: partition i of the
// weights holds taps 256 i .. 256 i + 255.
Signal Taps(const AecState* aec, int c)
{
    Signal taps(static_cast<size_t>(aec->partitions) * kFrameLen);
    FftSetup fft;
    FftSetup_Init(&fft, kFftLen);
    for (int32_t i = 0; i < aec->partitions; ++i) {
        float t[kSpecFloats];
        RealFft_Transform(&fft, aec->chan[c].weights + i * kSpecFloats, t, kFftInverse);
        std::copy(t, t + kFrameLen, taps.begin() + i * kFrameLen);
    }
    FftSetup_Clear(&fft);
    return taps;
}

double MisalignmentDb(const Signal& taps, const Signal& h)
{
    double e = 0.0, s = 0.0;
    for (size_t j = 0; j < taps.size(); ++j) {
        const double want = j < h.size() ? h[j] : 0.0;
        e += (taps[j] - want) * (taps[j] - want);
        s += want * want;
    }
    return 10.0 * std::log10(e / s);
}

bool Finite(const float* x, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

void ExpectFiniteState(const AecState* aec)
{
    const size_t m = static_cast<size_t>(aec->partitions);
    EXPECT_TRUE(Finite(aec->farPsd, kBins));
    EXPECT_TRUE(Finite(aec->farPrev, kFrameLen));
    EXPECT_TRUE(Finite(aec->farRing, m * kSpecFloats));
    EXPECT_TRUE(std::isfinite(aec->farEmphState));
    for (const AecChannel& ch : aec->chan) {
        EXPECT_TRUE(Finite(ch.err, kFrameLen) && Finite(ch.outCarry, kFrameLen));
        EXPECT_TRUE(Finite(ch.errSpec, kSpecFloats) && Finite(ch.postGain, kSpecFloats));
        EXPECT_TRUE(Finite(ch.errPow, kBins));
        EXPECT_TRUE(Finite(ch.stateCov, m * kBins));
        EXPECT_TRUE(Finite(ch.weights, m * kSpecFloats));
        EXPECT_TRUE(std::isfinite(ch.micEmphState) && std::isfinite(ch.deEmphState));
    }
}

TEST(Aec, CreationState)
{
    Canceller t;
    const AecState* a = t.aec;
    EXPECT_EQ(a->partitions, 7);       // a 100 ms tail in 256-sample blocks
    EXPECT_EQ(a->farPsdSmooth, expf(-0.03125f));
    EXPECT_EQ(a->activeCount, 0);
    EXPECT_EQ(a->farSilent, 0);
    EXPECT_EQ(a->ringPos, 0);
    for (int k = 0; k < kBins; ++k) EXPECT_EQ(a->farPsd[k], 0.0001f);
    for (const AecChannel& ch : a->chan)
        for (int j = 0; j < 7 * kBins; ++j) ASSERT_EQ(ch.stateCov[j], 1.0f);
}

// The first far-end block lands in ring slot 1 as the transform of
// [256 zeros, pre-emphasised block]; the ring position wraps after 7 blocks.
TEST(Aec, FarEndRing)
{
    Canceller t;
    const Signal ref = testsig::Noise(8 * kFrameLen, 5, 0.5f);
    Aec_FarEnd(t.aec, ref.data());
    EXPECT_EQ(t.aec->ringPos, kBins);

    float expect[kSpecFloats] = {};
    float state = 0.0f;
    PreEmphasis_Process(expect + kFrameLen, ref.data(), 0.9f, &state);
    FftSetup fft;
    FftSetup_Init(&fft, kFftLen);
    RealFft_Transform(&fft, expect, expect, kFftForward);
    FftSetup_Clear(&fft);
    for (int i = 0; i < kSpecFloats; ++i) ASSERT_EQ(t.aec->farRing[kSpecFloats + i], expect[i]) << i;
    for (int slot : {0, 2, 3, 4, 5, 6})
        for (int i = 0; i < kSpecFloats; ++i) ASSERT_EQ(t.aec->farRing[slot * kSpecFloats + i], 0.0f);
    EXPECT_EQ(t.aec->farEmphState, ref[kFrameLen - 1]);

    for (int b = 1; b < 8; ++b) {
        Aec_FarEnd(t.aec, &ref[b * kFrameLen]);
        EXPECT_EQ(t.aec->ringPos, ((b + 1) % 7) * kBins) << b;
    }
}

// A silent far end from creation: the smoothed power decays from 1e-4 per
// bin by e^(-1/32) per block and is first below the threshold in block 44.
// The covariance is then frozen, the weights still adapt (to a reference too
// faint to count), and the active count stays at 43.
TEST(Aec, SilentFarEndFreezesTheCovariance)
{
    Canceller t;
    const size_t blocks = 200;
    const Signal faint = testsig::Noise(blocks * kFrameLen, 8, 1e-5f);
    const Signal mic = Convolve(faint, EchoPath(10, 0.5f, 0.7f));
    Signal o1(mic.size()), o2(mic.size());
    std::vector<float> frozen;
    std::vector<float> weightsThen;
    for (size_t b = 0; b < blocks; ++b) {
        t.Block(mic, mic, faint, o1, o2, b);
        EXPECT_EQ(t.aec->farSilent, b + 1 >= 44 ? 1 : 0) << b;
        if (b + 1 == 44) {
            frozen.assign(t.aec->chan[0].stateCov, t.aec->chan[0].stateCov + 7 * kBins);
            weightsThen.assign(t.aec->chan[0].weights, t.aec->chan[0].weights + 7 * kSpecFloats);
        }
    }
    EXPECT_EQ(t.aec->activeCount, 43);
    const float* p = t.aec->chan[0].stateCov;
    EXPECT_EQ(std::vector<float>(p, p + 7 * kBins), frozen);
    const float* w = t.aec->chan[0].weights;
    EXPECT_NE(std::vector<float>(w, w + 7 * kSpecFloats), weightsThen);
}

// The covariance unfreezes for good once the far end has been active in 1250
// blocks: frozen in silent blocks before that, adapting in every silent block
// from then on, and frozen again after a reset request restarts the count.
TEST(Aec, CovarianceAdaptsInSilenceOnceTheFarEndWasActiveLongEnough)
{
    Canceller t;
    // A faint far end: active, but back below the silence threshold within
    // about a hundred blocks of going quiet.
    const Signal active = testsig::Noise(1250 * kFrameLen, 61, 1e-3f);
    const Signal zero(kFrameLen, 0.0f);
    Signal o1(kFrameLen), o2(kFrameLen);
    const float* p = t.aec->chan[0].stateCov;

    // Silent blocks through the canceller until the far end counts as silent
    // (the smoothed power takes a while to fall), then `more` silent blocks:
    // in how many of those the covariance changed.
    auto silentBlocksThatAdapt = [&](int more) {
        for (int b = 0; b < 200 && t.aec->farSilent == 0; ++b) t.Block(zero, zero, zero, o1, o2, 0);
        EXPECT_EQ(t.aec->farSilent, 1);
        int changed = 0;
        for (int b = 0; b < more; ++b) {
            const std::vector<float> before(p, p + 7 * kBins);
            t.Block(zero, zero, zero, o1, o2, 0);
            EXPECT_EQ(t.aec->farSilent, 1);
            if (std::vector<float>(p, p + 7 * kBins) != before) ++changed;
        }
        return changed;
    };

    // The count is the far end's own, so the far-end step alone advances it.
    size_t b = 0;
    for (; b < 1100; ++b) Aec_FarEnd(t.aec, &active[b * kFrameLen]);
    EXPECT_EQ(silentBlocksThatAdapt(3), 0);
    ASSERT_LT(t.aec->activeCount, 1250);

    while (t.aec->activeCount < 1250 && b < 1250) Aec_FarEnd(t.aec, &active[b++ * kFrameLen]);
    ASSERT_EQ(t.aec->activeCount, 1250);
    EXPECT_EQ(silentBlocksThatAdapt(3), 3);
    EXPECT_EQ(t.aec->activeCount, 1250) << "saturated";

    t.reset = 1;
    t.Block(zero, zero, zero, o1, o2, 0);
    EXPECT_EQ(t.aec->activeCount, 0);
    for (int j = 0; j < 7 * kBins; ++j) ASSERT_EQ(p[j], 1.0f) << j;
    EXPECT_EQ(silentBlocksThatAdapt(3), 0) << "after the reset";
}

// A far-end block whose spectrum, or only its power, overflows counts as a
// silent block: the active count stays, the smoothed power takes a block of
// zero power, and the block's spectrum and the far end's history are
// dropped. Once the far end is quiet, such a block must leave it quiet, and
// so must the quiet blocks after it.
TEST(Aec, OverflowingFarEndBlockCountsAsSilent)
{
    const struct {
        const char* what;
        float amp;
    } cases[] = {{"spectrum overflows", 3e37f}, {"only the power overflows", 1e18f}};
    const Signal zero(kFrameLen, 0.0f);
    Signal o1(kFrameLen), o2(kFrameLen);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Signal huge(kFrameLen);
        for (int j = 0; j < kFrameLen; ++j) huge[j] = j % 2 ? c.amp : -c.amp;
        Canceller t;
        auto overflowCountsAsSilent = [&] {
            const int32_t count = t.aec->activeCount;
            const std::vector<float> before(t.aec->farPsd, t.aec->farPsd + kBins);
            t.Block(zero, zero, huge, o1, o2, 0);
            EXPECT_EQ(t.aec->farSilent, 1);
            EXPECT_EQ(t.aec->activeCount, count);
            for (int k = 0; k < kBins; ++k) {
                ASSERT_TRUE(std::isfinite(t.aec->farPsd[k])) << k;
                ASSERT_NEAR(t.aec->farPsd[k], t.aec->farPsdSmooth * before[k], 1e-6f * before[k]) << k;
            }
            const float* newest = t.aec->farRing + 2 * t.aec->ringPos;
            for (int i = 0; i < kSpecFloats; ++i) ASSERT_EQ(newest[i], 0.0f) << i;
            for (int j = 0; j < kFrameLen; ++j) ASSERT_EQ(t.aec->farPrev[j], 0.0f) << j;
            EXPECT_EQ(t.aec->farEmphState, 0.0f);
            ExpectFiniteState(t.aec);
        };

        // Right after an active far end, whose power alone would keep it active.
        const Signal active = testsig::Noise(50 * kFrameLen, 81, 1e-3f);
        for (size_t b = 0; b < 50; ++b) {
            const Signal block(active.begin() + b * kFrameLen, active.begin() + (b + 1) * kFrameLen);
            t.Block(zero, zero, block, o1, o2, 0);
        }
        ASSERT_EQ(t.aec->farSilent, 0);
        ASSERT_EQ(t.aec->activeCount, 50);
        overflowCountsAsSilent();

        // The far end falls quiet until it counts as silent (the quiet blocks
        // count as active while the smoothed power falls); then the overflow
        // and 60 quiet blocks after it are all silent.
        int quiet = 0;
        do {
            t.Block(zero, zero, zero, o1, o2, 0);
        } while (t.aec->farSilent == 0 && ++quiet < 300);
        ASSERT_GT(t.aec->activeCount, 50) << "the power had to fall first";
        ASSERT_EQ(t.aec->farSilent, 1);
        const int32_t count = t.aec->activeCount;
        overflowCountsAsSilent();
        for (int b = 0; b < 60; ++b) {
            t.Block(zero, zero, zero, o1, o2, 0);
            ASSERT_EQ(t.aec->farSilent, 1) << b;
        }
        EXPECT_EQ(t.aec->activeCount, count);
    }
}

// With zero weights the echo estimate is zero and, with nothing heard on the
// far end, the posterior gain is 1: the microphones pass through. Silent
// microphones and reference stay silent.
TEST(Aec, TransparentWithoutFarEnd)
{
    Canceller t;
    const size_t blocks = 20;
    const Signal mic1 = testsig::Noise(blocks * kFrameLen, 1, 0.5f);
    const Signal mic2 = testsig::Noise(blocks * kFrameLen, 2, 0.5f);
    const Signal zero(blocks * kFrameLen, 0.0f);
    Signal o1(mic1.size()), o2(mic1.size());
    for (size_t b = 0; b < blocks; ++b) t.Block(mic1, mic2, zero, o1, o2, b);
    for (size_t i = 0; i < mic1.size(); ++i) {
        ASSERT_NEAR(o1[i], mic1[i], 1e-5f) << i;
        ASSERT_NEAR(o2[i], mic2[i], 1e-5f) << i;
    }
    Canceller z;
    for (size_t b = 0; b < blocks; ++b) z.Block(zero, zero, zero, o1, o2, b);
    for (size_t i = 0; i < o1.size(); ++i) ASSERT_TRUE(o1[i] == 0.0f && o2[i] == 0.0f) << i;
}

// A known echo path per microphone (a short FIR behind a delay, a different
// one for each) is identified and cancelled by that microphone's own filter:
// more than 30 dB of echo return loss enhancement on white noise within 2 s.
TEST(Aec, IdentifiesAndCancelsAKnownPathPerMicrophone)
{
    Canceller t;
    const size_t blocks = 125;   // 2 s
    const Signal ref = testsig::Noise(blocks * kFrameLen, 17, 0.3f);
    const Signal h1 = EchoPath(40, 0.5f, 0.75f);
    const Signal h2 = EchoPath(300, -0.3f, 0.6f);   // crosses into the second partition
    const Signal mic1 = Convolve(ref, h1), mic2 = Convolve(ref, h2);
    Signal o1(mic1.size()), o2(mic1.size());
    for (size_t b = 0; b < blocks; ++b) t.Block(mic1, mic2, ref, o1, o2, b);

    EXPECT_GT(ErleDb(mic1, o1, blocks - 16, blocks), 30.0);
    EXPECT_GT(ErleDb(mic2, o2, blocks - 16, blocks), 30.0);
    EXPECT_LT(MisalignmentDb(Taps(t.aec, 0), h1), -25.0);
    EXPECT_LT(MisalignmentDb(Taps(t.aec, 1), h2), -25.0);
}

// Processing in place gives the same samples as processing into separate
// buffers; a count of 512 processes two blocks and hands two to the
// suppressor, 255 processes and hands over nothing.
TEST(Aec, InPlaceAndBlockCounts)
{
    const size_t n = 4 * kFrameLen;
    const Signal ref = testsig::Noise(n, 3, 0.3f);
    const Signal mic1 = Convolve(ref, EchoPath(20, 0.4f, 0.7f));
    const Signal mic2 = testsig::Noise(n, 4, 0.1f);

    Canceller a, b;
    Signal o1(n), o2(n), p1 = mic1, p2 = mic2;
    Signal r = ref;
    for (size_t k = 0; k < 2; ++k) {
        const size_t off = 2 * k * kFrameLen;
        float* in[4] = {const_cast<float*>(&mic1[off]), const_cast<float*>(&mic2[off]), &r[off], nullptr};
        float* out[2] = {&o1[off], &o2[off]};
        Aec_Process(a.aec, a.supp, in, out, 2 * kFrameLen);
        if (k == 0) {
            EXPECT_EQ(a.supp->queueCount, 2);
        }
        float* io[4] = {&p1[off], &p2[off], &r[off], nullptr};
        Aec_Process(b.aec, b.supp, io, io, 2 * kFrameLen);
    }
    EXPECT_EQ(o1, p1);
    EXPECT_EQ(o2, p2);
    EXPECT_EQ(r, ref);

    Canceller c;
    Signal q1 = mic1, q2 = mic2;
    float* io[4] = {q1.data(), q2.data(), r.data(), nullptr};
    Aec_Process(c.aec, c.supp, io, io, kFrameLen - 1);
    EXPECT_EQ(q1, mic1);
    EXPECT_EQ(c.aec->ringPos, 0);
    EXPECT_EQ(c.supp->queueFresh, 0);
}

// The hand-off carries microphone 1 before and after cancellation.
TEST(Aec, HandsMicrophoneOneToTheSuppressor)
{
    Canceller t;
    const Signal ref = testsig::Noise(kFrameLen, 3, 0.3f);
    const Signal mic1 = testsig::Noise(kFrameLen, 9, 0.3f);
    const Signal mic2 = testsig::Noise(kFrameLen, 10, 0.3f);
    Signal o1(kFrameLen), o2(kFrameLen);
    t.Block(mic1, mic2, ref, o1, o2, 0);
    EXPECT_EQ(Signal(t.supp->micSlots[0], t.supp->micSlots[0] + kFrameLen), mic1);
    EXPECT_EQ(Signal(t.supp->aecOutSlots[0], t.supp->aecOutSlots[0] + kFrameLen), o1);
}

// A reset request (any nonzero value) zeroes both filters before the block's
// echo estimate, refills the covariance, restarts the active count and is
// cleared; the adaptation then starts over and learns a new path within 2 s.
TEST(Aec, ResetRestartsTheAdaptation)
{
    Canceller t;
    const size_t blocks = 125;
    const Signal ref = testsig::Noise(2 * blocks * kFrameLen, 23, 0.3f);
    const Signal h1 = EchoPath(30, 0.5f, 0.7f), h2 = EchoPath(90, -0.4f, 0.8f);
    Signal mic1 = Convolve(ref, h1), mic2 = Convolve(ref, h2);
    Signal o1(mic1.size()), o2(mic1.size());
    for (size_t b = 0; b < blocks; ++b) t.Block(mic1, mic2, ref, o1, o2, b);
    ASSERT_GT(ErleDb(mic1, o1, blocks - 16, blocks), 30.0);
    ASSERT_EQ(t.aec->activeCount, static_cast<int32_t>(blocks));

    // The echo path moves; the request comes with it.
    const Signal moved = Convolve(ref, EchoPath(150, 0.6f, 0.7f));
    for (size_t i = blocks * kFrameLen; i < mic1.size(); ++i) mic1[i] = moved[i];
    t.reset = -3;
    const AecChannel before = t.aec->chan[0];
    t.Block(mic1, mic2, ref, o1, o2, blocks);
    EXPECT_EQ(t.reset, 0);
    EXPECT_EQ(t.aec->activeCount, 0);
    // Zero weights: the error is the pre-emphasised microphone.
    float d[kFrameLen];
    float state = before.micEmphState;
    PreEmphasis_Process(d, &mic1[blocks * kFrameLen], 0.9f, &state);
    for (int j = 0; j < kFrameLen; ++j) ASSERT_EQ(t.aec->chan[0].err[j], d[j]) << j;
    // Covariance from 1.0 in one update: near A^2 = 0.998 wherever the far
    // end has power, far above where a converged filter had left it.
    EXPECT_GT(t.aec->chan[0].stateCov[100], 0.49f);

    for (size_t b = blocks + 1; b < 2 * blocks; ++b) t.Block(mic1, mic2, ref, o1, o2, b);
    EXPECT_GT(ErleDb(mic1, o1, 2 * blocks - 16, 2 * blocks), 30.0);
    EXPECT_GT(ErleDb(mic2, o2, 2 * blocks - 16, 2 * blocks), 30.0);
}

// The canceller keeps no infinity or NaN of its own making: after digital
// silence, under full-scale noise on every input, after a sudden change of
// the echo path, and after a block so loud its spectra overflow (the far end
// is then dropped and the filter restarts, passing that block through).
TEST(Aec, StateStaysFinite)
{
    Canceller t;
    const size_t blocks = 300;
    const Signal zero(blocks * kFrameLen, 0.0f);
    Signal o1(zero.size()), o2(zero.size());
    for (size_t b = 0; b < blocks; ++b) t.Block(zero, zero, zero, o1, o2, b);
    ExpectFiniteState(t.aec);

    const Signal full1 = testsig::Noise(blocks * kFrameLen, 51, 1.0f);
    const Signal full2 = testsig::Noise(blocks * kFrameLen, 52, 1.0f);
    const Signal fullRef = testsig::Noise(blocks * kFrameLen, 53, 1.0f);
    for (size_t b = 0; b < blocks; ++b) t.Block(full1, full2, fullRef, o1, o2, b);
    ExpectFiniteState(t.aec);
    EXPECT_TRUE(Finite(o1.data(), o1.size()) && Finite(o2.data(), o2.size()));

    Signal mic = Convolve(fullRef, EchoPath(20, 0.9f, 0.8f));
    const Signal changed = Convolve(fullRef, EchoPath(200, -0.9f, 0.8f));
    for (size_t i = blocks / 2 * kFrameLen; i < mic.size(); ++i) mic[i] = changed[i];
    for (size_t b = 0; b < blocks; ++b) t.Block(mic, mic, fullRef, o1, o2, b);
    ExpectFiniteState(t.aec);

    Signal huge(kFrameLen);
    for (int j = 0; j < kFrameLen; ++j) huge[j] = (j % 2 ? 3e37f : -3e37f);
    Signal h1(kFrameLen), h2(kFrameLen);
    t.Block(huge, huge, huge, h1, h2, 0);
    ExpectFiniteState(t.aec);
    EXPECT_EQ(h1, huge);
    // It works on: the echo path is learnt again.
    Signal p1(mic.size()), p2(mic.size());
    for (size_t b = 0; b < 125; ++b) t.Block(mic, mic, fullRef, p1, p2, b);
    ExpectFiniteState(t.aec);
    EXPECT_GT(ErleDb(mic, p1, 109, 125), 30.0);
}

}  // namespace
