// One uplink block: 768 frames at 48 kHz -> one 256-sample frame at 16 kHz
// through the fixed chain -> 768 frames at 48 kHz.
#include <cstring>

#include "frame/core_instance.h"

namespace {

void Scale(float* x, int n, float g)
{
    // Scales in place.
    for (int i = 0; i < n; ++i) x[i] *= g;
}

// Both branches end here, at the host rate.
void Saturate(float* const* out, int32_t n)
{
    for (int c = 0; c < 2; ++c)
        for (int32_t i = 0; i < n; ++i) out[c][i] = Sample_Saturate(out[c][i]);
}

void Bypass(CoreInstance* inst, float* const* in, float* const* out, int32_t n)
{
    // The capture and output gains are added in dB first and converted to a factor only once.
    const float g = Db_ToFactor(Db_AddSaturated(inst->effect.captureGainDb, inst->effect.outputGainDb));
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < n; ++i) out[c][i] = g * in[c][i];
        if (Switch_On(inst->tuning->bypassLimiterOff)) Dynamics_Process(inst->bypassLimiters[c], out[c], out[c], n);
    }
}

// Microphone and reference gains and delays, then the high-pass filter.
void Condition(CoreInstance* inst, float* const* ch)
{
    const CoreTuning& t = *inst->tuning;
    // Capture gain reaches the microphones only, before alignment, the filter and the reference
    // mix.
    const float capture = Db_ToFactor(inst->effect.captureGainDb);
    Scale(ch[0], kFrameLen, capture);
    Scale(ch[1], kFrameLen, capture);

    // Gains come before the delays. refDelay and micDelay are sample counts at 16 kHz, because
    // this runs after downsampling.
    if (Switch_On(t.alignOff)) {
        Scale(ch[0], kFrameLen, inst->micGain);
        Scale(ch[1], kFrameLen, inst->micGain);
        for (int r = 0; r < 2; ++r) {
            Scale(ch[2 + r], kFrameLen, inst->refGain);
            Delay_Process(inst->refDelayLines[r], ch[2 + r], ch[2 + r], kFrameLen);
        }
        for (int m = 0; m < 2; ++m) Delay_Process(inst->micDelayLines[m], ch[m], ch[m], kFrameLen);
    }

    if (Switch_On(t.hpfOff)) {
        BiquadCascade* hpf = inst->hpf;
        // Each of the four channels uses its own slice of filter state, at offset c times
        // sections, so the channels never mix their history.
        for (int c = 0; c < 4; ++c)
            Biquad_Process(hpf, ch[c], ch[c], hpf->state + c * hpf->sections, kFrameLen);
    }

    // From here on both reference channels carry the mono reference.
    for (int i = 0; i < kFrameLen; ++i) ch[2][i] = (ch[2][i] + ch[3][i]) * 0.5f;
    // After averaging, channel 3 is overwritten with the same mono reference.
    memcpy(ch[3], ch[2], sizeof(float) * kFrameLen);
}

}  // namespace

int32_t Core_ProcessBlock(CoreInstance* inst, float* const* in, float* const* out, int32_t blockLength)
{
    const CoreTuning& t = *inst->tuning;
    const EffectMode& fx = inst->effect;

    // The first ten blocks are counted 1 to 10; from the eleventh block on, the count is held at
    // 11.
    const int32_t count = inst->startupCount + 1;
    if (count > kStartupBlocks) {
        inst->startupCount = kStartupBlocks + 1;
    } else {
        inst->startupCount = count;
        // A positive startupMute silences the first ten blocks entirely, bypass included.
        if (t.startupMute > 0.0f) {
            // Both channels: a muted block must not leave the other channel stale.
            memset(out[0], 0, sizeof(float) * blockLength);
            memset(out[1], 0, sizeof(float) * blockLength);
            return 0;
        }
    }

    if (!fx.processingOn) {
        Bypass(inst, in, out, blockLength);
        Saturate(out, blockLength);
        return 0;
    }
    // Through the exported init this is always set, since that init only builds 768-frame, 48 kHz
    // instances.
    if (!inst->resampling) return 0;

    float* const* ch = inst->channels16k;
    float* mainSignal = inst->mainSignal;
    // Each channel's 768 host frames become one 256-sample frame at 16 kHz.
    Resampler_Process(inst->downResampler, in, ch);
    Condition(inst, ch);

    // The canceller works in place on ch and hands its blocks to the suppressor through the
    // suppressor state it is given.
    if (Switch_On(t.aecOff) && fx.echoPathOn) Aec_Process(inst->aec, inst->echoSupp, ch, ch, kFrameLen);

    EchoSuppOutput* echoOut = nullptr;
    // echoOut stays null when this is skipped. Later stages then get no echo gains and no comfort
    // noise.
    if (Switch_On(t.echoSuppOff) && fx.echoPathOn) {
        float* outs[2] = {mainSignal, inst->secondSignal};
        echoOut = EchoSupp_Process(inst->echoSupp, ch, outs);
    }

    float scratch[kFrameLen];
    const float* dirGains = nullptr;
    if (Switch_On(t.nrOff)) {
        Scale(ch[0], kFrameLen, inst->preNrGain);
        Scale(ch[1], kFrameLen, inst->preNrGain);
        if (Switch_On(t.preNrLimiterOff)) {
            Dynamics_Process(inst->preNrLimiters[0], ch[0], ch[0], kFrameLen);
            Dynamics_Process(inst->preNrLimiters[1], ch[1], ch[1], kFrameLen);
        }
        // The neural denoiser works on a copy, so ch[0] stays unchanged for DualMic_Process.
        memcpy(scratch, ch[0], sizeof(scratch));
        // Comfort noise joins the raised microphones; the Nyquist bin stays as it is.
        if (echoOut) Scale(echoOut->comfortNoise, kSpecFloats - 2, inst->preNrGain);
        DnnNr_Process(inst->dnnNr, scratch, scratch, inst->nrGains, echoOut ? echoOut->gain : nullptr);
        dirGains = DualMic_Process(inst->dualMic, inst->nrGains, echoOut, ch, mainSignal);

        // r undoes the pre-noise-reduction boost on both the main signal and the spectrum handed
        // to the noise suppressor.
        const float r = 1.0f / inst->preNrGain;
        Scale(mainSignal, kFrameLen, r);
        for (int k = 0; k < kSpecFloats; ++k) inst->noiseSupSpec[k] = inst->dualMicSpec[k] * r;
    } else if (!echoOut) {
        // Nothing wrote the main signal this block: carry microphone 1 on.
        memcpy(mainSignal, ch[0], sizeof(float) * kFrameLen);
    }

    if (Switch_On(t.postGainOff)) {
        Scale(mainSignal, kFrameLen, inst->postNrGain);
        // The spectrum is scaled with the signal so the noise suppressor sees both at the same
        // level.
        Scale(inst->noiseSupSpec, kSpecFloats, inst->postNrGain);
    }
    if (Switch_On(t.dereverbOff)) Dereverb_Process(inst->dereverb, mainSignal, mainSignal, kFrameLen);
    // The noise suppressor runs only in noise mode 2.
    if (fx.nsMode == 2 && Switch_On(t.noiseSupOff)) NoiseSup_Process(inst->noiseSup, mainSignal, mainSignal, echoOut);
    if (Switch_On(t.eqOff) && fx.eqOn) Eq_Process(inst->eq, mainSignal, kFrameLen);
    if (Switch_On(t.gateOff)) Dynamics_Process(inst->gate, mainSignal, mainSignal, kFrameLen);
    if (Switch_On(t.aiAgcOff) && fx.aiAgcOn != 0) AiAgc_Process(inst->aiAgc, mainSignal);
    // dirGains is non-null only when the noise-reduction branch ran. It applies one gain per
    // sample.
    if (dirGains && fx.spatialOn)
        for (int i = 0; i < kFrameLen; ++i) mainSignal[i] *= dirGains[i];
    Scale(mainSignal, kFrameLen, Db_ToFactor(fx.outputGainDb));
    if (Switch_On(t.outLimiterOff)) Dynamics_Process(inst->outLimiter, mainSignal, mainSignal, kFrameLen);
    // Both host channels are resampled from the same final signal.
    memcpy(inst->secondSignal, mainSignal, sizeof(float) * kFrameLen);

    float* up[2] = {mainSignal, inst->secondSignal};
    // One 256-sample frame per channel becomes 768 frames at 48 kHz.
    Resampler_Process(inst->upResampler, up, out);
    Saturate(out, blockLength);
    return 0;
}
