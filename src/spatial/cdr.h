// Coherent-to-diffuse ratio of a microphone pair toward one look direction,
// per bin: smoothed cross- and auto-powers of microphone 1 and of microphone 2
// steered to the look direction, their coherence, and its real part compared
// with the coherence of an ideal diffuse field at the pair's spacing.
#pragma once

#include <cstdint>

#include "spatial/geometry.h"

struct CdrState {
    float diffuseCoh[kBins];        // sin(x)/x of a diffuse field, x at the frequency of bin k + 1
    float lookSteering[kSpecFloats];
    float measuredCoh[kSpecFloats];
    float crossPsd[kSpecFloats];    // smoothed X0 conj(steered X1)
    float autoPsd0[kBins];
    float autoPsd1[kBins];
    float micSpacing;               // metres
    float steeringAngle;            // the look angle lookSteering was made for; NaN before the first call
};

// Released by the owner with free().
CdrState* Cdr_Create();
// One frame. lookAngleRad: the look direction in radians (always the same for
// one record); pair: kPairFloats floats; ratio: 257 values, each 0 or more.
void Cdr_Estimate(CdrState* state, float lookAngleRad, const float* pair, float* ratio);
