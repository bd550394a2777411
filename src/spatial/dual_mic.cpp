#include "spatial/dual_mic.h"

#include <cstdlib>
#include <cstring>

#include "dsp/stft.h"

// Hands on microphone 1's own spectrum as the spatial spectrum, so that the
// stages reading it see the signal the main path carries.
struct DualMicState {
    float dirGain[kFrameLen];
    StftFrame* stft;
    float* outSpec;
};

DualMicState* DualMic_Create()
{
    auto* dm = static_cast<DualMicState*>(calloc(1, sizeof(DualMicState)));
    for (float& g : dm->dirGain) g = 1.0f;
    dm->stft = Stft_Create(1, 1);
    return dm;
}
void DualMic_Wire(DualMicState* dm, float* outSpec, const uint8_t*, const int32_t*, const float*, const uint8_t*)
{
    dm->outSpec = outSpec;
}
const float* DualMic_Process(DualMicState* dm, const float*, const EchoSuppOutput*, float* const* channels,
                             float* out)
{
    Stft_Analyze(dm->stft, channels[0], 0);
    if (dm->outSpec) memcpy(dm->outSpec, dm->stft->spec[0], sizeof(float) * kSpecFloats);
    if (out != channels[0]) memcpy(out, channels[0], sizeof(float) * kFrameLen);
    return dm->dirGain;
}
void DualMic_Free(DualMicState* dm)
{
    Stft_Free(dm->stft);
    free(dm);
}
