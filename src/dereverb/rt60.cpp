// RT60 estimation by maximum-likelihood fits of free decays. A decay is taken
// as white noise under an exponentially falling envelope; for a model with
// per-sample amplitude decay a, the log-likelihood maximised over the noise
// power is -(N/2) (ln(2 pi E / N) + (N - 1) ln a + 1), E being the energy of
// the decay with the model's envelope taken out. The threshold at 0 makes a
// loud decay (large E) vote for the shortest model whatever its length.
#include "dereverb/rt60.h"

#include <cmath>
#include <cstdlib>

#include "dsp/spectrum.h"

const float kRt60LogDecay[kRt60Models] = {
    -0.0043173f, -0.0028782f, -0.0021587f, -0.0017269f, -0.0014391f, -0.0012335f,
    -0.0010793f, -0.0009594f, -0.0008635f, -0.000785f,  -0.0007196f,
};

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kEnergyFloor = 1e-12f;
// 1 - 0.996 in single precision: a time constant of about 250 frames (4 s).
constexpr float kSmoothNew = 0.0040000081f;
constexpr float kSmoothOld = 0.996f;

struct DecayTemplates {
    float t[kRt60Models][kRt60Span];
    DecayTemplates()
    {
        // RT_k x 8000 = (2 + k) x 800 exactly; extended precision keeps each
        // value correctly rounded to float.
        const long double ln1000 = logl(1000.0L);
        for (int32_t k = 0; k < kRt60Models; ++k)
            for (int32_t n = 0; n < kRt60Span; ++n)
                t[k][n] = static_cast<float>(expl(2.0L * ln1000 * n / (static_cast<long double>(2 + k) * 800.0L)));
    }
};

}  // namespace

const float* Rt60_DecayTemplates()
{
    static const DecayTemplates templates;
    return &templates.t[0][0];
}

Rt60Estimator* Rt60_Create()
{
    auto* est = static_cast<Rt60Estimator*>(calloc(1, sizeof(Rt60Estimator)));
    est->decimation = 2;
    est->latestRt60 = 0.3f;
    est->smoothedRt60 = 0.3f;
    float rt = 0.2f;
    for (int32_t k = 0; k < kRt60Models; ++k) {
        est->candidates[k] = rt;
        rt += 0.1f;
    }
    Rt60_DecayTemplates();      // builds the shared table now rather than inside a frame
    return est;
}

void Rt60_Free(Rt60Estimator* est) { free(est); }

void Rt60_Feed(Rt60Estimator* est, const float* x, int32_t count)
{
    const int32_t step = est->decimation;
    int32_t n = count;
    if (est->fill + count / step > kRt60BufLen) n = (kRt60BufLen - est->fill) * step;
    // The bound on fill also covers an odd count, whose last sample would
    // otherwise land one past the buffer.
    for (int32_t i = 0; i < n && est->fill < kRt60BufLen; i += step) est->decayBuf[est->fill++] = x[i];
    if (est->fill >= kRt60Span) {
        Rt60_Analyze(est);
        est->fill = 0;
    }
    est->smoothedRt60 = kSmoothNew * est->latestRt60 + kSmoothOld * est->smoothedRt60;
}

void Rt60_Analyze(Rt60Estimator* est)
{
    float var[kRt60Blocks], lo[kRt60Blocks], hi[kRt60Blocks];
    for (int32_t b = 0; b < kRt60Blocks; ++b) {
        const float* x = est->decayBuf + b * kRt60Block;
        var[b] = Frame_Variance256(x);
        float mn = 1.0f, mx = -1.0f;
        for (int32_t i = 0; i < kRt60Block; ++i) {
            if (x[i] < mn) mn = x[i];
            if (x[i] > mx) mx = x[i];
        }
        lo[b] = mn;
        hi[b] = mx;
    }
    int32_t ref = 0, run = 0;
    for (int32_t b = 1; b < kRt60Blocks; ++b) {
        if (!(var[ref] > var[b] && hi[ref] > hi[b] && lo[b] > lo[ref])) break;
        ref = b;
        ++run;
    }
    if (run >= kRt60MinRun) est->latestRt60 = Rt60_Vote(est, Rt60_FitDecay(est->decayBuf, run));
}

int32_t Rt60_FitDecay(const float* x, int32_t blocks)
{
    const int32_t n = kRt60Block * blocks;
    const float nf = static_cast<float>(n);
    const float* templates = Rt60_DecayTemplates();
    float best = 0.0f;
    int32_t bestIdx = 0;
    for (int32_t k = 0; k < kRt60Models; ++k) {
        const float* t = templates + k * kRt60Span;
        float e = 0.0f;
        for (int32_t i = 0; i < n; ++i) e += x[i] * x[i] * t[i];
        if (e < kEnergyFloor) e = kEnergyFloor;
        const float ll = -(nf / 2.0f) * (logf(e * kTwoPi / nf) + (nf - 1.0f) * kRt60LogDecay[k] + 1.0f);
        if (ll > best) {
            best = ll;
            bestIdx = k;
        }
    }
    return bestIdx;
}

float Rt60_Vote(Rt60Estimator* est, int32_t idx)
{
    if (est->voteCount <= kRt60Votes) ++est->voteCount;
    const int32_t old = est->voteRing[est->votePos];
    est->voteRing[est->votePos] = idx;
    est->votePos = (est->votePos + 1) % kRt60Votes;
    ++est->voteHist[idx];
    if (est->voteCount > kRt60Votes) --est->voteHist[old];
    int32_t best = 0;
    for (int32_t k = 1; k < kRt60Models; ++k)
        if (est->voteHist[k] > est->voteHist[best]) best = k;
    return est->candidates[best];
}
