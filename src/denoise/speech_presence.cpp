// Speech presence: the conditional presence probability of a bin given its
// a-priori absence estimate and SNRs, and the a-priori absence estimate from
// the a-priori SNR averaged locally (3 bins), globally (31 bins) and over the
// whole frame, with a check that keeps narrow-band noise peaks from counting
// as speech.
#include <cmath>

#include "denoise/noise_est.h"
#include "dsp/spectrum.h"

namespace {

constexpr float kSnrLoDb = -15.0f;
constexpr float kSnrHiDb = -10.0f;
constexpr float kPmin = 0.005f;
constexpr float kQMax = 0.998f;
constexpr float kPresenceQMax = 0.9f;       // without indicators, q at or above this is judged absent
constexpr int kBandMeanFirst = 2;           // zero-based first bin of the band mean
constexpr int32_t kNarrowBandFrames = 120;  // the narrow-band check needs a settled slow noise average
constexpr int kNarrowBandFirst = 7;
constexpr int kNarrowBandLast = 248;
constexpr float kNarrowBandRatio = 2.5f;

inline float ToDb(float x) { return x > 0.0f ? 10.0f * log10f(x) : -100.0f; }

}  // namespace

// A value more than 1 % (0.04 dB) clear of either threshold is classed
// without the logarithm, whose error is a few units in the last place, far
// inside that margin.
void NoiseSup_SnrPowerToProb(const float* x, float* out)
{
    constexpr float kClearlyLow = 0.031622777f * 0.99f;    // 10^-1.5
    constexpr float kClearlyHigh = 0.1f * 1.01f;
    for (int k = 0; k < kBins; ++k) {
        const float xk = x[k];
        if (xk > 0.0f && xk < kClearlyLow) {
            out[k] = kPmin;
        } else if (xk > kClearlyHigh) {
            out[k] = 1.0f;
        } else {
            const float t = ToDb(xk);
            if (t <= kSnrLoDb) out[k] = kPmin;
            else if (t >= kSnrHiDb) out[k] = 1.0f;
            else out[k] = kPmin + (1.0f - kPmin) * (t - kSnrLoDb) / (kSnrHiDb - kSnrLoDb);
        }
    }
}

namespace {

// Frame-level presence from the mean a-priori SNR zf: 1 while the frame's SNR
// rises or stays within 10 dB of its last peak, falling to pmin 15 dB below.
float FramePresence(AbsenceEstState* est, float zf)
{
    float p;
    if (zf <= 0.0f) {
        p = kPmin;
    } else {
        const float t = 10.0f * log10f(zf);
        if (t <= kSnrLoDb) {
            p = kPmin;
        } else if (zf >= est->zetaFramePrev) {
            est->zetaPeakDb = t < 0.0f ? 0.0f : (t > 10.0f ? 10.0f : t);
            p = 1.0f;
        } else if (t >= est->zetaPeakDb - 10.0f) {
            p = 1.0f;
        } else if (t <= est->zetaPeakDb - 15.0f) {
            p = kPmin;
        } else {
            p = kPmin + (1.0f - kPmin) * (t - est->zetaPeakDb + 15.0f) / 5.0f;
        }
    }
    est->zetaFramePrev = zf;
    return p;
}

}  // namespace

void AbsenceEst_Init(AbsenceEstState* est, float* work)
{
    est->beta = 0.7f;
    Window_HannNormalized(3, est->localWin);
    Window_HannNormalized(kGlobalWinLen, est->globalWin);
    est->bandLo = 17;
    est->bandHi = 113;
    est->frameLo = 3;
    est->frameHi = 257;
    for (float& z : est->zetaAvg) z = 0.0f;
    est->zetaFramePrev = 0.0f;
    est->zetaPeakDb = 0.0f;
    est->work = work;
}

void NoiseSup_PresenceProb(const float* q, const float* xi, const float* v, const float* indicators, float* out)
{
    for (int k = 0; k < kBins; ++k) {
        const float qk = q[k];
        const bool active = indicators ? roundf(indicators[k]) == 1.0f : (qk > 0.0f && qk < kPresenceQMax);
        float p = 0.0f;
        if (active) p = 1.0f / (1.0f + qk / (1.0f - qk) * (1.0f + xi[k]) * expf(-v[k]));
        if (qk == 0.0f) p = 1.0f;
        out[k] = p;
    }
}

void NoiseSup_SnrToProb(const float* x, float lo, float hi, float pmin, float* out)
{
    for (int k = 0; k < kBins; ++k) {
        const float xk = x[k];
        if (xk <= lo) out[k] = pmin;
        else if (xk >= hi) out[k] = 1.0f;
        else out[k] = pmin + (1.0f - pmin) * (xk - lo) / (hi - lo);
    }
}

// Work area: the local probability in [0, 257), the smoothing output and then
// the global probability in [257, 544); q is written over the local one.
void NoiseSup_AbsenceProb(AbsenceEstState* est, const float* xi, int32_t frameIndex, const float* noiseSlow,
                          float* out)
{
    float* pLocal = est->work;
    float* conv = est->work + kBins;
    Spec_Smooth(est->zetaAvg, est->beta, xi);

    Fir257_Convolve(est->localWin, 3, est->zetaAvg, conv);
    NoiseSup_SnrPowerToProb(conv + 1, pLocal);

    const int32_t bandCount = est->bandLo + est->bandHi - 5;
    float sum = 0.0f;
    for (int32_t k = kBandMeanFirst; k < kBandMeanFirst + bandCount; ++k) sum += pLocal[k];
    const float m = sum / static_cast<float>(bandCount);
    if (m < 0.25f)
        for (int32_t k = est->bandLo - 1; k <= est->bandHi - 1; ++k) pLocal[k] = kPmin;
    if (m < 0.5f && frameIndex > kNarrowBandFrames) {
        for (int j = kNarrowBandFirst; j <= kNarrowBandLast; ++j) {
            if (noiseSlow[j] > kNarrowBandRatio * (noiseSlow[j - 2] + noiseSlow[j + 2]))
                pLocal[j - 1] = pLocal[j] = pLocal[j + 1] = kPmin;
        }
    }

    constexpr int half = (kGlobalWinLen - 1) / 2;
    Fir257_Convolve(est->globalWin, kGlobalWinLen, est->zetaAvg, conv);
    float* pGlobal = conv;
    NoiseSup_SnrPowerToProb(conv + half, pGlobal);

    float zsum = 0.0f;
    for (int32_t k = est->frameLo - 1; k <= est->frameHi - 1; ++k) zsum += est->zetaAvg[k];
    const float zf = zsum / static_cast<float>(est->frameHi - est->frameLo + 1);
    const float pFrame = FramePresence(est, zf);

    for (int k = 0; k < kBins; ++k) {
        const float q = 1.0f - pLocal[k] * pGlobal[k] * pFrame;
        out[k] = q < kQMax ? q : kQMax;
    }
}
