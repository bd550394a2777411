// The built-in uplink tuning record: stage switches, gains, delays and the
// parameter sections of the stages, applied to an instance at creation.
#pragma once

#include <cstdint>

#include "dsp/dynamics.h"
#include "dsp/eq.h"

struct CoreInstance;

// 102 floats in eleven sections. A switch lets its stage run only when it is
// exactly 0.0 (NaN included, anything else keeps the stage out).
struct CoreTuning {
    // section 0: switches, gains and delays
    float startupMute;
    float alignOff;
    float hpfOff;
    float aecOff;
    float nrOff;
    float echoSuppOff;
    float postGainOff;
    float dereverbOff;
    float noiseSupOff;
    float eqOff;
    float gateOff;
    float aiAgcOff;
    float outLimiterOff;
    float bypassLimiterOff;
    float preNrLimiterOff;
    float spareSwitch;
    float micGainDb;
    float micDelayMs;
    float refGainDb;
    float refDelayMs;
    float postNrGainDb;
    float preNrGainDb;
    float aecParams[3];             // section 1
    float echoSuppParams[3];        // section 2
    float dereverbParams[2];        // section 3: off, floorDb
    float noiseSupParams[5];        // section 4: off, mode, smoothing, a-priori smoothing, min gain dB
    EqBandParams eqBands[6];        // section 5
    DynamicsParams gateParams;      // section 6
    float spareSection[3];          // section 7: applied by no selector
    DynamicsParams outLimiterParams;    // section 8
    DynamicsParams bypassLimiterParams; // section 9
    DynamicsParams preNrLimiterParams;  // section 10
};
static_assert(sizeof(CoreTuning) == 102 * sizeof(float), "the tuning record is 102 floats");

constexpr uint32_t kTuningSections = 11;   // selector 11 applies sections 0 to 10

extern const CoreTuning kBuiltinTuning;

// Copies one section from source into the instance's own record and pushes it
// into the stages. Always returns 0.
int32_t Core_ApplyTuning(CoreInstance* instance, const CoreTuning* source, uint32_t selector);
