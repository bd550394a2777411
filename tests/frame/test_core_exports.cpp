// The uplink as a host drives it: bypass, block cutting, partial blocks and
// the resampler round trip, through the exported functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "dsp/numeric.h"
#include "frame/core_instance.h"
#include "neural/engine.h"
#include "support/signals.h"
#include "support/uplink_host.h"

namespace {

// Keeps only the frame itself: resampling, capture/output gains, the
// reference average and the copy to the second channel.
void SwitchStagesOff(CoreInstance* h)
{
    CoreTuning& t = *h->tuning;
    t.alignOff = t.hpfOff = t.nrOff = t.postGainOff = t.gateOff = t.outLimiterOff = 1.0f;
    t.eqOff = t.aiAgcOff = t.noiseSupOff = 1.0f;
}

using Uplink = uplink::Instance;

}  // namespace

TEST(CoreExports, InitRefusesNullAndOtherRates)
{
    EXPECT_EQ(TovrakMurmexCoreInit(nullptr), nullptr);
    for (int32_t rate : {0, 16000, 44100, 96000, -48000}) {
        CoreConfig cfg = uplink::Config(true);
        cfg.sampleRate = rate;
        EXPECT_EQ(TovrakMurmexCoreInit(&cfg), nullptr) << rate;
    }
}

TEST(CoreExports, NullHandlesReturnAtOnce)
{
    std::vector<float> buf(2 * 768, 0.5f);
    const uint32_t n = 768;
    CoreEvent ev = {};
    ev.code = 1;
    EffectMode fx = {};
    TovrakMurmexCoreProcess(nullptr, buf.data(), &n, buf.data(), nullptr, buf.data());
    TovrakMurmexCoreRuntimeEvent(nullptr, &ev);
    TovrakMurmexCoreEffectModeChangedEvent(nullptr, &fx);
    TovrakMurmexCoreFree(nullptr);
    EXPECT_EQ(buf[0], 0.5f);

    Uplink up(uplink::Config(true));
    const EffectMode before = up.h->effect;
    TovrakMurmexCoreRuntimeEvent(up.h, nullptr);
    EXPECT_EQ(memcmp(&before, &up.h->effect, sizeof(EffectMode)), 0);
}

TEST(CoreExports, BypassIsEachMicrophoneTimesBothGains)
{
    CoreConfig cfg = uplink::Config(false);
    cfg.effectMode.captureGainDb = 6;
    cfg.effectMode.outputGainDb = -3;
    Uplink up(cfg);

    const size_t frames = 4 * 768;
    auto m1 = testsig::Noise(frames, 1, 0.05f);
    auto m2 = testsig::Noise(frames, 2, 0.05f);
    auto r1 = testsig::Noise(frames, 3, 0.9f);
    auto mic = uplink::Interleave(m1, m2);
    auto ref = uplink::Interleave(r1, r1);
    auto out = uplink::Run(up.h, mic, ref, 1536);

    const float g = Db_ToFactor(3);
    for (size_t i = 0; i < frames; ++i) {
        ASSERT_EQ(out[2 * i], g * m1[i]) << i;
        ASSERT_EQ(out[2 * i + 1], g * m2[i]) << i;
    }

    // The reference plays no part.
    Uplink again(cfg);
    auto silentRef = std::vector<float>(ref.size(), 0.0f);
    EXPECT_EQ(uplink::Run(again.h, mic, silentRef, 768), out);
}

TEST(CoreExports, GainSumDoesNotOverflow)
{
    CoreConfig cfg = uplink::Config(false);
    cfg.effectMode.captureGainDb = INT32_MAX;
    cfg.effectMode.outputGainDb = INT32_MIN;    // sums to -1 dB
    Uplink up(cfg);
    auto m = testsig::Noise(768, 4, 0.05f);
    auto mic = uplink::Interleave(m, m);
    auto out = uplink::Run(up.h, mic, mic, 768);
    EXPECT_EQ(out[0], Db_ToFactor(-1) * m[0]);

}

TEST(CoreExports, FrameReturnsMicrophoneAfterResamplerRoundTrip)
{
    Uplink up(uplink::Config(true));
    SwitchStagesOff(up.h);

    const size_t frames = 40 * 768;
    auto m1 = testsig::Multitone(frames, 48000.0, 0.5f);
    auto m2 = testsig::Noise(frames, 5, 0.5f);
    auto r = testsig::Noise(frames, 6, 0.5f);
    auto out = uplink::Run(up.h, uplink::Interleave(m1, m2), uplink::Interleave(r, r), 768);
    auto c0 = uplink::Channel(out, 0);
    auto c1 = uplink::Channel(out, 1);
    EXPECT_EQ(c0, c1);

    const int lag = testsig::BestLag(m1, c0, 1000);
    EXPECT_NEAR(lag, 384, 24);
    EXPECT_LT(testsig::AlignedErrorDb(m1, c0, lag, 4 * 768, frames), -60.0) << "lag " << lag;
    printf("resampler round trip: %d samples at 48 kHz\n", lag);
}

TEST(CoreExports, CutIntoCallsGivesSameOutput)
{
    const size_t frames = 8 * 768;
    auto m1 = testsig::Noise(frames, 7, 0.3f);
    auto m2 = testsig::Noise(frames, 8, 0.3f);
    auto r = testsig::Noise(frames, 9, 0.3f);
    auto mic = uplink::Interleave(m1, m2);
    auto ref = uplink::Interleave(r, r);

    Uplink a(uplink::Config(true));
    Uplink b(uplink::Config(true));
    EXPECT_EQ(uplink::Run(a.h, mic, ref, 1536), uplink::Run(b.h, mic, ref, 768));
}

TEST(CoreExports, FrameCountZeroWritesNothing)
{
    Uplink up(uplink::Config(true));
    std::vector<float> in(2 * 768, 0.25f), out(2 * 768, -3.0f);
    const uint32_t zero = 0;
    TovrakMurmexCoreProcess(up.h, in.data(), &zero, in.data(), nullptr, out.data());
    for (float v : out) ASSERT_EQ(v, -3.0f);
    EXPECT_EQ(up.h->startupCount, 0);
}

// Exactly the host's buffers: the tail of a count that is not a multiple of
// 768 is processed zero-padded, and nothing past frame 1000 is touched
// (the sanitizer build catches any stray read).
TEST(CoreExports, PartialBlockStaysInsideHostBuffers)
{
    for (bool processing : {false, true}) {
        Uplink up(uplink::Config(processing));
        const uint32_t n = 1000;
        auto m = testsig::Noise(n, 10, 0.1f);
        std::vector<float> mic = uplink::Interleave(m, m);
        std::vector<float> ref(2 * n, 0.0f);
        std::vector<float> out(2 * n + 8, -5.0f);
        TovrakMurmexCoreProcess(up.h, mic.data(), &n, ref.data(), nullptr, out.data());
        for (size_t i = 2 * n; i < out.size(); ++i) ASSERT_EQ(out[i], -5.0f);
        for (size_t i = 0; i < 2 * n; ++i) ASSERT_NE(out[i], -5.0f) << i;
        if (!processing) {
            for (size_t i = 768; i < n; ++i) ASSERT_EQ(out[2 * i], m[i]) << "bypass tail " << i;
        }
    }
}

TEST(CoreExports, TwoThreadsMatchOneAtATime)
{
    const size_t frames = 12 * 768;
    auto m1 = testsig::Noise(frames, 11, 0.3f);
    auto m2 = testsig::Noise(frames, 12, 0.3f);
    auto mic = uplink::Interleave(m1, m2);
    auto ref = uplink::Interleave(m2, m1);
    CoreConfig cfg = uplink::Config(true);
    cfg.effectMode.echoPathOn = 1;
    cfg.effectMode.spatialOn = 1;
    cfg.effectMode.nsMode = 2;
    cfg.effectMode.aiAgcOn = 1;
    cfg.effectMode.aiAgcTargetDb = -20;
    cfg.effectMode.aiAgcMaxGainDb = 20;

    // The comfort noise draws its phases from the calling thread's generator,
    // which starts afresh with every thread: each run one at a time gets a
    // thread of its own too.
    std::vector<float> serial[2];
    for (auto& s : serial) {
        std::thread t([&] {
            Uplink up(cfg);
            s = uplink::Run(up.h, mic, ref, 768);
        });
        t.join();
    }
    std::vector<float> parallel[2];
    std::thread t0([&] { Uplink up(cfg); parallel[0] = uplink::Run(up.h, mic, ref, 768); });
    std::thread t1([&] { Uplink up(cfg); parallel[1] = uplink::Run(up.h, mic, ref, 768); });
    t0.join();
    t1.join();
    EXPECT_EQ(serial[0], serial[1]);
    EXPECT_EQ(parallel[0], serial[0]);
    EXPECT_EQ(parallel[1], serial[0]);
}

// Every cycle gives back its three models (and, under the sanitizer build,
// LeakSanitizer reports any memory a cycle leaves); every instance works.
TEST(CoreExports, CreateFreeLoop)
{
    auto m = testsig::Noise(768, 13, 0.2f);
    auto mic = uplink::Interleave(m, m);
    const int32_t models = Engine_LiveModelCount();
    for (int i = 0; i < 20; ++i) {
        {
            Uplink up(uplink::Config(i % 2 == 0));
            ASSERT_EQ(Engine_LiveModelCount(), models + 3) << i;
            const auto out = uplink::Run(up.h, mic, mic, 768);
            for (float v : out) ASSERT_TRUE(v != -7.0f && std::isfinite(v)) << i;
        }
        ASSERT_EQ(Engine_LiveModelCount(), models) << i;
    }
}

// With processing off, each microphone is limited on its own at the host
// rate: a tone 12 dB over the bypass limiter's -6 dB threshold comes out
// near the threshold, not at the full scale the final saturation would give.
TEST(CoreExports, BypassLimiterLimits)
{
    CoreConfig cfg = uplink::Config(false);
    cfg.effectMode.captureGainDb = 6;
    cfg.effectMode.outputGainDb = 6;
    Uplink up(cfg);
    const size_t frames = 40 * 768;
    const auto loud = testsig::Tone(frames, 440.0, 48000.0, 0.5f);
    const auto quiet = testsig::Tone(frames, 440.0, 48000.0, 0.05f);
    const auto out = uplink::Run(up.h, uplink::Interleave(loud, quiet), uplink::Interleave(quiet, quiet), 768);
    float peak[2] = {0.0f, 0.0f};
    for (size_t i = frames / 2; i < frames; ++i)
        for (int c = 0; c < 2; ++c) peak[c] = std::max(peak[c], std::fabs(out[2 * i + c]));
    const float threshold = Db_ToFactor(-6);
    EXPECT_GT(peak[0], 0.9f * threshold);
    EXPECT_LT(peak[0], 1.1f * threshold);
    // The quiet channel, under the threshold after both gains, is left alone.
    for (size_t i = frames / 2; i < frames; ++i) ASSERT_EQ(out[2 * i + 1], Db_ToFactor(12) * quiet[i]) << i;
}

TEST(CoreExports, EachInstanceTunesItsOwnRecord)
{
    Uplink a(uplink::Config(true));
    Uplink b(uplink::Config(true));
    EXPECT_NE(a.h->tuning, b.h->tuning);
    EXPECT_NE(a.h->tuning, &kBuiltinTuning);
    a.h->tuning->nrOff = 1.0f;
    EXPECT_EQ(b.h->tuning->nrOff, 0.0f);
    EXPECT_EQ(kBuiltinTuning.nrOff, 0.0f);
}

TEST(CoreExports, StartupMuteSilencesBothChannelsForTenBlocks)
{
    Uplink up(uplink::Config(false));
    up.h->tuning->startupMute = 1.0f;
    const size_t frames = 12 * 768;
    auto m = testsig::Noise(frames, 14, 0.1f);
    auto out = uplink::Run(up.h, uplink::Interleave(m, m), uplink::Interleave(m, m), 768);
    for (size_t i = 0; i < 10 * 768 * 2; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_EQ(out[2 * 10 * 768], m[10 * 768]);
    EXPECT_EQ(out[2 * 10 * 768 + 1], m[10 * 768]);
}

TEST(CoreExports, WithoutNoiseReductionMainSignalIsThisBlocksMicrophone)
{
    Uplink up(uplink::Config(true));
    SwitchStagesOff(up.h);
    const size_t frames = 6 * 768;
    auto loud = testsig::Multitone(frames, 48000.0, 0.5f);
    std::vector<float> silent(frames, 0.0f);
    auto ref = uplink::Interleave(silent, silent);
    uplink::Run(up.h, uplink::Interleave(loud, loud), ref, 768);
    // Silence in must become silence out once the resamplers have flushed,
    // never a replay of an earlier block.
    auto out = uplink::Run(up.h, uplink::Interleave(silent, silent), ref, 768);
    for (size_t i = 2 * 2 * 768; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
}
