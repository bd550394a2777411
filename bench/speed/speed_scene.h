// Inputs and helpers shared by the speed benchmarks: one generated call scene
// (a near talker and noise at two microphones, a far talker played out and
// echoed back) at 48 kHz, interleaved for the uplink and planar for the
// audio-processing module, the same talker-plus-noise mono scene for the
// downlink, and the switch settings of the all-on uplink.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "host/host_setup.h"
#include "host/scene.h"
#include "murmex.h"

namespace speed {

constexpr uint32_t kBlock = 768;                // uplink block, 16 ms at 48 kHz
constexpr double kSceneSeconds = 19.2;          // a whole number of 320 ms segments
constexpr double kWarmUpSeconds = 3.2;          // adaptive stages leave their start-up state first

struct Scene {
    UplinkScene up;
    std::vector<float> mic1, mic2, ref1, ref2;   // planar copies
    size_t blocks = 0;
};

inline const Scene& SharedScene()
{
    static const Scene scene = [] {
        Scene s;
        s.up = Scene_MakeUplink(1, kSceneSeconds);
        const size_t n = s.up.frames;
        s.mic1.resize(n);
        s.mic2.resize(n);
        s.ref1.resize(n);
        s.ref2.resize(n);
        for (size_t i = 0; i < n; ++i) {
            s.mic1[i] = s.up.mic[2 * i];
            s.mic2[i] = s.up.mic[2 * i + 1];
            s.ref1[i] = s.up.reference[2 * i];
            s.ref2[i] = s.up.reference[2 * i + 1];
        }
        s.blocks = n / kBlock;
        return s;
    }();
    return scene;
}

// The noisy mono side of a call at one rate (same talker and noise at every rate).
inline const MonoScene& SharedMono(int rate)
{
    static const MonoScene m16 = Scene_MakeMono(16000, 2, kSceneSeconds);
    static const MonoScene m32 = Scene_MakeMono(32000, 2, kSceneSeconds);
    static const MonoScene m48 = Scene_MakeMono(48000, 2, kSceneSeconds);
    return rate == 16000 ? m16 : rate == 32000 ? m32 : m48;
}

inline CoreInstance* CreateUplink()
{
    CoreConfig config;
    memset(&config, 0, sizeof config);
    config.sampleRate = 48000;
    config.effectMode = Host_AllOnMode();
    QuietStdout quiet;
    return TovrakMurmexCoreInit(&config);
}

inline DownlinkInstance* CreateDownlink(int rate)
{
    DownlinkConfig config{rate};
    QuietStdout quiet;
    return TMX_Downlink_Init(&config, nullptr);
}

// CPU time of the calling thread, in seconds.
inline double ThreadCpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// One uplink call of one block; returns the next block index, cycling.
inline size_t UplinkBlock(CoreInstance* core, size_t b, float* out)
{
    const Scene& s = SharedScene();
    const uint32_t count = kBlock;
    TovrakMurmexCoreProcess(core, &s.up.mic[2 * kBlock * b], &count, &s.up.reference[2 * kBlock * b], nullptr, out);
    return b + 1 == s.blocks ? 0 : b + 1;
}

}  // namespace speed
