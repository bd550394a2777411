// Per-stage cost of the all-on uplink: each stage's share of a block.
//
// This benchmark links its own copy of the library, built with the stage marks
// of src/frame/stage_probe.h compiled in. The time between two marks (the
// monotonic clock, read in a few tens of nanoseconds) goes to the stage the
// first one names, block by block. A block that another process interrupted
// is long in one stage only, so each stage's median over the blocks is its
// cost, and the shares are of the sum of the medians. The whole call's
// thread CPU time per second of audio is given beside it.
//
// After the benchmark cases it prints the table of the last run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "frame/stage_probe.h"
#include "speed_scene.h"

namespace {

using namespace speed;

using Sample = std::array<double, kStageCount>;

struct Probe {
    bool active = false;
    int32_t stage = kStageOutside;
    timespec last{};
    Sample block{};
};
Probe gProbe;

double Seconds(const timespec& a, const timespec& b)
{
    return static_cast<double>(b.tv_sec - a.tv_sec) + 1e-9 * static_cast<double>(b.tv_nsec - a.tv_nsec);
}

const char* const kNames[kStageCount] = {
    "outside the pipeline (call, de-/interleave)",
    "resample 48 -> 16 kHz (4 channels)",
    "gains, delays, high-pass, reference mix",
    "echo canceller: far end",
    "echo canceller: filter (2 mics)",
    "echo canceller: adaptation (2 mics)",
    "echo canceller: output (2 mics)",
    "residual-echo suppressor",
    "pre-NR gain and limiters",
    "neural noise reduction (model and framing)",
    "spatial: analysis and statistics",
    "spatial: coherence (3 looks)",
    "spatial: direction search, post-filter, gate",
    "spatial: MVDR covariance and beamformer",
    "spatial: output spectrum and synthesis",
    "pre-gain removal, post gain",
    "de-reverberation (off)",
    "statistical noise suppressor",
    "equaliser (6 bands)",
    "gate",
    "neural AGC (2 models)",
    "direction gains, output gain, limiter",
    "resample 16 -> 48 kHz",
};

struct Table {
    std::vector<Sample> blocks;
    double cpuMsPerS = 0.0;
};
Table gTable;

double Median(std::vector<double> v)
{
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

void PrintTable(const Table& t)
{
    if (t.blocks.empty()) return;
    double medians[kStageCount];
    double means[kStageCount];
    double sum = 0.0;
    for (int s = 0; s < kStageCount; ++s) {
        std::vector<double> v;
        double total = 0.0;
        for (const Sample& b : t.blocks) {
            v.push_back(b[s]);
            total += b[s];
        }
        medians[s] = Median(v);
        means[s] = total / static_cast<double>(t.blocks.size());
        sum += medians[s];
    }
    std::vector<double> whole;
    for (const Sample& b : t.blocks) {
        double w = 0.0;
        for (double x : b) w += x;
        whole.push_back(w);
    }
    printf("\nAll-on uplink, %zu blocks of 16 ms: per-stage cost (median over blocks)\n", t.blocks.size());
    printf("%-46s %10s %10s %7s\n", "stage", "median us", "mean us", "share");
    for (int s = 0; s < kStageCount; ++s) {
        if (means[s] == 0.0) continue;
        printf("%-46s %10.1f %10.1f %6.1f%%\n", kNames[s], 1e6 * medians[s], 1e6 * means[s],
               100.0 * medians[s] / sum);
    }
    printf("%-46s %10.1f\n", "sum of the stage medians", 1e6 * sum);
    printf("%-46s %10.1f\n", "median whole call", 1e6 * Median(whole));
    printf("%-46s %10.2f ms per s of audio\n", "whole calls, thread CPU", t.cpuMsPerS);
}

void BM_UplinkStages(benchmark::State& state)
{
    Table table;
    CoreInstance* core = CreateUplink();
    std::vector<float> out(2 * kBlock);
    size_t b = 0;
    const size_t warm = static_cast<size_t>(kWarmUpSeconds / 0.016);
    for (size_t i = 0; i < warm; ++i) b = UplinkBlock(core, b, out.data());

    gProbe.active = true;
    double cpu = 0.0;
    for (auto _ : state) {
        const double c0 = ThreadCpuSeconds();
        gProbe.block.fill(0.0);
        gProbe.stage = kStageOutside;
        clock_gettime(CLOCK_MONOTONIC, &gProbe.last);
        b = UplinkBlock(core, b, out.data());
        StageProbe_Mark(kStageOutside);
        table.blocks.push_back(gProbe.block);
        cpu += ThreadCpuSeconds() - c0;
    }
    gProbe.active = false;
    TovrakMurmexCoreFree(core);
    table.cpuMsPerS = 1000.0 * cpu / (0.016 * static_cast<double>(state.iterations()));
    state.counters["ms_per_s"] = table.cpuMsPerS;
    gTable = table;
}
// MURMEX_STAGE_BLOCKS sets the number of blocks (default 1200, 19.2 s), for
// instance to run it briefly under valgrind's callgrind.
int64_t Blocks()
{
    const char* v = getenv("MURMEX_STAGE_BLOCKS");
    const long n = v ? atol(v) : 0;
    return n > 0 ? n : 1200;
}
BENCHMARK(BM_UplinkStages)->Unit(benchmark::kMicrosecond)->Iterations(Blocks());

}  // namespace

void StageProbe_Mark(int32_t stage)
{
    if (!gProbe.active) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    gProbe.block[gProbe.stage] += Seconds(gProbe.last, now);
    gProbe.last = now;
    gProbe.stage = stage;
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintTable(gTable);
    return 0;
}
