// Drives an uplink instance the way an audio host does: interleaved buffers
// through the exported functions.
#pragma once

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "murmex.h"

namespace uplink {

inline CoreConfig Config(bool processing)
{
    CoreConfig cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.sampleRate = 48000;
    cfg.effectMode.processingOn = processing ? 1 : 0;
    return cfg;
}

inline std::vector<float> Interleave(const std::vector<float>& a, const std::vector<float>& b)
{
    std::vector<float> x(2 * a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        x[2 * i] = a[i];
        x[2 * i + 1] = b[i];
    }
    return x;
}

inline std::vector<float> Channel(const std::vector<float>& x, int c)
{
    std::vector<float> y(x.size() / 2);
    for (size_t i = 0; i < y.size(); ++i) y[i] = x[2 * i + c];
    return y;
}

// An instance that frees itself; null when Init refuses the record.
struct Instance {
    CoreInstance* h;
    explicit Instance(const CoreConfig& cfg) : h(TovrakMurmexCoreInit(&cfg)) {}
    explicit Instance(bool processing = true) : Instance(Config(processing)) {}
    ~Instance() { TovrakMurmexCoreFree(h); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
};

// Runs `frames` frames through the instance in calls of `perCall` frames.
inline std::vector<float> Run(CoreInstance* h, const std::vector<float>& mic, const std::vector<float>& ref,
                              size_t perCall)
{
    const size_t frames = mic.size() / 2;
    std::vector<float> out(2 * frames, -7.0f);
    for (size_t pos = 0; pos < frames; pos += perCall) {
        const uint32_t n = static_cast<uint32_t>(std::min(perCall, frames - pos));
        TovrakMurmexCoreProcess(h, mic.data() + 2 * pos, &n, ref.data() + 2 * pos, nullptr, out.data() + 2 * pos);
    }
    return out;
}

// Runs f() on a thread of its own and returns its result. The comfort noise
// draws its phases from the calling thread's generator, which starts afresh
// with every thread: runs made this way draw the same phases, whatever ran
// before them.
template <class F>
auto OnOwnThread(F f) -> decltype(f())
{
    decltype(f()) result;
    std::thread t([&] { result = f(); });
    t.join();
    return result;
}

}  // namespace uplink
