// Four-lane single-precision helpers for the per-bin loops of the spectral
// stages (SSE2, part of every x86-64 processor). Each lane runs exactly the
// operations of the scalar code in the same order, with no fused multiply-add
// and no reassociation, so results are the same bit for bit; only bins are
// processed four at a time. Other targets use the scalar loops.
#pragma once

#if defined(__SSE2__)
#define MURMEX_SIMD 1
#include <emmintrin.h>

// Bins k..k+3 of an interleaved spectrum (8 floats from p = spec + 2k) as
// their real and imaginary parts.
inline void Simd_LoadBins(const float* p, __m128* re, __m128* im)
{
    const __m128 a = _mm_loadu_ps(p);
    const __m128 b = _mm_loadu_ps(p + 4);
    *re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    *im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

inline void Simd_StoreBins(float* p, __m128 re, __m128 im)
{
    _mm_storeu_ps(p, _mm_unpacklo_ps(re, im));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(re, im));
}

// b < a ? b : a, lane by lane: std::min(a, b), a NaN in a kept.
inline __m128 Simd_Min(__m128 a, __m128 b) { return _mm_min_ps(b, a); }
// a < b ? b : a, lane by lane: std::max(a, b), a NaN in a kept.
inline __m128 Simd_Max(__m128 a, __m128 b) { return _mm_max_ps(b, a); }
#endif
