// Per-bin estimators behind the statistical noise suppressor's gain:
//  - noise power by improved minima-controlled recursive averaging (two
//    iterations of smoothing and minimum tracking over 8 subwindows of 15
//    frames, a presence-controlled recursive average and a bias factor);
//  - the conditional speech-presence probability;
//  - the a-priori speech-absence probability from local, global and
//    frame-level averages of the a-priori SNR.
// Both records live inside the suppressor's record and share its work area.
#pragma once

#include <cstdint>

#include "dsp/numeric.h"

constexpr int kNoiseRingSlots = 8;          // subwindows of the minimum search
constexpr int kNoiseSubframes = 15;         // frames per subwindow: 8 x 15 frames = 1.92 s
constexpr int kNoiseStartFrames = 15;       // frame at which minimum tracking starts
constexpr int kNoiseWorkFloats = 545;       // 257 + the 287 values of a 31-point smoothing
constexpr int kGlobalWinLen = 31;

struct NoiseEstState {
    float smoothWin[3];             // normalised 3-point Hann
    float alphaS;                   // time smoothing of S and S2 (the suppressor's `smoothing`)
    float alphaD;                   // base smoothing of the noise average
    int32_t subframeCount;          // calls since the last ring update, 0..14
    int32_t ringPos;                // slot of the next ring update, 0..7
    int32_t mode;                   // 0..2: bias factor and which minimum controls
    float noiseRaw[kBins];          // recursively averaged noise power, before the bias
    float noiseSlow[kBins];         // slow noise average (narrow-band check)
    float smoothPow[kBins];         // S
    float minPow[kBins];            // Smin
    float tmpMinPow[kBins];         // Stmp: running minimum of the current subwindow
    float minRing[kNoiseRingSlots][kBins];
    float smoothPow2[kBins];        // S2: speech bins excluded
    float minPow2[kBins];           // S2min
    float tmpMinPow2[kBins];        // S2tmp
    float minRing2[kNoiseRingSlots][kBins];
    float* work;                    // the suppressor's work area (kNoiseWorkFloats)
};

struct AbsenceEstState {
    float beta;                     // recursive smoothing of the a-priori SNR
    float localWin[3];
    float globalWin[kGlobalWinLen];
    int32_t bandLo;                 // one-based bins of the band a weak frame silences
    int32_t bandHi;
    int32_t frameLo;                // one-based bins of the frame mean
    int32_t frameHi;
    float zetaAvg[kBins];
    float zetaFramePrev;            // previous frame's mean of zetaAvg (linear)
    float zetaPeakDb;               // peak frame SNR in dB, within [0, 10]
    float* work;
};

// out[i] = 0.5 (1 - cos(2 pi (i + 1) / (n + 1))), normalised to sum 1.
void Window_HannNormalized(int32_t n, float* out);

// Creation values; both records keep `work` (kNoiseWorkFloats floats).
void NoiseEst_Init(NoiseEstState* est, float* work);
void AbsenceEst_Init(AbsenceEstState* est, float* work);

// One frame (frameIndex 1 at the first frame, saturating): updates the
// estimator and writes the biased noise power. xi and v are the a-priori SNR
// and v = gamma xi / (1 + xi) of the suppressor's first SNR pass. Leaves the
// presence probability it used in work[0..256].
void NoiseSup_EstimateNoise(NoiseEstState* est, const float* power, int32_t frameIndex, const float* xi,
                            const float* v, float* noiseOut);
// Minimum ratios gammaMin = power / D and zeta = S / D per bin, D = 1.66 x the
// controlling minimum. The outputs may lie in the work area.
void NoiseSup_TrackMinima(NoiseEstState* est, const float* power, int32_t frameIndex, float* gammaMin,
                          float* zeta);
// A-priori absence estimate of one bin from its minimum ratios; *indicator is
// 1 where the bin is judged from gammaMin, 0 where the estimate is hard 0 or 1.
float NoiseSup_PriorAbsence(float gammaMin, float zeta, float* indicator);
// alpha~ = alpha + (1 - alpha) p; average = alpha~ average + (1 - alpha~) power.
void NoiseSup_UpdateNoise(const float* p, float alpha, const float* power, float* average);
// Conditional presence probability from q; with indicators (else null) only
// bins whose indicator rounds to 1 are judged, otherwise bins with 0 < q < 0.9.
// out may be q.
void NoiseSup_PresenceProb(const float* q, const float* xi, const float* v, const float* indicators, float* out);
// A-priori speech-absence probability q (at most 0.998) into out.
void NoiseSup_AbsenceProb(AbsenceEstState* est, const float* xi, int32_t frameIndex, const float* noiseSlow,
                          float* out);
// dB values to probabilities: pmin at or below lo, 1 at or above hi, linear
// between. out may be x.
void NoiseSup_SnrToProb(const float* x, float lo, float hi, float pmin, float* out);
// The absence estimate's probabilities from SNR powers: NoiseSup_SnrToProb
// with -15 dB, -10 dB and 0.005 on 10 log10(x) (-100 dB for x <= 0), the
// same bit for bit, with the logarithm taken only near the two thresholds.
// out may be x, or lie below it in one buffer.
void NoiseSup_SnrPowerToProb(const float* x, float* out);
