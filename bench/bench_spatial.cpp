// Cost of the two-microphone spatial processor per 16 ms frame (one uplink
// block), by switch setting: the spatial switch off (analysis, coherence,
// direction search, synthesis), and on in mode 1 and mode 2 (adding the
// direction gate, the covariance update and, in speech frames near broadside,
// 256 two-by-two inversions and the beam). The input is a talker-like
// harmonic tone from broadside with independent noise on each microphone and
// noise-reduction gains that mark it as speech, so the search and the
// beamformer run in every frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "spatial/dual_mic.h"

namespace {

constexpr int kFrames = 125;    // 2 s cycled

struct Input {
    std::vector<float> mic1, mic2;
    std::vector<float> gains;
};

const Input& MakeInput()
{
    static Input in = [] {
        Input s;
        const size_t n = static_cast<size_t>(kFrames) * kFrameLen;
        s.mic1.resize(n);
        s.mic2.resize(n);
        uint32_t lcg = 7;
        auto noise = [&lcg] {
            lcg = lcg * 1664525u + 1013904223u;
            return static_cast<float>(static_cast<int32_t>(lcg)) * (1.0f / 2147483648.0f);
        };
        for (size_t t = 0; t < n; ++t) {
            double v = 0.0;
            for (int h = 1; h <= 30; ++h) v += std::sin(2.0 * 3.141592653589793 * 140.0 * h * t / 16000.0) / h;
            s.mic1[t] = static_cast<float>(0.1 * v) + 0.003f * noise();
            s.mic2[t] = static_cast<float>(0.1 * v) + 0.003f * noise();
        }
        s.gains.resize(static_cast<size_t>(kFrames) * kBins);
        for (size_t i = 0; i < s.gains.size(); ++i) s.gains[i] = 0.3f + 0.7f * (0.5f + 0.5f * noise());
        return s;
    }();
    return in;
}

void RunFrames(benchmark::State& state, int32_t nsMode, uint8_t spatialOn)
{
    const Input& in = MakeInput();
    DualMicState* dm = DualMic_Create();
    float spec[kSpecFloats];
    uint8_t echoPathOn = 0;
    float echoSuppOff = 0.0f;
    DualMic_Wire(dm, spec, &spatialOn, &nsMode, &echoSuppOff, &echoPathOn);
    std::vector<float> a(kFrameLen), b(kFrameLen), out(kFrameLen);
    int f = 0;
    for (auto _ : state) {
        std::copy_n(&in.mic1[static_cast<size_t>(f) * kFrameLen], kFrameLen, a.begin());
        std::copy_n(&in.mic2[static_cast<size_t>(f) * kFrameLen], kFrameLen, b.begin());
        float* ch[2] = {a.data(), b.data()};
        const float* g = DualMic_Process(dm, &in.gains[static_cast<size_t>(f) * kBins], nullptr, ch, out.data());
        benchmark::DoNotOptimize(g);
        benchmark::DoNotOptimize(out.data());
        f = f + 1 == kFrames ? 0 : f + 1;
    }
    DualMic_Free(dm);
}

void BM_DualMicFrame_SpatialOff(benchmark::State& state) { RunFrames(state, 1, 0); }
BENCHMARK(BM_DualMicFrame_SpatialOff)->Unit(benchmark::kMicrosecond);

void BM_DualMicFrame_SpatialOnMode1(benchmark::State& state) { RunFrames(state, 1, 1); }
BENCHMARK(BM_DualMicFrame_SpatialOnMode1)->Unit(benchmark::kMicrosecond);

void BM_DualMicFrame_SpatialOnMode2(benchmark::State& state) { RunFrames(state, 2, 1); }
BENCHMARK(BM_DualMicFrame_SpatialOnMode2)->Unit(benchmark::kMicrosecond);

}  // namespace
