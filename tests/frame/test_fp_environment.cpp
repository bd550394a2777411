// The floating-point environment of the process calls: no subnormal floats
// reach the host after speech stops, the caller's control word comes back
// however a call returns, and a host that unmasks exceptions gets no trap.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include <xmmintrin.h>

#include "murmex.h"
#include "support/signals.h"
#include "support/uplink_host.h"

namespace {

CoreConfig Processing(bool on)
{
    CoreConfig cfg = uplink::Config(on);
    cfg.effectMode.echoPathOn = 1;
    cfg.effectMode.spatialOn = 1;
    cfg.effectMode.nsMode = 2;
    cfg.effectMode.aiAgcOn = 1;
    cfg.effectMode.aiAgcTargetDb = -20;
    cfg.effectMode.aiAgcMaxGainDb = 20;
    return cfg;
}

size_t CountSubnormal(const std::vector<float>& y, size_t from)
{
    size_t n = 0;
    for (size_t i = from; i < y.size(); ++i) n += std::fpclassify(y[i]) == FP_SUBNORMAL;
    return n;
}

std::vector<float> DownlinkRun(int32_t rate, const std::vector<float>& x)
{
    DownlinkConfig cfg = {rate};
    DownlinkInstance* dl = TMX_Downlink_Init(&cfg, nullptr);
    std::vector<float> y(x.size());
    for (size_t pos = 0; pos + 480 <= x.size(); pos += 480) {
        const float* in[1] = {x.data() + pos};
        float* out[1] = {y.data() + pos};
        TMX_Downlink_Process(dl, 1, 480, in, out);
    }
    TMX_Downlink_Free(dl);
    return y;
}

// An unusual but valid control word: round toward zero, no flush-to-zero,
// the precision exception unmasked... none of it the library's own.
constexpr unsigned int kHostMxcsr = (0x1F80u & ~0x1000u) | 0x6000u | 0x0001u;

}  // namespace

// One second of a talker, then three of digital silence: the filter and
// smoother tails decay to zero, and the host never receives a subnormal
// float (in the uplink, its bypass, and the downlink at 16 and 48 kHz).
TEST(FpEnvironment, NoSubnormalOutputAfterSpeechStops)
{
    for (bool processing : {true, false}) {
        const size_t n = 4 * 48000;
        std::vector<float> x = testsig::Syllables(n, 48000, 0.1f, 13);
        std::fill(x.begin() + 48000, x.end(), 0.0f);
        const std::vector<float> silence(2 * n, 0.0f);
        uplink::Instance up(Processing(processing));
        const auto out = uplink::Run(up.h, uplink::Interleave(x, x), silence, 768);
        EXPECT_EQ(CountSubnormal(out, 2 * 48000), 0u) << "processing " << processing;
    }
    for (int32_t rate : {16000, 48000}) {
        std::vector<float> x = testsig::Syllables(4 * static_cast<size_t>(rate), rate, 0.1f, 14);
        std::fill(x.begin() + rate, x.end(), 0.0f);
        EXPECT_EQ(CountSubnormal(DownlinkRun(rate, x), static_cast<size_t>(rate)), 0u) << rate;
    }
}

// Every return path gives the caller's control word back bit for bit,
// sticky flags included: normal calls, calls refused for a null buffer, and
// the downlink's pass-through of three channels.
TEST(FpEnvironment, CallerControlWordIsGivenBack)
{
    const auto x = testsig::Syllables(4 * 768, 48000, 0.1f, 15);
    const auto mic = uplink::Interleave(x, x);
    std::vector<float> out(mic.size());
    uplink::Instance up(Processing(true)), bypass(Processing(false));
    DownlinkConfig dcfg = {48000};
    DownlinkInstance* dl = TMX_Downlink_Init(&dcfg, nullptr);
    const uint32_t n = 4 * 768;
    const float* in3[3] = {x.data(), x.data(), x.data()};
    std::vector<float> o0(480), o1(480), o2(480);
    float* out3[3] = {o0.data(), o1.data(), o2.data()};
    const float* holes[2] = {x.data(), nullptr};

    struct Call {
        const char* name;
        std::function<void()> run;
    };
    const Call calls[] = {
        {"uplink", [&] { TovrakMurmexCoreProcess(up.h, mic.data(), &n, mic.data(), nullptr, out.data()); }},
        {"bypass", [&] { TovrakMurmexCoreProcess(bypass.h, mic.data(), &n, nullptr, nullptr, out.data()); }},
        {"uplink null output", [&] { TovrakMurmexCoreProcess(up.h, mic.data(), &n, mic.data(), nullptr, nullptr); }},
        {"downlink", [&] { TMX_Downlink_Process(dl, 1, 480, in3, out3); }},
        {"downlink three channels", [&] { TMX_Downlink_Process(dl, 3, 480, in3, out3); }},
        {"downlink null channel", [&] { TMX_Downlink_Process(dl, 2, 480, holes, out3); }},
    };
    for (const Call& c : calls) {
        const unsigned int saved = _mm_getcsr();
        _mm_setcsr(kHostMxcsr);
        c.run();
        const unsigned int after = _mm_getcsr();
        _mm_setcsr(saved);
        EXPECT_EQ(after, kHostMxcsr) << c.name;
    }
    TMX_Downlink_Free(dl);
}

// A host that unmasks invalid-operation, division-by-zero and overflow traps
// gets none from the library, even for input and gains that make the chain
// form infinities and NaN on the way.
TEST(FpEnvironment, UnmaskedExceptionsDoNotTrap)
{
    const size_t frames = 20 * 768;
    auto x = testsig::Syllables(frames, 48000, 0.5f, 16);
    for (size_t i = 3000; i < 3100; ++i) x[i] = (i % 2) ? NAN : 9e4f;
    const auto mic = uplink::Interleave(x, x);
    uplink::Instance up(Processing(true));
    CoreEvent loud = {};
    loud.code = CORE_EVENT_CAPTURE_GAIN;
    loud.arg.value = 771;
    TovrakMurmexCoreRuntimeEvent(up.h, &loud);
    loud.code = CORE_EVENT_OUTPUT_GAIN;
    loud.arg.value = 1000;
    TovrakMurmexCoreRuntimeEvent(up.h, &loud);

    const unsigned int saved = _mm_getcsr();
    feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
    const unsigned int host = _mm_getcsr();
    const auto out = uplink::Run(up.h, mic, mic, 768);
    const auto down = DownlinkRun(16000, x);
    const unsigned int after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(after, host);
    for (float v : out) ASSERT_TRUE(std::fabs(v) <= 1.0f);
    for (float v : down) ASSERT_TRUE(std::fabs(v) <= 1.0f);
}
