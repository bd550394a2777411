/*
 * A small host that loads libmurmex.so with dlopen and runs 3 s of audio
 * through each path, counting its threads and measuring CPU time as it goes.
 * The test suite starts it as a fresh process (tests/frame/test_threads.cpp).
 *
 *   murmex_thread_probe LIBRARY [BLAS]
 *
 * With BLAS given, the host loads that library first, as a host with its own
 * linear algebra would, and waits until the process's CPU time stands still
 * (a threaded BLAS spins its new workers for a moment). It prints
 * "key value" lines:
 *   threads_start, threads_loaded, threads_uplink, threads_downlink
 *   process_cpu_s, thread_cpu_s   CPU from just before loading the library
 *                                 to the end of the downlink run
 */
#include <dirent.h>
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "murmex.h"

static int Threads(void)
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    struct dirent* e;
    while ((e = readdir(d)) != NULL)
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

static double Cpu(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

/* Waits until the process uses less than 1 ms of CPU in 100 ms (at most 10 s). */
static void Settle(void)
{
    for (int i = 0; i < 100; ++i) {
        const double before = Cpu(CLOCK_PROCESS_CPUTIME_ID);
        usleep(100000);
        if (Cpu(CLOCK_PROCESS_CPUTIME_ID) - before < 0.001) return;
    }
}

static float Talker(long i, double rate)
{
    const double t = (double)i / rate;
    double v = 0.0;
    for (int h = 1; h <= 8; ++h) v += sin(2.0 * M_PI * 150.0 * h * t) / h;
    return (float)(0.05 * v * (0.5 + 0.5 * sin(2.0 * M_PI * 3.0 * t)));
}

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    setvbuf(stdout, NULL, _IOFBF, 1 << 16);
    printf("threads_start %d\n", Threads());
    if (argc > 2) {
        if (!dlopen(argv[2], RTLD_NOW | RTLD_GLOBAL)) return 3;
        Settle();
    }
    const int before = Threads();
    const double p0 = Cpu(CLOCK_PROCESS_CPUTIME_ID), t0 = Cpu(CLOCK_THREAD_CPUTIME_ID);

    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 4;
    }
    printf("threads_before %d\nthreads_loaded %d\n", before, Threads());

    CoreInstance* (*coreInit)(const CoreConfig*) = (CoreInstance * (*)(const CoreConfig*)) dlsym(lib, "TovrakMurmexCoreInit");
    void (*coreProcess)(CoreInstance*, const float*, const uint32_t*, const float*, void*, float*) =
        (void (*)(CoreInstance*, const float*, const uint32_t*, const float*, void*, float*))dlsym(lib, "TovrakMurmexCoreProcess");
    void (*coreFree)(CoreInstance*) = (void (*)(CoreInstance*))dlsym(lib, "TovrakMurmexCoreFree");
    DownlinkInstance* (*dlInit)(const DownlinkConfig*, const DownlinkRuntimeCfg*) =
        (DownlinkInstance * (*)(const DownlinkConfig*, const DownlinkRuntimeCfg*)) dlsym(lib, "TMX_Downlink_Init");
    void (*dlProcess)(DownlinkInstance*, uint64_t, uint64_t, const float* const*, float* const*) =
        (void (*)(DownlinkInstance*, uint64_t, uint64_t, const float* const*, float* const*))dlsym(lib, "TMX_Downlink_Process");
    void (*dlFree)(DownlinkInstance*) = (void (*)(DownlinkInstance*))dlsym(lib, "TMX_Downlink_Free");
    if (!coreInit || !coreProcess || !coreFree || !dlInit || !dlProcess || !dlFree) return 5;

    /* Uplink, everything on, 3 s in 768-frame blocks. */
    CoreConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.sampleRate = 48000;
    cfg.effectMode.processingOn = cfg.effectMode.echoPathOn = cfg.effectMode.spatialOn = 1;
    cfg.effectMode.nsMode = 2;
    cfg.effectMode.aiAgcOn = 1;
    cfg.effectMode.aiAgcTargetDb = -20;
    cfg.effectMode.aiAgcMaxGainDb = 20;
    CoreInstance* up = coreInit(&cfg);
    static float mic[2 * 768], ref[2 * 768], out[2 * 768];
    const uint32_t n = 768;
    for (long b = 0; b < 3 * 48000 / 768; ++b) {
        for (long k = 0; k < 768; ++k) {
            mic[2 * k] = mic[2 * k + 1] = Talker(b * 768 + k, 48000.0);
            ref[2 * k] = ref[2 * k + 1] = 0.5f * Talker(b * 768 + k + 1000, 48000.0);
        }
        coreProcess(up, mic, &n, ref, NULL, out);
    }
    printf("threads_uplink %d\n", Threads());
    coreFree(up);

    /* Downlink at 48 kHz, 3 s in 480-frame calls. */
    DownlinkConfig dcfg = {48000};
    DownlinkInstance* down = dlInit(&dcfg, NULL);
    static float x[480], y[480];
    const float* in[1] = {x};
    float* o[1] = {y};
    for (long c = 0; c < 3 * 48000 / 480; ++c) {
        for (long k = 0; k < 480; ++k) x[k] = Talker(c * 480 + k, 48000.0);
        dlProcess(down, 1, 480, in, o);
    }
    printf("threads_downlink %d\n", Threads());
    dlFree(down);

    const double p1 = Cpu(CLOCK_PROCESS_CPUTIME_ID), t1 = Cpu(CLOCK_THREAD_CPUTIME_ID);
    printf("process_cpu_s %.6f\nthread_cpu_s %.6f\n", p1 - p0, t1 - t0);
    return 0;
}
