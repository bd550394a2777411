// The echo path as the host hears it: a far-end talker played into a room
// and picked up by both microphones, through the exported uplink with the
// echo path on and off.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frame/core_instance.h"
#include "support/signals.h"
#include "support/uplink_host.h"

namespace {

constexpr size_t kBlock = 768;
constexpr int kRate = 48000;

// Talker-like far end: noise shaped to fall off above 1 kHz, in syllables
// about 200 ms long with short gaps, never digitally silent.
std::vector<float> FarTalker(size_t n, uint32_t seed)
{
    const std::vector<float> w = testsig::Noise(n, seed, 1.0f);
    std::vector<float> x(n);
    double lp1 = 0.0, lp2 = 0.0;
    const double a = std::exp(-2.0 * M_PI * 1000.0 / kRate);
    for (size_t i = 0; i < n; ++i) {
        lp1 = (1.0 - a) * w[i] + a * lp1;
        lp2 = (1.0 - a) * lp1 + a * lp2;
        const double t = static_cast<double>(i) / kRate;
        const double syllable = std::pow(std::sin(M_PI * std::fmod(t, 0.25) / 0.25), 2.0);
        x[i] = static_cast<float>((0.02 + syllable) * (lp2 + 0.05 * w[i]) * 0.8);
    }
    return x;
}

// A room: the direct path after `delayMs`, then decaying reflections of
// random sign for 90 ms (RT60 of 0.3 s), the whole response at `gain`.
std::vector<float> Room(double delayMs, float gain, uint32_t seed)
{
    const size_t d = static_cast<size_t>(delayMs * kRate / 1000.0);
    const size_t len = static_cast<size_t>(0.090 * kRate);
    const std::vector<float> r = testsig::Noise(len, seed, 1.0f);
    std::vector<float> h(d + len, 0.0f);
    h[d] = gain;
    for (size_t j = 1; j < len; ++j) {
        const double decay = std::pow(10.0, -3.0 * (static_cast<double>(j) / kRate) / 0.3);
        h[d + j] = static_cast<float>(gain * 0.3 * decay * r[j]);
    }
    return h;
}

std::vector<float> Convolve(const std::vector<float>& x, const std::vector<float>& h)
{
    std::vector<float> y(x.size(), 0.0f);
    for (size_t j = 0; j < h.size(); ++j) {
        if (h[j] == 0.0f) continue;
        for (size_t i = j; i < x.size(); ++i) y[i] += h[j] * x[i - j];
    }
    return y;
}

struct Scene {
    std::vector<float> mic, ref;     // interleaved pairs
};

// The far end in both reference channels and its echo in both microphones
// (each through its own room), plus a near-end signal in both microphones.
Scene MakeScene(const std::vector<float>& far, const std::vector<float>& near)
{
    const std::vector<float> e1 = Convolve(far, Room(12.0, 0.5f, 101));
    const std::vector<float> e2 = Convolve(far, Room(12.2, 0.45f, 102));
    std::vector<float> m1(far.size()), m2(far.size());
    for (size_t i = 0; i < far.size(); ++i) {
        m1[i] = e1[i] + near[i];
        m2[i] = e2[i] + near[i];
    }
    return {uplink::Interleave(m1, m2), uplink::Interleave(far, far)};
}

CoreConfig Mode(bool echoPath)
{
    CoreConfig cfg = uplink::Config(true);
    cfg.effectMode.echoPathOn = echoPath ? 1 : 0;
    return cfg;
}

std::vector<float> Out(bool echoPath, const Scene& sc)
{
    uplink::Instance up(Mode(echoPath));
    return uplink::Channel(uplink::Run(up.h, sc.mic, sc.ref, kBlock), 0);
}

double LevelDb(const std::vector<float>& y, double fromS, double toS)
{
    const size_t a = static_cast<size_t>(fromS * kRate), b = static_cast<size_t>(toS * kRate);
    return testsig::RmsDb(&y[a], b - a);
}

// Far end alone: with the echo path on, the echo is gone from the output
// after a few seconds; with it off, it passes at its full level.
TEST(UplinkEcho, EchoIsRemovedOnlyWithTheEchoPathOn)
{
    const size_t n = 6 * kRate / kBlock * kBlock;
    const std::vector<float> far = FarTalker(n, 7);
    const Scene sc = MakeScene(far, std::vector<float>(n, 0.0f));
    const std::vector<float> on = Out(true, sc), off = Out(false, sc);
    const double offDb = LevelDb(off, 4.0, 6.0), onDb = LevelDb(on, 4.0, 6.0);
    EXPECT_GT(offDb, -40.0);   // the echo is audible without the canceller
    EXPECT_LT(onDb, offDb - 25.0);
}

// Reference silent: the echo path changes nothing but the comfort noise, so
// the near talker comes out as with the echo path off.
TEST(UplinkEcho, SilentReferenceLeavesTheNearTalker)
{
    const size_t n = 4 * kRate / kBlock * kBlock;
    const std::vector<float> near = FarTalker(n, 9);
    Scene sc = MakeScene(std::vector<float>(n, 0.0f), near);
    const std::vector<float> on = Out(true, sc), off = Out(false, sc);
    std::vector<float> diff(n);
    for (size_t i = 0; i < n; ++i) diff[i] = on[i] - off[i];
    const double offDb = LevelDb(off, 1.0, 4.0);
    EXPECT_GT(offDb, -40.0);
    EXPECT_LT(LevelDb(diff, 1.0, 4.0), offDb - 25.0);
}

// The reset event restarts the adaptation: the echo comes back right after
// it and is removed again within two seconds. With the echo path off the
// request waits for the next block the canceller runs.
TEST(UplinkEcho, ResetEventRestartsTheAdaptation)
{
    const size_t n = 8 * kRate / kBlock * kBlock;
    const Scene sc = MakeScene(FarTalker(n, 11), std::vector<float>(n, 0.0f));
    uplink::Instance up(Mode(true));
    std::vector<float> out(sc.mic.size());
    const size_t resetAt = 5 * kRate / kBlock;     // block index
    for (size_t b = 0; b < n / kBlock; ++b) {
        if (b == resetAt) {
            CoreEvent ev = {};
            ev.code = CORE_EVENT_AEC_RESET;
            ev.arg.value = 1;
            TovrakMurmexCoreRuntimeEvent(up.h, &ev);
        }
        const uint32_t frames = kBlock;
        TovrakMurmexCoreProcess(up.h, &sc.mic[2 * b * kBlock], &frames, &sc.ref[2 * b * kBlock], nullptr,
                                &out[2 * b * kBlock]);
        if (b == resetAt) {
            EXPECT_EQ(up.h->aecResetRequest, 0);
            EXPECT_EQ(up.h->aec->activeCount, 0);
        }
    }
    const std::vector<float> y = uplink::Channel(out, 0);
    const double t = static_cast<double>(resetAt * kBlock) / kRate;
    const double before = LevelDb(y, t - 1.0, t);
    const double after = LevelDb(y, t + 0.03, t + 0.25);
    const double later = LevelDb(y, t + 2.0, t + 3.0);
    EXPECT_GT(after, before + 15.0);
    EXPECT_LT(later, after - 15.0);

    uplink::Instance idle(Mode(false));
    idle.h->aecResetRequest = 1;
    const std::vector<float> block(2 * kBlock, 0.01f);
    std::vector<float> o(2 * kBlock);
    const uint32_t frames = kBlock;
    TovrakMurmexCoreProcess(idle.h, block.data(), &frames, block.data(), nullptr, o.data());
    EXPECT_EQ(idle.h->aecResetRequest, 1);
    idle.h->effect.echoPathOn = 1;
    TovrakMurmexCoreProcess(idle.h, block.data(), &frames, block.data(), nullptr, o.data());
    EXPECT_EQ(idle.h->aecResetRequest, 0);
}

}  // namespace
