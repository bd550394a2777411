// Two-microphone spatial processor, one 256-sample frame per call.
//
// Both microphones go through one two-channel STFT frame; their spectra, on a
// x 32768 scale, feed the coherence estimators (look directions 90, 70 and 110
// degrees), the direction search and the beamformer. The noise-reduction gains
// decide what is speech: bins with a gain above 0.4 form the mask, and the
// smoothed energy of the bins above 0.05 makes the frame a speech frame.
//
// Output by noise-suppression mode: mode 1 applies the noise-reduction gains
// (with the spatial switch on, also the coherence post-filter and a make-up
// gain of 1.756); the other modes pass the (beamformed) microphone 1 on.
//
// Direction gains: in mode 1 they are the direction gate's gains in speech
// frames and 0 elsewhere, so with the spatial switch on the pipeline mutes
// non-speech frames, and also speech frames whose direction lies 45 degrees or
// more off broadside, or for which the search found no direction (it reports
// 0, which the gate treats as 90 degrees off broadside). In other modes they
// are 1.
//
// The post-filter gains of a non-speech frame are formed by the same rule as
// in speech frames (from this frame's coherence ratios), so they are always
// defined and never carried over from an earlier frame.
#include "spatial/dual_mic.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsp/simd.h"
#include "dsp/spectrum.h"
#include "frame/stage_probe.h"

namespace {

constexpr float kSpecScale = 32768.0f;
constexpr float kMode1MakeUp = 1.756f;
const float kLook90 = static_cast<float>(kPi / 2.0);            // 1.5707964
const float kLook70 = static_cast<float>(7.0 * kPi / 18.0);     // 1.2217305
const float kLook110 = static_cast<float>(11.0 * kPi / 18.0);   // 1.9198622
constexpr int kStatsFirstBin = 4;       // 100 Hz < f
constexpr int kStatsLastBin = 239;      // f < 7500 Hz
constexpr int kSmoothHalf = 10;         // the frequency smoother spans 21 bins

void Mask(const float* g, double threshold, float* m)
{
    for (int k = 0; k < kBins; ++k) m[k] = std::fabs(static_cast<double>(g[k])) > threshold ? 1.0f : 0.0f;
}

// max(floor, 1 - sqrt(c / (q + 1))), in double precision.
float RatioGain(float q, double c)
{
    const double v = 1.0 - std::sqrt(c / (static_cast<double>(q) + 1.0));
    return static_cast<float>(std::max(0.1, v));
}

// RatioGain of every bin, two at a time in double precision.
void RatioGains(const float* q, double c, float* out)
{
    int k = 0;
#ifdef MURMEX_SIMD
    const __m128d cc = _mm_set1_pd(c), one = _mm_set1_pd(1.0), floor = _mm_set1_pd(0.1);
    for (; k + 2 <= kBins; k += 2) {
        const __m128d qd = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + k))));
        const __m128d v = _mm_sub_pd(one, _mm_sqrt_pd(_mm_div_pd(cc, _mm_add_pd(qd, one))));
        // std::max(0.1, v): v where 0.1 < v, else 0.1 (a NaN v gives 0.1).
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_castps_si128(_mm_cvtpd_ps(_mm_max_pd(v, floor))));
    }
#endif
    for (; k < kBins; ++k) out[k] = RatioGain(q[k], c);
}

// Frame statistics on microphone 1 as analysed; returns the speech flag.
int32_t UpdateStatistics(DualMicState* s, const float* x0, const float* g)
{
    float p[kBins];
    for (int k = 0; k < kBins; ++k) {
        const float re = x0[2 * k], im = x0[2 * k + 1];
        p[k] = static_cast<float>(std::max(static_cast<double>(re * re + im * im), 1e-20));
    }
    float e = 0.0f;
    for (int k = 0; k < kBins; ++k)
        if (static_cast<double>(g[k]) > 0.05) e += p[k];
    e = e / 256.0f;
    float sp = 0.0f, np = 0.0f;
    for (int k = kStatsFirstBin; k <= kStatsLastBin; ++k) {
        if (static_cast<double>(g[k]) > 0.14) sp += p[k];
        if (static_cast<double>(g[k]) < 0.2) np += p[k];
    }
    const float ratio = static_cast<float>(static_cast<double>(sp) / (static_cast<double>(np) + 1e-15));
    s->ratioFast = static_cast<float>(0.3 * static_cast<double>(s->ratioFast) + 0.7 * static_cast<double>(ratio));
    s->ratioSlow = static_cast<float>(0.9 * static_cast<double>(s->ratioSlow) + 0.1 * static_cast<double>(ratio));
    s->energySmooth = static_cast<float>(0.6 * static_cast<double>(s->energySmooth) + 0.4 * static_cast<double>(e));
    return static_cast<double>(s->energySmooth) > 0.01 ? 1 : 0;
}

// 21 taps of 0.05 with 0.1 on the bin above the centre (they sum to 1.1);
// the 10 bins at either edge keep their own values.
void SmoothAcrossBins(float* gain)
{
    float c[2 * kSmoothHalf + 1];
    for (float& v : c) v = 0.05f;
    c[kSmoothHalf + 1] = 0.1f;
    // Every output adds its 21 terms from the lowest bin up, starting at 0;
    // the loop over outputs inside keeps that order while running over
    // consecutive bins.
    float sm[kBins];
    for (int k = kSmoothHalf; k < kBins - kSmoothHalf; ++k) sm[k] = 0.0f;
    for (int i = 0; i <= 2 * kSmoothHalf; ++i)
        for (int k = kSmoothHalf; k < kBins - kSmoothHalf; ++k) sm[k] = sm[k] + c[i] * gain[k - kSmoothHalf + i];
    for (int k = kSmoothHalf; k < kBins - kSmoothHalf; ++k) gain[k] = sm[k];
}

// Gain v of mode 1 with the spatial switch on.
void Mode1Gains(float ratioSlow, const float* post, float* v)
{
    if (ratioSlow > 0.1f && ratioSlow < 0.8f) {
        for (int k = 0; k < kBins; ++k) v[k] = k < 32 ? 1.0f : std::max(0.5f, post[k]);
    } else {
        for (int k = 0; k < kBins; ++k) {
            if (k <= 3) {
                v[k] = 0.1f;
            } else if (k <= 6) {
                v[k] = 0.5f;
            } else {
                // Falls linearly from 4.5 kHz, then faster from 6 kHz, to 0 at 8 kHz.
                float r = 1.0f;
                if (k > 144) r = 1.0f - static_cast<float>(k - 144) / 112.0f;
                if (k > 192) r = r * (1.0f - static_cast<float>(k - 192) / 64.0f);
                v[k] = std::max(0.1f, post[k] * r);
            }
        }
    }
    for (int k = 0; k < kBins; ++k) v[k] = std::min(1.0f, v[k]);
}

void Beamform(MvdrState* mv, float* pair)
{
    float* x0 = pair;
    const float* x1 = pair + kSpecFloats;
    for (int k = 1; k < kBins; ++k) {
        Mvdr_BinWeights(mv, k);
        const float* w = mv->weights[k];
        // conj(w0) X0 + conj(w1) X1
        const float ar = w[0] * x0[2 * k] + w[1] * x0[2 * k + 1];
        const float ai = w[0] * x0[2 * k + 1] - w[1] * x0[2 * k];
        const float br = w[2] * x1[2 * k] + w[3] * x1[2 * k + 1];
        const float bi = w[2] * x1[2 * k + 1] - w[3] * x1[2 * k];
        x0[2 * k] = ar + br;
        x0[2 * k + 1] = ai + bi;
    }
}

}  // namespace

DualMicState* DualMic_Create()
{
    auto* s = static_cast<DualMicState*>(calloc(1, sizeof(DualMicState)));
    s->doaSearch = Doa_Create();
    s->mvdr = Mvdr_Create();
    s->cdr90 = Cdr_Create();
    s->cdr70 = Cdr_Create();
    s->cdr110 = Cdr_Create();
    s->energySmooth = 0.0f;
    s->ratioFast = 0.0f;
    s->ratioSlow = 0.0f;
    s->doaDeg = 90.0f;
    for (float*& b : s->micCopy) b = static_cast<float*>(calloc(kFrameLen, sizeof(float)));
    return s;
}

void DualMic_Wire(DualMicState* s, float* dualMicSpec, const uint8_t* spatialOn, const int32_t* nsMode,
                  const float* echoSuppOff, const uint8_t* echoPathOn)
{
    s->dualMicSpec = dualMicSpec;
    s->spatialOn = spatialOn;
    s->nsMode = nsMode;
    s->echoSuppOff = echoSuppOff;
    s->echoPathOn = echoPathOn;
}

const float* DualMic_Process(DualMicState* s, const float* g, const EchoSuppOutput* echoOut, float* const* channels,
                             float* out)
{
    // The switches as they stand at the start of the frame.
    const bool spatialOn = *s->spatialOn != 0;
    const int32_t nsMode = *s->nsMode;
    const bool echoGains = echoOut && *s->echoPathOn != 0 && *s->echoSuppOff == 0.0f;
    StftFrame* stft = s->mvdr->stft;
    DoaState* doa = s->doaSearch;
    STAGE_MARK(kStageSpatialAnalysis);

    float m[kBins];
    Mask(g, 0.4, m);

    // Both microphones are copied first, since out may be one of them.
    memcpy(s->micCopy[0], channels[0], sizeof(float) * kFrameLen);
    memcpy(s->micCopy[1], channels[1], sizeof(float) * kFrameLen);
    Stft_Analyze(stft, s->micCopy[0], 0);
    Stft_Analyze(stft, s->micCopy[1], 1);
    float x[kPairFloats];
    for (int c = 0; c < 2; ++c)
        for (int f = 0; f < kSpecFloats; ++f) x[c * kSpecFloats + f] = stft->spec[c][f] * kSpecScale;

    const int32_t speech = UpdateStatistics(s, x, g);
    // A pause near broadside forgets the direction scores, so the next
    // utterance is searched afresh.
    if (speech == 0 && s->doaDeg >= 60.0f && s->doaDeg <= 120.0f)
        memset(doa->srpSmooth, 0, sizeof(doa->srpSmooth));

    float masked[kPairFloats];
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < kBins; ++k) {
            masked[c * kSpecFloats + 2 * k] = x[c * kSpecFloats + 2 * k] * m[k];
            masked[c * kSpecFloats + 2 * k + 1] = x[c * kSpecFloats + 2 * k + 1] * m[k];
        }
    STAGE_MARK(kStageSpatialCdr);
    float q90[kBins], q70[kBins], q110[kBins];
    Cdr_Estimate(s->cdr90, kLook90, masked, q90);
    Cdr_Estimate(s->cdr70, kLook70, masked, q70);
    Cdr_Estimate(s->cdr110, kLook110, masked, q110);

    STAGE_MARK(kStageSpatialDoa);
    if (speech == 1) {
        float w[kBins];
        RatioGains(q90, 1.6, w);
        if (s->ratioFast >= 1.0f) {
            s->doaDeg = Doa_EstimateWeighted(doa, x, m, w);
        } else {
            // Little speech energy: a looser mask and the plain search; the
            // covariance update below takes this mask too.
            Mask(g, 0.1, m);
            s->doaDeg = Doa_EstimatePlain(doa, x, m);
        }
        if (static_cast<double>(s->ratioFast) < 0.4) s->doaDeg = 90.0f;
    }

    const float* q = q90;
    if (s->doaDeg > 60.0f && s->doaDeg < 80.0f) q = q70;
    else if (s->doaDeg > 100.0f && s->doaDeg < 120.0f) q = q110;
    float post[kBins];
    RatioGains(q, 1.1, post);
    SmoothAcrossBins(post);

    if (spatialOn) {
        Doa_DirectionGain(doa, s->doaDeg, speech);
        STAGE_MARK(kStageSpatialMvdr);
        Mvdr_UpdateCovariance(s->mvdr, x, s->doaDeg, speech, m, post);
        if (speech == 1 && s->doaDeg >= 60.0f && s->doaDeg <= 120.0f) Beamform(s->mvdr, x);
    }

    STAGE_MARK(kStageSpatialSynthesis);
    float* y = stft->spec[0];
    if (nsMode == 1) {
        if (spatialOn) {
            float v[kBins];
            Mode1Gains(s->ratioSlow, post, v);
            for (int k = 0; k < kBins; ++k)
                for (int p = 0; p < 2; ++p) y[2 * k + p] = x[2 * k + p] * g[k] * v[k] * kMode1MakeUp / kSpecScale;
        } else {
            for (int k = 0; k < kBins; ++k)
                for (int p = 0; p < 2; ++p) y[2 * k + p] = x[2 * k + p] * g[k] / kSpecScale;
        }
    } else {
        for (int f = 0; f < kSpecFloats; ++f) y[f] = x[f] / kSpecScale;
    }

    if (echoGains) {
        Spec_ApplyGain(y, echoOut->gain, y);
        if (nsMode == 2) Spec_Add(y, echoOut->comfortNoise, y);
    }
    memcpy(s->dualMicSpec, y, sizeof(float) * kSpecFloats);
    Stft_Synthesize(stft, out, 0);

    if (nsMode == 1) {
        const float sf = static_cast<float>(speech);
        for (int i = 0; i < kFrameLen; ++i) doa->outGain[i] = sf * doa->dirGain[i];
    } else {
        for (float& v : doa->outGain) v = 1.0f;
    }
    return doa->outGain;
}

void DualMic_Free(DualMicState* s)
{
    if (!s) return;
    for (float* b : s->micCopy) free(b);
    free(s->cdr90);
    free(s->cdr70);
    free(s->cdr110);
    Mvdr_Free(s->mvdr);
    free(s->doaSearch);
    free(s);
}
