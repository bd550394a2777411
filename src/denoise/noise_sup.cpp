#include "denoise/noise_sup.h"

#include <cstdlib>
#include <cstring>

#include "dsp/param.h"

struct NoiseSupState { float params[5]; };

NoiseSupState* NoiseSup_Create() { return static_cast<NoiseSupState*>(calloc(1, sizeof(NoiseSupState))); }
void NoiseSup_Wire(NoiseSupState*, const float*, const float*, const uint8_t*) {}
int32_t NoiseSup_SetParam(NoiseSupState* ns, const float* values, uint32_t selector)
{
    Param_Store(ns->params, 5, values, selector);
    return 0;
}
int32_t NoiseSup_Process(NoiseSupState*, const float* in, float* out, const EchoSuppOutput*)
{
    if (in != out) memcpy(out, in, sizeof(float) * kFrameLen);
    return 0;
}
void NoiseSup_Free(NoiseSupState* ns) { free(ns); }
