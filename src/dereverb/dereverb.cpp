#include "dereverb/dereverb.h"

#include <cstdlib>
#include <cstring>

#include "dsp/param.h"

struct DereverbState { float params[2]; };

DereverbState* Dereverb_Create() { return static_cast<DereverbState*>(calloc(1, sizeof(DereverbState))); }
int32_t Dereverb_SetParam(DereverbState* dr, const float* values, uint32_t selector)
{
    Param_Store(dr->params, 2, values, selector);
    return 0;
}
int32_t Dereverb_Process(DereverbState*, const float* in, float* out, int32_t n)
{
    if (in != out) memcpy(out, in, sizeof(float) * n);
    return 0;
}
void Dereverb_Free(DereverbState* dr) { free(dr); }
