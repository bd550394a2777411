// Feed-forward dynamics processor: limiter, compressor, expander or gate.
#pragma once

#include <cstdint>

#include "dsp/delay.h"

// Ten settings in this order; four sections of the tuning record use it.
struct DynamicsParams {
    float off, mode, makeupDb, thresholdDb, attackMs, releaseMs, kneeDb, ratio, holdMs, floorDb;
};
constexpr int kDynamicsParamCount = 10;

enum DynamicsMode : uint32_t { kDynLimiter = 0, kDynCompressor = 1, kDynExpander = 2, kDynGate = 3 };

struct DynamicsState {
    DynamicsParams params;
    int32_t off;            // params.off as an integer: nonzero copies input to output
    float makeup;           // 10^(makeupDb/20)
    int32_t mode;           // 0..3
    float attackCoef;       // per-sample smoothing while the gain falls
    float releaseCoef;      // per-sample smoothing while the gain rises
    float smoothedGainDb;
    int32_t fallCount;      // expander/gate: samples in a row the target was at or below the gain
    int32_t riseCount;      // expander/gate: samples in a row the target was above the gain
    int32_t holdSamples;
    int32_t sampleRate;
    int32_t lookAheadMs;    // fixed at creation
    DelayLine* lookAhead;   // limiters only
    float* sideBuf;         // an in-place call's detection copy, 16 ms; with lookAhead
    int32_t sideLen;        // samples in sideBuf
};

DynamicsState* Dynamics_Create(uint32_t mode, int32_t sampleRate);
int32_t Dynamics_Process(DynamicsState* state, const float* in, float* out, int32_t count);
int32_t Dynamics_SetParam(DynamicsState* state, const float* params, uint32_t selector);
void Dynamics_Free(DynamicsState* state);

// Recomputes attackCoef, releaseCoef and holdSamples from params.
void Dynamics_UpdateTimes(DynamicsState* state);
// Expander/gate smoothing with hold; returns and stores the new gain in dB.
float Dynamics_SmoothGain(DynamicsState* state, float targetDb);
// The mode's static curve: output level in dB for input level levelDb
// (modes 0 to 2; the gate has no curve and returns levelDb).
float Dynamics_CurveDb(const DynamicsState* state, float levelDb);
