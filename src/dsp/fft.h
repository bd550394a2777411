// Real FFT of 256 or 512 points on speexdsp's FFTPACK port, repacked into the
// interleaved Spectrum layout every spectral stage reads:
//   n/2 + 1 bins as (re, im) pairs, n + 2 floats, imag of DC and Nyquist 0;
//   X[k] = sum x[j] e^(-2 pi i jk/n), forward unscaled, inverse scaled by 1/n.
#pragma once

#include <cstdint>

// One transform length's plan. Its field layout is that of speexdsp's
// drft_lookup: trig[0..n-1] is the transform's scratch area and trig[n..3n-1]
// the twiddle factors, so a transform allocates nothing, but two transforms
// must never run on the same set-up at once. Every owner embeds its own.
struct FftSetup {
    int32_t n;
    float* trig;        // 3n floats: scratch, then twiddles
    int32_t* factors;   // 32 ints: the factorisation of n
};

enum FftDirection : int32_t { kFftForward = 0, kFftInverse = 1 };

// Fills setup for length n (even, or 1). Pair every call with FftSetup_Clear.
void FftSetup_Init(FftSetup* setup, int32_t n);
// Frees the tables (each only when present) and leaves the set-up empty.
void FftSetup_Clear(FftSetup* setup);

// direction 0: in[0..n-1] time samples -> out[0..n+1] bins.
// direction 1: bins in[0..n+1] (imag of DC and Nyquist ignored) -> out[0..n-1]
//              time samples, out[n] = out[n+1] = 0.
// Any other direction touches nothing. out holds n + 2 floats; in may equal
// out, otherwise they must not overlap.
void RealFft_Transform(FftSetup* setup, const float* in, float* out, int32_t direction);
