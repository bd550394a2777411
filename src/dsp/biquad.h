// Direct-form-I biquad sections, banked per channel, and their design at 16 kHz.
#pragma once

#include <cstdint>

struct BiquadCoef {
    float b0, b1, b2, a1, a2;   // normalised so that a0 = 1
};

struct BiquadState {
    float x1, x2, y1, y2;
};

struct BiquadCascade {
    int32_t channels;
    int32_t sections;
    BiquadCoef* coefs;      // `sections` sets, shared by all channels
    BiquadState* state;     // channel-major: channel c starts at c * sections
    int32_t coefBytes;
    int32_t stateBytes;
};

// coefs: `sections` coefficient sets, or null for identity sections.
BiquadCascade* Biquad_Create(int32_t channels, int32_t sections, const BiquadCoef* coefs);
void Biquad_Free(BiquadCascade* cascade);
float Biquad_ProcessSample(float x, const BiquadCoef* coefs, BiquadState* state, int32_t sections);
int32_t Biquad_Process(BiquadCascade* cascade, const float* in, float* out, BiquadState* state, int32_t count);
void Biquad_Design(int32_t type, int32_t freqHz, float gainDb, float q, float b[3], float a[2]);

extern const BiquadCoef CoreHpfCoefs[3];
extern const BiquadCoef DownlinkHpfCoefs[1];
