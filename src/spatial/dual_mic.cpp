#include "spatial/dual_mic.h"

#include <cstdlib>
#include <cstring>

struct DualMicState { float dirGain[kFrameLen]; };

DualMicState* DualMic_Create()
{
    auto* dm = static_cast<DualMicState*>(calloc(1, sizeof(DualMicState)));
    for (float& g : dm->dirGain) g = 1.0f;
    return dm;
}
void DualMic_Wire(DualMicState*, float*, const uint8_t*, const int32_t*, const float*, const uint8_t*) {}
const float* DualMic_Process(DualMicState* dm, const float*, const EchoSuppOutput*, float* const* channels,
                             float* out)
{
    if (out != channels[0]) memcpy(out, channels[0], sizeof(float) * kFrameLen);
    return dm->dirGain;
}
void DualMic_Free(DualMicState* dm) { free(dm); }
