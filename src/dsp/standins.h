// Stages of the uplink chain that this library does not carry yet: the echo
// canceller, the residual-echo suppressor, the spatial processor, the
// de-reverberation stage and the statistical noise suppressor. Each keeps its
// final call shape so that the pipeline is already wired as it will run; until
// a stage exists it passes audio through:
//   - the echo canceller leaves the microphones as they are,
//   - the residual-echo suppressor yields no EchoSuppOutput,
//   - the spatial processor writes microphone 1 into the main signal and
//     returns direction gains of 1,
//   - de-reverberation and noise suppression leave the main signal as it is.
#pragma once

#include <cstdint>

#include "dsp/numeric.h"

// 257 suppression gains, then a 257-bin comfort-noise spectrum.
struct EchoSuppOutput {
    float gains[kBins];
    float comfortNoise[kSpecFloats];
};

struct AecState;
struct EchoSuppState;
struct DualMicState;
struct DereverbState;
struct NoiseSupState;

AecState* Aec_Create();
int32_t Echo_SetParam(AecState* aec, const float* values, uint32_t selector);
int32_t Aec_Process(AecState* aec, EchoSuppState* supp, float* const* in, float* const* out, int32_t n);
void Aec_SetResetRequest(AecState* aec, int32_t* resetRequest);
void Aec_Free(AecState* aec);

EchoSuppState* EchoSupp_Create();
int32_t Echo_SetParam(EchoSuppState* supp, const float* values, uint32_t selector);
// Returns this frame's output, or null while the stage is absent.
EchoSuppOutput* EchoSupp_Process(EchoSuppState* supp, float* const* channels, float* const* outs);
void EchoSupp_Free(EchoSuppState* supp);

DualMicState* DualMic_Create();
void DualMic_Wire(DualMicState* dm, float* outSpec, const uint8_t* spatialOn, const int32_t* nsMode,
                  const float* echoSuppOff, const uint8_t* echoPathOn);
// Returns the frame's 256 direction gains.
const float* DualMic_Process(DualMicState* dm, const float* nrGains, const EchoSuppOutput* echoOut,
                             float* const* channels, float* out);
void DualMic_Free(DualMicState* dm);

DereverbState* Dereverb_Create();
int32_t Dereverb_SetParam(DereverbState* dr, const float* values, uint32_t selector);
int32_t Dereverb_Process(DereverbState* dr, const float* in, float* out, int32_t n);
void Dereverb_Free(DereverbState* dr);

NoiseSupState* NoiseSup_Create();
void NoiseSup_Wire(NoiseSupState* ns, const float* inputSpec, const float* echoSuppOff, const uint8_t* echoPathOn);
int32_t NoiseSup_SetParam(NoiseSupState* ns, const float* values, uint32_t selector);
int32_t NoiseSup_Process(NoiseSupState* ns, const float* in, float* out, const EchoSuppOutput* echoOut);
void NoiseSup_Free(NoiseSupState* ns);
