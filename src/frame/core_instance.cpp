#include "frame/core_instance.h"

#include <cstdlib>
#include <cstring>

#include <cjson/cJSON.h>

namespace {
float* NewBuffer(size_t n) { return static_cast<float*>(calloc(n, sizeof(float))); }
}

CoreInstance* Core_Create(int32_t blockLength, int32_t sampleRate)
{
    auto* inst = static_cast<CoreInstance*>(calloc(1, sizeof(CoreInstance)));

    cJSON_Hooks hooks = {malloc, free};
    cJSON_InitHooks(&hooks);

    if (blockLength == kUplinkBlock && sampleRate == kUplinkRate) {
        inst->resampling = 1;
        inst->downResampler = Resampler_Create(sampleRate, kRate16k, 4, blockLength);
        inst->upResampler = Resampler_Create(kRate16k, sampleRate, 2, kFrameLen);
        for (float*& ch : inst->channels16k) ch = NewBuffer(kUplinkBlock);
        inst->mainSignal = NewBuffer(kUplinkBlock);
        inst->secondSignal = NewBuffer(kUplinkBlock);
    }

    inst->hpf = Biquad_Create(4, 3, CoreHpfCoefs);
    inst->aec = Aec_Create();
    inst->dualMic = DualMic_Create();
    inst->echoSupp = EchoSupp_Create();
    inst->dereverb = Dereverb_Create();
    inst->dnnNr = DnnNr_Create();
    inst->noiseSup = NoiseSup_Create();
    inst->nrGains = NewBuffer(kSpecFloats);
    inst->eq = Eq_Create();
    inst->gate = Dynamics_Create(kDynGate, kRate16k);
    inst->aiAgc = AiAgc_Create();
    inst->outLimiter = Dynamics_Create(kDynLimiter, kRate16k);
    for (DynamicsState*& l : inst->bypassLimiters) l = Dynamics_Create(kDynLimiter, sampleRate);
    for (DynamicsState*& l : inst->preNrLimiters) l = Dynamics_Create(kDynLimiter, kRate16k);

    // Every instance tunes its own copy, so the switches its stages read live
    // belong to it alone and the shared built-in record is never written.
    inst->tuningCopy = kBuiltinTuning;
    inst->tuning = &inst->tuningCopy;
    for (uint32_t s = 0; s < kTuningSections; ++s) Core_ApplyTuning(inst, &kBuiltinTuning, s);
    // Switching the canceller off in the tuning takes the suppressor with it.
    if (!Switch_On(inst->tuning->aecOff)) inst->tuning->echoSuppOff = 1.0f;

    for (DelayLine*& d : inst->refDelayLines) d = Delay_Create(inst->refDelay);
    for (DelayLine*& d : inst->micDelayLines) d = Delay_Create(inst->micDelay);

    // Live pointers: the stages read these fields on every frame, so an event
    // takes effect at the next frame without a call into the stage.
    CoreTuning* t = inst->tuning;
    Aec_SetResetRequest(inst->aec, &inst->aecResetRequest);
    DnnNr_SetSwitches(inst->dnnNr, &t->echoSuppOff, &inst->effect.echoPathOn);
    inst->noiseSup->noiseSupSpec = inst->noiseSupSpec;
    inst->noiseSup->echoSuppOff = &t->echoSuppOff;
    inst->noiseSup->echoPathOn = &inst->effect.echoPathOn;
    AiAgc_SetLevels(inst->aiAgc, &inst->effect.aiAgcMaxGainDb, &inst->effect.aiAgcTargetDb);
    DualMic_Wire(inst->dualMic, inst->dualMicSpec, &inst->effect.spatialOn, &inst->effect.nsMode, &t->echoSuppOff,
                 &inst->effect.echoPathOn);
    inst->eq->redesignRequest = &inst->eqRedesignRequest;
    inst->eq->eqSource = inst->effect.eqBands;
    return inst;
}

void Core_Free(CoreInstance* inst)
{
    Resampler_Free(inst->downResampler);
    Resampler_Free(inst->upResampler);
    for (float* ch : inst->channels16k) free(ch);
    free(inst->mainSignal);
    free(inst->secondSignal);
    for (DelayLine* d : inst->refDelayLines) Delay_Free(d);
    for (DelayLine* d : inst->micDelayLines) Delay_Free(d);
    Biquad_Free(inst->hpf);
    Aec_Free(inst->aec);
    DualMic_Free(inst->dualMic);
    EchoSupp_Free(inst->echoSupp);
    Dereverb_Free(inst->dereverb);
    DnnNr_Free(inst->dnnNr);
    NoiseSup_Free(inst->noiseSup);
    free(inst->nrGains);
    Eq_Free(inst->eq);
    Dynamics_Free(inst->gate);
    // The two AGC models go after the noise-reduction model, so the engine's
    // process-wide state is released with the last model of the instance.
    AiAgc_Free(inst->aiAgc);
    Dynamics_Free(inst->outLimiter);
    for (DynamicsState* l : inst->bypassLimiters) Dynamics_Free(l);
    for (DynamicsState* l : inst->preNrLimiters) Dynamics_Free(l);
    free(inst);
}
