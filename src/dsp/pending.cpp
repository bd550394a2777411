// Pass-through stand-ins for the delay line, biquads, equaliser and dynamics
// processor until their real implementations land; delete each one as its
// stage file arrives.
#include <cstdlib>
#include <cstring>

#include "dsp/biquad.h"
#include "dsp/delay.h"
#include "dsp/dynamics.h"
#include "dsp/eq.h"

// Biquad_Create and Biquad_Process below ignore their coefficient arguments, so neither table has
// any effect on the output.
const BiquadCoef CoreHpfCoefs[3] = {{1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}};
const BiquadCoef DownlinkHpfCoefs[1] = {{1, 0, 0, 0, 0}};

// The delay is stored in the record, but Delay_Process never reads it, so the output is not
// shifted in time.
DelayLine* Delay_Create(int32_t d)
{
    auto* l = static_cast<DelayLine*>(calloc(1, sizeof(DelayLine)));
    l->delay = d;
    return l;
}
// memmove lets in and out overlap; when they are the same buffer nothing is written. The result is
// always 0.
int32_t Delay_Process(DelayLine*, const float* in, float* out, int32_t n)
{
    if (in != out) memmove(out, in, sizeof(float) * n);
    return 0;
}
void Delay_Free(DelayLine* l) { free(l); }

// One zeroed BiquadState for each channel and section, channels times sections in all, freed along
// with the record by Biquad_Free.
BiquadCascade* Biquad_Create(int32_t channels, int32_t sections, const BiquadCoef*)
{
    auto* c = static_cast<BiquadCascade*>(calloc(1, sizeof(BiquadCascade)));
    c->channels = channels;
    c->sections = sections;
    c->state = static_cast<BiquadState*>(calloc(channels * sections, sizeof(BiquadState)));
    return c;
}
void Biquad_Free(BiquadCascade* c)
{
    free(c->state);
    free(c);
}
int32_t Biquad_Process(BiquadCascade*, const float* in, float* out, BiquadState*, int32_t n)
{
    if (in != out) memmove(out, in, sizeof(float) * n);
    return 0;
}

EqBank* Eq_Create()
{
    auto* e = static_cast<EqBank*>(calloc(1, sizeof(EqBank)));
    e->count = kEqBands;
    return e;
}
void Eq_RedesignBand(EqBank*, const EqBandParams*, int32_t) {}
// The audio is left as it is. A redesign request of 1 seen through the wired pointer is answered
// by setting it back to 0; other values stay.
void Eq_Process(EqBank* e, float*, int32_t)
{
    if (e->redesignRequest && *e->redesignRequest == 1) *e->redesignRequest = 0;
}
void Eq_Free(EqBank* e) { free(e); }

// A single int gives the record a non-zero size for calloc.
struct DynamicsState { int dummy; };
DynamicsState* Dynamics_Create(uint32_t, int32_t) { return static_cast<DynamicsState*>(calloc(1, sizeof(DynamicsState))); }
int32_t Dynamics_Process(DynamicsState*, const float* in, float* out, int32_t n)
{
    if (in != out) memmove(out, in, sizeof(float) * n);
    return 0;
}
// The parameters are discarded and the result is always 0.
int32_t Dynamics_SetParam(DynamicsState*, const float*, uint32_t) { return 0; }
void Dynamics_Free(DynamicsState* d) { free(d); }
