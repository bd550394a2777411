// Residual-echo suppressor: leakage estimate from the correlation of the
// block-power changes of the removed echo and of the canceller's output,
// residual-echo tracker, decision-directed Wiener gains, minimum-tracking
// noise floor and random-phase comfort noise.
//
// Deliberate deviations from the plain algorithm: the noise floor is held at
// or above kEchoSuppFloorMin (see echo_supp.h), and a block whose arithmetic
// overflows (absurdly large but finite input) restarts the estimates instead
// of keeping infinities or NaNs in the state.
#include "echo/echo_supp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsp/rand.h"
#include "dsp/simd.h"
#include "dsp/spectrum.h"

namespace {

// Added to denominators so that a zero power gives a large finite quotient instead of a division
// by zero; kEpsF is the same value for the single-precision steps.
constexpr double kEps = 2.2204e-16;
constexpr float kEpsF = static_cast<float>(kEps);
// Lowest gain any bin gets, so at most 40 dB of amplitude reduction.
constexpr float kGainMin = 0.01f;
constexpr float kPostMax = 100.0f;
constexpr float kPriorMax = 100.0f;
constexpr double kTrackerFall = 0.85;       // per block: about 100 ms to fall 10 dB
constexpr float kTwoPi = 6.2831855f;

// Starting leakage numerator and denominator; EchoSupp_Reset leaves both alone, so Create and
// Restart set them.
constexpr float kLeakNumInit = 0.1f;
constexpr float kLeakDenInit = 1.0f;

// Forward transform of [256 zeros, block]: the block's spectrum as the
// second half of an overlap-save frame.
void BlockSpectrum(FftSetup* fft, const float* block, float* spec)
{
    memset(spec, 0, sizeof(float) * kFrameLen);
    memcpy(spec + kFrameLen, block, sizeof(float) * kFrameLen);
    RealFft_Transform(fft, spec, spec, kFftForward);
}

float Sum(const float* x)
{
    float s = 0.0f;
    for (int k = 0; k < kBins; ++k) s += x[k];
    return s;
}

// cos and sin of the phase of every value the generator can draw, made once
// per process with the arithmetic of a per-bin computation: the comfort noise
// would otherwise take two transcendental calls per bin and frame.
const float (*PhaseTable())[2]
{
    // Entry r holds the cosine and sine of r/32767 of a full turn, so a draw from 0 to kRandMax
    // indexes it directly.
    static float table[kRandMax + 1][2];
    // A function-local static initialiser runs once, on the first call, even with concurrent
    // callers.
    static const bool made = [] {
        for (int32_t r = 0; r <= kRandMax; ++r) {
            const float phase = static_cast<float>(r) / 32767.0f * kTwoPi;
            table[r][0] = cosf(phase);
            table[r][1] = sinf(phase);
        }
        return true;
    }();
    (void)made;
    return table;
}

// Queue take: the slot to analyse, or -1 when nothing is queued.
int32_t TakeSlot(EchoSuppState* s)
{
    int32_t slot;
    // A push since the last take restarts the walk at slot 0; otherwise each take moves one slot
    // on. Two pushes then two takes read slots 0 and 1; a take with no new push reads the next
    // slot, whatever it still holds, until kEchoSuppSlots have been taken.
    if (s->queueFresh == 1) {
        s->queueCount = 0;
        s->queueFresh = 0;
        slot = 0;
    } else if (s->queueCount < kEchoSuppSlots) {
        slot = s->queueCount;
    } else {
        return -1;
    }
    s->queueCount += 1;
    return slot;
}

bool StateFinite(const EchoSuppState* s)
{
    // Covers the leak terms, the per-bin estimates, the spectra, the comfort noise and each output
    // channel's overlap-add buffer.
    const StftFrame* f = s->stft;
    bool ok = std::isfinite(s->leak) && std::isfinite(s->leakNum) && std::isfinite(s->leakDen);
    for (const float* a : {s->echoTracker, s->cleanPow, s->echoAvg, s->resAvg, s->micPsd, s->noiseFloor})
        ok = ok && Float_AllFinite(a, kBins);
    for (const float* a : {s->micSpec, s->resBlockSpec, s->resSpec, s->echoBlockSpec, s->echoSpec, s->noiseSpec,
                           s->output.comfortNoise})
        ok = ok && Float_AllFinite(a, kSpecFloats);
    for (int32_t c = 0; c < f->nOut; ++c) ok = ok && Float_AllFinite(f->olaBuf[c], kFftLen);
    return ok;
}

// After an overflow: start again from the creation state, and hand out a
// block that changes nothing downstream.
void Restart(EchoSuppState* s, float* out)
{
    // EchoSupp_Reset does not touch the leakage terms, the STFT histories and overlap-add buffers
    // or the published output, so each is restored here.
    EchoSupp_Reset(s);
    s->leakNum = kLeakNumInit;
    s->leakDen = kLeakDenInit;
    StftFrame* f = s->stft;
    for (int32_t c = 0; c < f->nIn; ++c) memset(f->inHist[c], 0, sizeof(float) * kFftLen);
    for (int32_t c = 0; c < f->nOut; ++c) memset(f->olaBuf[c], 0, sizeof(float) * kFftLen);
    for (float& g : s->output.gain) g = 1.0f;
    memset(s->output.comfortNoise, 0, sizeof(s->output.comfortNoise));
    memset(out, 0, sizeof(float) * kFrameLen);
}

}  // namespace

EchoSuppState* EchoSupp_Create()
{
    auto* s = static_cast<EchoSuppState*>(calloc(1, sizeof(EchoSuppState)));
    s->micChannel = 0;
    s->echoScale = 4.0f;
    s->minLeak = 0.01f;
    s->leakNum = kLeakNumInit;
    s->leakDen = kLeakDenInit;
    s->avgRate = 0.016f;
    s->leakRateEcho = 0.032f;
    s->leakRateRes = 0.008f;
    s->micPsdSmooth = 0.93f;
    s->noiseFloorInit = 1e-4f;
    s->stft = Stft_Create(4, 4);
    FftSetup_Init(&s->blockFft, kFftLen);
    // Builds the phase table at creation, so the first processed block does not pay for filling
    // it.
    PhaseTable();
    // Must follow the settings above: it seeds each bin's noise floor from noiseFloorInit.
    EchoSupp_Reset(s);
    const float zeros[3] = {0.0f, 0.0f, 0.0f};
    for (uint32_t sel = 0; sel < 3; ++sel) Echo_SetParam(s, zeros, sel);
    return s;
}

void EchoSupp_Reset(EchoSuppState* s)
{
    s->queueFresh = 0;
    s->queueCount = 0;
    memset(s->micSlots, 0, sizeof(s->micSlots));
    memset(s->aecOutSlots, 0, sizeof(s->aecOutSlots));
    for (float* spec : {s->micSpec, s->resBlockSpec, s->resSpec, s->echoBlockSpec, s->echoSpec})
        memset(spec, 0, sizeof(float) * kSpecFloats);
    s->leak = 0.0f;
    for (float* a : {s->echoTracker, s->cleanPow, s->echoAvg, s->resAvg, s->micPsd})
        memset(a, 0, sizeof(float) * kBins);
    // Restarting the warm-up holds the noise floor at noiseFloorInit until kEchoSuppWarmup blocks
    // have been counted again.
    s->warmupCount = 0;
    // Gain 1 suppresses nothing until the first gain update.
    for (int k = 0; k < kBins; ++k) {
        s->gains[k] = 1.0f;
        s->noiseFloor[k] = s->noiseFloorInit;
        s->noiseSpec[2 * k] = 1.0f;
        s->noiseSpec[2 * k + 1] = 0.0f;
    }
}

int32_t Echo_SetParam(EchoSuppState* supp, const float* values, uint32_t selector)
{
    EchoTuning_Set(&supp->tuning, values, selector);
    return 0;
}

int32_t EchoSupp_PushBlock(EchoSuppState* s, const float* mic, const float* aecOut)
{
    int32_t slot;
    // The first push after a take starts a new queue at slot 0; later pushes append until
    // kEchoSuppSlots are held, after which the block is dropped and 1 returned.
    if (s->queueFresh == 0) {
        s->queueFresh = 1;
        s->queueCount = 0;
        slot = 0;
    } else if (s->queueCount >= kEchoSuppSlots) {
        return 1;
    } else {
        slot = s->queueCount;
    }
    // Both blocks are copied, so the caller may reuse its buffers at once.
    memcpy(s->micSlots[slot], mic, sizeof(float) * kFrameLen);
    memcpy(s->aecOutSlots[slot], aecOut, sizeof(float) * kFrameLen);
    s->queueCount += 1;
    return 0;
}

void EchoSupp_Analyze(EchoSuppState* s, float (*blocks)[kFrameLen])
{
    StftFrame* f = s->stft;
    // With the canceller running every block, the cancelled block handed over
    // is the cancelled microphone itself, so channel 1 usually repeats channel 0.
    Stft_Analyze(f, blocks[0], 0);
    Stft_AnalyzeTwin(f, blocks[1], 1, 0);
    Stft_Analyze(f, blocks[2], 2);
    Stft_Analyze(f, blocks[3], 3);
    // The STFT spectra feed the gain; the single zero-padded block spectra below feed only the
    // leakage estimate.
    memcpy(s->micSpec, f->spec[0], sizeof(s->micSpec));
    memcpy(s->resSpec, f->spec[1], sizeof(s->resSpec));
    memcpy(s->echoSpec, f->spec[2], sizeof(s->echoSpec));
    BlockSpectrum(&s->blockFft, blocks[1], s->resBlockSpec);
    BlockSpectrum(&s->blockFft, blocks[2], s->echoBlockSpec);
}

void EchoSupp_EstimateLeakage(EchoSuppState* s)
{
    float pRes[kBins], pEcho[kBins], dRes[kBins], dEcho[kBins];
    Spec_Power(s->resBlockSpec, pRes);
    Spec_Power(s->echoBlockSpec, pEcho);
    for (int k = 0; k < kBins; ++k) {
        // Deviations are taken against the averages before this block is smoothed into them, with
        // factor 0.984 for the default avgRate of 0.016.
        dRes[k] = pRes[k] - s->resAvg[k];
        dEcho[k] = pEcho[k] - s->echoAvg[k];
    }
    const float a = 1.0f - s->avgRate;
    Spec_Smooth(s->resAvg, a, pRes);
    Spec_Smooth(s->echoAvg, a, pEcho);

    float num = 0.0f, sq = 0.0f;
    // num correlates the two deviations across bins and den is the length of the echo deviation,
    // so inst is the residual deviation projected on the echo deviation's direction.
    for (int k = 0; k < kBins; ++k) num += dEcho[k] * dRes[k];
    for (int k = 0; k < kBins; ++k) sq += dEcho[k] * dEcho[k];
    const float den = sqrtf(sq);
    const float inst = static_cast<float>(static_cast<double>(num) / (static_cast<double>(den) + kEps));

    const float sumRes = Sum(pRes);
    const float sumEcho = Sum(pEcho);
    // beta stays below leakRateRes and shrinks when the removed echo is weak: sumEcho 1 and sumRes
    // 10 give min(0.032, 0.08) / 10 = 0.0032, and with no removed echo both terms stay unchanged.
    const float bound = std::min(s->leakRateEcho * sumEcho, s->leakRateRes * sumRes);
    const float beta = static_cast<float>(static_cast<double>(bound) / (static_cast<double>(sumRes) + kEps));

    s->leakDen = (1.0f - beta) * s->leakDen + beta * den;
    s->leakNum = (1.0f - beta) * s->leakNum + beta * inst;
    // The negated tests also catch NaN. The numerator ends between minLeak times the denominator
    // and the denominator itself, so leak lies between about minLeak and 1; a denominator driven
    // to 0 gives a leak of 0.
    if (!(s->leakDen > 0.0f)) s->leakDen = 0.0f;
    s->leakNum = std::max(s->leakNum, s->minLeak * s->leakDen);
    if (!(s->leakNum < s->leakDen)) s->leakNum = s->leakDen;
    const double ratio = static_cast<double>(s->leakNum) / (static_cast<double>(s->leakDen) + kEps);
    s->leak = static_cast<float>(std::min(ratio, 1.0));
}

void EchoSupp_ComputeGain(EchoSuppState* s)
{
    float pr[kBins], pe[kBins];
    Spec_Power(s->resSpec, pr);
    Spec_Power(s->echoSpec, pe);
    for (int k = 0; k < kBins; ++k) {
        // The tracker jumps to a new residual-echo estimate at once and otherwise falls by 0.85
        // per block: 100 followed by silence gives 85, then 72.25.
        const float r = (pe[k] * s->leak) * s->echoScale;
        s->echoTracker[k] = static_cast<float>(std::max(kTrackerFall * s->echoTracker[k], static_cast<double>(r)));
    }
    int k0 = 0;
#ifdef MURMEX_SIMD
    // Four bins at a time, the double-precision steps two at a time, each lane
    // with the arithmetic of the loop below.
    {
        const __m128d eps = _mm_set1_pd(kEps), postMax = _mm_set1_pd(kPostMax);
        const __m128d d08 = _mm_set1_pd(0.8), d02 = _mm_set1_pd(0.2);
        const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps(), epsF = _mm_set1_ps(kEpsF);
        const __m128 priorMax = _mm_set1_ps(kPriorMax), gainMin = _mm_set1_ps(kGainMin);
        auto lo = [](__m128 v) { return _mm_cvtps_pd(v); };
        auto hi = [](__m128 v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); };
        auto join = [](__m128d a, __m128d b) { return _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b)); };
        // Bins left after the last group of four go to the scalar loop, which starts at k0.
        for (; k0 + 4 <= kBins; k0 += 4) {
            const __m128 tracker = _mm_loadu_ps(s->echoTracker + k0);
            const __m128 clean = _mm_loadu_ps(s->cleanPow + k0);
            const __m128 p = _mm_loadu_ps(pr + k0);
            // std::min(quotient, 100): 100 where it is below the quotient, else
            // the quotient (a NaN included).
            const __m128 post = join(_mm_min_pd(postMax, _mm_div_pd(lo(p), _mm_add_pd(lo(tracker), eps))),
                                     _mm_min_pd(postMax, _mm_div_pd(hi(p), _mm_add_pd(hi(tracker), eps))));
            const __m128 both = _mm_add_ps(tracker, clean);
            const __m128 alpha = join(_mm_add_pd(_mm_div_pd(_mm_mul_pd(d08, lo(clean)), _mm_add_pd(lo(both), eps)), d02),
                                      _mm_add_pd(_mm_div_pd(_mm_mul_pd(d08, hi(clean)), _mm_add_pd(hi(both), eps)), d02));
            const __m128 excess = Simd_Max(_mm_sub_ps(post, one), zero);
            __m128 prior = _mm_add_ps(_mm_div_ps(_mm_mul_ps(_mm_sub_ps(one, alpha), clean), _mm_add_ps(tracker, epsF)),
                                      _mm_mul_ps(alpha, excess));
            prior = Simd_Min(prior, priorMax);
            __m128 g = _mm_div_ps(prior, _mm_add_ps(prior, one));
            g = Simd_Max(g, gainMin);
            // !(g < 1) gives 1, a NaN included.
            const __m128 below = _mm_cmplt_ps(g, one);
            g = _mm_or_ps(_mm_and_ps(below, g), _mm_andnot_ps(below, one));
            _mm_storeu_ps(s->gains + k0, g);
            const __m128d cl = _mm_add_pd(_mm_mul_pd(_mm_mul_pd(d02, lo(g)), lo(p)), _mm_mul_pd(d08, lo(clean)));
            const __m128d ch = _mm_add_pd(_mm_mul_pd(_mm_mul_pd(d02, hi(g)), hi(p)), _mm_mul_pd(d08, hi(clean)));
            _mm_storeu_ps(s->cleanPow + k0, join(cl, ch));
        }
    }
#endif
    for (int k = k0; k < kBins; ++k) {
        // Worked through: tracker 1, clean 1 and pr 4 give post 4, alpha 0.6, prior 0.4 + 0.6 × 3
        // = 2.2, gain 2.2 / 3.2 = 0.6875 and a new cleanPow of 0.55 + 0.8 = 1.35.
        const float tracker = s->echoTracker[k];
        const float clean = s->cleanPow[k];
        const float post = static_cast<float>(
            std::min(static_cast<double>(pr[k]) / (static_cast<double>(tracker) + kEps), static_cast<double>(kPostMax)));
        const float both = tracker + clean;
        const float alpha =
            static_cast<float>(0.8 * static_cast<double>(clean) / (static_cast<double>(both) + kEps) + 0.2);
        float prior = (1.0f - alpha) * clean / (tracker + kEpsF) + alpha * std::max(post - 1.0f, 0.0f);
        prior = std::min(prior, kPriorMax);
        float g = prior / (prior + 1.0f);
        // std::max keeps a NaN first argument, and the test below then turns
        // it into 1: an undefined gain suppresses nothing.
        g = std::max(g, kGainMin);
        if (!(g < 1.0f)) g = 1.0f;
        s->gains[k] = g;
        s->cleanPow[k] =
            static_cast<float>(0.2 * static_cast<double>(g) * static_cast<double>(pr[k]) + 0.8 * static_cast<double>(clean));
    }
}

void EchoSupp_ComfortNoise(EchoSuppState* s, float* out)
{
    memcpy(s->output.gain, s->gains, sizeof(s->output.gain));

    StftFrame* f = s->stft;
    float pm[kBins];
    // spec[3] comes from block 3, the raw microphone whenever a queued block was taken.
    Spec_Power(f->spec[3], pm);
    Spec_Smooth(s->micPsd, s->micPsdSmooth, pm);

    // Runs only once warm-up is complete; the warm-up count stops there, so the update then runs
    // every block.
    if (s->warmupCount == kEchoSuppWarmup) {
        for (int k = 0; k < kBins; ++k) {
            // Below the floor, the microphone power pulls it 70% of the way down; otherwise it
            // creeps up by 0.03% per block. Floor 1 and power 0.5 give (0.5 × 0.3 + 0.5) × 1.0003
            // = 0.650195.
            const float m = std::min(s->micPsd[k], s->noiseFloor[k]);
            const double floor = ((static_cast<double>(s->noiseFloor[k]) - m) * 0.3 + m) * 1.0003;
            s->noiseFloor[k] = std::max(static_cast<float>(floor), kEchoSuppFloorMin);
        }
    }

    const float (*phases)[2] = PhaseTable();
    for (int k = 0; k < kBins; ++k) {
        const float amp = sqrtf(s->noiseFloor[k]);
        const float* cs = phases[Rand_Next()];
        s->noiseSpec[2 * k] = amp * cs[0];
        s->noiseSpec[2 * k + 1] = amp * cs[1];
    }
    s->noiseSpec[0] = 0.0f;
    s->noiseSpec[1] = 0.0f;
    s->noiseSpec[kSpecFloats - 1] = 0.0f;

    float fill[kBins];
    // The noise fills the power the gain removes: g = 0.6 gives a factor of 0.8 and g = 1 none;
    // gains stay within 0.01 to 1, so the root is real.
    for (int k = 0; k < kBins; ++k) fill[k] = sqrtf(1.0f - s->gains[k] * s->gains[k]);
    Spec_ApplyGain(s->noiseSpec, fill, s->noiseSpec);
    memcpy(s->output.comfortNoise, s->noiseSpec, sizeof(s->output.comfortNoise));

    // Channel 0 is resynthesised from the copy Analyze took of its spectrum; the gains and comfort
    // noise are not applied here but leave through output.
    memcpy(f->spec[0], s->micSpec, sizeof(s->micSpec));
    Stft_Synthesize(f, out, 0);
}

EchoSuppOutput* EchoSupp_Process(EchoSuppState* s, float* const* channels, float* const* outs)
{
    float blocks[4][kFrameLen];
    // Working copies, so a queued block replaces channels 1 and 3 without writing to the caller's
    // buffers.
    for (int c = 0; c < 4; ++c) memcpy(blocks[c], channels[c], sizeof(blocks[c]));

    const int32_t slot = TakeSlot(s);
    if (slot >= 0) {
        memcpy(blocks[1], s->aecOutSlots[slot], sizeof(blocks[1]));
        memcpy(blocks[3], s->micSlots[slot], sizeof(blocks[3]));
        // Block 2 becomes the echo the canceller removed: raw microphone minus cancelled output.
        for (int j = 0; j < kFrameLen; ++j) blocks[2][j] = blocks[3][j] - blocks[1][j];
    }
    if (s->warmupCount < kEchoSuppWarmup) s->warmupCount += 1;

    EchoSupp_Analyze(s, blocks);
    EchoSupp_EstimateLeakage(s);
    EchoSupp_ComputeGain(s);
    EchoSupp_ComfortNoise(s, outs[0]);

    // A non-finite state or output block discards this block's results.
    if (!StateFinite(s) || !Float_AllFinite(outs[0], kFrameLen)) Restart(s, outs[0]);
    return &s->output;
}

void EchoSupp_PhaseCosSin(int32_t draw, float* c, float* s)
{
    const float* cs = PhaseTable()[draw & kRandMax];
    *c = cs[0];
    *s = cs[1];
}

void EchoSupp_Free(EchoSuppState* s)
{
    // A null state is accepted and ignored.
    if (!s) return;
    Stft_Free(s->stft);
    FftSetup_Clear(&s->blockFft);
    free(s);
}
