// Cost of the spectral building blocks per call: one 512-point forward plus
// inverse real transform, and one STFT frame (analysis + synthesis) of each
// window variant.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "dsp/fft.h"
#include "dsp/stft.h"

namespace {

// Seed 1 is fixed, so every run and every case gets the same values, drawn uniformly from -1 to 1.
std::vector<float> Noise(size_t n)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) v = u(rng);
    return x;
}

void BM_RealFftForwardInverse(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    FftSetup setup{};
    FftSetup_Init(&setup, n);
    // The transform runs in place on this buffer, which is n + 2 floats long: 514 for n = 512.
    std::vector<float> buf = Noise(n + 2);
    for (auto _ : state) {
        // Each pass transforms the previous pass's output, not fresh noise.
        RealFft_Transform(&setup, buf.data(), buf.data(), kFftForward);
        RealFft_Transform(&setup, buf.data(), buf.data(), kFftInverse);
        benchmark::DoNotOptimize(buf.data());
        // Together with DoNotOptimize, this keeps the compiler from dropping the in-place writes
        // to the buffer.
        benchmark::ClobberMemory();
    }
    FftSetup_Clear(&setup);
}
BENCHMARK(BM_RealFftForwardInverse)->Arg(512)->Arg(256);

void BM_StftFrameSqrtHann(benchmark::State& state)
{
    StftFrame* f = Stft_Create(1, 1);
    const std::vector<float> x = Noise(kFrameLen);
    std::vector<float> y(kFrameLen);
    for (auto _ : state) {
        Stft_Analyze(f, x.data(), 0);
        Stft_Synthesize(f, y.data(), 0);
        benchmark::DoNotOptimize(y.data());
    }
    Stft_Free(f);
}
BENCHMARK(BM_StftFrameSqrtHann);

void BM_StftFrameHann(benchmark::State& state)
{
    StftFrame* f = Stft_CreateHann();
    const std::vector<float> x = Noise(kFrameLen);
    std::vector<float> y(kFrameLen);
    for (auto _ : state) {
        // The Hann frame is driven through its own analysis and synthesis calls instead of the
        // indexed ones used for the square-root Hann frame.
        Stft_AnalyzeFirst(f, x.data());
        Stft_SynthesizeNorm(f, y.data());
        benchmark::DoNotOptimize(y.data());
    }
    Stft_Free(f);
}
BENCHMARK(BM_StftFrameHann);

}  // namespace
