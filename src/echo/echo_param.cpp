/*
 * Stores echo tuning values by selector: 0 to 2 store one value, 3 stores all three, and value 0
 * is also kept truncated.
 */
#include "echo/echo_param.h"

#include "dsp/numeric.h"

namespace {

void StoreOne(EchoTuning* t, const float* values, uint32_t selector)
{
    t->tuningValues[selector] = values[selector];
    if (selector == 0) t->tuningInt = Float_ToInt(values[0]);
}

}  // namespace

void EchoTuning_Set(EchoTuning* t, const float* values, uint32_t selector)
{
    if (selector < 3) {
        StoreOne(t, values, selector);
    } else if (selector == 3) {
        for (uint32_t s = 0; s < 3; ++s) StoreOne(t, values, s);
    }
}
