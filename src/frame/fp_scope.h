// The floating-point environment of one process call. Filter and smoother
// tails decay into subnormal floats after speech stops, and x86 handles those
// in microcode at many times the cost of normal ones: each export runs with
// flush-to-zero and denormals-are-zero, all exceptions masked and rounding to
// nearest, and gives the host's control word back however it returns.
#pragma once

#include <xmmintrin.h>

struct FpScope {
    unsigned int saved;

    // Default control word (0x1F80: every exception masked, round to nearest)
    // plus flush-to-zero (bit 15) and denormals-are-zero (bit 6).
    static constexpr unsigned int kCallMxcsr = 0x1F80u | 0x8000u | 0x0040u;

    FpScope() : saved(_mm_getcsr()) { _mm_setcsr(kCallMxcsr); }
    ~FpScope() { _mm_setcsr(saved); }
    FpScope(const FpScope&) = delete;
    FpScope& operator=(const FpScope&) = delete;
};
