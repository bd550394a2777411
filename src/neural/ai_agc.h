// Neural automatic gain control: a spectral model (p1) and a level model (p2)
// in series. Their output only decides the gain: the control compares the
// peak level of the models' output with the input frame's, smooths and clamps
// the difference in dB, and ramps the input frame toward it on a logarithmic
// scale (at most 100/n dB per sample position, 10 dB per 256-sample frame).
//
// Model contracts (32-bit float tensors, by name):
//   p1: inputs "mag" 129, "h1_in" 32, "h2_in" 32; outputs "y1" >= 129, "out_state1" >= 64
//   p2: inputs "y1" 256, "h1_in" 32, "h2_in" 32, "target_level_dbfs" 1 (a linear
//       amplitude, despite its name); outputs "y" >= 256, "out_state2" >= 64
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/fft.h"
#include "neural/engine.h"

constexpr int kAgcFftSize = 256;
constexpr int kAgcBins = kAgcFftSize / 2 + 1;   // 129
constexpr int kAgcStateFloats = 32;

struct AiAgcState {
    int32_t fftSize;            // 256
    FftSetup fwdFft;
    FftSetup invFft;
    float* specBuf;             // 2 * fftSize floats; the first 258 hold the 129-bin spectrum
    EngineModel* p1Net;
    EngineSession* p1Session;
    EngineModel* p2Net;
    EngineSession* p2Session;
    float p1H1[kAgcStateFloats];
    float p1H2[kAgcStateFloats];
    float p2H1[kAgcStateFloats];
    float p2H2[kAgcStateFloats];
    float targetLin;            // the linear target last given to p2
    float curGain;              // linear, 1 at creation
    float maxGainDb;            // refreshed from the EffectMode at every gain step
    float maxGainLin;
    float smoothing;            // 0.3: weight of the previous smoothed gain
    float lastGainDb;           // read by the silence decay; 0 at creation
    float prevGainDb;           // read by the smoothing; -15 at creation
    float rampStep;             // 0.1 ramp positions per sample
    const int32_t* aiAgcMaxGainDb;   // live EffectMode fields, not owned
    const int32_t* aiAgcTargetDb;
};

AiAgcState* AiAgc_Create();
// Live pointers into the owner's EffectMode, read on every frame.
void AiAgc_SetLevels(AiAgcState* state, const int32_t* maxGainDb, const int32_t* targetDb);
// Levels 256 samples in place.
void AiAgc_Process(AiAgcState* state, float* frame);
void AiAgc_Free(AiAgcState* state);

// The steps of AiAgc_Process. in and out may be the same buffer; a model whose
// outputs are missing leaves out and its states as they were.
int32_t AiAgc_RunSpectral(AiAgcState* state, const float* in, float* out);
int32_t AiAgc_RunLevel(AiAgcState* state, const float* in, float* out);
// x: the frame before the models, y: their output; out may be x or y.
int32_t AiAgc_ApplyGain(AiAgcState* state, const float* x, const float* y, float* out, uint32_t n);
// 20 log10(max |v| + DBL_EPSILON); NaN samples are skipped. All zeros give about -313.07.
float AiAgc_PeakLevelDb(const float* v, uint32_t n);

bool AiAgc_P1MeetsContract(const std::vector<EngineTensor>& inputs, const std::vector<EngineTensor>& outputs);
bool AiAgc_P2MeetsContract(const std::vector<EngineTensor>& inputs, const std::vector<EngineTensor>& outputs);
