// Six-band equaliser: six one-section biquads in series on the main signal.
#pragma once

#include <cstdint>

#include "murmex.h"
#include "dsp/biquad.h"

struct EqBandParams {
    float type;     // whole number held as a float
    float freqHz;
    float gainDb;
    float q;
};

constexpr int kEqBands = 6;

struct EqBank {
    EqBandParams bands[kEqBands];
    int32_t count;
    BiquadCascade** filters;
    int32_t* redesignRequest;   // the owner's pending-redesign flag
    const EqBand* eqSource;     // the owner's six host bands
};

EqBank* Eq_Create();
void Eq_RedesignBand(EqBank* bank, const EqBandParams* params, int32_t band);
void Eq_Process(EqBank* bank, float* frame, int32_t count);
void Eq_Free(EqBank* bank);
