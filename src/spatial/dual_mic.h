// Two-microphone spatial processor. Stand-in until the stage is built: it
// writes microphone 1 into the main signal and its square-root Hann spectrum
// into the spatial spectrum, and returns direction gains of 1.
#pragma once

#include <cstdint>

#include "echo/echo_supp.h"

struct DualMicState;

DualMicState* DualMic_Create();
void DualMic_Wire(DualMicState* dm, float* outSpec, const uint8_t* spatialOn, const int32_t* nsMode,
                  const float* echoSuppOff, const uint8_t* echoPathOn);
// Returns the frame's 256 direction gains.
const float* DualMic_Process(DualMicState* dm, const float* nrGains, const EchoSuppOutput* echoOut,
                             float* const* channels, float* out);
void DualMic_Free(DualMicState* dm);
