// Optimally-modified log-spectral-amplitude suppression. Per frame: two
// decision-directed SNR passes around the noise update (the first feeds the
// estimators, the second the gain), the presence probability from the
// a-priori absence estimate, and a gain that moves between the LSA gain under
// speech presence and a floor that follows the minimum-filtered noise.
#include "denoise/noise_sup.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "denoise/omlsa_table.h"
#include "dsp/spectrum.h"

namespace {

// Shapes the owner-supplied spectrum in noiseSupSpec, not the input frame, and synthesises it
// through the frame's own STFT. The shaped spectrum is copied into the STFT's spectrum buffer,
// then goes through power, smoothed power and a first SNR pass. Noise estimation and the absence
// estimate follow, then a second SNR pass on the updated noise, the presence probability and the
// gain. The scratch array work is reused by each step in turn: first gamma, then q, then p, and
// finally G, with GH1 in its second half. The owner must set noiseSupSpec, echoSuppOff and
// echoPathOn before the first frame.
constexpr float kPowerSmoothing = 0.8f;
constexpr float kInitialPower = 2.22e-16f;
constexpr float kNoiseFloor = 1e-10f;
constexpr float kTableVMin = 0.0001f;
constexpr float kTableVMax = 5.0f;
constexpr float kTableFineEnd = 0.1f;
constexpr int kFloorReach = 3;      // bins either side in the floor's noise minimum

int32_t ClampMode(int32_t m) { return m < 0 ? 0 : (m > 2 ? 2 : m); }

// The table entry for 0 < v <= 5.
int32_t TableIndex(float v)
{
    // Worked indices: v = 0.05 gives round(500) - 1 = 499; v = 0.1 gives 0 + 999 = 999; v = 5
    // gives 490 + 999 = 1489, the last entry.
    const float w = v < kTableVMin ? kTableVMin : (v > kTableVMax ? kTableVMax : v);
    const int32_t i = w < kTableFineEnd ? static_cast<int32_t>(roundf(w * 10000.0f)) - 1
                                        : static_cast<int32_t>(roundf((w - kTableFineEnd) * 100.0f)) + kOmLsaFineLen;
    return i < 0 ? 0 : (i > kOmLsaTableLen - 1 ? kOmLsaTableLen - 1 : i);
}

}  // namespace

NoiseSupState* NoiseSup_Create()
{
    // calloc zeroes every field, so the three owner pointers stay null until set.
    auto* ns = static_cast<NoiseSupState*>(calloc(1, sizeof(NoiseSupState)));
    ns->stft = Stft_Create(1, 1);
    NoiseEst_Init(&ns->noiseEst, ns->work);
    AbsenceEst_Init(&ns->absenceEst, ns->work);
    ns->gmin = powf(10.0f, -1.8f);
    ns->gminAmp = sqrtf(ns->gmin);
    ns->prioriAlpha = 0.95f;
    for (int k = 0; k < kBins; ++k) {
        ns->smoothedPower[k] = kInitialPower;
        ns->noisePsd[k] = kInitialPower;
        ns->prevSnr[k] = 1.0f;
    }
    ns->frameIndex = 0;
    const float defaults[kNoiseSupParamCount] = {0.0f, 1.0f, 0.9f, 0.95f, -18.0f};
    memcpy(ns->params, defaults, sizeof(defaults));
    // Running each default through the setter derives offFlag, the noise mode, alphaS, prioriAlpha
    // and the floors from one place; -18 dB yields the same gmin as above.
    for (uint32_t j = 0; j < kNoiseSupParamCount; ++j) NoiseSup_SetParam(ns, ns->params, j);
    OmLsa_GainTable();      // builds the shared table now rather than inside a frame
    return ns;
}

int32_t NoiseSup_SetParam(NoiseSupState* ns, const float* values, uint32_t selector)
{
    // Selector 5 recurses over 0..4, so values must hold all five.
    if (selector == kNoiseSupParamCount) {
        for (uint32_t j = 0; j < kNoiseSupParamCount; ++j) NoiseSup_SetParam(ns, values, j);
        return 0;
    }
    if (selector > kNoiseSupParamCount) return 0;
    const float value = values[selector];
    ns->params[selector] = value;
    switch (selector) {
    case 0: ns->offFlag = std::isnan(value) ? 1 : Float_ToInt(value); break;
    case 1: ns->noiseEst.mode = ClampMode(Float_ToInt(value)); break;
    case 2: ns->noiseEst.alphaS = value; break;
    // powf(value, 1) is value itself.
    case 3: ns->prioriAlpha = powf(value, 1.0f); break;
    case 4:
        // Example: -18 dB gives 10^-1.8 ≈ 0.0158 as power floor and about 0.126 as amplitude
        // floor.
        ns->gmin = powf(10.0f, value / 10.0f);
        ns->gminAmp = sqrtf(ns->gmin);
        break;
    default: break;
    }
    return 0;
}

void NoiseSup_UpdateSnr(const float* power, const float* noise, const float* dd, float alpha, float floor,
                        float* gamma, float* xi, float* v)
{
    const float rest = 1.0f - alpha;
    for (int k = 0; k < kBins; ++k) {
        const float previous = dd[k];
        // The 1e-10 guard keeps a zero noise estimate from dividing by zero.
        const float g = power[k] / (noise[k] > kNoiseFloor ? noise[k] : kNoiseFloor);
        const float excess = g - 1.0f > 0.0f ? g - 1.0f : 0.0f;
        // Example: alpha 0.95, previous 1 and gamma 3 give excess 2 and x = 0.95 + 0.05 x 2 =
        // 1.05.
        const float x = alpha * previous + rest * excess;
        const float xk = x > floor ? x : floor;
        gamma[k] = g;
        xi[k] = xk;
        v[k] = g * xk / (1.0f + xk);
    }
}

void NoiseSup_Gain(const float* xi, const float* v, const float* p, float gminAmp, const float* noisePsd,
                   const float* smoothedPower, float* g, float* gh1)
{
    const float* table = OmLsa_GainTable();
    for (int k = 0; k < kBins; ++k) {
        const float vk = v[k];
        const float wiener = xi[k] / (1.0f + xi[k]);
        float h1;
        // Past the table's end exp(E1(v) / 2) is within about 0.06 % of 1, so the Wiener gain
        // alone is used.
        if (vk > kTableVMax) h1 = wiener;
        else if (vk > 0.0f) h1 = wiener * table[TableIndex(vk)];
        else h1 = 1.0f;     // v <= 0, or NaN

        float nmin = noisePsd[k];
        // Within three bins of either edge only the bin's own noise value is used.
        if (k >= kFloorReach && k + kFloorReach < kBins) {
            const float lo = noisePsd[k - kFloorReach], hi = noisePsd[k + kFloorReach];
            if (lo < nmin) nmin = lo;
            if (hi < nmin) nmin = hi;
        }
        const float pk = p[k];
        // The 1e-10 keeps a zero smoothed power from dividing by zero.
        const float floorGain = gminAmp * sqrtf(nmin / (smoothedPower[k] + 1e-10f));
        gh1[k] = h1;
        // Most bins are certainly noise (p = 0) or speech (p = 1), where the
        // weighted geometric mean is one of its terms: x^1 = x and x^0 = 1.
        if (pk == 0.0f && std::isfinite(floorGain)) g[k] = floorGain;
        else if (pk == 1.0f && std::isfinite(h1)) g[k] = h1;
        else g[k] = powf(floorGain, 1.0f - pk) * powf(h1, pk);
    }
}

int32_t NoiseSup_Process(NoiseSupState* ns, const float* in, float* out, const EchoSuppOutput* echoOut)
{
    // The index advances even while off, so the estimators see a frame count that includes
    // bypassed frames.
    if (ns->frameIndex < kNoiseSupMaxFrameIndex) ++ns->frameIndex;
    if (ns->offFlag != 0) {
        if (in != out) memmove(out, in, sizeof(float) * kFrameLen);
        return 0;
    }

    float* x = ns->stft->spec[0];
    memcpy(x, ns->noiseSupSpec, sizeof(float) * kSpecFloats);
    // Comfort noise is added only when echoOut is given and both owner switches are on; both
    // pointers are dereferenced here.
    if (echoOut && *ns->echoPathOn != 0 && Switch_On(*ns->echoSuppOff)) Spec_Add(x, echoOut->comfortNoise, x);
    // A non-finite bin would stay in every recursive average for good; it is
    // taken as silent instead.
    Spec_ClearNonFinite(x);

    const int32_t f = ns->frameIndex;
    float* g = ns->work;
    float* gh1 = ns->work + kBins;
    Spec_Power(x, ns->power);
    Spec_Smooth(ns->smoothedPower, kPowerSmoothing, ns->power);
    // First pass: gamma goes into work and prevSnr is left unchanged; xi and v drive the noise
    // update.
    NoiseSup_UpdateSnr(ns->power, ns->noisePsd, ns->prevSnr, ns->prioriAlpha, ns->gmin, ns->work, ns->prioriSnr,
                       ns->snrV);
    NoiseSup_EstimateNoise(&ns->noiseEst, ns->power, f, ns->prioriSnr, ns->snrV, ns->noisePsd);
    // q is written over the first pass's gamma in work.
    NoiseSup_AbsenceProb(&ns->absenceEst, ns->prioriSnr, f, ns->noiseEst.noiseSlow, ns->work);
    // Second pass on the updated noise writes gamma over prevSnr, which the loop below turns into
    // the next frame's decision-directed term.
    NoiseSup_UpdateSnr(ns->power, ns->noisePsd, ns->prevSnr, ns->prioriAlpha, ns->gmin, ns->prevSnr, ns->prioriSnr,
                       ns->snrV);
    // p is written over q in place.
    NoiseSup_PresenceProb(ns->work, ns->prioriSnr, ns->snrV, nullptr, ns->work);
    // G is written over p in the first half of work; GH1 goes into the second half.
    NoiseSup_Gain(ns->prioriSnr, ns->snrV, ns->work, ns->gminAmp, ns->noisePsd, ns->smoothedPower, g, gh1);
    // Here prevSnr holds this frame's gamma, so each entry becomes GH1^2 x gamma.
    for (int k = 0; k < kBins; ++k) ns->prevSnr[k] = gh1[k] * gh1[k] * ns->prevSnr[k];

    Spec_ApplyGain(x, g, x);
    Stft_Synthesize(ns->stft, out, 0);
    return 0;
}

void NoiseSup_Free(NoiseSupState* ns)
{
    if (!ns) return;
    Stft_Free(ns->stft);
    free(ns);
}
