// Pass-through stand-ins for the neural runners until they land: gains of 1,
// signal unchanged. Delete each one as its runner file arrives.
#include <cstdlib>
#include <cstring>

#include "dsp/numeric.h"
#include "neural/ai_agc.h"
#include "neural/dnn_nr.h"

// Keeps the caller's switch pointers, not their values; calloc leaves both null until
// DnnNr_SetSwitches.
struct DnnNrState { const float* echoSuppOff; const uint8_t* echoPathOn; };
DnnNrState* DnnNr_Create() { return static_cast<DnnNrState*>(calloc(1, sizeof(DnnNrState))); }
void DnnNr_SetSwitches(DnnNrState* s, const float* off, const uint8_t* on)
{
    s->echoSuppOff = off;
    s->echoPathOn = on;
}
int32_t DnnNr_Process(DnnNrState*, const float* in, float* out, float* gains, const float*)
{
    // memmove copes with overlapping buffers; the same buffer in and out needs no copy.
    if (in != out) memmove(out, in, sizeof(float) * kFrameLen);
    // A null gains pointer is allowed; otherwise all kBins entries become 1.
    if (gains)
        for (int k = 0; k < kBins; ++k) gains[k] = 1.0f;
    return 0;
}
void DnnNr_Free(DnnNrState* s) { free(s); }

// Both level pointers start null from calloc, until AiAgc_SetLevels.
struct AiAgcState { const int32_t* maxGainDb; const int32_t* targetDb; };
AiAgcState* AiAgc_Create() { return static_cast<AiAgcState*>(calloc(1, sizeof(AiAgcState))); }
void AiAgc_SetLevels(AiAgcState* s, const int32_t* maxGainDb, const int32_t* targetDb)
{
    s->maxGainDb = maxGainDb;
    s->targetDb = targetDb;
}
// The frame is left exactly as given.
void AiAgc_Process(AiAgcState*, float*) {}
void AiAgc_Free(AiAgcState* s) { free(s); }
