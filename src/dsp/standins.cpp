/*
 * Gives each uplink stage a zero-filled record from calloc that holds only what its setters store,
 * and frees it with free. Setters follow the selector rule of Param_Store and always return 0,
 * while the wiring calls keep nothing. Processing calls copy input to output where the buffers
 * differ. The suppressor returns null, and the spatial processor returns gains set to 1 at
 * creation. The canceller clears a wired reset request on every call.
 */
#include "dsp/standins.h"

#include <cstdlib>
#include <cstring>

// resetRequest points at the caller's flag, which is never freed here; it stays null until
// Aec_SetResetRequest.
struct AecState { int32_t* resetRequest; float tuning[3]; };
struct EchoSuppState { float tuning[3]; };
struct DualMicState { float dirGain[kFrameLen]; };
struct DereverbState { float params[2]; };
struct NoiseSupState { float params[5]; };

namespace {
template <typename T> T* NewRecord() { return static_cast<T*>(calloc(1, sizeof(T))); }

// This is the same rule as Param_Store. With count 3, selector 3 copies all three values and
// selector 4 changes nothing.
void StoreParam(float* dst, int count, const float* values, uint32_t selector)
{
    if (selector < static_cast<uint32_t>(count)) dst[selector] = values[selector];
    else if (selector == static_cast<uint32_t>(count)) memcpy(dst, values, sizeof(float) * count);
}
}

AecState* Aec_Create() { return NewRecord<AecState>(); }
int32_t Echo_SetParam(AecState* aec, const float* values, uint32_t selector)
{
    StoreParam(aec->tuning, 3, values, selector);
    return 0;
}
void Aec_SetResetRequest(AecState* aec, int32_t* resetRequest) { aec->resetRequest = resetRequest; }
// Exactly two channels are copied, so in and out must each hold at least two buffers of n samples.
int32_t Aec_Process(AecState* aec, EchoSuppState*, float* const* in, float* const* out, int32_t n)
{
    // A reset of an absent canceller is carried out at once.
    if (aec->resetRequest) *aec->resetRequest = 0;
    for (int c = 0; c < 2; ++c)
        if (in[c] != out[c]) memcpy(out[c], in[c], sizeof(float) * n);
    return 0;
}
void Aec_Free(AecState* aec) { free(aec); }

EchoSuppState* EchoSupp_Create() { return NewRecord<EchoSuppState>(); }
int32_t Echo_SetParam(EchoSuppState* supp, const float* values, uint32_t selector)
{
    StoreParam(supp->tuning, 3, values, selector);
    return 0;
}
EchoSuppOutput* EchoSupp_Process(EchoSuppState*, float* const*, float* const*) { return nullptr; }
void EchoSupp_Free(EchoSuppState* supp) { free(supp); }

DualMicState* DualMic_Create()
{
    auto* dm = NewRecord<DualMicState>();
    for (float& g : dm->dirGain) g = 1.0f;
    return dm;
}
void DualMic_Wire(DualMicState*, float*, const uint8_t*, const int32_t*, const float*, const uint8_t*) {}
// Only channel 0 is copied. The returned gains belong to dm and stay valid until DualMic_Free.
const float* DualMic_Process(DualMicState* dm, const float*, const EchoSuppOutput*, float* const* channels,
                             float* out)
{
    if (out != channels[0]) memcpy(out, channels[0], sizeof(float) * kFrameLen);
    return dm->dirGain;
}
void DualMic_Free(DualMicState* dm) { free(dm); }

DereverbState* Dereverb_Create() { return NewRecord<DereverbState>(); }
int32_t Dereverb_SetParam(DereverbState* dr, const float* values, uint32_t selector)
{
    StoreParam(dr->params, 2, values, selector);
    return 0;
}
int32_t Dereverb_Process(DereverbState*, const float* in, float* out, int32_t n)
{
    if (in != out) memcpy(out, in, sizeof(float) * n);
    return 0;
}
void Dereverb_Free(DereverbState* dr) { free(dr); }

NoiseSupState* NoiseSup_Create() { return NewRecord<NoiseSupState>(); }
void NoiseSup_Wire(NoiseSupState*, const float*, const float*, const uint8_t*) {}
int32_t NoiseSup_SetParam(NoiseSupState* ns, const float* values, uint32_t selector)
{
    StoreParam(ns->params, 5, values, selector);
    return 0;
}
int32_t NoiseSup_Process(NoiseSupState*, const float* in, float* out, const EchoSuppOutput*)
{
    if (in != out) memcpy(out, in, sizeof(float) * kFrameLen);
    return 0;
}
void NoiseSup_Free(NoiseSupState* ns) { free(ns); }
