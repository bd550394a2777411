// Spectrum and frame helpers: bin-wise complex arithmetic, recursive power
// smoothing, frame variance, direct-form FIR convolution and pre-emphasis.
#include "dsp/spectrum.h"

#include <cmath>

void Spec_Add(const float* a, const float* b, float* out)
{
    for (int f = 0; f < kSpecFloats; ++f) out[f] = a[f] + b[f];
}

void Spec_Mul(const float* a, const float* b, float* out)
{
    for (int k = 0; k < kBins; ++k) {
        const float ar = a[2 * k], ai = a[2 * k + 1];
        const float br = b[2 * k], bi = b[2 * k + 1];
        out[2 * k] = ar * br - ai * bi;
        out[2 * k + 1] = ar * bi + ai * br;
    }
}

void Spec_ApplyGain(const float* x, const float* gain, float* out)
{
    for (int k = 0; k < kBins; ++k) {
        out[2 * k] = x[2 * k] * gain[k];
        out[2 * k + 1] = x[2 * k + 1] * gain[k];
    }
}

void Spec_Power(const float* x, float* power)
{
    for (int k = 0; k < kBins; ++k) {
        const float re = x[2 * k], im = x[2 * k + 1];
        power[k] = im * im + re * re;
    }
}

void Spec_Smooth(float* p, float a, const float* q)
{
    const float b = 1.0f - a;
    for (int k = 0; k < kBins; ++k) p[k] = b * q[k] + a * p[k];
}

void Spec_SmoothPower(float* p, float a, const float* x)
{
    const float b = 1.0f - a;
    for (int k = 0; k < kBins; ++k) {
        const float re = x[2 * k], im = x[2 * k + 1];
        p[k] = (im * im + re * re) * b + a * p[k];
    }
}

float Frame_Variance256(const float* x)
{
    constexpr float kInv = 0.00390625f;     // 1/256 exactly
    float sum = 0.0f;
    for (int i = 0; i < kFrameLen; ++i) sum += x[i];
    const float m = sum * kInv;
    float sq = 0.0f;
    for (int i = 0; i < kFrameLen; ++i) {
        const float d = x[i] - m;
        sq += d * d;
    }
    return sq * kInv;
}

int32_t Fir257_Convolve(const float* __restrict a, int32_t n, const float* __restrict b, float* __restrict out)
{
    constexpr int32_t kTaps = kBins;
    const int32_t len = n + kTaps - 1;
    for (int32_t j = 0; j < len; ++j) out[j] = 0.0f;
    // Sample i of a meets tap m at output i + m. Taking i from the last down
    // adds every output's terms in ascending m, as the sum is defined, while
    // the inner loop runs over consecutive outputs.
    for (int32_t i = n - 1; i >= 0; --i) {
        const float ai = a[i];
        float* o = out + i;
        for (int32_t m = 0; m < kTaps; ++m) o[m] += b[m] * ai;
    }
    return len;
}

void PreEmphasis_Process(float* out, const float* in, float a, float* state)
{
    float previous = *state;
    for (int i = 0; i < kFrameLen; ++i) {
        out[i] = in[i] - a * previous;
        previous = in[i];
    }
    *state = previous;
}

void Spec_ClearNonFinite(float* x)
{
    for (int k = 0; k < kBins; ++k) {
        const float re = x[2 * k], im = x[2 * k + 1];
        if (!std::isfinite(im * im + re * re)) x[2 * k] = x[2 * k + 1] = 0.0f;
    }
}
