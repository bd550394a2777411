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
#include "dsp/spectrum.h"

namespace {

constexpr double kEps = 2.2204e-16;
constexpr float kEpsF = static_cast<float>(kEps);
constexpr float kGainMin = 0.01f;
constexpr float kPostMax = 100.0f;
constexpr float kPriorMax = 100.0f;
constexpr double kTrackerFall = 0.85;       // per block: about 100 ms to fall 10 dB
constexpr float kTwoPi = 6.2831855f;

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

// Queue take: the slot to analyse, or -1 when nothing is queued.
int32_t TakeSlot(EchoSuppState* s)
{
    int32_t slot;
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
    s->warmupCount = 0;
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
    if (s->queueFresh == 0) {
        s->queueFresh = 1;
        s->queueCount = 0;
        slot = 0;
    } else if (s->queueCount >= kEchoSuppSlots) {
        return 1;
    } else {
        slot = s->queueCount;
    }
    memcpy(s->micSlots[slot], mic, sizeof(float) * kFrameLen);
    memcpy(s->aecOutSlots[slot], aecOut, sizeof(float) * kFrameLen);
    s->queueCount += 1;
    return 0;
}

void EchoSupp_Analyze(EchoSuppState* s, float (*blocks)[kFrameLen])
{
    StftFrame* f = s->stft;
    for (int32_t c = 0; c < 4; ++c) Stft_Analyze(f, blocks[c], c);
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
        dRes[k] = pRes[k] - s->resAvg[k];
        dEcho[k] = pEcho[k] - s->echoAvg[k];
    }
    const float a = 1.0f - s->avgRate;
    Spec_Smooth(s->resAvg, a, pRes);
    Spec_Smooth(s->echoAvg, a, pEcho);

    float num = 0.0f, sq = 0.0f;
    for (int k = 0; k < kBins; ++k) num += dEcho[k] * dRes[k];
    for (int k = 0; k < kBins; ++k) sq += dEcho[k] * dEcho[k];
    const float den = sqrtf(sq);
    const float inst = static_cast<float>(static_cast<double>(num) / (static_cast<double>(den) + kEps));

    const float sumRes = Sum(pRes);
    const float sumEcho = Sum(pEcho);
    const float bound = std::min(s->leakRateEcho * sumEcho, s->leakRateRes * sumRes);
    const float beta = static_cast<float>(static_cast<double>(bound) / (static_cast<double>(sumRes) + kEps));

    s->leakDen = (1.0f - beta) * s->leakDen + beta * den;
    s->leakNum = (1.0f - beta) * s->leakNum + beta * inst;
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
        const float r = (pe[k] * s->leak) * s->echoScale;
        s->echoTracker[k] = static_cast<float>(std::max(kTrackerFall * s->echoTracker[k], static_cast<double>(r)));
    }
    for (int k = 0; k < kBins; ++k) {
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
    Spec_Power(f->spec[3], pm);
    Spec_Smooth(s->micPsd, s->micPsdSmooth, pm);

    if (s->warmupCount == kEchoSuppWarmup) {
        for (int k = 0; k < kBins; ++k) {
            const float m = std::min(s->micPsd[k], s->noiseFloor[k]);
            const double floor = ((static_cast<double>(s->noiseFloor[k]) - m) * 0.3 + m) * 1.0003;
            s->noiseFloor[k] = std::max(static_cast<float>(floor), kEchoSuppFloorMin);
        }
    }

    for (int k = 0; k < kBins; ++k) {
        const float amp = sqrtf(s->noiseFloor[k]);
        const float phase = static_cast<float>(Rand_Next()) / 32767.0f * kTwoPi;
        s->noiseSpec[2 * k] = amp * cosf(phase);
        s->noiseSpec[2 * k + 1] = amp * sinf(phase);
    }
    s->noiseSpec[0] = 0.0f;
    s->noiseSpec[1] = 0.0f;
    s->noiseSpec[kSpecFloats - 1] = 0.0f;

    float fill[kBins];
    for (int k = 0; k < kBins; ++k) fill[k] = sqrtf(1.0f - s->gains[k] * s->gains[k]);
    Spec_ApplyGain(s->noiseSpec, fill, s->noiseSpec);
    memcpy(s->output.comfortNoise, s->noiseSpec, sizeof(s->output.comfortNoise));

    memcpy(f->spec[0], s->micSpec, sizeof(s->micSpec));
    Stft_Synthesize(f, out, 0);
}

EchoSuppOutput* EchoSupp_Process(EchoSuppState* s, float* const* channels, float* const* outs)
{
    float blocks[4][kFrameLen];
    for (int c = 0; c < 4; ++c) memcpy(blocks[c], channels[c], sizeof(blocks[c]));

    const int32_t slot = TakeSlot(s);
    if (slot >= 0) {
        memcpy(blocks[1], s->aecOutSlots[slot], sizeof(blocks[1]));
        memcpy(blocks[3], s->micSlots[slot], sizeof(blocks[3]));
        for (int j = 0; j < kFrameLen; ++j) blocks[2][j] = blocks[3][j] - blocks[1][j];
    }
    if (s->warmupCount < kEchoSuppWarmup) s->warmupCount += 1;

    EchoSupp_Analyze(s, blocks);
    EchoSupp_EstimateLeakage(s);
    EchoSupp_ComputeGain(s);
    EchoSupp_ComfortNoise(s, outs[0]);

    if (!StateFinite(s) || !Float_AllFinite(outs[0], kFrameLen)) Restart(s, outs[0]);
    return &s->output;
}

void EchoSupp_Free(EchoSuppState* s)
{
    if (!s) return;
    Stft_Free(s->stft);
    FftSetup_Clear(&s->blockFft);
    free(s);
}
