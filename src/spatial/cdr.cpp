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
    for (int k = 0; k < kBins; ++k) {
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
