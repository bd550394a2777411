// Pieces the benchmarks and the tools share when they act as a host: the
// all-on uplink switch settings they measure, and a way to keep the model
// loader's lines out of their reports.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "murmex.h"

// Every uplink stage on: echo path, spatial, noise-suppression mode 2, six
// equaliser bands (one of each kind), AGC toward -20 dBFS with up to 20 dB
// of gain; the gate and limiters run in every processing block.
inline EffectMode Host_AllOnMode()
{
    EffectMode m;
    memset(&m, 0, sizeof m);
    m.processingOn = 1;
    m.echoPathOn = 1;
    m.spatialOn = 1;
    m.nsMode = 2;
    m.aiAgcOn = 1;
    m.aiAgcTargetDb = -20;
    m.aiAgcMaxGainDb = 20;
    m.eqOn = 1;
    m.eqBands[0] = {2, 100.0f, 0.0f, 0.707f};   // high-pass
    m.eqBands[1] = {4, 250.0f, -3.0f, 0.707f};  // low shelf
    m.eqBands[2] = {3, 1000.0f, 2.0f, 1.0f};    // peaking
    m.eqBands[3] = {3, 3000.0f, 3.0f, 1.4f};    // peaking
    m.eqBands[4] = {5, 5000.0f, 2.0f, 0.707f};  // high shelf
    m.eqBands[5] = {1, 7500.0f, 0.0f, 0.707f};  // low-pass
    return m;
}

// The library prints while it loads its models; this keeps standard output
// closed for its lifetime.
struct QuietStdout {
    int saved;
    QuietStdout()
    {
        fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};
