// Statistical noise suppressor. Stand-in until the stage is built: it passes
// the main signal through.
#pragma once

#include <cstdint>

#include "echo/echo_supp.h"

struct NoiseSupState;

NoiseSupState* NoiseSup_Create();
void NoiseSup_Wire(NoiseSupState* ns, const float* inputSpec, const float* echoSuppOff, const uint8_t* echoPathOn);
int32_t NoiseSup_SetParam(NoiseSupState* ns, const float* values, uint32_t selector);
int32_t NoiseSup_Process(NoiseSupState* ns, const float* in, float* out, const EchoSuppOutput* echoOut);
void NoiseSup_Free(NoiseSupState* ns);
