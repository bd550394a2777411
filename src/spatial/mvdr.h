// Two-microphone MVDR beamformer toward broadside: a recursively smoothed
// noise covariance per bin, a diagonally loaded copy of it, and per bin the
// weights w = R^-1 a / (a^H R^-1 a) that pass the look direction undistorted.
// Its STFT frame (2 inputs, 1 output, square-root Hann) is the spatial
// processor's analysis and synthesis frame.
#pragma once

#include <cstdint>

#include "dsp/stft.h"
#include "spatial/geometry.h"

// 2x2 complex matrix, row by row: (0,0) re, im, (0,1) re, im, (1,0) re, im,
// (1,1) re, im. Row and column 0 belong to microphone 1.
struct Cmat2 {
    float v[8];
};

struct MvdrState {
    StftFrame* stft;                // owned
    Cmat2 loadedCov[kBins];         // noise covariance, low band scaled down, diagonal loaded
    Cmat2 noiseCov[kBins];          // recursively smoothed noise covariance
    float steering[kBins][4];       // (a0 re, a0 im, a1 re, a1 im) of broadside
    Cmat2 invCov[kBins];
    float weights[kBins][4];        // (w0 re, w0 im, w1 re, w1 im)
};

MvdrState* Mvdr_Create();
// pair: the scaled spectra (kPairFloats); speech 1 or 0; mask and gains: 257
// values (read only in speech frames).
void Mvdr_UpdateCovariance(MvdrState* state, const float* pair, float doaDeg, int32_t speech, const float* mask,
                           const float* gains);
void Cmat2_Inverse(const Cmat2* matrix, Cmat2* inverse);
// Returns 1 when the distortionless term |a^H R^-1 a|^2 is large enough that
// its 1e-15 guard costs the weights at most 1 % (0.09 dB), 0 otherwise.
int32_t Mvdr_Weights(const Cmat2* inverse, const float* steering, float* weights);
// The weights of bin k into weights[k] (invCov[k] is written on the way).
// Where the inverse's guards would distort them (a loud noise field) they are
// formed without the determinant, so they do not depend on the signal level.
void Mvdr_BinWeights(MvdrState* state, int32_t k);
// Frees the STFT frame, then the record.
void Mvdr_Free(MvdrState* state);
