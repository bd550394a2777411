// Everything runs on the caller's thread, whatever BLAS the machine has: a
// fresh host process (tests/probe/thread_probe.c) loads the shared library
// and runs 3 s through each path; no thread is added and the whole process
// spends no more CPU than the calling thread (5 % for measuring noise). Once
// as a host without a BLAS of its own, once as a host that loaded the
// system's BLAS first (OpenBLAS with its worker pool, where installed).
#include <gtest/gtest.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "murmex.h"
#include "support/signals.h"
#include "support/uplink_host.h"

extern char** environ;

namespace {

// Runs the probe with the environment of this process minus every variable
// that sets a BLAS or OpenMP thread count, and returns its "key value" lines.
std::map<std::string, double> Probe(const std::vector<std::string>& args, int* status)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v(*e);
        if (v.rfind("OPENBLAS_", 0) == 0 || v.rfind("OMP_", 0) == 0 || v.rfind("GOTO_", 0) == 0) continue;
        env.push_back(v);
    }
    std::vector<char*> argv, envp;
    std::string exe = MURMEX_THREAD_PROBE;
    argv.push_back(exe.data());
    std::vector<std::string> argCopy = args;
    for (std::string& a : argCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);

    int fds[2];
    std::map<std::string, double> values;
    if (pipe(fds) != 0) return values;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(got));
    close(fds[0]);
    *status = -1;
    if (rc != 0) return values;
    waitpid(pid, status, 0);
    // The library's own creation lines are mixed in; only "key number" lines count.
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        char key[64];
        double value;
        if (sscanf(line.c_str(), "%63[a-z_] %lf", key, &value) == 2 && strchr(line.c_str(), ' ') != nullptr &&
            line.find(' ') == strlen(key))
            values[key] = value;
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return values;
}

std::string RealPath(const char* path)
{
    char* r = realpath(path, nullptr);
    std::string s = r ? r : "(none)";
    free(r);
    return s;
}

}  // namespace

TEST(Threads, ModelsRunOnTheCallersThread)
{
    printf("system BLAS: %s\n", RealPath(MURMEX_SYSTEM_BLAS).c_str());
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"fresh host", {MURMEX_SHARED_LIB}},
        {"host with the system BLAS loaded", {MURMEX_SHARED_LIB, MURMEX_SYSTEM_BLAS}},
    };
    for (const Case& c : cases) {
        int status = 0;
        const auto v = Probe(c.args, &status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " status " << status;
        ASSERT_EQ(v.count("thread_cpu_s"), 1u) << c.name;
        const double before = v.at("threads_before");
        EXPECT_EQ(v.at("threads_loaded"), before) << c.name << ": loading the library";
        EXPECT_EQ(v.at("threads_uplink"), before) << c.name << ": running the uplink";
        EXPECT_EQ(v.at("threads_downlink"), before) << c.name << ": running the downlink";
        const double process = v.at("process_cpu_s"), thread = v.at("thread_cpu_s");
        printf("%-34s threads %2.0f -> %2.0f, process CPU %.3f s, calling thread %.3f s (%.3f)\n", c.name,
               v.at("threads_start"), v.at("threads_downlink"), process, thread, process / thread);
        EXPECT_LE(process, 1.05 * thread) << c.name;
    }
}

namespace {

std::vector<float> RunDownlink(int32_t rate, const std::vector<float>& x)
{
    DownlinkConfig cfg = {rate};
    DownlinkInstance* dl = TMX_Downlink_Init(&cfg, nullptr);
    std::vector<float> y(x.size());
    for (size_t pos = 0; pos + 480 <= x.size(); pos += 480) {
        const float* in[1] = {x.data() + pos};
        float* out[1] = {y.data() + pos};
        TMX_Downlink_Process(dl, 1, 480, in, out);
    }
    TMX_Downlink_Free(dl);
    return y;
}

}  // namespace

// Different instances on different threads at once, uplinks and downlinks
// created, run and freed side by side: each gives what it gives alone. (The
// thread-sanitizer build runs this too.)
TEST(Threads, InstancesOnSeveralThreadsMatchSerialRuns)
{
    const size_t frames = 8 * 768;
    const auto m = testsig::Syllables(frames, 48000, 0.1f, 21);
    const auto mic = uplink::Interleave(m, m);
    const auto x16 = testsig::Syllables(frames / 3, 16000, 0.1f, 22);
    CoreConfig cfg = uplink::Config(true);
    cfg.effectMode.echoPathOn = cfg.effectMode.spatialOn = 1;
    cfg.effectMode.nsMode = 2;
    cfg.effectMode.aiAgcOn = 1;
    cfg.effectMode.aiAgcTargetDb = -20;
    cfg.effectMode.aiAgcMaxGainDb = 20;
    auto uplinkRun = [&] {
        uplink::Instance up(cfg);
        return uplink::Run(up.h, mic, mic, 768);
    };
    testing::internal::CaptureStdout();
    const auto upSerial = uplink::OnOwnThread(uplinkRun);
    const auto down48Serial = RunDownlink(48000, m);
    const auto down16Serial = RunDownlink(16000, x16);
    std::vector<float> up[2], down48[2], down16[2];
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
        threads.emplace_back([&, k] { up[k] = uplinkRun(); });
        threads.emplace_back([&, k] { down48[k] = RunDownlink(48000, m); });
        threads.emplace_back([&, k] { down16[k] = RunDownlink(16000, x16); });
    }
    for (std::thread& t : threads) t.join();
    testing::internal::GetCapturedStdout();
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(up[k], upSerial) << k;
        EXPECT_EQ(down48[k], down48Serial) << k;
        EXPECT_EQ(down16[k], down16Serial) << k;
    }
}
