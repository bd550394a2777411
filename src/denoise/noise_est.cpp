// Noise power by improved minima-controlled recursive averaging. A first
// smoothing and minimum search marks the bins that clearly hold speech; a
// second one, over the other bins only, gives the minimum that controls the
// a-priori absence estimate, and the resulting presence probability decides
// how fast each bin's noise average follows its power.
#include "denoise/noise_est.h"

#include <cmath>
#include <cstring>

#include "dsp/spectrum.h"

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kMinDivisor = 1.66f;        // the minimum's bias against the mean noise power
constexpr float kPowerRatioMax = 4.6f;      // power / D above this: speech
constexpr float kSmoothRatioMax = 1.67f;    // S / D above this: speech
constexpr float kSlowAlpha = 0.99f;
// Bias of the recursive average against the true noise power, per mode.
constexpr float kBiasMode1 = 2.0f;
constexpr float kBiasMode2 = 2.819f;
constexpr float kBiasOther = 1.4685f;

inline float Min(float a, float b) { return b < a ? b : a; }

void Copy(float* dst, const float* src) { memcpy(dst, src, sizeof(float) * kBins); }

// Bin-wise minimum of the ring's slots.
void RingMin(const float (*ring)[kBins], float* out)
{
    Copy(out, ring[0]);
    for (int s = 1; s < kNoiseRingSlots; ++s)
        for (int k = 0; k < kBins; ++k) out[k] = Min(out[k], ring[s][k]);
}

}  // namespace

void Window_HannNormalized(int32_t n, float* out)
{
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        const float angle = kTwoPi * static_cast<float>(i + 1) / static_cast<float>(n + 1);
        out[i] = 0.5f * (1.0f - cosf(angle));
    }
    for (int32_t i = 0; i < n; ++i) sum += out[i];
    for (int32_t i = 0; i < n; ++i) out[i] = out[i] / sum;
}

void NoiseEst_Init(NoiseEstState* est, float* work)
{
    Window_HannNormalized(3, est->smoothWin);
    est->alphaS = 0.9f;
    est->alphaD = 0.85f;
    est->subframeCount = 0;
    est->ringPos = kNoiseRingSlots - 1;
    est->mode = 1;
    for (int k = 0; k < kBins; ++k) {
        est->noiseRaw[k] = est->noiseSlow[k] = 0.1f;
        est->smoothPow[k] = est->minPow[k] = est->tmpMinPow[k] = 0.1f;
        est->smoothPow2[k] = est->minPow2[k] = est->tmpMinPow2[k] = 0.1f;
        for (int s = 0; s < kNoiseRingSlots; ++s) est->minRing[s][k] = est->minRing2[s][k] = 0.1f;
    }
    est->work = work;
}

// Work area during a call: the speech indicators in [0, 257), the
// frequency-smoothed power (259 values) and later the second iteration's
// smoothed power in [257, ...). Both are dead before the outputs are written,
// so the outputs may be the work area itself.
void NoiseSup_TrackMinima(NoiseEstState* est, const float* power, int32_t frameIndex, float* gammaMin, float* zeta)
{
    float* indicator = est->work;
    float* conv = est->work + kBins;
    const float* w = est->smoothWin;
    const bool tracking = frameIndex >= kNoiseStartFrames;

    Fir257_Convolve(w, 3, power, conv);
    const float* sf = conv + 1;
    if (frameIndex == 1) Copy(est->smoothPow, sf);
    else Spec_Smooth(est->smoothPow, est->alphaS, sf);
    const float* s = est->smoothPow;

    if (tracking) {
        for (int k = 0; k < kBins; ++k) {
            est->minPow[k] = Min(est->minPow[k], s[k]);
            est->tmpMinPow[k] = Min(est->tmpMinPow[k], s[k]);
        }
    } else {
        Copy(est->minPow, s);
        Copy(est->tmpMinPow, s);
    }

    // Compared multiplied across rather than as quotients: a silent bin with a
    // zero minimum then yields "no speech" without forming 0/0.
    for (int k = 0; k < kBins; ++k) {
        const float d = kMinDivisor * est->minPow[k];
        indicator[k] = (power[k] < kPowerRatioMax * d && s[k] < kSmoothRatioMax * d) ? 1.0f : 0.0f;
    }

    if (tracking) {
        float* s2f = conv;
        for (int k = 0; k < kBins; ++k) {
            const float iNext = k + 1 < kBins ? indicator[k + 1] : 0.0f;
            const float iPrev = k > 0 ? indicator[k - 1] : 0.0f;
            const float pNext = k + 1 < kBins ? power[k + 1] : 0.0f;
            const float pPrev = k > 0 ? power[k - 1] : 0.0f;
            const float den = w[0] * iNext + w[1] * indicator[k] + w[2] * iPrev;
            const float num = w[0] * (iNext * pNext) + w[1] * (indicator[k] * power[k]) + w[2] * (iPrev * pPrev);
            s2f[k] = den > 0.0f ? num / den : est->smoothPow2[k];
        }
        Spec_Smooth(est->smoothPow2, est->alphaS, s2f);
        for (int k = 0; k < kBins; ++k) {
            est->minPow2[k] = Min(est->minPow2[k], est->smoothPow2[k]);
            est->tmpMinPow2[k] = Min(est->tmpMinPow2[k], est->smoothPow2[k]);
        }
    } else {
        Copy(est->smoothPow2, s);
        Copy(est->minPow2, s);
        Copy(est->tmpMinPow2, s);
    }

    const float* m = est->mode == 0 ? est->minPow : est->minPow2;
    for (int k = 0; k < kBins; ++k) {
        const float d = kMinDivisor * (m[k] > 1e-10f ? m[k] : 1e-10f);
        zeta[k] = s[k] / d;
        gammaMin[k] = power[k] / d;
    }

    if (++est->subframeCount < kNoiseSubframes) return;
    est->subframeCount = 0;
    if (frameIndex == kNoiseStartFrames) {
        for (int slot = 0; slot < kNoiseRingSlots; ++slot) {
            Copy(est->minRing[slot], est->smoothPow);
            Copy(est->minRing2[slot], est->smoothPow2);
        }
        return;
    }
    Copy(est->minRing[est->ringPos], est->tmpMinPow);
    RingMin(est->minRing, est->minPow);
    Copy(est->tmpMinPow, est->smoothPow);
    Copy(est->minRing2[est->ringPos], est->tmpMinPow2);
    RingMin(est->minRing2, est->minPow2);
    Copy(est->tmpMinPow2, est->smoothPow2);
    est->ringPos = (est->ringPos + 1) % kNoiseRingSlots;
}

float NoiseSup_PriorAbsence(float gammaMin, float zeta, float* indicator)
{
    if (gammaMin > 1.0f && gammaMin < 3.0f && zeta < kSmoothRatioMax) {
        *indicator = 1.0f;
        return (3.0f - gammaMin) / 2.0f;
    }
    *indicator = 0.0f;
    return (gammaMin >= 3.0f || zeta >= kSmoothRatioMax) ? 0.0f : 1.0f;
}

void NoiseSup_UpdateNoise(const float* p, float alpha, const float* power, float* average)
{
    const float rest = 1.0f - alpha;
    for (int k = 0; k < kBins; ++k) {
        const float a = alpha + rest * p[k];
        average[k] = a * average[k] + (1.0f - a) * power[k];
    }
}

void NoiseSup_EstimateNoise(NoiseEstState* est, const float* power, int32_t frameIndex, const float* xi,
                            const float* v, float* noiseOut)
{
    if (frameIndex == 1) Copy(est->noiseRaw, power);
    if (frameIndex < kNoiseStartFrames) Copy(est->noiseSlow, est->noiseRaw);

    float* q = est->work;
    float* indicator = est->work + kBins;
    NoiseSup_TrackMinima(est, power, frameIndex, q, indicator);
    for (int k = 0; k < kBins; ++k) q[k] = NoiseSup_PriorAbsence(q[k], indicator[k], &indicator[k]);

    float* p = q;
    NoiseSup_PresenceProb(q, xi, v, indicator, p);
    NoiseSup_UpdateNoise(p, est->alphaD, power, est->noiseRaw);
    if (frameIndex >= kNoiseStartFrames) NoiseSup_UpdateNoise(p, kSlowAlpha, power, est->noiseSlow);

    const float bias = est->mode == 1 ? kBiasMode1 : est->mode == 2 ? kBiasMode2 : kBiasOther;
    for (int k = 0; k < kBins; ++k) noiseOut[k] = bias * est->noiseRaw[k];
}
