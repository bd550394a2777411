// The downlink processing object: mono mix, 16 ms blocks through the neural
// noise reduction at 16 kHz, and an output queue one block deep.
#pragma once

#include <cstdint>

#include "murmex.h"
#include "dsp/biquad.h"
#include "dsp/test_signal.h"
#include "frame/resampler_bank.h"
#include "neural/dnn_nr.h"

constexpr int32_t kDownlinkMaxChunk = 960;   // frames handled per slice of a call

struct DownlinkInstance {
    int32_t hpfOff;             // 1: the high-pass filter stays out of the chain
    int32_t nrOff;              // 0: the noise reduction runs on every block
    int32_t testSignalOff;      // 1: the test signal stays out of the chain
    int32_t sampleRate;
    DownlinkRuntimeCfg runtimeCfg;  // kept, never interpreted
    ResamplerBank* resamplerIn;     // host rate -> 16 kHz (absent at 16 kHz)
    BiquadCascade* hpf;
    DnnNrState* nr;
    TestSignalState* testSignal;    // built, kept out of the chain by testSignalOff
    ResamplerBank* resamplerOut;    // 16 kHz -> host rate (absent at 16 kHz)
    float* inBuf;               // blockLen samples: input accumulator
    float* fifo;                // 2 x blockLen samples: output queue, oldest first
    int32_t inFill;             // samples waiting in inBuf
    int32_t fifoLevel;          // samples waiting in fifo; inFill + fifoLevel == blockLen
    float* work16In;
    float* work16Out;
    uint8_t resampling;
    int32_t blockLen;           // 16 ms at the host rate
    // Private slices of one call, so input and output may share memory.
    float chanCopy[2][kDownlinkMaxChunk];
    float mono[kDownlinkMaxChunk];
    float result[kDownlinkMaxChunk];
};

// Rates other than 16000, 32000 and 48000 give null.
DownlinkInstance* Downlink_Create(int32_t sampleRate);
void Downlink_Free(DownlinkInstance* dl);
int32_t Downlink_ProcessChunks(DownlinkInstance* dl, const float* in, float* out, int32_t count);
int32_t Downlink_ProcessBlock(DownlinkInstance* dl, const float* in, float* out, int32_t m);
