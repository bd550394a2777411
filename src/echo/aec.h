// Acoustic echo canceller for both uplink microphones at 16 kHz.
//
// A partitioned-block frequency-domain adaptive filter in overlap-save form
// (blocks of 256 samples, 512-point transforms, 7 partitions for a 100 ms
// tail) with a per-bin step size from a Kalman-style state covariance. The
// mono reference drives two independent filters, one per microphone. The far
// end and the microphones are pre-emphasised (0.9) before filtering and the
// output is de-emphasised, so the adaptation is not dominated by the low
// frequencies where speech has most of its power. Each block the canceller
// hands one microphone before and after cancellation to the residual-echo
// suppressor.
#pragma once

#include <cstdint>

#include "dsp/fft.h"
#include "dsp/numeric.h"
#include "echo/echo_param.h"
#include "echo/echo_supp.h"

struct AecChannel {
    float err[kFrameLen];           // latest pre-emphasised error block
    float outCarry[kFrameLen];      // overlap carry of the output synthesis
    float errSpec[kSpecFloats];     // transform of [256 zeros, err]
    float postGain[kSpecFloats];    // constrained posterior gain
    float errPow[kBins];            // smoothed error power
    float* stateCov;                // partitions x kBins: the state covariance P
    float* weights;                 // partitions x kSpecFloats: the filter W
    float micEmphState;             // last raw microphone sample
    float deEmphState;              // last output sample
};

struct AecState {
    EchoTuning tuning;
    // Settings.
    float tailMs;                   // echo-tail length; only Aec_Create reads it
    float emphasis;                 // pre-emphasis of far end and microphones, de-emphasis of the output
    float stateDecay;               // state-transition factor A of the Kalman step
    float pInit;
    float errPowSmooth;
    float muMax;                    // bound of the step in the weight update and the gain
    float gainMax, gainMin;         // bounds of the per-partition Kalman gain
    float pMax, pMin;               // bounds of the state covariance
    float postGainMax, postGainMin;
    float farPsdSmooth;             // e^(-1/32) per block
    float silentThreshold;          // far end silent below this summed smoothed power
    // Far end.
    int32_t farSilent;
    int32_t activeCount;            // non-silent far-end blocks since creation or reset, saturating
    int32_t activeCountMax;         // 1250 blocks (20 s)
    float farPsd[kBins];
    int32_t partitions;
    float farPrev[kFrameLen];       // latest pre-emphasised far-end block
    float farEmphState;
    int32_t ringPos;                // newest spectrum in farRing, in complex bins
    float* farRing;                 // partitions x kSpecFloats: far-end spectra of the last blocks
    float* farPowRing;              // partitions x kBins: their powers re^2 + im^2, same slots
    AecChannel chan[2];
    FftSetup fwdFft;
    FftSetup invFft;
    int32_t* resetRequest;          // the instance's request; nonzero restarts the adaptation
};

AecState* Aec_Create();
int32_t Echo_SetParam(AecState* aec, const float* values, uint32_t selector);
void Aec_SetResetRequest(AecState* aec, int32_t* resetRequest);
// in[0], in[1]: microphones; in[2]: the reference (in[3] is not read).
// out[0], out[1] receive the cancelled microphones; in and out may be the
// same channels. Only whole 256-sample blocks of n are processed; each one
// is handed to supp.
int32_t Aec_Process(AecState* aec, EchoSuppState* supp, float* const* in, float* const* out, int32_t n);
void Aec_Free(AecState* aec);

// The steps of one block (exposed for tests): the far-end block, then per
// microphone the filter, the adaptation and the output.
void Aec_FarEnd(AecState* aec, const float* ref);
void Aec_Filter(AecState* aec, AecChannel* ch, const float* mic);
void Aec_KalmanUpdate(AecState* aec, AecChannel* ch);
void Aec_Output(AecState* aec, AecChannel* ch, float* out);
