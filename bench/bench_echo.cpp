// Cost of the echo path per 16 ms block at 16 kHz: the canceller (both
// microphones) and the residual-echo suppressor, together and each alone, on
// a far-end signal and its echo with a near talker, after the filters have
// adapted for two seconds.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "echo/aec.h"
#include "echo/echo_supp.h"

namespace {

constexpr int kBlocks = 250;     // 4 s cycled
constexpr int kWarmup = 125;

struct EchoSignals {
    std::vector<float> mic1, mic2, ref;
};

const EchoSignals& Signals()
{
    static const EchoSignals s = [] {
        const size_t n = static_cast<size_t>(kBlocks) * kFrameLen;
        EchoSignals e;
        e.mic1.resize(n);
        e.mic2.resize(n);
        e.ref.resize(n);
        std::mt19937 rng(3);
        std::normal_distribution<float> g(0.0f, 1.0f);
        for (size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate16k;
            e.ref[i] = static_cast<float>(0.1 * std::sin(2.0 * M_PI * 4.0 * t)) * g(rng);
        }
        for (size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate16k;
            const float near = static_cast<float>(0.03 * std::sin(2.0 * M_PI * 180.0 * t));
            const float e1 = i >= 160 ? 0.4f * e.ref[i - 160] - (i >= 170 ? 0.2f * e.ref[i - 170] : 0.0f) : 0.0f;
            const float e2 = i >= 162 ? 0.35f * e.ref[i - 162] : 0.0f;
            e.mic1[i] = e1 + near;
            e.mic2[i] = e2 + near;
        }
        return e;
    }();
    return s;
}

struct EchoPath {
    AecState* aec = Aec_Create();
    EchoSuppState* supp = EchoSupp_Create();
    int32_t reset = 0;
    float ch[4][kFrameLen];
    float main[kFrameLen], second[kFrameLen];
    EchoPath() { Aec_SetResetRequest(aec, &reset); }
    ~EchoPath()
    {
        Aec_Free(aec);
        EchoSupp_Free(supp);
    }
    void Load(int b)
    {
        const EchoSignals& s = Signals();
        const size_t off = static_cast<size_t>(b) * kFrameLen;
        for (int j = 0; j < kFrameLen; ++j) {
            ch[0][j] = s.mic1[off + j];
            ch[1][j] = s.mic2[off + j];
            ch[2][j] = ch[3][j] = s.ref[off + j];
        }
    }
    void Cancel()
    {
        float* c[4] = {ch[0], ch[1], ch[2], ch[3]};
        Aec_Process(aec, supp, c, c, kFrameLen);
    }
    const EchoSuppOutput* Suppress()
    {
        float* c[4] = {ch[0], ch[1], ch[2], ch[3]};
        float* outs[2] = {main, second};
        return EchoSupp_Process(supp, c, outs);
    }
};

void BM_EchoPathBlock(benchmark::State& state)
{
    const bool cancel = state.range(0) != 0, suppress = state.range(1) != 0;
    EchoPath p;
    for (int b = 0; b < kWarmup; ++b) {
        p.Load(b);
        p.Cancel();
        p.Suppress();
    }
    int b = kWarmup;
    for (auto _ : state) {
        // Copying the block in costs well under a microsecond.
        p.Load(b);
        // Alone, the suppressor still gets the canceller's hand-off.
        if (!cancel) EchoSupp_PushBlock(p.supp, p.ch[0], p.ch[0]);
        if (cancel) p.Cancel();
        if (suppress) benchmark::DoNotOptimize(p.Suppress());
        benchmark::ClobberMemory();
        b = b + 1 == kBlocks ? 0 : b + 1;
    }
}
// Arguments: canceller on, suppressor on.
BENCHMARK(BM_EchoPathBlock)->ArgNames({"aec", "supp"})->Args({1, 1})->Args({1, 0})->Args({0, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
