// Late-reverberation suppression. With a smoothed power P two frames back,
// the late power is L = 10^(-0.3 / RT60) P (the energy a decay of RT60 loses
// in the 2 x 16 ms between), and a bin keeps 1 - sqrt(L / |X|^2) of its
// amplitude, never less than the floor.
#include "dereverb/dereverb.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsp/spectrum.h"

namespace {

constexpr float kRingSmoothing = 0.9f;
constexpr float kRingNew = 0.10000002f;         // 1 - 0.9 in single precision
constexpr double kLn1000 = 6.907755278982138;
constexpr int32_t kFirstShapedFrame = 3;        // the ring needs two earlier frames

}  // namespace

DereverbState* Dereverb_Create()
{
    auto* dr = static_cast<DereverbState*>(calloc(1, sizeof(DereverbState)));
    dr->stft = Stft_Create(1, 1);
    dr->rt60 = Rt60_Create();
    dr->late = static_cast<LateReverbState*>(calloc(1, sizeof(LateReverbState)));
    dr->late->gainFloor = powf(10.0f, -0.3f);
    dr->late->lateScale = 1.0f;
    dr->late->slot = kLateRingLen - 1;
    dr->late->ringLen = kLateRingLen;
    dr->late->powerRing = static_cast<float(*)[kBins]>(calloc(kLateRingLen, sizeof(float[kBins])));
    dr->frameIndex = 0;
    dr->params[0] = 0.0f;
    dr->params[1] = -3.0f;
    for (uint32_t j = 0; j < kDereverbParamCount; ++j) Dereverb_SetParam(dr, dr->params, j);
    return dr;
}

int32_t Dereverb_SetParam(DereverbState* dr, const float* values, uint32_t selector)
{
    if (selector == kDereverbParamCount) {
        for (uint32_t j = 0; j < kDereverbParamCount; ++j) Dereverb_SetParam(dr, values, j);
        return 0;
    }
    if (selector > kDereverbParamCount) return 0;
    const float value = values[selector];
    dr->params[selector] = value;
    if (selector == 0) dr->offFlag = std::isnan(value) ? 1 : Float_ToInt(value);
    else dr->late->gainFloor = powf(10.0f, fminf(value, 0.0f) / 10.0f);
    return 0;
}

void Dereverb_SuppressLate(LateReverbState* late, float* x, float rt60, int32_t frameIndex)
{
    const int32_t prev = late->slot;
    if (++late->slot >= late->ringLen) late->slot = 0;

    float power[kBins];
    Spec_Power(x, power);
    const float* old = late->powerRing[prev];
    float* cur = late->powerRing[late->slot];
    for (int k = 0; k < kBins; ++k) cur[k] = kRingSmoothing * old[k] + kRingNew * power[k];

    const float c = static_cast<float>(exp(-2.0 * (kLn1000 / rt60) * 0.05) / late->lateScale);
    const float* twoBack = late->powerRing[(late->slot + 1) % late->ringLen];
    if (frameIndex < kFirstShapedFrame) return;

    const float floor = late->gainFloor;
    for (int k = 0; k < kBins; ++k) {
        const float l = c * twoBack[k];
        float g = floor;
        if (power[k] > l) {
            const float sub = 1.0f - sqrtf(l / power[k]);
            g = sub > floor ? sub : floor;
        }
        x[2 * k] *= g;
        x[2 * k + 1] *= g;
    }
}

int32_t Dereverb_Process(DereverbState* dr, const float* in, float* out, int32_t count)
{
    // The framing consumes exactly one hop; any other count passes through.
    if (dr->offFlag != 0 || count != kFrameLen) {
        if (count > 0 && in != out) memmove(out, in, sizeof(float) * static_cast<size_t>(count));
        return 0;
    }
    if (dr->frameIndex < kDereverbMaxFrameIndex) ++dr->frameIndex;

    Stft_Analyze(dr->stft, in, 0);
    float* x = dr->stft->spec[0];
    // A non-finite bin would stay in the power ring for good; it is taken as
    // silent instead.
    Spec_ClearNonFinite(x);
    Rt60_Feed(dr->rt60, in, count);
    Dereverb_SuppressLate(dr->late, x, dr->rt60->smoothedRt60, dr->frameIndex);
    Stft_Synthesize(dr->stft, out, 0);
    return 0;
}

void Dereverb_Free(DereverbState* dr)
{
    if (!dr) return;
    Stft_Free(dr->stft);
    Rt60_Free(dr->rt60);
    free(dr->late->powerRing);
    free(dr->late);
    free(dr);
}
