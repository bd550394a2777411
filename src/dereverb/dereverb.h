// De-reverberation by spectral subtraction of late reverberation: each bin's
// late reverberant power is predicted from its recursively smoothed power two
// frames earlier, decayed by an exponential model whose decay time is the
// blind RT60 estimate, and a floored subtraction gain is applied in the
// square-root Hann STFT domain.
#pragma once

#include <cstdint>

#include "dereverb/rt60.h"
#include "dsp/numeric.h"
#include "dsp/stft.h"

constexpr uint32_t kDereverbParamCount = 2;    // off, floorDb
constexpr int32_t kDereverbMaxFrameIndex = 1000;
constexpr int32_t kLateRingLen = 3;

struct LateReverbState {
    float gainFloor;                // minimum amplitude gain: 10^(min(floorDb, 0) / 10)
    float lateScale;                // divisor of the decay factor
    int32_t slot;                   // ring slot written by the last frame
    int32_t ringLen;
    float (*powerRing)[kBins];      // smoothed power of the last ringLen frames (owned)
};

struct DereverbState {
    StftFrame* stft;                // 1 in, 1 out
    Rt60Estimator* rt60;
    LateReverbState* late;
    int32_t frameIndex;             // calls while on, saturating at 1000
    float params[kDereverbParamCount];
    int32_t offFlag;                // nonzero: the stage copies its input
};

// Defaults: on, floor -3 dB.
DereverbState* Dereverb_Create();
// Selector 0 sets off (truncated toward zero; NaN switches the stage off),
// 1 sets floorDb, 2 both in order; larger ones change nothing. Returns 0.
int32_t Dereverb_SetParam(DereverbState* dr, const float* values, uint32_t selector);
// One 256-sample frame, output one hop late; in and out may be the same
// buffer. Any other count, or the stage off, copies count samples through
// unchanged and leaves the state alone. Always returns 0.
int32_t Dereverb_Process(DereverbState* dr, const float* in, float* out, int32_t count);
void Dereverb_Free(DereverbState* dr);

// Shapes x in place from frame 3 on; the power ring advances on every call.
// rt60 in seconds.
void Dereverb_SuppressLate(LateReverbState* late, float* x, float rt60, int32_t frameIndex);
