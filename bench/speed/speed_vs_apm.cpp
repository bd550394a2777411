// Uplink and downlink cost side by side with WebRTC's audio processing module
// 0.3 (Debian's libwebrtc-audio-processing-dev), on the same generated scene,
// in one run.
//
// The figure is the CPU time of the calling thread inside the processing
// calls, per second of audio (ms/s). The side-by-side cases alternate the two
// in 320 ms segments (20 uplink blocks of 16 ms, 32 module chunks of 10 ms),
// first one then the other, so a machine whose speed drifts under other load
// slows both alike; their counters give each cost over the whole run and the
// ratio ours / module's. Run with --benchmark_repetitions=N for the spread.
//
// The module's chain is its whole 48 kHz stereo capture chain: high-pass
// filter, echo canceller (the desktop one, moderate suppression), noise
// suppression (high) and adaptive digital gain control, with the stereo far
// end through its reverse stream. Built without the module, only our own
// cases run.
#include <benchmark/benchmark.h>

#include <memory>

#include "speed_scene.h"

#ifdef MURMEX_HAVE_APM
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#endif

namespace {

using namespace speed;

constexpr size_t kSegmentBlocks = 20;     // 320 ms
constexpr size_t kApmChunk = 480;         // 10 ms at 48 kHz
constexpr size_t kSegmentChunks = 32;     // 320 ms
constexpr int kSegments = 60;             // iterations of a side-by-side case: the 19.2 s scene once

// ---- our uplink -----------------------------------------------------------

struct Uplink {
    CoreInstance* core = CreateUplink();
    std::vector<float> out = std::vector<float>(2 * kBlock);
    size_t block = 0;
    Uplink()
    {
        const size_t warm = static_cast<size_t>(kWarmUpSeconds / 0.016);
        for (size_t i = 0; i < warm; ++i) block = UplinkBlock(core, block, out.data());
    }
    ~Uplink() { TovrakMurmexCoreFree(core); }
    // Thread CPU seconds for `blocks` blocks.
    double Run(size_t blocks)
    {
        const double t0 = ThreadCpuSeconds();
        for (size_t i = 0; i < blocks; ++i) block = UplinkBlock(core, block, out.data());
        benchmark::DoNotOptimize(out.data());
        return ThreadCpuSeconds() - t0;
    }
};

// ---- our downlink at 48 kHz, 10 ms calls ----------------------------------

struct Downlink {
    int rate;
    DownlinkInstance* down;
    size_t chunk, at = 0;
    std::vector<float> out;
    explicit Downlink(int r) : rate(r), down(CreateDownlink(r)), chunk(static_cast<size_t>(r / 100)), out(chunk)
    {
        Run(static_cast<size_t>(kWarmUpSeconds * 100));
    }
    ~Downlink() { TMX_Downlink_Free(down); }
    double Run(size_t calls)
    {
        const MonoScene& m = SharedMono(rate);
        const double t0 = ThreadCpuSeconds();
        for (size_t i = 0; i < calls; ++i) {
            const float* in[1] = {m.noisy.data() + at};
            float* o[1] = {out.data()};
            TMX_Downlink_Process(down, 1, chunk, in, o);
            at += chunk;
            if (at + chunk > m.frames) at = 0;
        }
        benchmark::DoNotOptimize(out.data());
        return ThreadCpuSeconds() - t0;
    }
};

void SetPerSecond(benchmark::State& state, const char* name, double cpuSeconds, double audioSeconds)
{
    state.counters[name] = benchmark::Counter(1000.0 * cpuSeconds / audioSeconds);
}

void BM_Uplink_AllOn(benchmark::State& state)
{
    Uplink up;
    double cpu = 0.0;
    for (auto _ : state) cpu += up.Run(1);
    SetPerSecond(state, "ms_per_s", cpu, 0.016 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Uplink_AllOn)->Unit(benchmark::kMicrosecond);

void BM_Downlink48(benchmark::State& state)
{
    Downlink down(48000);
    double cpu = 0.0;
    for (auto _ : state) cpu += down.Run(1);
    SetPerSecond(state, "ms_per_s", cpu, 0.01 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Downlink48)->Unit(benchmark::kMicrosecond);

#ifdef MURMEX_HAVE_APM

// ---- the module -----------------------------------------------------------

struct Apm {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig stream;
    int channels;
    int delayMs;
    size_t chunk, at = 0;
    std::vector<float> out0, out1, rev0, rev1;

    // full: the 48 kHz stereo capture chain with its far end; otherwise the
    // noise suppressor alone on mono at `rate`.
    Apm(bool full, int rate)
        : stream(rate, full ? 2 : 1), channels(full ? 2 : 1), chunk(static_cast<size_t>(rate / 100)),
          out0(chunk), out1(chunk), rev0(chunk), rev1(chunk)
    {
        webrtc::Config config;
        config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
        apm.reset(webrtc::AudioProcessing::Create(config));
        webrtc::ProcessingConfig pc;
        pc.input_stream() = pc.output_stream() = stream;
        pc.reverse_input_stream() = pc.reverse_output_stream() = stream;
        apm->Initialize(pc);
        apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
        apm->noise_suppression()->Enable(true);
        if (full) {
            apm->high_pass_filter()->Enable(true);
            apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
            apm->echo_cancellation()->Enable(true);
            apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
            apm->gain_control()->Enable(true);
        }
        delayMs = full ? SharedScene().up.echoDelay / 48 : 0;
        Run(static_cast<size_t>(kWarmUpSeconds * 100));
    }

    double Run(size_t chunks)
    {
        const Scene& s = SharedScene();
        const double t0 = ThreadCpuSeconds();
        for (size_t i = 0; i < chunks; ++i) {
            float* out[2] = {out0.data(), out1.data()};
            if (channels == 2) {
                const float* rev[2] = {s.ref1.data() + at, s.ref2.data() + at};
                float* revOut[2] = {rev0.data(), rev1.data()};
                apm->ProcessReverseStream(rev, stream, stream, revOut);
                apm->set_stream_delay_ms(delayMs);
                const float* in[2] = {s.mic1.data() + at, s.mic2.data() + at};
                apm->ProcessStream(in, stream, stream, out);
                at += chunk;
                if (at + chunk > s.up.frames) at = 0;
            } else {
                const MonoScene& m = SharedMono(stream.sample_rate_hz());
                const float* in[1] = {m.noisy.data() + at};
                apm->ProcessStream(in, stream, stream, out);
                at += chunk;
                if (at + chunk > m.frames) at = 0;
            }
        }
        benchmark::DoNotOptimize(out0.data());
        return ThreadCpuSeconds() - t0;
    }
};

void BM_Apm_FullChain48(benchmark::State& state)
{
    Apm apm(true, 48000);
    double cpu = 0.0;
    for (auto _ : state) cpu += apm.Run(1);
    SetPerSecond(state, "ms_per_s", cpu, 0.01 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Apm_FullChain48)->Unit(benchmark::kMicrosecond);

void BM_Apm_Ns16(benchmark::State& state)
{
    Apm apm(false, 16000);
    double cpu = 0.0;
    for (auto _ : state) cpu += apm.Run(1);
    SetPerSecond(state, "ms_per_s", cpu, 0.01 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Apm_Ns16)->Unit(benchmark::kMicrosecond);

// Our all-on uplink against the module's full chain, alternating.
void BM_SideBySide_Uplink_vs_ApmChain(benchmark::State& state)
{
    Uplink up;
    Apm apm(true, 48000);
    double ours = 0.0, theirs = 0.0;
    int64_t i = 0;
    for (auto _ : state) {
        if (i++ % 2 == 0) {
            ours += up.Run(kSegmentBlocks);
            theirs += apm.Run(kSegmentChunks);
        } else {
            theirs += apm.Run(kSegmentChunks);
            ours += up.Run(kSegmentBlocks);
        }
    }
    const double audio = 0.32 * static_cast<double>(state.iterations());
    SetPerSecond(state, "uplink_ms_per_s", ours, audio);
    SetPerSecond(state, "apm_ms_per_s", theirs, audio);
    state.counters["ratio"] = benchmark::Counter(ours / theirs);
}
BENCHMARK(BM_SideBySide_Uplink_vs_ApmChain)->Unit(benchmark::kMillisecond)->Iterations(kSegments);

// Our downlink at 48 kHz against the module's noise suppressor at 16 kHz.
void BM_SideBySide_Downlink48_vs_ApmNs16(benchmark::State& state)
{
    Downlink down(48000);
    Apm apm(false, 16000);
    double ours = 0.0, theirs = 0.0;
    int64_t i = 0;
    for (auto _ : state) {
        if (i++ % 2 == 0) {
            ours += down.Run(kSegmentChunks);
            theirs += apm.Run(kSegmentChunks);
        } else {
            theirs += apm.Run(kSegmentChunks);
            ours += down.Run(kSegmentChunks);
        }
    }
    const double audio = 0.32 * static_cast<double>(state.iterations());
    SetPerSecond(state, "downlink_ms_per_s", ours, audio);
    SetPerSecond(state, "apm_ns_ms_per_s", theirs, audio);
    state.counters["ratio"] = benchmark::Counter(ours / theirs);
}
BENCHMARK(BM_SideBySide_Downlink48_vs_ApmNs16)->Unit(benchmark::kMillisecond)->Iterations(kSegments);

#endif  // MURMEX_HAVE_APM

}  // namespace

BENCHMARK_MAIN();
