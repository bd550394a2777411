#include "echo/aec.h"

#include <cstdlib>
#include <cstring>

#include "dsp/param.h"

struct AecState { int32_t* resetRequest; float tuning[3]; };

AecState* Aec_Create() { return static_cast<AecState*>(calloc(1, sizeof(AecState))); }
int32_t Echo_SetParam(AecState* aec, const float* values, uint32_t selector)
{
    Param_Store(aec->tuning, 3, values, selector);
    return 0;
}
void Aec_SetResetRequest(AecState* aec, int32_t* resetRequest) { aec->resetRequest = resetRequest; }
int32_t Aec_Process(AecState* aec, EchoSuppState*, float* const* in, float* const* out, int32_t n)
{
    // A reset of an absent canceller is carried out at once.
    if (aec->resetRequest) *aec->resetRequest = 0;
    for (int c = 0; c < 2; ++c)
        if (in[c] != out[c]) memcpy(out[c], in[c], sizeof(float) * n);
    return 0;
}
void Aec_Free(AecState* aec) { free(aec); }
