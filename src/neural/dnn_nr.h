// Neural noise-reduction runner: one 256-sample frame per call, per-bin masks
// from a streaming recurrent model on the 512-point Hann-windowed spectrum.
//
// Model contract (32-bit float tensors, by name):
//   input  "input1"     512       real parts of bins 1..256, then their imaginary parts
//   input  "inp_state1" cacheLen  the state the previous frame handed back (zeros first)
//   output "output1"    >= 512    masks before tanh, same order as "input1"
//   output "out_state1" >= cacheLen  the next state
// "inp_state1" is the one input whose name holds an underscore; its element
// count is cacheLen. A model file that breaks this is replaced by the
// built-in image.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/stft.h"
#include "neural/engine.h"

constexpr int kNrModelInputFloats = 512;

struct DnnNrState {
    StftFrame* stft;            // Hann framing with per-sample normalisation; owned
    EngineModel* net;           // owned
    EngineSession* session;     // owned
    float* cache;               // cacheLen floats of recurrent state; owned
    int32_t cacheLen;
    const float* echoSuppOff;   // the residual-echo suppressor's tuning switch; null in a downlink runner
    const uint8_t* echoPathOn;  // the EffectMode's echo-path byte; null in a downlink runner
    float* input;               // host memory of "input1"
    float* stateIn;             // host memory of "inp_state1"
};

DnnNrState* DnnNr_Create();
// The uplink wires these two live switches after creation; a downlink runner
// leaves them null and never passes pre-gains.
void DnnNr_SetSwitches(DnnNrState* state, const float* echoSuppOff, const uint8_t* echoPathOn);
// in/out: 256 samples (may be the same buffer); gains: 257 floats or null,
// receives |masked bin| / floored |bin as given to the model|; preGains: 257
// floats or null, applied only while the echo path is on and the suppressor
// switch is exactly 0.0. Output lags input by one hop. Returns 0.
int32_t DnnNr_Process(DnnNrState* state, const float* in, float* out, float* gains, const float* preGains);
void DnnNr_Free(DnnNrState* state);

// The runner's tensor contract, applied to every model it is given.
bool DnnNr_MeetsContract(const std::vector<EngineTensor>& inputs, const std::vector<EngineTensor>& outputs);
