// Feed-forward dynamics processor, sample by sample: instantaneous level in
// dB -> static curve (limiter, compressor or expander, optional soft knee; the
// gate compares with its threshold) -> gain in dB smoothed with attack and
// release (expander and gate also with hold) -> gain applied. A limiter delays
// its signal path by a short look-ahead so the gain falls before a peak lands.
//
// Beyond the plain algorithm, settings are made safe as they are stored: a
// mode outside 0..3 is clamped, a ratio below 1 acts as 1, negative or NaN
// times act as 0 (instant) rather than giving a smoothing coefficient above 1,
// and an in-place block longer than the side buffer is run in side-buffer
// sized pieces rather than overrunning it. The measured level is capped at
// that of the largest float (NaN counts as that loud), so an infinite or NaN
// sample can pull the smoothed gain down but never make it infinite or NaN:
// the gain always recovers once the input is sane.
#include "dsp/dynamics.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsp/numeric.h"

namespace {

constexpr float kLn9 = 2.19722457733622f;     // after one time constant 8/9 of a step is followed
constexpr float kMaxLevelDb = 770.7f;           // 20 log10 of the largest float, rounded up

struct ModeDefaults {
    float thresholdDb, attackMs, releaseMs, kneeDb, ratio, holdMs, floorDb;
};

constexpr ModeDefaults kDefaults[4] = {
    {-3.0f, 2.0f, 200.0f, 0.0f, 1.0f, 0.0f, 0.0f},      // limiter
    {-10.0f, 50.0f, 200.0f, 0.0f, 5.0f, 0.0f, 0.0f},    // compressor
    {-40.0f, 800.0f, 1.0f, 0.0f, 5.0f, 0.0f, 0.0f},     // expander
    {-60.0f, 800.0f, 1.0f, 0.0f, 1.0f, 0.0f, -60.0f},   // gate
};

constexpr float DynamicsParams::*kFields[kDynamicsParamCount] = {
    &DynamicsParams::off,         &DynamicsParams::mode,     &DynamicsParams::makeupDb, &DynamicsParams::thresholdDb,
    &DynamicsParams::attackMs,    &DynamicsParams::releaseMs, &DynamicsParams::kneeDb,  &DynamicsParams::ratio,
    &DynamicsParams::holdMs,      &DynamicsParams::floorDb,
};

int32_t ClampMode(int32_t m) { return m < 0 ? 0 : (m > 3 ? 3 : m); }

float SmoothingCoef(float ms, float fs)
{
    const float samples = ms / 1000.0f * fs;
    if (!(samples > 0.0f)) return 0.0f;
    return expf(-kLn9 / samples);
}

int32_t RoundToInt(float v)
{
    const double r = std::round(static_cast<double>(v));
    if (std::isnan(r)) return 0;
    if (r >= 2147483647.0) return INT32_MAX;
    if (r <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(r);
}

int32_t Ratio(const DynamicsState* d)
{
    const int32_t r = Float_ToInt(d->params.ratio);
    return r < 1 ? 1 : r;
}

void ResetGain(DynamicsState* d)
{
    d->smoothedGainDb = 0.0f;
    d->fallCount = 0;
    d->riseCount = 0;
}

// One span that fits the side buffer (or any span when not in place).
void ProcessSpan(DynamicsState* d, const float* in, float* out, int32_t n)
{
    const float* det = in;
    if (d->lookAhead) {
        if (in == out) {
            memcpy(d->sideBuf, in, sizeof(float) * n);
            det = d->sideBuf;
        }
        // In place and longer than one 16 kHz frame the line passes the block
        // undelayed, so 48 kHz bypass blocks are limited without look-ahead.
        Delay_Process(d->lookAhead, in, out, n);
    }
    const float threshold = d->params.thresholdDb;
    const float floorDb = d->params.floorDb;
    for (int32_t i = 0; i < n; ++i) {
        const float x = det[i];
        const float mag = std::fabs(d->makeup * x);
        // The 1e-6 floor makes silence read as -120 dB rather than -inf.
        const float e =
            fminf(20.0f * log10f(static_cast<float>(static_cast<double>(mag) + 1e-6)), kMaxLevelDb);
        switch (d->mode) {
        case kDynLimiter:
        case kDynCompressor: {
            const float t = Dynamics_CurveDb(d, e) - e;
            const float coef = t > d->smoothedGainDb ? d->releaseCoef : d->attackCoef;
            d->smoothedGainDb = (1.0f - coef) * t + coef * d->smoothedGainDb;
            break;
        }
        case kDynExpander: Dynamics_SmoothGain(d, Dynamics_CurveDb(d, e) - e); break;
        default: Dynamics_SmoothGain(d, e >= threshold ? 0.0f : floorDb); break;
        }
        const float s = d->lookAhead ? out[i] : x;
        out[i] = powf(10.0f, d->smoothedGainDb / 20.0f) * s * d->makeup;
    }
}

}  // namespace

DynamicsState* Dynamics_Create(uint32_t mode, int32_t sampleRate)
{
    auto* d = static_cast<DynamicsState*>(calloc(1, sizeof(DynamicsState)));
    d->mode = static_cast<int32_t>(mode > 3 ? 3 : mode);
    d->sampleRate = sampleRate;
    d->params.off = 0.0f;
    d->params.mode = static_cast<float>(d->mode);
    d->params.makeupDb = 0.0f;
    for (uint32_t s = 0; s < kDynamicsParamCount; ++s) Dynamics_SetParam(d, &d->params.off, s);

    d->lookAheadMs = Float_ToInt(fminf(10.0f, 2.0f * d->params.attackMs));
    if (d->mode == kDynLimiter && d->lookAheadMs > 0) {
        d->lookAhead = Delay_Create(Ms_ToSamples(static_cast<float>(d->lookAheadMs), sampleRate));
        const int64_t side = static_cast<int64_t>(sampleRate) * kFrameLen / kRate16k;
        d->sideLen = side > 0 ? static_cast<int32_t>(side) : 1;
        d->sideBuf = static_cast<float*>(calloc(d->sideLen, sizeof(float)));
    }
    ResetGain(d);
    return d;
}

void Dynamics_Free(DynamicsState* d)
{
    if (!d) return;
    if (d->lookAhead) {
        free(d->sideBuf);
        Delay_Free(d->lookAhead);
    }
    free(d);
}

void Dynamics_UpdateTimes(DynamicsState* d)
{
    const float fs = static_cast<float>(d->sampleRate);
    d->attackCoef = SmoothingCoef(d->params.attackMs, fs);
    d->releaseCoef = SmoothingCoef(d->params.releaseMs, fs);
    // One below the largest integer, so the hold counters can always pass it.
    const int32_t hold = RoundToInt(fs * (d->params.holdMs / 1000.0f));
    d->holdSamples = hold < INT32_MAX ? hold : INT32_MAX - 1;
}

int32_t Dynamics_SetParam(DynamicsState* d, const float* v, uint32_t selector)
{
    if (selector > kDynamicsParamCount) return 0;
    if (selector == kDynamicsParamCount) {
        for (uint32_t s = 0; s < kDynamicsParamCount; ++s) Dynamics_SetParam(d, v, s);
        return 0;
    }
    const float value = v[selector];
    d->params.*kFields[selector] = value;
    switch (selector) {
    case 0: d->off = Float_ToInt(value); break;
    case 1: {
        d->mode = ClampMode(Float_ToInt(value));
        d->params.mode = static_cast<float>(d->mode);
        const ModeDefaults& m = kDefaults[d->mode];
        d->params.thresholdDb = m.thresholdDb;
        d->params.attackMs = m.attackMs;
        d->params.releaseMs = m.releaseMs;
        d->params.kneeDb = m.kneeDb;
        d->params.ratio = m.ratio;
        d->params.holdMs = m.holdMs;
        d->params.floorDb = m.floorDb;
        Dynamics_UpdateTimes(d);
        ResetGain(d);
        break;
    }
    case 2: d->makeup = powf(10.0f, d->params.makeupDb / 20.0f); break;
    case 4:
    case 5:
    case 8: Dynamics_UpdateTimes(d); break;
    default: break;
    }
    return 0;
}

float Dynamics_SmoothGain(DynamicsState* d, float t)
{
    float g = d->smoothedGainDb;
    if (t > g) {
        d->fallCount = 0;
        if (d->riseCount > d->holdSamples)
            g = (1.0f - d->releaseCoef) * t + d->releaseCoef * g;
        else
            ++d->riseCount;
    } else {
        d->riseCount = 0;
        if (d->fallCount > d->holdSamples)
            g = (1.0f - d->attackCoef) * t + d->attackCoef * g;
        else
            ++d->fallCount;
    }
    d->smoothedGainDb = g;
    return g;
}

float Dynamics_CurveDb(const DynamicsState* d, float e)
{
    const float T = d->params.thresholdDb;
    const float W = d->params.kneeDb;
    const float R = static_cast<float>(Ratio(d));
    const float halfW = W / 2.0f;
    switch (d->mode) {
    case kDynLimiter:
        if (W <= 0.0f) return fminf(T, e);
        if (e > T + halfW) return T;
        if (e < T - halfW) return e;
        {
            const float u = (e - T) + halfW;
            return e - u * u / (2.0f * W);
        }
    case kDynCompressor:
        if (W <= 0.0f) return e >= T ? (e - T) / R + T : e;
        if (e > T + halfW) return (e - T) / R + T;
        if (e < T - halfW) return e;
        {
            const float u = (e - T) + halfW;
            return e + (1.0f / R - 1.0f) * (u * u) / (2.0f * W);
        }
    case kDynExpander:
        if (W <= 0.0f) return e >= T ? e : (e - T) * R + T;
        if (e > T + halfW) return e;
        if (e < T - halfW) return (e - T) * R + T;
        {
            const float u = (e - T) - halfW;
            return e + (1.0f - R) * (u * u) / (2.0f * W);
        }
    default: return e;
    }
}

int32_t Dynamics_Process(DynamicsState* d, const float* in, float* out, int32_t count)
{
    if (count <= 0) return 0;
    if (d->off != 0) {
        if (in != out) memcpy(out, in, sizeof(float) * count);
        return 0;
    }
    if (d->lookAhead && in == out && count > d->sideLen) {
        for (int32_t at = 0; at < count; at += d->sideLen) {
            const int32_t n = count - at < d->sideLen ? count - at : d->sideLen;
            ProcessSpan(d, in + at, out + at, n);
        }
        return 0;
    }
    ProcessSpan(d, in, out, count);
    return 0;
}
