// Two-microphone spatial processor: turns the two microphone frames into the
// main signal. The noise-reduction gains of the frame mark where speech is;
// from them and the coherence of the pair it decides whether the frame is
// speech, searches the talker's direction, post-filters, beamforms toward
// broadside, forms the output spectrum by the noise-suppression mode, applies
// the residual-echo suppressor's gains and comfort noise, and returns the
// frame's per-sample direction gains.
#pragma once

#include <cstdint>

#include "echo/echo_supp.h"
#include "spatial/cdr.h"
#include "spatial/doa.h"
#include "spatial/mvdr.h"

struct DualMicState {
    DoaState* doaSearch;            // owned
    MvdrState* mvdr;                // owned; its STFT frame is this stage's
    CdrState* cdr90;                // owned, look direction 90 degrees
    CdrState* cdr70;                // owned, 70 degrees
    CdrState* cdr110;               // owned, 110 degrees
    float* micCopy[2];              // 256 samples each
    float energySmooth;             // smoothed energy of the bins the noise reduction keeps
    float ratioFast;                // speech-to-noise power ratio, fast
    float ratioSlow;                // the same, slow
    float doaDeg;                   // current direction, 90 at creation
    // Live pointers into the owner, read on every frame, never written
    // (dualMicSpec excepted, which receives the output spectrum).
    float* dualMicSpec;
    const float* echoSuppOff;       // echo-path gains apply only while exactly 0.0
    const uint8_t* echoPathOn;
    const uint8_t* spatialOn;
    const int32_t* nsMode;
};

DualMicState* DualMic_Create();
// Sets the live pointers; every one must be set before the first frame.
void DualMic_Wire(DualMicState* state, float* dualMicSpec, const uint8_t* spatialOn, const int32_t* nsMode,
                  const float* echoSuppOff, const uint8_t* echoPathOn);
// One frame. nrGains: 257 gains of the noise reduction; echoOut: the frame's
// echo-suppressor output or null; channels[0], channels[1]: the microphones
// (256 samples); out: 256 samples, may alias a microphone. Writes the output
// spectrum to dualMicSpec and returns the frame's 256 direction gains, valid
// until the next call.
const float* DualMic_Process(DualMicState* state, const float* nrGains, const EchoSuppOutput* echoOut,
                             float* const* channels, float* out);
void DualMic_Free(DualMicState* state);
