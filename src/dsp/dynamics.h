// Feed-forward dynamics processor: limiter, compressor, expander or gate.
#pragma once

#include <cstdint>

struct DynamicsState;

// Ten settings in this order; four sections of the tuning record use it.
struct DynamicsParams {
    float off, mode, makeupDb, thresholdDb, attackMs, releaseMs, kneeDb, ratio, holdMs, floorDb;
};
constexpr int kDynamicsParamCount = 10;

enum DynamicsMode : uint32_t { kDynLimiter = 0, kDynCompressor = 1, kDynExpander = 2, kDynGate = 3 };

DynamicsState* Dynamics_Create(uint32_t mode, int32_t sampleRate);
int32_t Dynamics_Process(DynamicsState* state, const float* in, float* out, int32_t count);
int32_t Dynamics_SetParam(DynamicsState* state, const float* params, uint32_t selector);
void Dynamics_Free(DynamicsState* state);
