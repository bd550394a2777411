// The built shared library as a host loads it: dlopen, look up the exports
// by name, and find nothing else exported.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <string>

#include "murmex.h"
#include "support/signals.h"
#include "support/uplink_host.h"

namespace {

// Lists the library's defined dynamic symbols by running nm and keeping the third field of each
// line. Lines with fewer than three fields are skipped. If popen fails the set is empty, so the
// export comparison fails instead of crashing.
std::set<std::string> ExportedSymbols()
{
    std::set<std::string> names;
    const std::string cmd = std::string("nm -D --defined-only ") + MURMEX_SHARED_LIB;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return names;
    char line[512];
    while (fgets(line, sizeof(line), p)) {
        char addr[64], type[8], name[400];
        // The field widths 63, 7 and 399 keep sscanf inside the three buffers.
        if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3) names.insert(name);
    }
    pclose(p);
    return names;
}

}  // namespace

TEST(SharedLibrary, ExportsExactlyTheCFunctions)
{
    const std::set<std::string> expected = {
        "TovrakMurmexCoreInit", "TovrakMurmexCoreProcess", "TovrakMurmexCoreRuntimeEvent",
        "TovrakMurmexCoreEffectModeChangedEvent", "TovrakMurmexCoreFree", "TMX_Downlink_Init",
        "TMX_Downlink_Process", "TMX_Downlink_OnRuntimeCfgChanged", "TMX_Downlink_RuntimeEvent",
        "TMX_Downlink_Free",
    };
    std::set<std::string> got = ExportedSymbols();
    // The linker's own version marker is not a symbol of ours.
    for (auto it = got.begin(); it != got.end();) it = it->rfind("VERS", 0) == 0 ? got.erase(it) : std::next(it);
    EXPECT_EQ(got, expected);
}

TEST(SharedLibrary, HostDrivesTheUplinkThroughDlopen)
{
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here. RTLD_LOCAL keeps
    // the library's symbols out of the global namespace.
    void* lib = dlopen(MURMEX_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<decltype(&TovrakMurmexCoreInit)>(dlsym(lib, "TovrakMurmexCoreInit"));
    auto process = reinterpret_cast<decltype(&TovrakMurmexCoreProcess)>(dlsym(lib, "TovrakMurmexCoreProcess"));
    auto release = reinterpret_cast<decltype(&TovrakMurmexCoreFree)>(dlsym(lib, "TovrakMurmexCoreFree"));
    ASSERT_TRUE(init && process && release);
    // Internal FFT, resampler and core symbols must not be reachable through dlsym.
    EXPECT_EQ(dlsym(lib, "spx_drft_forward"), nullptr);
    EXPECT_EQ(dlsym(lib, "speex_resampler_init"), nullptr);
    EXPECT_EQ(dlsym(lib, "Core_Create"), nullptr);

    // With processing off, a -6 dB capture gain should be the only change. Each interleaved output
    // must equal g times its input bit for bit, where g is about 0.501: even indices carry a, odd
    // indices carry b.
    CoreConfig cfg = uplink::Config(false);
    cfg.effectMode.captureGainDb = -6;
    CoreInstance* h = init(&cfg);
    ASSERT_NE(h, nullptr);
    auto a = testsig::Noise(1536, 30, 0.1f);
    auto b = testsig::Noise(1536, 31, 0.1f);
    auto mic = uplink::Interleave(a, b);
    std::vector<float> out(mic.size());
    const uint32_t n = 1536;
    process(h, mic.data(), &n, mic.data(), nullptr, out.data());
    const float g = powf(10.0f, static_cast<float>(-6.0 / 20.0));
    for (size_t i = 0; i < 1536; ++i) {
        ASSERT_EQ(out[2 * i], g * a[i]);
        ASSERT_EQ(out[2 * i + 1], g * b[i]);
    }
    release(h);
    dlclose(lib);
}
