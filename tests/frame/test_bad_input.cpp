// Bad samples, absurd gains and null buffers, as a careless or hostile host
// sends them, through the exported functions: the output stays finite and
// within full scale, a bad burst is to every stage a gap of silence, and
// nothing keeps such a gap for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "murmex.h"
#include "support/signals.h"
#include "support/uplink_host.h"

namespace {

constexpr int kUplinkRate = 48000;

struct Outputs {
    std::vector<float> left, right;
};

// Each run on a thread of its own, so two runs draw the same comfort noise.
Outputs RunUplink(const CoreConfig& cfg, const std::vector<float>& mic1, const std::vector<float>& mic2,
                  const std::vector<float>& refLeft, const std::vector<float>& refRight)
{
    return uplink::OnOwnThread([&] {
        uplink::Instance up(cfg);
        const auto out = uplink::Run(up.h, uplink::Interleave(mic1, mic2), uplink::Interleave(refLeft, refRight), 768);
        return Outputs{uplink::Channel(out, 0), uplink::Channel(out, 1)};
    });
}

struct Event {
    size_t block;    // applied before this 768-frame block
    int32_t code, value;
};

Outputs RunUplinkEventsHere(const CoreConfig& cfg, const std::vector<float>& mic, const std::vector<float>& ref,
                            const std::vector<Event>& events)
{
    uplink::Instance up(cfg);
    std::vector<float> out(mic.size());
    const uint32_t n = 768;
    for (size_t b = 0; 2 * 768 * (b + 1) <= mic.size(); ++b) {
        for (const Event& e : events) {
            if (e.block != b) continue;
            CoreEvent ev = {};
            ev.code = e.code;
            ev.arg.value = e.value;
            TovrakMurmexCoreRuntimeEvent(up.h, &ev);
        }
        const size_t at = 2 * 768 * b;
        TovrakMurmexCoreProcess(up.h, mic.data() + at, &n, ref.data() + at, nullptr, out.data() + at);
    }
    return {uplink::Channel(out, 0), uplink::Channel(out, 1)};
}

// Block by block, with runtime events between blocks; on a thread of its own.
Outputs RunUplinkEvents(const CoreConfig& cfg, const std::vector<float>& mic, const std::vector<float>& ref,
                        const std::vector<Event>& events)
{
    return uplink::OnOwnThread([&] { return RunUplinkEventsHere(cfg, mic, ref, events); });
}

// Two-channel downlink in 480-frame calls; both outputs.
Outputs RunDownlink(int32_t rate, const std::vector<float>& left, const std::vector<float>& right)
{
    DownlinkConfig cfg = {rate};
    DownlinkInstance* dl = TMX_Downlink_Init(&cfg, nullptr);
    Outputs o{std::vector<float>(left.size()), std::vector<float>(left.size())};
    for (size_t pos = 0; pos < left.size(); pos += 480) {
        const size_t n = std::min<size_t>(480, left.size() - pos);
        const float* in[2] = {left.data() + pos, right.data() + pos};
        float* out[2] = {o.left.data() + pos, o.right.data() + pos};
        TMX_Downlink_Process(dl, 2, n, in, out);
    }
    TMX_Downlink_Free(dl);
    return o;
}

// Index of the first sample that is not finite or lies outside [-1, 1]; -1 if none.
long FirstOutOfBounds(const std::vector<float>& y)
{
    for (size_t i = 0; i < y.size(); ++i)
        if (!(std::fabs(y[i]) <= 1.0f)) return static_cast<long>(i);
    return -1;
}

// Seconds after `from` until every later window of `hit` is within `tolDb`
// of the same window of `clean` (windows where the clean run is quieter than
// -60 dBFS do not count).
double RecoverySeconds(const std::vector<float>& clean, const std::vector<float>& hit, size_t from, int rate,
                       double windowSeconds, double tolDb = 1.0)
{
    const size_t window = static_cast<size_t>(rate * windowSeconds + 0.5);
    size_t lastBad = from;
    for (size_t b = from; b + window <= clean.size(); b += window) {
        const double ref = testsig::RmsDb(clean.data() + b, window);
        if (ref < -60.0) continue;
        if (std::fabs(testsig::RmsDb(hit.data() + b, window) - ref) > tolDb) lastBad = b + window;
    }
    return static_cast<double>(lastBad - from) / rate;
}

struct Burst {
    const char* name;
    float even, odd;    // alternate sample by sample
};
const Burst kBursts[] = {
    {"NaN", NAN, NAN},
    {"+-Inf", INFINITY, -INFINITY},
    {"1e30", 1e30f, 1e30f},
    {"+-1e30", 1e30f, -1e30f},
};

void Spoil(std::vector<float>* x, size_t from, size_t len, const Burst& b)
{
    for (size_t i = 0; i < len; ++i) (*x)[from + i] = (i % 2 == 0) ? b.even : b.odd;
}

enum class Target { Mic1, Mic2, RefLeft, BypassMic1, Downlink16k, Downlink48k };

struct Path {
    const char* name;
    Target target;
    bool gapKeepers;    // uplink: the echo path and the statistical noise suppressor on
};

// Talker-like input on both microphones (mic 2 two samples late), a far-end
// talker on the reference, and a burst of 100 ms ending 32 ms into the first
// syllable after 2 s, so the talker is heard right after it.
struct Scene {
    int rate;
    std::vector<float> near1, near2, far;
    size_t burstAt, burstLen;

    Scene(int r, double seconds) : rate(r)
    {
        const size_t n = static_cast<size_t>(seconds * rate);
        near1 = testsig::Syllables(n, rate, 0.1f, 3);
        near2.assign(n, 0.0f);
        for (size_t i = 2; i < n; ++i) near2[i] = near1[i - 2];
        far = testsig::Syllables(n, rate, 0.2f, 4);
        const size_t block = static_cast<size_t>(rate) * 16 / 1000;
        size_t onset = static_cast<size_t>(2 * rate);
        while (testsig::RmsDb(near1.data() + onset, block) < -35.0) onset += block;
        burstLen = static_cast<size_t>(rate / 10);
        burstAt = onset + 2 * block - burstLen;
    }
};

// Runs the path on the scene with `burst` in its target input (none: clean).
Outputs RunPath(const Path& p, const Scene& sc, const Burst* burst)
{
    const bool downlink = p.target == Target::Downlink16k || p.target == Target::Downlink48k;
    std::vector<float> a = sc.near1, b = downlink ? sc.far : sc.near2, r = sc.far;
    if (burst) Spoil(p.target == Target::Mic2 ? &b : p.target == Target::RefLeft ? &r : &a, sc.burstAt, sc.burstLen, *burst);
    if (downlink) return RunDownlink(sc.rate, a, b);
    CoreConfig cfg = uplink::AllOn(p.target != Target::BypassMic1);
    if (!p.gapKeepers) {
        cfg.effectMode.echoPathOn = 0;
        cfg.effectMode.nsMode = 0;
    }
    return RunUplink(cfg, a, b, r, sc.far);
}

const Path kPaths[] = {
    {"uplink mic 1", Target::Mic1, false},           {"uplink mic 2", Target::Mic2, false},
    {"uplink reference", Target::RefLeft, false},    {"bypass mic 1", Target::BypassMic1, false},
    {"all on, mic 1", Target::Mic1, true},           {"all on, mic 2", Target::Mic2, true},
    {"all on, reference", Target::RefLeft, true},    {"downlink 16 kHz", Target::Downlink16k, false},
    {"downlink 48 kHz", Target::Downlink48k, false},
};

const Burst kSilence = {"silence", 0.0f, 0.0f};

}  // namespace

// 100 ms of NaN, of alternating infinities, of 1e30 and of alternating
// +-1e30 in any input of any path: nothing the host receives is ever
// non-finite or beyond full scale, and the output is bit for bit that of
// 100 ms of silence in the burst's place. So no stage ever sees a bad sample,
// and what a burst leaves behind is what a gap leaves.
TEST(BadSamples, BurstsAreSilenceToEveryStage)
{
    for (const Path& p : kPaths) {
        const Scene sc(p.target == Target::Downlink16k ? 16000 : kUplinkRate, 4.0);
        const Outputs gap = RunPath(p, sc, &kSilence);
        for (const Burst& burst : kBursts) {
            const Outputs hit = RunPath(p, sc, &burst);
            ASSERT_EQ(FirstOutOfBounds(hit.left), -1) << p.name << " " << burst.name;
            ASSERT_EQ(FirstOutOfBounds(hit.right), -1) << p.name << " " << burst.name;
            EXPECT_EQ(hit.left, gap.left) << p.name << " " << burst.name;
            EXPECT_EQ(hit.right, gap.right) << p.name << " " << burst.name;
        }
    }
}

// After such a burst (a 100 ms gap, as shown above) the uplink's output on
// this scene is back within 1 dB of a run without it within one second:
// every 16 ms block louder than -60 dBFS counts. The uplink here runs every
// stage but the echo path and the statistical noise suppressor (see below),
// in mode 0. In recorded rooms the spatial stage, steered by the noise
// reduction's gains, can keep a gap in microphone 1 for seconds (README,
// "Recovery after a burst"); this scene bounds the common case. The
// downlink's noise reduction is recurrent and carries the gap a little
// longer in the quiet edges of syllables: here a quiet block (about -48
// dBFS) rising into a syllable 1.1 s after the gap is still more than 1 dB
// off, while the loud blocks are back much sooner. On recorded speech in
// noise a 100 ms dropout is forgotten in 0.39 s at 16 kHz (median; 1.3 s at
// the 90th percentile, 2.2 s at the most), so the downlink has 1.5 s here.
TEST(BadSamples, BurstsAreForgottenSoon)
{
    printf("%-20s recovery\n", "burst in");
    for (const Path& p : kPaths) {
        if (p.gapKeepers) continue;
        const Scene sc(p.target == Target::Downlink16k ? 16000 : kUplinkRate, 5.0);
        const Outputs clean = RunPath(p, sc, nullptr);
        const Outputs hit = RunPath(p, sc, &kBursts[0]);
        const size_t end = sc.burstAt + sc.burstLen;
        const double rec = std::max(RecoverySeconds(clean.left, hit.left, end, sc.rate, 0.016),
                                    RecoverySeconds(clean.right, hit.right, end, sc.rate, 0.016));
        printf("%-20s %4.0f ms\n", p.name, 1000.0 * rec);
        const bool downlink = p.target == Target::Downlink16k || p.target == Target::Downlink48k;
        EXPECT_LE(rec, downlink ? 1.5 : 1.0) << p.name;
    }
}

// The echo canceller and the statistical noise suppressor (its minimum
// search spans about 2 s) keep a gap longer. With them on, some 16 ms blocks
// stay off by several dB for seconds. On this noiseless scene, after a gap
// in microphone 2 the output is 9 dB louder half a second later and 1 to 4
// dB louder for the next 5 s; in recorded rooms with noise every half second
// stays within 0.6 dB. Nothing is stuck silent or runaway: from 1.5 s after
// the burst on, the level of every half second is within 6 dB of the run
// without it.
TEST(BadSamples, GapKeepingStagesAreNotStuck)
{
    printf("%-20s within 6 dB (0.5 s)   within 1 dB (16 ms)\n", "burst in");
    for (const Path& p : kPaths) {
        if (!p.gapKeepers) continue;
        const Scene sc(kUplinkRate, 8.0);
        const Outputs clean = RunPath(p, sc, nullptr);
        const Outputs hit = RunPath(p, sc, &kBursts[0]);
        const size_t end = sc.burstAt + sc.burstLen;
        const double loose = RecoverySeconds(clean.left, hit.left, end, sc.rate, 0.5, 6.0);
        printf("%-20s %6.0f ms %22.0f ms\n", p.name, 1000.0 * loose,
               1000.0 * RecoverySeconds(clean.left, hit.left, end, sc.rate, 0.016));
        EXPECT_LE(loose, 1.5) << p.name;
    }
}

// Gains no host means: far past the float range, or the most negative value.
// Every factor stays finite, the output stays within full scale while the
// gain is in force, and soon after the host sets the gain back the output is
// within 1 dB of a run that never had it: no limiter gain or filter state
// keeps the episode. A capture gain at the float limit leaves the high-pass
// filter's memory near 1e37, which its slowest pole (0.06 dB a sample) takes
// about 0.8 s to forget, and the limiters then release: hence 1.5 s here. The
// capture and output cases run without the automatic gain control, whose
// level memory takes seconds to come back within 1 dB after a loud episode
// (about 4 s after +20 dB, 12 s after +60 dB, 14 s after +771 dB: slow, not
// stuck); and all run without the echo path and
// the statistical noise suppressor, which keep a gap (such as a capture gain
// of INT32_MIN dB) longer: see GapKeepingStagesAreNotStuck.
TEST(BadSamples, AbsurdGainsAreForgotten)
{
    struct Case {
        const char* name;
        bool processing, agc;
        int32_t code, value, restore;
    };
    const Case cases[] = {
        {"capture +771 dB", true, false, CORE_EVENT_CAPTURE_GAIN, 771, 0},
        {"capture INT32_MAX", true, false, CORE_EVENT_CAPTURE_GAIN, INT32_MAX, 0},
        {"capture INT32_MIN", true, false, CORE_EVENT_CAPTURE_GAIN, INT32_MIN, 0},
        {"output +1000 dB", true, false, CORE_EVENT_OUTPUT_GAIN, 1000, 0},
        {"output INT32_MAX", true, false, CORE_EVENT_OUTPUT_GAIN, INT32_MAX, 0},
        {"AGC max INT32_MAX", true, true, CORE_EVENT_AGC_MAX_GAIN, INT32_MAX, 20},
        {"AGC max INT32_MIN", true, true, CORE_EVENT_AGC_MAX_GAIN, INT32_MIN, 20},
        {"AGC target +1000", true, true, CORE_EVENT_AGC_TARGET, 1000, -20},
        {"AGC target INT32_MIN", true, true, CORE_EVENT_AGC_TARGET, INT32_MIN, -20},
        {"bypass capture +771", false, false, CORE_EVENT_CAPTURE_GAIN, 771, 0},
        {"bypass output +1000", false, false, CORE_EVENT_OUTPUT_GAIN, 1000, 0},
    };
    const size_t n = 5 * kUplinkRate;
    const std::vector<float> near1 = testsig::Syllables(n, kUplinkRate, 0.1f, 5);
    const std::vector<float> far = testsig::Syllables(n, kUplinkRate, 0.2f, 6);
    const std::vector<float> mic = uplink::Interleave(near1, near1);
    const std::vector<float> ref = uplink::Interleave(far, far);
    const size_t from = 125, to = 188;    // blocks of 16 ms: 2 s to 3 s
    for (const Case& c : cases) {
        CoreConfig cfg = uplink::AllOn(c.processing);
        cfg.effectMode.aiAgcOn = c.agc ? 1 : 0;
        cfg.effectMode.echoPathOn = 0;
        cfg.effectMode.nsMode = 0;
        const Outputs clean = RunUplinkEvents(cfg, mic, ref, {});
        const Outputs hit = RunUplinkEvents(cfg, mic, ref, {{from, c.code, c.value}, {to, c.code, c.restore}});
        ASSERT_EQ(FirstOutOfBounds(hit.left), -1) << c.name;
        ASSERT_EQ(FirstOutOfBounds(hit.right), -1) << c.name;
        const double rec = RecoverySeconds(clean.left, hit.left, to * 768, kUplinkRate, 0.016);
        printf("%-22s recovery %4.0f ms\n", c.name, 1000.0 * rec);
        EXPECT_LE(rec, 1.5) << c.name;
    }
}

// Loud input and large gains that leave the chain above full scale without
// the final saturation: a talker peaking at full scale with capture gains of
// +12, +30 and +40 dB, the bypass with +20 and +40 dB, a spike of 10 on one
// microphone sample, and a full-scale square wave into the downlink. The host
// never receives more than full scale, and still receives a loud signal.
TEST(BadSamples, OutputNeverExceedsFullScale)
{
    const size_t n = 3 * kUplinkRate;
    std::vector<float> talker = testsig::Syllables(n, kUplinkRate, 1.0f, 7);
    float peak = 0.0f;
    for (float v : talker) peak = std::max(peak, std::fabs(v));
    for (float& v : talker) v /= peak;
    std::vector<float> spiked = testsig::Syllables(n, kUplinkRate, 0.1f, 8);
    spiked[kUplinkRate + 123] = 10.0f;
    const std::vector<float> silence(n, 0.0f);

    struct UplinkCase {
        const char* name;
        bool processing;
        int32_t captureDb, outputDb;
        const std::vector<float>* mic;
        float minPeak;    // the output is not simply muted
    };
    const UplinkCase uplinkCases[] = {
        {"capture +12 dB", true, 12, 0, &talker, 0.3f},  {"capture +30 dB", true, 30, 0, &talker, 0.3f},
        {"capture +40 dB", true, 40, 0, &talker, 0.3f},  {"bypass +20 dB", false, 10, 10, &talker, 0.3f},
        {"bypass +40 dB", false, 30, 10, &talker, 0.3f}, {"spike of 10", true, 0, 0, &spiked, 0.05f},
        {"bypass spike of 10", false, 0, 0, &spiked, 0.05f},
    };
    for (const UplinkCase& c : uplinkCases) {
        CoreConfig cfg = uplink::AllOn(c.processing);
        cfg.effectMode.captureGainDb = c.captureDb;
        cfg.effectMode.outputGainDb = c.outputDb;
        const Outputs o = RunUplink(cfg, *c.mic, *c.mic, silence, silence);
        EXPECT_EQ(FirstOutOfBounds(o.left), -1) << c.name;
        EXPECT_EQ(FirstOutOfBounds(o.right), -1) << c.name;
        float outPeak = 0.0f;
        for (float v : o.left) outPeak = std::max(outPeak, std::fabs(v));
        EXPECT_GE(outPeak, c.minPeak) << c.name;
    }

    for (int32_t rate : {16000, 32000, 48000}) {
        std::vector<float> square(static_cast<size_t>(2 * rate));
        for (size_t i = 0; i < square.size(); ++i) square[i] = (i / static_cast<size_t>(rate / 200)) % 2 ? 1.0f : -1.0f;
        const Outputs o = RunDownlink(rate, square, square);
        EXPECT_EQ(FirstOutOfBounds(o.left), -1) << "downlink square at " << rate;
        float outPeak = 0.0f;
        for (float v : o.left) outPeak = std::max(outPeak, std::fabs(v));
        EXPECT_GE(outPeak, 0.3f) << rate;
    }
}

// A host without playback passes no reference: that is silence, bit for bit.
TEST(NullBuffers, NullReferenceIsSilence)
{
    const size_t frames = 10 * 768;
    const auto m = testsig::Syllables(frames, kUplinkRate, 0.1f, 9);
    const auto mic = uplink::Interleave(m, m);
    const std::vector<float> zeros(mic.size(), 0.0f);
    for (bool processing : {true, false}) {
        const auto expected = uplink::OnOwnThread([&] {
            uplink::Instance a(uplink::AllOn(processing));
            return uplink::Run(a.h, mic, zeros, 768);
        });
        const auto out = uplink::OnOwnThread([&] {
            uplink::Instance b(uplink::AllOn(processing));
            std::vector<float> y(mic.size());
            for (size_t pos = 0; pos < frames; pos += 768) {
                const uint32_t n = 768;
                TovrakMurmexCoreProcess(b.h, mic.data() + 2 * pos, &n, nullptr, nullptr, y.data() + 2 * pos);
            }
            return y;
        });
        EXPECT_EQ(out, expected) << "processing " << processing;
    }
}

// A null capture or output buffer makes the call return untouched: nothing is
// written and the instance goes on as if the call had not been made.
TEST(NullBuffers, UplinkCallWithoutCaptureOrOutputDoesNothing)
{
    const size_t frames = 6 * 768;
    const auto m = testsig::Syllables(frames, kUplinkRate, 0.1f, 10);
    const auto mic = uplink::Interleave(m, m);
    const auto expected = uplink::OnOwnThread([&] {
        uplink::Instance plain(uplink::AllOn(true));
        return uplink::Run(plain.h, mic, mic, 768);
    });
    std::vector<float> out(2 * 768, -2.0f);
    const auto after = uplink::OnOwnThread([&] {
        uplink::Instance poked(uplink::AllOn(true));
        const uint32_t n = 768;
        TovrakMurmexCoreProcess(poked.h, nullptr, &n, mic.data(), nullptr, out.data());
        TovrakMurmexCoreProcess(poked.h, mic.data(), &n, mic.data(), nullptr, nullptr);
        TovrakMurmexCoreProcess(poked.h, mic.data(), nullptr, mic.data(), nullptr, out.data());
        return uplink::Run(poked.h, mic, mic, 768);
    });
    for (float v : out) ASSERT_EQ(v, -2.0f);
    EXPECT_EQ(after, expected);
}

// The downlink returns without processing when the channel arrays or any
// channel pointer in them is null, at every channel count.
TEST(NullBuffers, DownlinkCallWithoutChannelsDoesNothing)
{
    const size_t n = 20 * 480;
    const auto x = testsig::Syllables(n, 48000, 0.1f, 11);
    DownlinkConfig cfg = {48000};
    auto run = [&](DownlinkInstance* dl) {
        std::vector<float> y(n);
        for (size_t pos = 0; pos < n; pos += 480) {
            const float* in[1] = {x.data() + pos};
            float* out[1] = {y.data() + pos};
            TMX_Downlink_Process(dl, 1, 480, in, out);
        }
        return y;
    };
    DownlinkInstance* plain = TMX_Downlink_Init(&cfg, nullptr);
    DownlinkInstance* poked = TMX_Downlink_Init(&cfg, nullptr);
    const auto expected = run(plain);

    std::vector<float> a(480, 0.25f), b(480, 0.5f), c(480, 0.75f);
    std::vector<float> oa(480, -2.0f), ob(480, -2.0f), oc(480, -2.0f);
    for (uint64_t channels : {1, 2, 3}) {
        for (size_t hole = 0; hole < 2 * channels; ++hole) {
            const float* in[3] = {a.data(), b.data(), c.data()};
            float* out[3] = {oa.data(), ob.data(), oc.data()};
            if (hole < channels) in[hole] = nullptr;
            else out[hole - channels] = nullptr;
            TMX_Downlink_Process(poked, channels, 480, in, out);
        }
        const float* in[3] = {a.data(), b.data(), c.data()};
        float* out[3] = {oa.data(), ob.data(), oc.data()};
        TMX_Downlink_Process(poked, channels, 480, nullptr, out);
        TMX_Downlink_Process(poked, channels, 480, in, nullptr);
    }
    for (const auto* o : {&oa, &ob, &oc})
        for (float v : *o) ASSERT_EQ(v, -2.0f);
    EXPECT_EQ(run(poked), expected);
    TMX_Downlink_Free(plain);
    TMX_Downlink_Free(poked);
}
