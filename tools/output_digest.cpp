// Prints a 64-bit digest of the library's output for a fixed set of generated
// scenes and switch settings, uplink and downlink, one line each. Run it
// before and after a change that must not alter the output (an optimisation)
// and compare the lines: any differing bit changes its digest.
//
// usage: output_digest [--seconds S] [--seed N]   (default 8 s, seed 7)
//
// Every run goes through the exported functions on a fresh thread, so the
// comfort noise's per-thread random sequence starts from the same point.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/host_setup.h"
#include "host/scene.h"
#include "murmex.h"

namespace {

// Frames per process call. The interleaved buffers hold 2 * kBlock floats.
constexpr uint32_t kBlock = 768;

// A 64-bit FNV-1a hash over the raw bytes of every output float, plus the sum of squares and the
// sample count for the printed RMS.
struct Digest {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    double energy = 0.0;
    size_t n = 0;
    void Add(const float* x, size_t count)
    {
        const auto* b = reinterpret_cast<const unsigned char*>(x);
        for (size_t i = 0; i < count * sizeof(float); ++i) {
            h ^= b[i];
            h *= 1099511628211ull;
        }
        for (size_t i = 0; i < count; ++i) energy += static_cast<double>(x[i]) * x[i];
        n += count;
    }
};

// An event sent to the core just before block `block` is processed.
struct Event {
    size_t block;
    int32_t code;
    int32_t value;
};

// `hugeFrom` and `hugeTo` are a half-open block range. Setting both to SIZE_MAX disables the
// burst.
struct UplinkCase {
    std::string name;
    EffectMode mode;
    std::vector<Event> events;
    float inputScale;       // applied to microphones and reference
    bool silentReference;
    size_t hugeFrom, hugeTo;  // blocks whose input is scaled to `burst` (overflow and bad-sample paths)
    float burst = 1e30f;
    // Interleaved channels the burst reaches: bit 0/1 the microphones, 2/3 the reference.
    unsigned burstChannels = 15;
};

Digest RunUplink(const UplinkCase& c, const UplinkScene& scene)
{
    CoreConfig cfg;
    // The config is zeroed first, so every field not set here is 0.
    memset(&cfg, 0, sizeof cfg);
    cfg.sampleRate = 48000;
    cfg.effectMode = c.mode;
    CoreInstance* core;
    {
        QuietStdout quiet;
        core = TovrakMurmexCoreInit(&cfg);
    }
    Digest d;
    // Trailing frames that do not fill a block are skipped. For example, 8 s at 48 kHz is 384000
    // frames, exactly 500 blocks.
    const size_t blocks = scene.frames / kBlock;
    std::vector<float> mic(2 * kBlock), ref(2 * kBlock), out(2 * kBlock);
    size_t e = 0;
    for (size_t b = 0; b < blocks; ++b) {
        // Events are consumed in list order, so the list must be sorted by block. An event placed
        // after one for a later block is never sent.
        for (; e < c.events.size() && c.events[e].block == b; ++e) {
            CoreEvent ev;
            memset(&ev, 0, sizeof ev);
            ev.code = c.events[e].code;
            ev.arg.value = c.events[e].value;
            TovrakMurmexCoreRuntimeEvent(core, &ev);
        }
        const bool inBurst = b >= c.hugeFrom && b < c.hugeTo;
        for (size_t i = 0; i < 2 * kBlock; ++i) {
            // Even indices are microphone 1 and the left reference (bits 0 and 2); odd indices are
            // microphone 2 and the right reference (bits 1 and 3). A burstChannels value of 1u
            // therefore hits microphone 1 only, and 8u hits the right reference only.
            const unsigned m = 1u << (i & 1), r = 4u << (i & 1);
            mic[i] = scene.mic[2 * kBlock * b + i] * (inBurst && (c.burstChannels & m) ? c.burst : c.inputScale);
            // A silent reference stays zero even inside a burst.
            ref[i] = c.silentReference ? 0.0f
                                       : scene.reference[2 * kBlock * b + i] *
                                             (inBurst && (c.burstChannels & r) ? c.burst : c.inputScale);
        }
        const uint32_t count = kBlock;
        TovrakMurmexCoreProcess(core, mic.data(), &count, ref.data(), nullptr, out.data());
        // The whole interleaved two-channel output of the block enters the digest.
        d.Add(out.data(), out.size());
    }
    TovrakMurmexCoreFree(core);
    return d;
}

Digest RunDownlink(int rate, int channels, size_t chunk, const MonoScene& scene)
{
    DownlinkConfig cfg{rate};
    DownlinkInstance* down;
    {
        QuietStdout quiet;
        down = TMX_Downlink_Init(&cfg, nullptr);
    }
    Digest d;
    std::vector<float> right(scene.noisy.size());
    // The second channel mixes noisy and clean signals, so a two-channel run does not feed
    // identical channels.
    for (size_t i = 0; i < right.size(); ++i) right[i] = 0.5f * scene.noisy[i] + 0.25f * scene.clean[i];
    std::vector<float> o0(chunk), o1(chunk);
    // A trailing partial chunk is skipped. For example, 8 s at 16 kHz is 128000 frames; with chunk
    // 333 that gives 384 chunks, leaving 128 frames unprocessed.
    for (size_t at = 0; at + chunk <= scene.frames; at += chunk) {
        const float* in[2] = {scene.noisy.data() + at, right.data() + at};
        float* out[2] = {o0.data(), o1.data()};
        TMX_Downlink_Process(down, static_cast<uint64_t>(channels), chunk, in, out);
        d.Add(o0.data(), chunk);
        // Mono runs still pass both channel pointers, but only the first output enters the digest.
        if (channels == 2) d.Add(o1.data(), chunk);
    }
    TMX_Downlink_Free(down);
    return d;
}

// Runs f on a new thread and joins it. Capturing `d` by reference holds because join returns
// before `d` is returned.
template <typename F>
Digest OnFreshThread(F f)
{
    Digest d;
    std::thread t([&] { d = f(); });
    t.join();
    return d;
}

void Print(const std::string& name, const Digest& d)
{
    // When no samples were added, the RMS is printed as 0.
    const double rms = d.n ? std::sqrt(d.energy / static_cast<double>(d.n)) : 0.0;
    // Name padded to 34 columns, then the hash as 16 hex digits.
    printf("%-34s %016" PRIx64 "  rms %.6g\n", name.c_str(), d.h, rms);
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 8.0;
    uint32_t seed = 7;
    // An unknown option, or a flag given without a value, prints usage and exits with status 2.
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (!strcmp(argv[i], "--seed") && i + 1 < argc) {
            seed = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 10));
        } else {
            fprintf(stderr, "usage: output_digest [--seconds S] [--seed N]\n");
            return 2;
        }
    }
    const UplinkScene scene = Scene_MakeUplink(seed, seconds);
    const size_t blocks = scene.frames / kBlock;
    // Events are placed at eighths of the run. For example, with 500 blocks q is 62, so events
    // fall at blocks 62, 124, and so on up to 434.
    const size_t q = blocks / 8;

    std::vector<UplinkCase> cases;
    const size_t none = static_cast<size_t>(-1);
    // Cases that omit `burst` and `burstChannels` get 1e30 on all four channels, but with `none`
    // their burst range is never entered.
    cases.push_back({"uplink all on", Host_AllOnMode(), {}, 1.0f, false, none, none});
    {
        EffectMode m = Host_AllOnMode();
        m.echoPathOn = 0;
        cases.push_back({"uplink echo path off", m, {}, 1.0f, false, none, none});
    }
    // Six cases covering noise-reduction modes 0 to 2, each with spatial on and off.
    for (int ns = 0; ns <= 2; ++ns)
        for (int spatial = 0; spatial <= 1; ++spatial) {
            EffectMode m = Host_AllOnMode();
            m.nsMode = ns;
            m.spatialOn = static_cast<uint8_t>(spatial);
            m.aiAgcOn = 0;
            m.eqOn = 0;
            const std::string name =
                "uplink ns " + std::to_string(ns) + " spatial " + std::to_string(spatial) + ", no agc/eq";
            cases.push_back({name, m, {}, 1.0f, false, none, none});
        }
    {
        EffectMode m = Host_AllOnMode();
        m.processingOn = 0;
        m.captureGainDb = 6;
        cases.push_back({"uplink processing off", m, {}, 1.0f, false, none, none});
    }
    cases.push_back({"uplink silent reference", Host_AllOnMode(), {}, 1.0f, true, none, none});
    {
        EffectMode m = Host_AllOnMode();
        m.captureGainDb = 12;
        m.aiAgcTargetDb = -6;
        cases.push_back({"uplink loud (+12 dB, clipping)", m, {}, 3.0f, false, none, none});
    }
    cases.push_back({"uplink quiet (-60 dB)", Host_AllOnMode(), {}, 0.001f, false, none, none});
    cases.push_back({"uplink events", Host_AllOnMode(),
                     {{q, CORE_EVENT_AEC_RESET, 1},
                      {2 * q, CORE_EVENT_ECHO_PATH, 0},
                      {3 * q, CORE_EVENT_ECHO_PATH, 1},
                      {3 * q + 5, CORE_EVENT_NS_MODE, 1},
                      {4 * q, CORE_EVENT_PROCESSING, 0},
                      {4 * q + 20, CORE_EVENT_PROCESSING, 1},
                      {5 * q, CORE_EVENT_AGC_TARGET, -10},
                      {5 * q + 3, CORE_EVENT_OUTPUT_GAIN, -4},
                      {6 * q, CORE_EVENT_SPATIAL, 0},
                      {6 * q + 7, CORE_EVENT_NS_MODE, 2},
                      {7 * q, CORE_EVENT_AGC_ON, 0}},
                     1.0f, false, none, none});
    cases.push_back({"uplink overflowing blocks", Host_AllOnMode(), {}, 1.0f, false, 3 * q, 3 * q + 4});
    // NaN on microphone 1 only, for blocks 2q to 2q + 2.
    cases.push_back({"uplink NaN on one microphone", Host_AllOnMode(), {}, 1.0f, false, 2 * q, 2 * q + 3, NAN, 1u});
    {
        // While the far end talks, so that losing the channel changes the echo path's input.
        size_t loudest = 0;
        double most = -1.0;
        // Loudness is the sum of absolute reference samples over both channels. Because the
        // comparison is strict, ties keep the earliest block.
        for (size_t b = 0; b < blocks; ++b) {
            double e = 0.0;
            for (size_t i = 0; i < 2 * kBlock; ++i) e += std::fabs(scene.reference[2 * kBlock * b + i]);
            if (e > most) most = e, loudest = b;
        }
        cases.push_back(
            {"uplink infinite right reference", Host_AllOnMode(), {}, 1.0f, false, loudest, loudest + 2, INFINITY, 8u});
    }

    for (const UplinkCase& c : cases) Print(c.name, OnFreshThread([&] { return RunUplink(c, scene); }));

    // Twelve downlink lines: three rates, one and two channels, and two chunk sizes. rate / 100
    // gives 160, 320 and 480 frames; 333 divides none of the rates' second lengths. The scene seed
    // is offset from the uplink seed.
    for (int rate : {16000, 32000, 48000}) {
        const MonoScene mono = Scene_MakeMono(rate, seed + 4, seconds);
        for (int channels : {1, 2})
            for (size_t chunk : {static_cast<size_t>(rate / 100), static_cast<size_t>(333)}) {
                const std::string name = "downlink " + std::to_string(rate) + " Hz, " + std::to_string(channels) +
                                         " ch, chunk " + std::to_string(chunk);
                Print(name, OnFreshThread([&] { return RunDownlink(rate, channels, chunk, mono); }));
            }
    }
    return 0;
}
