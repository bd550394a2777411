#include "echo/echo_supp.h"

#include <cstdlib>

#include "dsp/param.h"

struct EchoSuppState { float tuning[3]; };

EchoSuppState* EchoSupp_Create() { return static_cast<EchoSuppState*>(calloc(1, sizeof(EchoSuppState))); }
int32_t Echo_SetParam(EchoSuppState* supp, const float* values, uint32_t selector)
{
    Param_Store(supp->tuning, 3, values, selector);
    return 0;
}
EchoSuppOutput* EchoSupp_Process(EchoSuppState*, float* const*, float* const*) { return nullptr; }
void EchoSupp_Free(EchoSuppState* supp) { free(supp); }
