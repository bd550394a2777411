// Cost of the statistical noise suppressor and, separately, of the
// de-reverberation stage per 256-sample frame (one 16 ms uplink block).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "denoise/noise_sup.h"
#include "dereverb/dereverb.h"
#include "dsp/stft.h"

namespace {

constexpr int kFrames = 112;    // a multiple of the estimator's 14-frame buffer

// Noise with a bursting component, so the estimators and the decay search
// see changing input.
std::vector<float> Input()
{
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> x(kFrames * kFrameLen);
    for (size_t i = 0; i < x.size(); ++i) {
        const float env = ((i / 4000) % 2) ? 0.2f * std::exp(-static_cast<float>(i % 4000) / 800.0f) : 0.2f;
        x[i] = 0.01f * g(rng) + env * g(rng);
    }
    return x;
}

void BM_NoiseSupFrame(benchmark::State& state)
{
    const std::vector<float> x = Input();
    std::vector<float> specs(kFrames * kSpecFloats);
    StftFrame* analysis = Stft_Create(1, 1);
    for (int f = 0; f < kFrames; ++f) {
        Stft_Analyze(analysis, x.data() + f * kFrameLen, 0);
        memcpy(specs.data() + f * kSpecFloats, analysis->spec[0], sizeof(float) * kSpecFloats);
    }
    Stft_Free(analysis);

    NoiseSupState* ns = NoiseSup_Create();
    const float echoSuppOff = 0.0f;
    const uint8_t echoPathOn = 1;
    ns->echoSuppOff = &echoSuppOff;
    ns->echoPathOn = &echoPathOn;
    float frame[kFrameLen] = {};
    int f = 0;
    for (auto _ : state) {
        ns->noiseSupSpec = specs.data() + f * kSpecFloats;
        NoiseSup_Process(ns, frame, frame, nullptr);
        benchmark::DoNotOptimize(frame);
        f = (f + 1) % kFrames;
    }
    NoiseSup_Free(ns);
}
BENCHMARK(BM_NoiseSupFrame);

// Every 14th frame runs the decay search, included here on average.
void BM_DereverbFrame(benchmark::State& state)
{
    const std::vector<float> x = Input();
    DereverbState* dr = Dereverb_Create();
    float out[kFrameLen];
    int f = 0;
    for (auto _ : state) {
        Dereverb_Process(dr, x.data() + f * kFrameLen, out, kFrameLen);
        benchmark::DoNotOptimize(out);
        f = (f + 1) % kFrames;
    }
    Dereverb_Free(dr);
}
BENCHMARK(BM_DereverbFrame);

// The decay search of a buffer that holds a six-block decay and votes: the
// most an analysing frame adds.
void BM_Rt60AnalyzeWithVote(benchmark::State& state)
{
    std::mt19937 rng(4);
    std::normal_distribution<float> g(0.0f, 1.0f);
    Rt60Estimator* est = Rt60_Create();
    std::vector<float> buf(kRt60Span);
    for (int i = 0; i < kRt60Span; ++i) buf[i] = 0.01f * g(rng) * std::pow(10.0f, -3.0f * i / (0.5f * 8000.0f));
    for (auto _ : state) {
        memcpy(est->decayBuf, buf.data(), sizeof(float) * kRt60Span);
        Rt60_Analyze(est);
        benchmark::DoNotOptimize(est->latestRt60);
    }
    state.counters["votes"] = est->voteCount;
    Rt60_Free(est);
}
BENCHMARK(BM_Rt60AnalyzeWithVote);

}  // namespace
