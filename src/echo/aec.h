// Acoustic echo canceller. Stand-in until the stage is built: it leaves the
// microphones as they are.
#pragma once

#include <cstdint>

#include "echo/echo_supp.h"

struct AecState;

AecState* Aec_Create();
int32_t Echo_SetParam(AecState* aec, const float* values, uint32_t selector);
int32_t Aec_Process(AecState* aec, EchoSuppState* supp, float* const* in, float* const* out, int32_t n);
void Aec_SetResetRequest(AecState* aec, int32_t* resetRequest);
void Aec_Free(AecState* aec);
