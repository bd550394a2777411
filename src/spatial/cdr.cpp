// Coherent-to-diffuse ratio estimator. Per bin the ratio is
//   max(0, (diffuse - r) / (r - 1)),  r = Re(coherence of X0 and steered X1),
// large where the pair is almost fully coherent toward the look direction and 0
// where it is no more coherent than a diffuse field. The diffuse model and the
// look steering never change for a record, so they are made once (the model at
// creation, the steering at the first call) from the same arithmetic a per-call
// computation would use.
#include "spatial/cdr.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "dsp/simd.h"

namespace {

constexpr float kKeep = 0.68f;          // smoothing: about 3 frames (50 ms)
constexpr float kNew = 0.32f;
constexpr double kPowerFloor = 1e-20;
constexpr double kGuard = 1e-15;
constexpr double kMinus2PiBinHz = -196.34954084936206;  // -2 pi x 31.25

// sin(x)/x with x = 2 pi f d / c at f = (k + 1) x 31.25 Hz: the model is taken
// one bin up, so bin 0 is compared with 31.25 Hz rather than with exactly 1.
void MakeDiffuseModel(CdrState* s)
{
    for (int k = 0; k < kBins; ++k) {
        const float fd = static_cast<float>(k + 1) * 62.5f * s->micSpacing;
        const float xf = static_cast<float>(static_cast<double>(fd) / kSoundSpeedMps);
        const double x = static_cast<double>(xf) * kPi;
        const double sx = sinf(static_cast<float>(x));
        s->diffuseCoh[k] = static_cast<float>(sx / (x + kGuard));
    }
}

void MakeSteering(CdrState* s, float lookAngleRad)
{
    const double c = std::cos(static_cast<double>(lookAngleRad));
    const float tau = static_cast<float>(static_cast<double>(s->micSpacing) * c / kSoundSpeedMps);
    for (int k = 0; k < kBins; ++k) {
        const double psi = kMinus2PiBinHz * static_cast<double>(k) * static_cast<double>(tau);
        s->lookSteering[2 * k] = static_cast<float>(std::cos(psi));
        s->lookSteering[2 * k + 1] = static_cast<float>(std::sin(psi));
    }
    s->steeringAngle = lookAngleRad;
}

float FlooredPower(float re, float im)
{
    const float p = re * re + im * im;
    return static_cast<float>(std::max(static_cast<double>(p), kPowerFloor));
}

}  // namespace

CdrState* Cdr_Create()
{
    auto* s = static_cast<CdrState*>(calloc(1, sizeof(CdrState)));
    s->micSpacing = kMicSpacingM;
    s->steeringAngle = std::numeric_limits<float>::quiet_NaN();
    MakeDiffuseModel(s);
    return s;
}

void Cdr_Estimate(CdrState* s, float lookAngleRad, const float* pair, float* ratio)
{
    // Bit comparison: a record is always driven with one angle, so this is
    // true once, and a NaN angle never matches (it recomputes every call).
    if (memcmp(&lookAngleRad, &s->steeringAngle, sizeof(float)) != 0 || std::isnan(lookAngleRad))
        MakeSteering(s, lookAngleRad);
    const float* x0 = pair;
    const float* x1 = pair + kSpecFloats;
    int k = 0;
#ifdef MURMEX_SIMD
    // Four bins at a time, each lane with the arithmetic of the loop below;
    // the double-precision steps run on two lanes at a time.
    const __m128 keep = _mm_set1_ps(kKeep), fresh = _mm_set1_ps(kNew), one = _mm_set1_ps(1.0f);
    const __m128 zero = _mm_setzero_ps();
    const __m128d floorPd = _mm_set1_pd(kPowerFloor), guard = _mm_set1_pd(kGuard);
    // max(double(p), floor) rounded back to float, as FlooredPower.
    auto floored = [&](__m128 p) {
        const __m128d lo = _mm_max_pd(floorPd, _mm_cvtps_pd(p));
        const __m128d hi = _mm_max_pd(floorPd, _mm_cvtps_pd(_mm_movehl_ps(p, p)));
        return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    };
    for (; k + 4 <= kBins; k += 4) {
        __m128 a, b, x1r, x1i, sr, si, cr, ci;
        Simd_LoadBins(x0 + 2 * k, &a, &b);
        Simd_LoadBins(x1 + 2 * k, &x1r, &x1i);
        Simd_LoadBins(s->lookSteering + 2 * k, &sr, &si);
        const __m128 yr = _mm_sub_ps(_mm_mul_ps(x1r, sr), _mm_mul_ps(x1i, si));
        const __m128 yi = _mm_add_ps(_mm_mul_ps(x1r, si), _mm_mul_ps(x1i, sr));

        Simd_LoadBins(s->crossPsd + 2 * k, &cr, &ci);
        cr = _mm_add_ps(_mm_mul_ps(keep, cr), _mm_mul_ps(fresh, _mm_add_ps(_mm_mul_ps(a, yr), _mm_mul_ps(b, yi))));
        ci = _mm_add_ps(_mm_mul_ps(keep, ci), _mm_mul_ps(fresh, _mm_sub_ps(_mm_mul_ps(b, yr), _mm_mul_ps(a, yi))));
        Simd_StoreBins(s->crossPsd + 2 * k, cr, ci);
        const __m128 p0 = floored(_mm_add_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b)));
        const __m128 p1 = floored(_mm_add_ps(_mm_mul_ps(yr, yr), _mm_mul_ps(yi, yi)));
        const __m128 auto0 = _mm_add_ps(_mm_mul_ps(keep, _mm_loadu_ps(s->autoPsd0 + k)), _mm_mul_ps(fresh, p0));
        const __m128 auto1 = _mm_add_ps(_mm_mul_ps(keep, _mm_loadu_ps(s->autoPsd1 + k)), _mm_mul_ps(fresh, p1));
        _mm_storeu_ps(s->autoPsd0 + k, auto0);
        _mm_storeu_ps(s->autoPsd1 + k, auto1);

        const __m128 prod = _mm_mul_ps(auto0, auto1);
        // root = float(sqrt(double(prod))); den = double(root) + guard
        const __m128 root = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sqrt_pd(_mm_cvtps_pd(prod))),
                                          _mm_cvtpd_ps(_mm_sqrt_pd(_mm_cvtps_pd(_mm_movehl_ps(prod, prod)))));
        const __m128d denLo = _mm_add_pd(_mm_cvtps_pd(root), guard);
        const __m128d denHi = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(root, root)), guard);
        auto divide = [&](__m128 v) {
            return _mm_movelh_ps(_mm_cvtpd_ps(_mm_div_pd(_mm_cvtps_pd(v), denLo)),
                                 _mm_cvtpd_ps(_mm_div_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), denHi)));
        };
        const __m128 r = divide(cr);
        Simd_StoreBins(s->measuredCoh + 2 * k, r, divide(ci));

        const __m128 q = _mm_div_ps(_mm_sub_ps(_mm_loadu_ps(s->diffuseCoh + k), r), _mm_sub_ps(r, one));
        const __m128 below = _mm_cmplt_ps(r, one);
        const __m128 qk = _mm_and_ps(below, q);
        _mm_storeu_ps(ratio + k, _mm_and_ps(_mm_cmpgt_ps(qk, zero), qk));
    }
#endif
    for (; k < kBins; ++k) {
        const float a = x0[2 * k], b = x0[2 * k + 1];
        const float sr = s->lookSteering[2 * k], si = s->lookSteering[2 * k + 1];
        const float yr = x1[2 * k] * sr - x1[2 * k + 1] * si;
        const float yi = x1[2 * k] * si + x1[2 * k + 1] * sr;

        // X0 conj(Y)
        s->crossPsd[2 * k] = kKeep * s->crossPsd[2 * k] + kNew * (a * yr + b * yi);
        s->crossPsd[2 * k + 1] = kKeep * s->crossPsd[2 * k + 1] + kNew * (b * yr - a * yi);
        s->autoPsd0[k] = kKeep * s->autoPsd0[k] + kNew * FlooredPower(a, b);
        s->autoPsd1[k] = kKeep * s->autoPsd1[k] + kNew * FlooredPower(yr, yi);

        const float prod = s->autoPsd0[k] * s->autoPsd1[k];
        const float root = static_cast<float>(std::sqrt(static_cast<double>(prod)));
        const double den = static_cast<double>(root) + kGuard;
        s->measuredCoh[2 * k] = static_cast<float>(static_cast<double>(s->crossPsd[2 * k]) / den);
        s->measuredCoh[2 * k + 1] = static_cast<float>(static_cast<double>(s->crossPsd[2 * k + 1]) / den);

        // Positive only for diffuse < r < 1; r at 1 (a zero denominator) or
        // above gives 0 instead of an infinite or negative ratio.
        const float r = s->measuredCoh[2 * k];
        float q = 0.0f;
        if (r < 1.0f) q = (s->diffuseCoh[k] - r) / (r - 1.0f);
        ratio[k] = q > 0.0f ? q : 0.0f;
    }
}
