// What quiet input costs against speech. After speech stops, filter and
// smoother tails decay toward zero; without flush-to-zero they would sit in
// subnormal floats, which x86 handles in microcode many times slower than
// normal ones. Each case first runs 2 s of a talker-like signal, then 3 s of
// the case's own input untimed (so every tail is as deep as it gets), then
// times calls of that input:
//   Speech   the talker-like signal itself, cycled;
//   Silence  digital zeros;
//   Tiny     noise at 1e-38, just above the smallest normal float, whose
//            every product is subnormal.
// Compare the times of one path: Silence/Speech and Tiny/Speech are the
// ratios the README reports (each should stay at or below about 1.2).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "murmex.h"

namespace {

enum Input { kSpeech = 0, kSilence = 1, kTiny = 2 };

// A voiced-like tone: harmonics of a gliding pitch under a 4 Hz syllable
// envelope with short gaps, and a little noise.
std::vector<float> Talker(int rate, double seconds)
{
    const size_t n = static_cast<size_t>(seconds * rate);
    std::vector<float> x(n);
    uint32_t lcg = 4242;
    const double pi = 3.14159265358979323846;
    double phase = 0.0;
    for (size_t k = 0; k < n; ++k) {
        lcg = lcg * 1664525u + 1013904223u;
        const double t = static_cast<double>(k) / rate;
        phase += 2.0 * pi * (130.0 + 30.0 * std::sin(2.0 * pi * 0.7 * t)) / rate;
        double voice = 0.0;
        for (int h = 1; h <= 12; ++h) voice += std::sin(h * phase) / h;
        const double env = std::max(0.0, std::sin(2.0 * pi * 4.0 * t));
        x[k] = static_cast<float>(0.05 * env * voice + 0.002 * static_cast<int32_t>(lcg) / 2147483648.0);
    }
    return x;
}

std::vector<float> CaseInput(Input input, int rate, double seconds)
{
    if (input == kSpeech) return Talker(rate, seconds);
    std::vector<float> x(static_cast<size_t>(seconds * rate), 0.0f);
    if (input == kTiny) {
        uint32_t lcg = 99;
        for (float& v : x) {
            lcg = lcg * 1664525u + 1013904223u;
            v = 1e-38f * static_cast<float>(static_cast<int32_t>(lcg)) / 2147483648.0f * 4.0f;
        }
    }
    return x;
}

std::vector<float> Stereo(const std::vector<float>& x)
{
    std::vector<float> s(2 * x.size());
    for (size_t i = 0; i < x.size(); ++i) s[2 * i] = s[2 * i + 1] = x[i];
    return s;
}

// Arg: input. Everything on, no echo reference (silence on it in every case).
void BM_UplinkQuiet(benchmark::State& state)
{
    const Input input = static_cast<Input>(state.range(0));
    CoreConfig config;
    memset(&config, 0, sizeof config);
    config.sampleRate = 48000;
    EffectMode& m = config.effectMode;
    m.processingOn = m.echoPathOn = m.spatialOn = 1;
    m.nsMode = 2;
    m.aiAgcOn = 1;
    m.aiAgcTargetDb = -20;
    m.aiAgcMaxGainDb = 20;
    CoreInstance* core;
    {
        QuietStdout quiet;
        core = TovrakMurmexCoreInit(&config);
    }
    const uint32_t block = 768;
    const std::vector<float> speech = Stereo(Talker(48000, 2.0));
    const std::vector<float> tail = Stereo(CaseInput(input, 48000, 3.0));
    const std::vector<float> timed = Stereo(CaseInput(input, 48000, 2.0));
    std::vector<float> out(2 * block);
    const std::vector<float> ref(2 * block, 0.0f);
    auto feed = [&](const std::vector<float>& x, size_t b) {
        TovrakMurmexCoreProcess(core, &x[2 * block * b], &block, ref.data(), nullptr, out.data());
    };
    for (size_t b = 0; b < speech.size() / (2 * block); ++b) feed(speech, b);
    for (size_t b = 0; b < tail.size() / (2 * block); ++b) feed(tail, b);
    const size_t blocks = timed.size() / (2 * block);
    size_t b = 0;
    for (auto _ : state) {
        feed(timed, b);
        benchmark::DoNotOptimize(out.data());
        b = b + 1 == blocks ? 0 : b + 1;
    }
    TovrakMurmexCoreFree(core);
}
BENCHMARK(BM_UplinkQuiet)->ArgName("input")->Arg(kSpeech)->Arg(kSilence)->Arg(kTiny)->Unit(benchmark::kMicrosecond);

// Args: input, rate. Mono, 480-frame calls.
void BM_DownlinkQuiet(benchmark::State& state)
{
    const Input input = static_cast<Input>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    DownlinkConfig config = {rate};
    DownlinkInstance* dl;
    {
        QuietStdout quiet;
        dl = TMX_Downlink_Init(&config, nullptr);
    }
    const size_t call = 480;
    const std::vector<float> speech = Talker(rate, 2.0);
    const std::vector<float> tail = CaseInput(input, rate, 3.0);
    const std::vector<float> timed = CaseInput(input, rate, 2.0);
    std::vector<float> out(call);
    auto feed = [&](const std::vector<float>& x, size_t k) {
        const float* in[1] = {&x[call * k]};
        float* o[1] = {out.data()};
        TMX_Downlink_Process(dl, 1, call, in, o);
    };
    for (size_t k = 0; k < speech.size() / call; ++k) feed(speech, k);
    for (size_t k = 0; k < tail.size() / call; ++k) feed(tail, k);
    const size_t calls = timed.size() / call;
    size_t k = 0;
    for (auto _ : state) {
        feed(timed, k);
        benchmark::DoNotOptimize(out.data());
        k = k + 1 == calls ? 0 : k + 1;
    }
    TMX_Downlink_Free(dl);
}
BENCHMARK(BM_DownlinkQuiet)
    ->ArgNames({"input", "rate"})
    ->ArgsProduct({{kSpeech, kSilence, kTiny}, {16000, 48000}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
