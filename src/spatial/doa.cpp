// Direction-of-arrival search and direction gate.
//
// Search: per bin 1..239 the masked cross-spectrum X0 conj(X1) is brought to
// unit magnitude (phase transform) and its real part after rotation by each
// angle's steering phase is added to that angle's score; scores are smoothed
// across consecutive speech frames, and the first maximum is accepted above a
// threshold. Without an accepted peak a direction within 35 degrees of
// broadside is held, anything else becomes 0 ("no direction").
//
// The held direction starts at 0, so a first search without an accepted peak
// reports no direction rather than reading an unset value.
#include "spatial/doa.h"

#include <cmath>
#include <cstdlib>

#include "dsp/simd.h"

namespace {

constexpr double kPowerFloor = 1e-20;
constexpr double kGuard = 1e-15;
constexpr float kWeightedThreshold = 8.0f;
constexpr float kPlainThreshold = 15.0f;
constexpr int kWeightedBinLimit = 153;      // bins below 4800 Hz use their own weight, the rest 0.8
constexpr float kHoldLowDeg = 55.0f;
constexpr float kHoldHighDeg = 125.0f;

// Unit-magnitude cross-spectrum of bin k, or its scaled-down form for a bin
// whose magnitude is below the floor (a masked bin gives 0).
void PhaseTransform(const float* pair, const float* mask, int k, float* gr, float* gi)
{
    const float* x0 = pair;
    const float* x1 = pair + kSpecFloats;
    const float ar = mask[k] * x0[2 * k], ai = mask[k] * x0[2 * k + 1];
    const float br = x1[2 * k], bi = x1[2 * k + 1];
    const float cr = ar * br + ai * bi;
    const float ci = ai * br - ar * bi;
    const float p = cr * cr + ci * ci;
    const float n = sqrtf(static_cast<float>(std::max(static_cast<double>(p), kPowerFloor)));
    const float inv = static_cast<float>(1.0 / (static_cast<double>(n) + kGuard));
    *gr = cr * inv;
    *gi = ci * inv;
}

float Smooth_PickAndHold(DoaState* s, const float* score, float threshold)
{
    if (s->prevSpeech == 1) {
        for (int j = 0; j < kDoaAngles; ++j)
            s->srpSmooth[j] = static_cast<float>(0.9 * static_cast<double>(s->srpSmooth[j]) +
                                                 0.1 * static_cast<double>(score[j]));
    } else {
        for (int j = 0; j < kDoaAngles; ++j) s->srpSmooth[j] = score[j];
    }
    const int32_t t = Doa_ArgMax(s->srpSmooth);
    if (s->srpSmooth[t] > threshold) {
        s->lastDoa = s->angleDeg[t];
        return s->lastDoa;
    }
    if (s->lastDoa >= kHoldLowDeg && s->lastDoa <= kHoldHighDeg) return s->lastDoa;
    s->lastDoa = 0.0f;
    return 0.0f;
}

// Target gain of the gate for a direction, a continuous curve of the distance
// from broadside: 1 up to 10 degrees, a rise to 1.25 at 20, back to 1 at 30,
// then down by decades to 0 at 45.
float GateTarget(float directionDeg)
{
    const float d = fabsf(90.0f - directionDeg);
    if (d <= 10.0f) return 1.0f;
    if (d <= 20.0f) return (d - 10.0f) * 0.25f / 10.0f + 1.0f;
    if (d <= 30.0f) return 1.25f - (d - 20.0f) * 0.25f / 10.0f;
    if (d <= 32.0f) return 1.0f - (d - 30.0f) * 0.9f * 0.5f;
    if (d <= 35.0f) return 0.1f - (d - 32.0f) * 0.09f / 3.0f;
    if (d <= 40.0f) return 0.01f - (d - 35.0f) * 0.009f / 5.0f;
    if (d <= 45.0f) return 0.001f - (d - 40.0f) * 0.001f / 5.0f;
    return 0.0f;    // beyond 45 degrees, or a NaN direction
}

}  // namespace

DoaState* Doa_Create()
{
    auto* s = static_cast<DoaState*>(calloc(1, sizeof(DoaState)));
    for (int i = 0; i < kFrameLen; ++i) s->dirGain[i] = s->outGain[i] = 1.0f;
    s->prevSpeech = 0;
    s->lastDoa = 0.0f;
    for (int j = 0; j < kDoaAngles; ++j) {
        s->angleDeg[j] = static_cast<float>(j);
        const float q = static_cast<float>(j) / 180.0f;
        const float theta = static_cast<float>(static_cast<double>(q) * kPi);
        const float c = cosf(theta) * kMicSpacingM;
        const float tau = static_cast<float>(-static_cast<double>(c) / kSoundSpeedMps);
        for (int k = 0; k < kBins; ++k) {
            const float f = static_cast<float>(k) * kBinHz;
            const float phi = static_cast<float>(static_cast<double>(f) * (-2.0 * kPi) * static_cast<double>(tau));
            s->steeringCos[k][j] = cosf(phi);
            s->steeringSin[k][j] = sinf(phi);
        }
    }
    return s;
}

namespace {

// score[j] += w (cos_j gr - sin_j gi) over the angles; with weighted false
// the factor w is left out, as the plain search does.
template <bool kWeighted>
void AddBin(const float* c, const float* sn, float gr, float gi, float w, float* score)
{
    int j = 0;
#ifdef MURMEX_SIMD
    const __m128 r4 = _mm_set1_ps(gr), i4 = _mm_set1_ps(gi), w4 = _mm_set1_ps(w);
    for (; j + 4 <= kDoaAngles; j += 4) {
        __m128 v = _mm_sub_ps(_mm_mul_ps(_mm_loadu_ps(c + j), r4), _mm_mul_ps(_mm_loadu_ps(sn + j), i4));
        if (kWeighted) v = _mm_mul_ps(w4, v);
        _mm_storeu_ps(score + j, _mm_add_ps(_mm_loadu_ps(score + j), v));
    }
#endif
    for (; j < kDoaAngles; ++j) {
        const float v = c[j] * gr - sn[j] * gi;
        score[j] = score[j] + (kWeighted ? w * v : v);
    }
}

// score[j] += 0.8 (cos_j gr - sin_j gi), the sum in double precision.
void AddBinDouble(const float* c, const float* sn, float gr, float gi, float* score)
{
    int j = 0;
#ifdef MURMEX_SIMD
    const __m128 r4 = _mm_set1_ps(gr), i4 = _mm_set1_ps(gi);
    const __m128d k08 = _mm_set1_pd(0.8);
    for (; j + 4 <= kDoaAngles; j += 4) {
        const __m128 v = _mm_sub_ps(_mm_mul_ps(_mm_loadu_ps(c + j), r4), _mm_mul_ps(_mm_loadu_ps(sn + j), i4));
        const __m128 sc = _mm_loadu_ps(score + j);
        const __m128d lo = _mm_add_pd(_mm_cvtps_pd(sc), _mm_mul_pd(k08, _mm_cvtps_pd(v)));
        const __m128d hi = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(sc, sc)),
                                      _mm_mul_pd(k08, _mm_cvtps_pd(_mm_movehl_ps(v, v))));
        _mm_storeu_ps(score + j, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
    }
#endif
    for (; j < kDoaAngles; ++j) {
        const float v = c[j] * gr - sn[j] * gi;
        score[j] = static_cast<float>(static_cast<double>(score[j]) + 0.8 * static_cast<double>(v));
    }
}

}  // namespace

float Doa_EstimateWeighted(DoaState* s, const float* pair, const float* mask, const float* weights)
{
    float score[kDoaAngles] = {};
    for (int k = kDoaFirstBin; k <= kDoaLastBin; ++k) {
        float gr, gi;
        PhaseTransform(pair, mask, k, &gr, &gi);
        if (k <= kWeightedBinLimit)
            AddBin<true>(s->steeringCos[k], s->steeringSin[k], gr, gi, weights[k], score);
        else
            AddBinDouble(s->steeringCos[k], s->steeringSin[k], gr, gi, score);
    }
    return Smooth_PickAndHold(s, score, kWeightedThreshold);
}

float Doa_EstimatePlain(DoaState* s, const float* pair, const float* mask)
{
    float score[kDoaAngles] = {};
    for (int k = kDoaFirstBin; k <= kDoaLastBin; ++k) {
        float gr, gi;
        PhaseTransform(pair, mask, k, &gr, &gi);
        AddBin<false>(s->steeringCos[k], s->steeringSin[k], gr, gi, 1.0f, score);
    }
    return Smooth_PickAndHold(s, score, kPlainThreshold);
}

int32_t Doa_ArgMax(const float* scores)
{
    int32_t best = 0;
    for (int32_t j = 1; j < kDoaAngles; ++j)
        if (scores[j] > scores[best]) best = j;
    return best;
}

const float* Doa_DirectionGain(DoaState* s, float directionDeg, int32_t speech)
{
    const float g = GateTarget(directionDeg);
    if (s->prevSpeech == 1 && speech == 1) {
        // One-pole ramp, time constant about 20.8 ms at 16 kHz, carried across
        // frames while speech continues.
        const double step = 0.003 * static_cast<double>(g);
        float prev = s->dirGain[kFrameLen - 1];
        for (int i = 0; i < kFrameLen; ++i) {
            prev = static_cast<float>(0.997 * static_cast<double>(prev) + step);
            s->dirGain[i] = prev;
        }
    } else {
        for (int i = 0; i < kFrameLen; ++i) s->dirGain[i] = g;
    }
    s->prevSpeech = speech;
    return s->dirGain;
}
