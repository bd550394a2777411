// Neural automatic gain control: a spectral model and a level model in series,
// whose output decides a smoothed, ramped gain on the input frame.
#pragma once

#include <cstdint>

struct AiAgcState;

AiAgcState* AiAgc_Create();
// Live pointers into the owner's EffectMode, read on every frame.
void AiAgc_SetLevels(AiAgcState* state, const int32_t* maxGainDb, const int32_t* targetDb);
void AiAgc_Process(AiAgcState* state, float* frame);
void AiAgc_Free(AiAgcState* state);
