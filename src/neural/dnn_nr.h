// Neural noise-reduction runner: one 256-sample frame per call, per-bin masks
// from a streaming recurrent model.
#pragma once

#include <cstdint>

struct DnnNrState;

DnnNrState* DnnNr_Create();
// The uplink wires these two live switches after creation; a downlink runner
// leaves them null and never passes pre-gains.
void DnnNr_SetSwitches(DnnNrState* state, const float* echoSuppOff, const uint8_t* echoPathOn);
int32_t DnnNr_Process(DnnNrState* state, const float* in, float* out, float* gains, const float* preGains);
void DnnNr_Free(DnnNrState* state);
