// The real transform's radix-4 and radix-2 passes, four lanes at a time.
//
// speexdsp's FFTPACK routines (the platform's real FFT) run one butterfly at a
// time. These passes run the same butterflies on the same twiddle factors
// (read from the facility's own set-up) with, for every output value, the
// same operations in the same order: no fused multiply-add, no reassociation.
// Their results are therefore those of spx_drft_forward and
// spx_drft_backward bit for bit (tests/dsp/test_fft.cpp compares them); only
// independent butterflies share a vector. Lengths whose factors are not all
// 4s and 2s get no plan, and the caller uses the facility itself.
#pragma once

#include <cstdint>

struct FftPlan;

// The plan for length n, a power of two from 8 to 1024 (made once per
// process), or null.
const FftPlan* FftPlan_For(int32_t n);
// The facility's forward transform: n samples in x -> half-complex order in
// y. x may be y or overlap it: it is read whole before y is written.
// scratch: n floats, overwritten.
void FftPlan_Forward(const FftPlan* plan, const float* x, float* y, float* scratch);
// The facility's backward transform (unscaled), half-complex x -> n samples
// in y; the same rules.
void FftPlan_Backward(const FftPlan* plan, const float* x, float* y, float* scratch);
