// Statistical noise suppressor: an optimally-modified log-spectral-amplitude
// gain on the spatial processor's final spectrum, with the noise estimate and
// presence probability of noise_est.h. It does not analyse its input frame:
// the spectrum it shapes comes in through `noiseSupSpec`, and its output is
// that spectrum, shaped, synthesised with the square-root Hann framing.
#pragma once

#include <cstdint>

#include "denoise/noise_est.h"
#include "dsp/stft.h"
#include "echo/echo_supp.h"

constexpr uint32_t kNoiseSupParamCount = 5;     // off, mode, smoothing, prioriSmoothing, gminDb
constexpr int32_t kNoiseSupMaxFrameIndex = 1000;

struct NoiseSupState {
    StftFrame* stft;                // 1 in, 1 out; only its synthesis runs
    const float* noiseSupSpec;      // the spectrum to shape (not owned); set by the owner
    float params[kNoiseSupParamCount];
    int32_t offFlag;                // nonzero: the stage copies its input
    NoiseEstState noiseEst;
    AbsenceEstState absenceEst;
    float gmin;                     // floor of the a-priori SNR, power gain floor
    float gminAmp;                  // sqrt(gmin): amplitude gain floor
    float prioriAlpha;              // weight of the previous frame in the a-priori SNR
    float smoothedPower[kBins];     // |X|^2 smoothed over time with 0.8
    float noisePsd[kBins];          // biased noise power estimate
    float prevSnr[kBins];           // decision-directed term: GH1^2 x gamma of the last frame
    float power[kBins];             // |X|^2 of this frame
    float prioriSnr[kBins];         // xi
    float snrV[kBins];              // v = gamma xi / (1 + xi)
    // After a frame: G in [0, 257), GH1 in [257, 514). Shared with the estimators.
    float work[kNoiseWorkFloats];
    int32_t frameIndex;             // calls since creation, also while off, saturating at 1000
    const float* echoSuppOff;       // live tuning switch (not owned); set by the owner
    const uint8_t* echoPathOn;      // live EffectMode byte (not owned); set by the owner
};

// Defaults: mode 1, smoothing 0.9, a-priori smoothing 0.95, floor -18 dB. The
// owner sets the three pointers before the first frame.
NoiseSupState* NoiseSup_Create();
// Selectors 0..4 set one value from values[selector]; 5 sets all five in
// order; larger ones change nothing. off and mode are whole numbers carried as
// floats: truncated toward zero, a NaN off switches the stage off and a NaN
// mode reads as 0. Always returns 0.
int32_t NoiseSup_SetParam(NoiseSupState* ns, const float* values, uint32_t selector);
// One 256-sample frame; in and out may be the same buffer. While on, the
// input frame is not read: the output is the shaped noiseSupSpec (plus the
// echo suppressor's comfort noise when that is present and switched on),
// one hop of overlap-add. Always returns 0.
int32_t NoiseSup_Process(NoiseSupState* ns, const float* in, float* out, const EchoSuppOutput* echoOut);
void NoiseSup_Free(NoiseSupState* ns);

// gamma = power / max(noise, 1e-10); xi = max(alpha dd + (1 - alpha) max(gamma
// - 1, 0), floor); v = gamma xi / (1 + xi). gamma may be written over dd.
void NoiseSup_UpdateSnr(const float* power, const float* noise, const float* dd, float alpha, float floor,
                        float* gamma, float* xi, float* v);
// GH1, the gain under speech presence, and G = (gminAmp sqrt(Nmin / (smoothed
// power + 1e-10)))^(1 - p) x GH1^p with Nmin the noise estimate's minimum over
// bins k - 3, k, k + 3. g may be written over p.
void NoiseSup_Gain(const float* xi, const float* v, const float* p, float gminAmp, const float* noisePsd,
                   const float* smoothedPower, float* g, float* gh1);
