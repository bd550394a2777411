// Uplink cost: time per 768-frame block (16 ms of audio) through the public
// exports with every switch on, as a real-time factor, and the heap an
// instance takes.
//
// Counters: x_realtime = audio time / processing time (how many streams one
// core could carry) and rtf = its inverse, both from the wall time of the
// timed loop; heap_bytes from mallinfo2 (allocated chunks plus mmapped ones)
// around TovrakMurmexCoreInit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "murmex.h"

namespace {

constexpr uint32_t kBlock = 768;
constexpr double kBlockSeconds = 0.016;
constexpr size_t kSignalBlocks = 125;  // 2 s of input cycled, so no two consecutive blocks repeat

// Microphones: a voiced-like harmonic tone with a syllable-rate envelope plus
// noise; reference: another tone with noise, echoed into the microphones.
struct Signals {
    std::vector<float> mic, ref;
};

Signals MakeSignals()
{
    const size_t n = kSignalBlocks * kBlock;
    Signals s;
    s.mic.resize(2 * n);
    s.ref.resize(2 * n);
    uint32_t lcg = 12345;
    auto noise = [&lcg] {
        lcg = lcg * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int32_t>(lcg)) * (1.0f / 2147483648.0f);
    };
    const double pi = 3.14159265358979323846;
    for (size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) / 48000.0;
        const double env = 0.5 + 0.5 * std::sin(2.0 * pi * 4.0 * t);
        double voice = 0.0;
        for (int h = 1; h <= 20; ++h) voice += std::sin(2.0 * pi * 140.0 * h * t) / h;
        const double far = 0.1 * std::sin(2.0 * pi * 310.0 * t) + 0.02 * noise();
        const double echo = k >= 2880 ? 0.25 * s.ref[2 * (k - 2880)] : 0.0;
        s.ref[2 * k] = s.ref[2 * k + 1] = static_cast<float>(far);
        s.mic[2 * k] = static_cast<float>(0.03 * env * voice + echo + 0.005 * noise());
        s.mic[2 * k + 1] = static_cast<float>(0.03 * env * voice + echo + 0.005 * noise());
    }
    return s;
}


CoreInstance* CreateCore(const EffectMode& mode)
{
    CoreConfig config;
    memset(&config, 0, sizeof config);
    config.sampleRate = 48000;
    config.effectMode = mode;
    QuietStdout quiet;
    return TovrakMurmexCoreInit(&config);
}

void RunBlocks(benchmark::State& state, const EffectMode& mode)
{
    static const Signals signals = MakeSignals();
    CoreInstance* core = CreateCore(mode);
    if (!core) {
        state.SkipWithError("TovrakMurmexCoreInit failed");
        return;
    }
    std::vector<float> out(2 * kBlock);
    const uint32_t count = kBlock;
    // Let the adaptive stages leave their start-up state first.
    for (size_t b = 0; b < kSignalBlocks; ++b)
        TovrakMurmexCoreProcess(core, &signals.mic[2 * kBlock * b], &count, &signals.ref[2 * kBlock * b], nullptr,
                                out.data());
    size_t b = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        TovrakMurmexCoreProcess(core, &signals.mic[2 * kBlock * b], &count, &signals.ref[2 * kBlock * b], nullptr,
                                out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        b = b + 1 == kSignalBlocks ? 0 : b + 1;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double audio = static_cast<double>(state.iterations()) * kBlockSeconds;
    state.counters["x_realtime"] = audio / wall;
    state.counters["rtf"] = wall / audio;
    TovrakMurmexCoreFree(core);
}

void BM_UplinkBlock_AllOn(benchmark::State& state)
{
    RunBlocks(state, Host_AllOnMode());
}
BENCHMARK(BM_UplinkBlock_AllOn)->Unit(benchmark::kMicrosecond);

// Processing switch off: gains and limiter at 48 kHz only; the floor of a call.
void BM_UplinkBlock_Bypass(benchmark::State& state)
{
    EffectMode mode = Host_AllOnMode();
    mode.processingOn = 0;
    RunBlocks(state, mode);
}
BENCHMARK(BM_UplinkBlock_Bypass)->Unit(benchmark::kMicrosecond);

// Heap per instance. The first instance of a process also sets up the
// inference engine's process-wide state, so it is reported on its own
// (first_instance_bytes); heap_bytes is a further instance created while
// the first one lives. The timing is that of Init plus Free.
void BM_UplinkInstanceMemory(benchmark::State& state)
{
    static size_t firstBytes = 0;
    static CoreInstance* first = nullptr;
    if (!first) {
        const size_t before = HeapInUse();
        first = CreateCore(Host_AllOnMode());
        firstBytes = HeapInUse() - before;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        const size_t before = HeapInUse();
        CoreInstance* core = CreateCore(Host_AllOnMode());
        bytes = HeapInUse() - before;
        TovrakMurmexCoreFree(core);
    }
    state.counters["heap_bytes"] = static_cast<double>(bytes);
    state.counters["first_instance_bytes"] = static_cast<double>(firstBytes);
}
BENCHMARK(BM_UplinkInstanceMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
