// The spatial processor in the uplink chain: the spectrum it hands to the
// noise suppressor, its live switches, the direction gains the pipeline
// multiplies in, and the noise reduction it applies in mode 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "frame/core_instance.h"
#include "support/corpus.h"
#include "support/plane_wave.h"
#include "support/signals.h"
#include "support/uplink_host.h"

namespace {

constexpr size_t kBlock = 768;

CoreConfig Mode(int32_t nsMode, uint8_t spatialOn)
{
    CoreConfig cfg = uplink::Config(true);
    cfg.effectMode.nsMode = nsMode;
    cfg.effectMode.spatialOn = spatialOn;
    return cfg;
}

// Two utterances with a 0.5 s pause between and after them, at 48 kHz, scaled
// so that the talker is near -26 dBFS; empty without the corpus.
std::vector<float> Talk48k()
{
    std::vector<float> x;
    for (const char* name : {"s2i_05984e70.wav", "s2i_062998e3.wav"}) {
        std::vector<float> s = corpus::SpeechAt(name, 48000, 0.5f);
        if (s.empty()) return {};
        x.insert(x.end(), s.begin(), s.end());
        x.insert(x.end(), 24000, 0.0f);
    }
    x.resize(x.size() / kBlock * kBlock);
    return x;
}

// A talker heard from a direction, with a faint independent noise on each
// microphone (-75 dBFS), as interleaved host input.
std::vector<float> Heard(const std::vector<float>& talk, double angleDeg)
{
    planewave::Pair p = planewave::FromDirection(talk, angleDeg, 48000.0);
    const std::vector<float> a = testsig::Noise(talk.size(), 3, 3e-4f), b = testsig::Noise(talk.size(), 4, 3e-4f);
    for (size_t t = 0; t < talk.size(); ++t) {
        p.mic1[t] += a[t];
        p.mic2[t] += b[t];
    }
    return uplink::Interleave(p.mic1, p.mic2);
}

double OutDb(const CoreConfig& cfg, const std::vector<float>& mic)
{
    uplink::Instance up(cfg);
    const std::vector<float> ref(mic.size(), 0.0f);
    const std::vector<float> out = uplink::Channel(uplink::Run(up.h, mic, ref, kBlock), 0);
    return testsig::RmsDb(out.data() + 48000, out.size() - 48000);
}

}  // namespace

// The noise suppressor analyses the spatial spectrum without the
// pre-noise-reduction gain and with the post gain, in every mode.
TEST(UplinkSpatial, NoiseSuppressorSpectrumIsTheSpatialSpectrumRescaled)
{
    const std::vector<float> a = testsig::Noise(4 * kBlock, 1, 0.1f), b = testsig::Noise(4 * kBlock, 2, 0.1f);
    const std::vector<float> mic = uplink::Interleave(a, b), ref(mic.size(), 0.0f);
    for (int32_t mode : {0, 1, 2}) {
        uplink::Instance up(Mode(mode, 1));
        uplink::Run(up.h, mic, ref, kBlock);
        const CoreInstance* c = up.h;
        const float r = 1.0f / c->preNrGain;
        bool any = false;
        for (int i = 0; i < kSpecFloats; ++i) {
            ASSERT_EQ(c->noiseSupSpec[i], c->dualMicSpec[i] * r * c->postNrGain) << mode << " " << i;
            any = any || c->dualMicSpec[i] != 0.0f;
        }
        EXPECT_TRUE(any) << "the spatial stage wrote its spectrum";
    }
}

// Mode 1 with the spatial switch on mutes a talker 60 degrees off broadside
// and keeps one at broadside; the switch is read live, so an event turning it
// off lets the same talker through from the next block on.
TEST(UplinkSpatial, Mode1MutesATalkerOffBroadside)
{
    const std::vector<float> talk = Talk48k();
    if (talk.empty()) GTEST_SKIP() << "speech corpus not found at " << corpus::Dir();
    const std::vector<float> side = Heard(talk, 30.0), front = Heard(talk, 90.0);
    const double sideOn = OutDb(Mode(1, 1), side), frontOn = OutDb(Mode(1, 1), front);
    const double sideOff = OutDb(Mode(1, 0), side);
    EXPECT_LT(sideOn, sideOff - 20.0);
    EXPECT_GT(frontOn, sideOff - 1.0);

    uplink::Instance up(Mode(1, 1));
    const std::vector<float> ref(side.size(), 0.0f);
    const std::vector<float> muted = uplink::Channel(uplink::Run(up.h, side, ref, kBlock), 0);
    CoreEvent ev = {};
    ev.code = CORE_EVENT_SPATIAL;
    ev.arg.value = 0;
    TovrakMurmexCoreRuntimeEvent(up.h, &ev);
    const std::vector<float> open = uplink::Channel(uplink::Run(up.h, side, ref, kBlock), 0);
    EXPECT_GT(testsig::RmsDb(open.data() + 48000, open.size() - 48000),
              testsig::RmsDb(muted.data() + 48000, muted.size() - 48000) + 20.0);
}

// In mode 1 the spatial stage applies the neural noise reduction's gains: a
// talker in steady noise comes out with far less noise in the pauses than in
// mode 0, while the speech keeps its level.
TEST(UplinkSpatial, Mode1ReducesNoise)
{
    const std::vector<float> talk = Talk48k();
    if (talk.empty()) GTEST_SKIP() << "speech corpus not found at " << corpus::Dir();
    const std::vector<float> n1 = testsig::Noise(talk.size(), 8, 0.01f), n2 = testsig::Noise(talk.size(), 9, 0.01f);
    std::vector<float> a(talk), b(talk);
    for (size_t t = 0; t < talk.size(); ++t) {
        a[t] += n1[t];
        b[t] += n2[t];
    }
    const std::vector<float> mic = uplink::Interleave(a, b), ref(mic.size(), 0.0f);
    std::vector<float> out[2];
    for (int32_t mode : {0, 1}) {
        uplink::Instance up(Mode(mode, 0));
        out[mode] = uplink::Channel(uplink::Run(up.h, mic, ref, kBlock), 0);
    }
    // The last 0.4 s hold only noise (the pause after the second utterance).
    const size_t tail = 19200;
    const double pause0 = testsig::RmsDb(out[0].data() + out[0].size() - tail, tail);
    const double pause1 = testsig::RmsDb(out[1].data() + out[1].size() - tail, tail);
    EXPECT_LT(pause1, pause0 - 15.0);
    const double all0 = testsig::RmsDb(out[0].data(), out[0].size() - 2 * tail);
    const double all1 = testsig::RmsDb(out[1].data(), out[1].size() - 2 * tail);
    EXPECT_NEAR(all1, all0, 3.0);
}
