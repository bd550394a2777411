// Acoustic echo canceller: partitioned-block frequency-domain adaptive filter
// (overlap-save, gradient-constrained) with a Kalman-style step size per bin
// and partition, and a posterior gain on the error.
//
// Deliberate deviation from the plain algorithm: a block whose arithmetic
// overflows (absurdly large but finite input) does not leave infinities or
// NaNs in the state. A far-end block whose spectrum or power overflows counts
// as a silent block: its spectrum and the far end's history (last block,
// pre-emphasis state) are zeroed, the smoothed power takes a block of zero
// power, and the active count does not advance. A microphone's filter that
// overflows restarts from its creation state with that block passed through
// uncancelled.
#include "echo/aec.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsp/simd.h"
#include "dsp/spectrum.h"
#include "frame/stage_probe.h"

namespace {

constexpr float kRegularisation = 1e-10f;   // keeps the step finite when nothing is heard
constexpr float kMuCap = 100.0f;

float* NewFloats(size_t n) { return static_cast<float*>(calloc(n, sizeof(float))); }

int32_t FarPos(const AecState* aec, int32_t i)
{
    int32_t pos = aec->ringPos - kBins * i;
    if (pos < 0) pos += aec->partitions * kBins;
    return pos;
}

// The far-end spectrum i blocks older than the newest one.
const float* FarSpec(const AecState* aec, int32_t i) { return aec->farRing + 2 * FarPos(aec, i); }
// Its power per bin, re^2 + im^2, kept beside it.
const float* FarPow(const AecState* aec, int32_t i) { return aec->farPowRing + FarPos(aec, i); }

// Keeps the first 256 taps of the filter whose spectrum is spec.
void Constrain(AecState* aec, float* spec)
{
    float t[kSpecFloats];
    RealFft_Transform(&aec->invFft, spec, t, kFftInverse);
    memset(t + kFrameLen, 0, sizeof(float) * kFrameLen);
    RealFft_Transform(&aec->fwdFft, t, spec, kFftForward);
}

float Power(const float* spec, int k)
{
    const float re = spec[2 * k], im = spec[2 * k + 1];
    return re * re + im * im;
}

// std::min and std::max by value (same operand order, so a NaN first
// argument is kept), which the vectoriser if-converts.
inline float Min(float a, float b) { return b < a ? b : a; }
inline float Max(float a, float b) { return a < b ? b : a; }

struct StepBounds {
    float a2;       // stateDecay squared
    float muMax, gainMin, gainMax, pMin, pMax;
};

// One bin of one partition's step size, gain, covariance and weight update.
template <bool kAdaptCov>
inline void AdaptBin(const StepBounds& b, const float* __restrict x, const float* __restrict xPowAll,
                     const float* __restrict e, const float* __restrict r, float* __restrict p, float* __restrict w,
                     float* __restrict acc, int k)
{
    const float xPow = xPowAll[k];
    float mu = Min(0.5f * (p[k] / r[k]), kMuCap);
    acc[k] += mu * xPow;
    mu = Min(mu, b.muMax);
    if (kAdaptCov) {
        float g = mu * xPow;
        g = Max(g, b.gainMin);
        g = Min(g, b.gainMax);
        float pk = (1.0f - b.a2) * Power(w, k) + (b.a2 - 0.5f * b.a2 * g) * p[k];
        pk = Max(pk, b.pMin);
        p[k] = Min(pk, b.pMax);
    }
    const float xr = x[2 * k], xi = x[2 * k + 1];
    const float er = e[2 * k], ei = e[2 * k + 1];
    w[2 * k] += mu * (xr * er + xi * ei);
    w[2 * k + 1] += mu * (xr * ei - xi * er);
}

// One partition, bin by bin; bins are independent, so four run at a time,
// each lane with the scalar arithmetic in its order. The two forms keep the
// covariance branch out of the loop.
template <bool kAdaptCov>
void AdaptPartition(const StepBounds& b, const float* __restrict x, const float* __restrict xPow,
                    const float* __restrict e, const float* __restrict r, float* __restrict p, float* __restrict w,
                    float* __restrict acc)
{
    int k = 0;
#ifdef MURMEX_SIMD
    const __m128 half = _mm_set1_ps(0.5f), cap = _mm_set1_ps(kMuCap), muMax = _mm_set1_ps(b.muMax);
    const __m128 gainMin = _mm_set1_ps(b.gainMin), gainMax = _mm_set1_ps(b.gainMax);
    const __m128 pMin = _mm_set1_ps(b.pMin), pMax = _mm_set1_ps(b.pMax);
    const __m128 keepW = _mm_set1_ps(1.0f - b.a2), a2 = _mm_set1_ps(b.a2), halfA2 = _mm_set1_ps(0.5f * b.a2);
    for (; k + 4 <= kBins; k += 4) {
        const __m128 xp = _mm_loadu_ps(xPow + k);
        const __m128 pk = _mm_loadu_ps(p + k);
        __m128 mu = Simd_Min(_mm_mul_ps(half, _mm_div_ps(pk, _mm_loadu_ps(r + k))), cap);
        _mm_storeu_ps(acc + k, _mm_add_ps(_mm_loadu_ps(acc + k), _mm_mul_ps(mu, xp)));
        mu = Simd_Min(mu, muMax);
        __m128 wr, wi;
        Simd_LoadBins(w + 2 * k, &wr, &wi);
        if (kAdaptCov) {
            __m128 g = _mm_mul_ps(mu, xp);
            g = Simd_Max(g, gainMin);
            g = Simd_Min(g, gainMax);
            const __m128 wPow = _mm_add_ps(_mm_mul_ps(wr, wr), _mm_mul_ps(wi, wi));
            __m128 np = _mm_add_ps(_mm_mul_ps(keepW, wPow), _mm_mul_ps(_mm_sub_ps(a2, _mm_mul_ps(halfA2, g)), pk));
            np = Simd_Max(np, pMin);
            _mm_storeu_ps(p + k, Simd_Min(np, pMax));
        }
        __m128 xr, xi, er, ei;
        Simd_LoadBins(x + 2 * k, &xr, &xi);
        Simd_LoadBins(e + 2 * k, &er, &ei);
        wr = _mm_add_ps(wr, _mm_mul_ps(mu, _mm_add_ps(_mm_mul_ps(xr, er), _mm_mul_ps(xi, ei))));
        wi = _mm_add_ps(wi, _mm_mul_ps(mu, _mm_sub_ps(_mm_mul_ps(xr, ei), _mm_mul_ps(xi, er))));
        Simd_StoreBins(w + 2 * k, wr, wi);
    }
#endif
    for (; k < kBins; ++k) AdaptBin<kAdaptCov>(b, x, xPow, e, r, p, w, acc, k);
}

// y += X W, bin by bin (complex product), as Spec_Mul then Spec_Add.
void AccumulateProduct(const float* __restrict x, const float* __restrict w, float* __restrict y)
{
    int k = 0;
#ifdef MURMEX_SIMD
    for (; k + 4 <= kBins; k += 4) {
        __m128 xr, xi, wr, wi, yr, yi;
        Simd_LoadBins(x + 2 * k, &xr, &xi);
        Simd_LoadBins(w + 2 * k, &wr, &wi);
        Simd_LoadBins(y + 2 * k, &yr, &yi);
        const __m128 tr = _mm_sub_ps(_mm_mul_ps(xr, wr), _mm_mul_ps(xi, wi));
        const __m128 ti = _mm_add_ps(_mm_mul_ps(xr, wi), _mm_mul_ps(xi, wr));
        Simd_StoreBins(y + 2 * k, _mm_add_ps(yr, tr), _mm_add_ps(yi, ti));
    }
#endif
    for (; k < kBins; ++k) {
        const float xr = x[2 * k], xi = x[2 * k + 1];
        const float wr = w[2 * k], wi = w[2 * k + 1];
        const float tr = xr * wr - xi * wi;
        const float ti = xr * wi + xi * wr;
        y[2 * k] = y[2 * k] + tr;
        y[2 * k + 1] = y[2 * k + 1] + ti;
    }
}

void ClearChannel(AecState* aec, AecChannel* ch)
{
    const size_t m = static_cast<size_t>(aec->partitions);
    memset(ch->err, 0, sizeof(ch->err));
    memset(ch->outCarry, 0, sizeof(ch->outCarry));
    memset(ch->errSpec, 0, sizeof(ch->errSpec));
    memset(ch->postGain, 0, sizeof(ch->postGain));
    memset(ch->errPow, 0, sizeof(ch->errPow));
    for (size_t j = 0; j < m * kBins; ++j) ch->stateCov[j] = aec->pInit;
    memset(ch->weights, 0, sizeof(float) * m * kSpecFloats);
    ch->micEmphState = 0.0f;
    ch->deEmphState = 0.0f;
}

bool ChannelFinite(const AecState* aec, const AecChannel* ch, const float* out)
{
    const size_t m = static_cast<size_t>(aec->partitions);
    return std::isfinite(ch->micEmphState) && std::isfinite(ch->deEmphState) &&
           Float_AllFinite(ch->err, kFrameLen) && Float_AllFinite(ch->outCarry, kFrameLen) &&
           Float_AllFinite(ch->errSpec, kSpecFloats) && Float_AllFinite(ch->postGain, kSpecFloats) &&
           Float_AllFinite(ch->errPow, kBins) && Float_AllFinite(ch->stateCov, m * kBins) &&
           Float_AllFinite(ch->weights, m * kSpecFloats) && Float_AllFinite(out, kFrameLen);
}

}  // namespace

AecState* Aec_Create()
{
    auto* aec = static_cast<AecState*>(calloc(1, sizeof(AecState)));
    aec->tailMs = 100.0f;
    aec->emphasis = 0.9f;
    aec->stateDecay = 0.999f;
    aec->pInit = 1.0f;
    aec->errPowSmooth = 0.9f;
    aec->muMax = 1.0f;
    aec->gainMax = 1.0f;
    aec->gainMin = 0.0001f;
    aec->pMax = 5.0f;
    aec->pMin = 0.00001f;
    aec->postGainMax = 1.0f;
    aec->postGainMin = 0.01f;
    aec->farPsdSmooth = expf(-0.03125f);
    aec->silentThreshold = 0.0065536f;      // 1e-7 in 16-bit full-scale units
    aec->activeCountMax = 1250;

    const float tailSamples = aec->tailMs * static_cast<float>(kRate16k);
    aec->partitions =
        static_cast<int32_t>((static_cast<double>(tailSamples) * 0.001 + kFrameLen - 1) / kFrameLen);
    const size_t m = static_cast<size_t>(aec->partitions);
    aec->farRing = NewFloats(m * kSpecFloats);
    aec->farPowRing = NewFloats(m * kBins);
    for (AecChannel& ch : aec->chan) {
        ch.weights = NewFloats(m * kSpecFloats);
        ch.stateCov = NewFloats(m * kBins);
        for (size_t j = 0; j < m * kBins; ++j) ch.stateCov[j] = aec->pInit;
    }
    FftSetup_Init(&aec->fwdFft, kFftLen);
    FftSetup_Init(&aec->invFft, kFftLen);
    for (float& p : aec->farPsd) p = 0.0001f;

    const float zeros[3] = {0.0f, 0.0f, 0.0f};
    for (uint32_t sel = 0; sel < 3; ++sel) Echo_SetParam(aec, zeros, sel);
    return aec;
}

int32_t Echo_SetParam(AecState* aec, const float* values, uint32_t selector)
{
    EchoTuning_Set(&aec->tuning, values, selector);
    return 0;
}

void Aec_SetResetRequest(AecState* aec, int32_t* resetRequest) { aec->resetRequest = resetRequest; }

void Aec_FarEnd(AecState* aec, const float* ref)
{
    aec->ringPos += kBins;
    if (aec->ringPos == aec->partitions * kBins) aec->ringPos = 0;

    float frame[kFftLen];
    memcpy(frame, aec->farPrev, sizeof(aec->farPrev));
    PreEmphasis_Process(aec->farPrev, ref, aec->emphasis, &aec->farEmphState);
    memcpy(frame + kFrameLen, aec->farPrev, sizeof(aec->farPrev));
    float* x0 = aec->farRing + 2 * aec->ringPos;
    RealFft_Transform(&aec->fwdFft, frame, x0, kFftForward);
    // Smoothed into a copy: |X|^2 can overflow even where X is finite, and an
    // overflowing block must not cost the power the far end had before it.
    float psd[kBins];
    memcpy(psd, aec->farPsd, sizeof(psd));
    Spec_SmoothPower(psd, aec->farPsdSmooth, x0);

    const bool overflow = !Float_AllFinite(x0, kSpecFloats) || !Float_AllFinite(psd, kBins) ||
                          !Float_AllFinite(aec->farPrev, kFrameLen) || !std::isfinite(aec->farEmphState);
    if (overflow) {
        memset(x0, 0, sizeof(float) * kSpecFloats);
        memset(aec->farPrev, 0, sizeof(aec->farPrev));
        aec->farEmphState = 0.0f;
        // The zeroed spectrum smooths in a block of zero power.
        Spec_SmoothPower(aec->farPsd, aec->farPsdSmooth, x0);
    } else {
        memcpy(aec->farPsd, psd, sizeof(psd));
    }
    float* xPow = aec->farPowRing + aec->ringPos;
    for (int k = 0; k < kBins; ++k) xPow[k] = Power(x0, k);

    // An overflowing block is silent whatever the power left from before,
    // so it never advances the count toward unfreezing the covariance.
    float s = 0.0f;
    for (int k = 0; k < kBins; ++k) s += aec->farPsd[k];
    if (overflow || aec->silentThreshold > s) {
        aec->farSilent = 1;
    } else {
        aec->farSilent = 0;
        if (aec->activeCount < aec->activeCountMax) aec->activeCount += 1;
    }
}

void Aec_Filter(AecState* aec, AecChannel* ch, const float* mic)
{
    float d[kFrameLen];
    PreEmphasis_Process(d, mic, aec->emphasis, &ch->micEmphState);

    float y[kSpecFloats] = {};
    for (int32_t i = 0; i < aec->partitions; ++i) AccumulateProduct(FarSpec(aec, i), ch->weights + i * kSpecFloats, y);
    RealFft_Transform(&aec->invFft, y, y, kFftInverse);
    // Overlap-save: the second half of the filter output is the echo estimate.
    for (int j = 0; j < kFrameLen; ++j) ch->err[j] = d[j] - y[kFrameLen + j];

    memset(ch->errSpec, 0, sizeof(float) * kFrameLen);
    memcpy(ch->errSpec + kFrameLen, ch->err, sizeof(ch->err));
    RealFft_Transform(&aec->fwdFft, ch->errSpec, ch->errSpec, kFftForward);
}

void Aec_KalmanUpdate(AecState* aec, AecChannel* ch)
{
    const int32_t m = aec->partitions;
    const float* e = ch->errSpec;

    float s[kBins] = {};
    for (int32_t i = 0; i < m; ++i) {
        const float* xPow = FarPow(aec, i);
        const float* p = ch->stateCov + i * kBins;
        int k = 0;
#ifdef MURMEX_SIMD
        for (; k + 4 <= kBins; k += 4)
            _mm_storeu_ps(s + k, _mm_add_ps(_mm_loadu_ps(s + k), _mm_mul_ps(_mm_loadu_ps(p + k), _mm_loadu_ps(xPow + k))));
#endif
        for (; k < kBins; ++k) s[k] += p[k] * xPow[k];
    }

    float ePow[kBins];
    Spec_Power(e, ePow);
    Spec_Smooth(ch->errPow, aec->errPowSmooth, ePow);

    float r[kBins];
    for (int k = 0; k < kBins; ++k) {
        r[k] = 0.5f * s[k] + ch->errPow[k];
        r[k] += kRegularisation;
    }

    // The covariance stays frozen while the far end is silent, until the far
    // end has been heard long enough for the filter to be trusted.
    const bool adaptCov = aec->farSilent == 0 || aec->activeCount == aec->activeCountMax;
    const StepBounds bounds = {aec->stateDecay * aec->stateDecay, aec->muMax, aec->gainMin, aec->gainMax,
                               aec->pMin, aec->pMax};
    float acc[kBins] = {};
    for (int32_t i = 0; i < m; ++i) {
        float* w = ch->weights + i * kSpecFloats;
        if (adaptCov)
            AdaptPartition<true>(bounds, FarSpec(aec, i), FarPow(aec, i), e, r, ch->stateCov + i * kBins, w, acc);
        else
            AdaptPartition<false>(bounds, FarSpec(aec, i), FarPow(aec, i), e, r, ch->stateCov + i * kBins, w, acc);
        Constrain(aec, w);
    }

    for (int k = 0; k < kBins; ++k) {
        ch->postGain[2 * k] = std::min(std::max(1.0f - acc[k], aec->postGainMin), aec->postGainMax);
        ch->postGain[2 * k + 1] = 0.0f;
    }
    Constrain(aec, ch->postGain);
}

void Aec_Output(AecState* aec, AecChannel* ch, float* out)
{
    float z[kSpecFloats];
    Spec_Mul(ch->postGain, ch->errSpec, z);
    RealFft_Transform(&aec->invFft, z, z, kFftInverse);
    float state = ch->deEmphState;
    for (int j = 0; j < kFrameLen; ++j) {
        const float t = z[kFrameLen + j] + ch->outCarry[j];
        ch->outCarry[j] = z[j];
        state = aec->emphasis * state + t;
        out[j] = state;
    }
    ch->deEmphState = state;
}

int32_t Aec_Process(AecState* aec, EchoSuppState* supp, float* const* in, float* const* out, int32_t n)
{
    const int32_t blocks = n / kFrameLen;
    for (int32_t b = 0; b < blocks; ++b) {
        const int32_t off = b * kFrameLen;
        // The raw microphones: one goes to the suppressor, and both stand in
        // for the output of a filter that has to restart.
        float raw[2][kFrameLen];
        for (int c = 0; c < 2; ++c) memcpy(raw[c], in[c] + off, sizeof(raw[c]));

        STAGE_MARK(kStageAecFarEnd);
        Aec_FarEnd(aec, in[2] + off);

        if (aec->resetRequest && *aec->resetRequest != 0) {
            const size_t m = static_cast<size_t>(aec->partitions);
            for (AecChannel& ch : aec->chan) {
                for (size_t j = 0; j < m * kBins; ++j) ch.stateCov[j] = 1.0f;
                memset(ch.weights, 0, sizeof(float) * m * kSpecFloats);
            }
            aec->activeCount = 0;
            *aec->resetRequest = 0;
        }

        for (int c = 0; c < 2; ++c) {
            AecChannel* ch = &aec->chan[c];
            float* o = out[c] + off;
            STAGE_MARK(kStageAecFilter);
            Aec_Filter(aec, ch, raw[c]);
            STAGE_MARK(kStageAecAdapt);
            Aec_KalmanUpdate(aec, ch);
            STAGE_MARK(kStageAecOutput);
            Aec_Output(aec, ch, o);
            if (!ChannelFinite(aec, ch, o)) {
                ClearChannel(aec, ch);
                memcpy(o, raw[c], sizeof(raw[c]));
            }
        }

        const int32_t mc = supp->micChannel == 1 ? 1 : 0;
        float cancelled[kFrameLen];
        memcpy(cancelled, out[mc] + off, sizeof(cancelled));
        EchoSupp_PushBlock(supp, raw[mc], cancelled);
    }
    return 0;
}

void Aec_Free(AecState* aec)
{
    if (!aec) return;
    free(aec->farRing);
    free(aec->farPowRing);
    for (AecChannel& ch : aec->chan) {
        free(ch.weights);
        free(ch.stateCov);
    }
    FftSetup_Clear(&aec->fwdFft);
    FftSetup_Clear(&aec->invFft);
    free(aec);
}
