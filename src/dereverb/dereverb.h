// De-reverberation stage. Stand-in until the stage is built: it passes the
// signal through.
#pragma once

#include <cstdint>

struct DereverbState;

DereverbState* Dereverb_Create();
int32_t Dereverb_SetParam(DereverbState* dr, const float* values, uint32_t selector);
int32_t Dereverb_Process(DereverbState* dr, const float* in, float* out, int32_t n);
void Dereverb_Free(DereverbState* dr);
