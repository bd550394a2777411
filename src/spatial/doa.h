// Direction-of-arrival search (SRP-PHAT over 181 angles, 0..180 degrees in
// steps of 1) and the direction gate that turns a direction into per-sample
// gains: 1 near broadside, up to 1.25 at 20 degrees off it, 0 from 45 degrees
// off it on.
#pragma once

#include <cstdint>

#include "spatial/geometry.h"

constexpr int kDoaAngles = 181;
constexpr int kDoaFirstBin = 1;
constexpr int kDoaLastBin = 239;        // just below 7.5 kHz

struct DoaState {
    // e^(i 2 pi f d cos(theta) / c), bin-major: real and imaginary parts apart,
    // so the search runs over four angles at a time.
    float steeringCos[kBins][kDoaAngles];
    float steeringSin[kBins][kDoaAngles];
    float angleDeg[kDoaAngles];
    float srpSmooth[kDoaAngles];
    float lastDoa;                  // last accepted direction; 0 is "no direction"
    float dirGain[kFrameLen];       // the gate's gains of the latest frame
    float outGain[kFrameLen];       // the frame's direction gains as the spatial processor hands them on
    int32_t prevSpeech;             // speech flag of the latest gate call
};

// Released by the owner with free().
DoaState* Doa_Create();
// pair: kPairFloats floats; mask: 257 values of 0 or 1; weights: 257 values.
// Only bins 1..239 are read. Return the direction in degrees, 0 for none.
float Doa_EstimateWeighted(DoaState* state, const float* pair, const float* mask, const float* weights);
float Doa_EstimatePlain(DoaState* state, const float* pair, const float* mask);
// Index of the first maximum of 181 values (ties to the lowest; NaN never wins).
int32_t Doa_ArgMax(const float* scores);
// Updates and returns dirGain for a frame whose direction is directionDeg.
const float* Doa_DirectionGain(DoaState* state, float directionDeg, int32_t speech);
