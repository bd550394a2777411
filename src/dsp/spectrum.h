// Per-frame arithmetic on whole spectra (kBins bins, kSpecFloats interleaved
// floats), on per-bin arrays (kBins floats) and on frames (kFrameLen samples).
// Sizes are fixed, nothing is checked, nothing allocates. Every loop runs in
// index order in single precision, so results repeat bit for bit.
#pragma once

#include <cstdint>

#include "dsp/numeric.h"

static_assert(kSpecFloats == kFftLen + 2, "a spectrum is the n + 2 floats of one 512-point transform");
static_assert(kBins == kFrameLen + 1, "one bin per hop sample plus Nyquist");

// out = a + b per float; out may be a or b.
void Spec_Add(const float* a, const float* b, float* out);
// out = a * b, complex, every bin (no conjugation); out may be a or b.
void Spec_Mul(const float* a, const float* b, float* out);
// Both parts of bin k times gain[k]; out may be x.
void Spec_ApplyGain(const float* x, const float* gain, float* out);
// power[k] = |bin k|^2.
void Spec_Power(const float* x, float* power);
// p[k] = (1 - a) q[k] + a p[k]: first-order smoothing, slow for a near 1.
void Spec_Smooth(float* p, float a, const float* q);
// p[k] = (1 - a) |bin k of x|^2 + a p[k].
void Spec_SmoothPower(float* p, float a, const float* x);
// Population variance (divided by 256) of one frame.
float Frame_Variance256(const float* x);
// Full linear convolution of a (n values) with b (kBins values) into out
// (n + 256 values); returns n + 256.
int32_t Fir257_Convolve(const float* a, int32_t n, const float* b, float* out);
// out[i] = in[i] - a in[i-1], in[-1] from *state; *state = in[255] after.
// out and in must be separate buffers.
void PreEmphasis_Process(float* out, const float* in, float a, float* state);
// Zeroes every bin whose |bin|^2 is not finite (NaN, infinity or overflow).
void Spec_ClearNonFinite(float* x);
