// Downlink cost: time per TMX_Downlink_Process call at 16, 32 and 48 kHz
// with 480- and 960-frame calls, as a real-time factor, and the heap an
// instance takes at each rate.
//
// Counters: x_realtime = audio time / processing time and rtf = its
// inverse, both from the wall time of the timed loop;
// heap_bytes from mallinfo2 (allocated chunks plus mmapped ones) around
// TMX_Downlink_Init.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "murmex.h"

namespace {


DownlinkInstance* CreateDownlink(int rate)
{
    const DownlinkConfig config{rate};
    DownlinkRuntimeCfg runtime;
    memset(&runtime, 0, sizeof runtime);
    QuietStdout quiet;
    return TMX_Downlink_Init(&config, &runtime);
}

// Two seconds of a harmonic tone with a syllable-rate envelope plus noise.
std::vector<float> MakeSignal(int rate)
{
    const size_t n = 2 * static_cast<size_t>(rate);
    std::vector<float> x(n);
    uint32_t lcg = 777;
    const double pi = 3.14159265358979323846;
    for (size_t k = 0; k < n; ++k) {
        lcg = lcg * 1664525u + 1013904223u;
        const double t = static_cast<double>(k) / rate;
        double voice = 0.0;
        for (int h = 1; h <= 12; ++h)
            if (180.0 * h < 0.45 * rate) voice += std::sin(2.0 * pi * 180.0 * h * t) / h;
        x[k] = static_cast<float>(0.03 * (0.5 + 0.5 * std::sin(2.0 * pi * 4.0 * t)) * voice +
                                  0.005 * static_cast<int32_t>(lcg) / 2147483648.0);
    }
    return x;
}

// Args: rate, frames per call, channels.
void BM_DownlinkCall(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const size_t frames = static_cast<size_t>(state.range(1));
    const size_t channels = static_cast<size_t>(state.range(2));
    const std::vector<float> signal = MakeSignal(rate);
    DownlinkInstance* dl = CreateDownlink(rate);
    if (!dl) {
        state.SkipWithError("TMX_Downlink_Init failed");
        return;
    }
    // Every channel reads the same signal; calls walk through it and wrap.
    const size_t calls = signal.size() / frames;
    std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
    std::vector<const float*> inPtr(channels);
    std::vector<float*> outPtr(channels);
    for (size_t c = 0; c < channels; ++c) outPtr[c] = out[c].data();
    size_t call = 0;
    auto next = [&] {
        for (size_t c = 0; c < channels; ++c) inPtr[c] = signal.data() + call * frames;
        call = call + 1 == calls ? 0 : call + 1;
    };
    for (size_t warm = 0; warm < calls; ++warm) {
        next();
        TMX_Downlink_Process(dl, channels, frames, inPtr.data(), outPtr.data());
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        next();
        TMX_Downlink_Process(dl, channels, frames, inPtr.data(), outPtr.data());
        benchmark::DoNotOptimize(outPtr.data());
        benchmark::ClobberMemory();
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double audio = static_cast<double>(state.iterations()) * static_cast<double>(frames) / rate;
    state.counters["x_realtime"] = audio / wall;
    state.counters["rtf"] = wall / audio;
    TMX_Downlink_Free(dl);
}
BENCHMARK(BM_DownlinkCall)
    ->ArgNames({"rate", "frames", "ch"})
    ->Args({16000, 480, 1})
    ->Args({32000, 480, 1})
    ->Args({48000, 480, 1})
    ->Args({16000, 960, 1})
    ->Args({32000, 960, 1})
    ->Args({48000, 960, 1})
    ->Args({48000, 960, 2})
    ->Unit(benchmark::kMicrosecond);

// Heap per instance at each rate, with one instance already alive so the
// inference engine's process-wide state is not counted.
void BM_DownlinkInstanceMemory(benchmark::State& state)
{
    static DownlinkInstance* keepAlive = CreateDownlink(16000);
    benchmark::DoNotOptimize(keepAlive);
    const int rate = static_cast<int>(state.range(0));
    size_t bytes = 0;
    for (auto _ : state) {
        const size_t before = HeapInUse();
        DownlinkInstance* dl = CreateDownlink(rate);
        bytes = HeapInUse() - before;
        TMX_Downlink_Free(dl);
    }
    state.counters["heap_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DownlinkInstanceMemory)->ArgName("rate")->Arg(16000)->Arg(32000)->Arg(48000)->Unit(
    benchmark::kMillisecond)->Iterations(5);

}  // namespace
