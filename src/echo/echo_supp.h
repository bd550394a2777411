// Residual-echo suppressor. Stand-in until the stage is built: it yields no
// EchoSuppOutput, so the later stages go without echo gains and comfort noise.
#pragma once

#include <cstdint>

#include "dsp/numeric.h"

// 257 suppression gains, then a 257-bin comfort-noise spectrum.
struct EchoSuppOutput {
    float gain[kBins];             // each in [0.01, 1]
    float comfortNoise[kSpecFloats];
};

struct EchoSuppState;

EchoSuppState* EchoSupp_Create();
int32_t Echo_SetParam(EchoSuppState* supp, const float* values, uint32_t selector);
// Returns this frame's output, or null while the stage is absent.
EchoSuppOutput* EchoSupp_Process(EchoSuppState* supp, float* const* channels, float* const* outs);
void EchoSupp_Free(EchoSuppState* supp);
