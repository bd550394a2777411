/*
 * Holds the built-in tuning record and applies one section of a tuning record to an instance. The
 * section's bytes are first copied into the instance's own record, then its values are pushed to
 * the stage they belong to. kSections maps each selector to a byte range inside CoreTuning, and
 * static asserts tie those offsets to fixed float indices. Selector kTuningSections applies every
 * section in order. Core_Create runs the same loop while building an instance, so every stage
 * starts from the built-in values.
 */
#include "frame/core_tuning.h"

#include <cstddef>
#include <cstring>

#include "dsp/numeric.h"
#include "frame/core_instance.h"

const CoreTuning kBuiltinTuning = {
    /* startupMute */ 0, /* alignOff */ 0, /* hpfOff */ 0, /* aecOff */ 0, /* nrOff */ 0,
    /* echoSuppOff */ 0, /* postGainOff */ 0, /* dereverbOff */ 1, /* noiseSupOff */ 0, /* eqOff */ 0,
    /* gateOff */ 0, /* aiAgcOff */ 0, /* outLimiterOff */ 0, /* bypassLimiterOff */ 0,
    /* preNrLimiterOff */ 0, /* spareSwitch */ 1,
    /* micGainDb */ -10, /* micDelayMs */ 0, /* refGainDb */ 0, /* refDelayMs */ 0,
    /* postNrGainDb */ 10, /* preNrGainDb */ 10,
    /* aecParams */ {0, 0, 0},
    /* echoSuppParams */ {0, 0, 0},
    /* dereverbParams */ {0, -1},
    /* noiseSupParams */ {0, 1, 0.9f, 0.95f, -15},
    /* eqBands: all flat (type 0) until the host's bands are designed */
    {{0, 200, -2, 0.707f}, {0, 360, 1, 1.2f}, {0, 500, -5, 1.0f},
     {0, 1500, -2, 1.0f}, {0, 210, -3, 1.2f}, {0, 3000, -6, 1.5f}},
    /* gateParams */ {0, 3, 0, -80, 800, 3, 0, 1, 0, -30},
    /* spareSection */ {0, 10, -20},
    /* outLimiterParams */ {0, 0, 0, -6, 1, 200, 0, 1, 0, 0},
    /* bypassLimiterParams */ {0, 0, 0, -6, 1, 200, 0, 1, 0, 0},
    /* preNrLimiterParams */ {0, 0, 0, 0, 1, 200, 0, 1, 0, 0},
};

namespace {

struct SectionSpan {
    size_t offset;
    size_t bytes;
};

// Section 0 spans the first 22 floats, the 16 switches followed by six gain and delay values. The
// spare section spans zero bytes.
constexpr SectionSpan kSections[kTuningSections] = {
    {offsetof(CoreTuning, startupMute), 22 * sizeof(float)},
    {offsetof(CoreTuning, aecParams), sizeof(CoreTuning::aecParams)},
    {offsetof(CoreTuning, echoSuppParams), sizeof(CoreTuning::echoSuppParams)},
    {offsetof(CoreTuning, dereverbParams), sizeof(CoreTuning::dereverbParams)},
    {offsetof(CoreTuning, noiseSupParams), sizeof(CoreTuning::noiseSupParams)},
    {offsetof(CoreTuning, eqBands), sizeof(CoreTuning::eqBands)},
    {offsetof(CoreTuning, gateParams), sizeof(DynamicsParams)},
    {offsetof(CoreTuning, spareSection), 0},    // no selector applies the spare section
    {offsetof(CoreTuning, outLimiterParams), sizeof(DynamicsParams)},
    {offsetof(CoreTuning, bypassLimiterParams), sizeof(DynamicsParams)},
    {offsetof(CoreTuning, preNrLimiterParams), sizeof(DynamicsParams)},
};
// These asserts fix the layout, so float-index addressing of the record matches the struct fields.
static_assert(offsetof(CoreTuning, aecParams) == 22 * sizeof(float), "section 1 at index 22");
static_assert(offsetof(CoreTuning, eqBands) == 35 * sizeof(float), "section 5 at index 35");
static_assert(offsetof(CoreTuning, gateParams) == 59 * sizeof(float), "section 6 at index 59");
static_assert(offsetof(CoreTuning, outLimiterParams) == 72 * sizeof(float), "section 8 at index 72");
static_assert(offsetof(CoreTuning, preNrLimiterParams) == 92 * sizeof(float), "section 10 at index 92");

void PushDynamics(DynamicsState* d, const DynamicsParams& p)
{
    // One value at a time, off first and mode second: setting the mode loads
    // its defaults, which the eight later values then override.
    for (uint32_t j = 0; j < kDynamicsParamCount; ++j) Dynamics_SetParam(d, &p.off, j);
}

void DeriveValues(CoreInstance* inst, const CoreTuning& t)
{
    // Core_Create builds the delay lines from these values after the tuning loop, so that loop
    // must run first.
    inst->refDelay = Ms_ToSamples(t.refDelayMs, kRate16k);
    inst->micDelay = Ms_ToSamples(t.micDelayMs, kRate16k);
    inst->micGain = Db_ToFactor(t.micGainDb);
    inst->refGain = Db_ToFactor(t.refGainDb);
    inst->postNrGain = Db_ToFactor(t.postNrGainDb);
    inst->preNrGain = Db_ToFactor(t.preNrGainDb);
}

}  // namespace

int32_t Core_ApplyTuning(CoreInstance* inst, const CoreTuning* source, uint32_t selector)
{
    // Selector kTuningSections applies every section in turn.
    if (selector == kTuningSections) {
        for (uint32_t s = 0; s < kTuningSections; ++s) Core_ApplyTuning(inst, source, s);
        return 0;
    }
    // Selectors above the section count and the spare section 7 do nothing but still return 0.
    if (selector > kTuningSections || selector == 7) return 0;

    CoreTuning& t = *inst->tuning;
    const SectionSpan span = kSections[selector];
    // When the source is the instance's own record, the copy is skipped and the values are only
    // pushed again.
    if (source != &t)
        memcpy(reinterpret_cast<char*>(&t) + span.offset, reinterpret_cast<const char*>(source) + span.offset,
               span.bytes);

    switch (selector) {
    // Section 0 only recomputes the derived gains and delays; the switches are read live by the
    // pipeline.
    case 0: DeriveValues(inst, t); break;
    // Each index j pushes one value from the array to the stage.
    case 1: for (uint32_t j = 0; j < 3; ++j) Echo_SetParam(inst->aec, t.aecParams, j); break;
    case 2: for (uint32_t j = 0; j < 3; ++j) Echo_SetParam(inst->echoSupp, t.echoSuppParams, j); break;
    case 3: for (uint32_t j = 0; j < 2; ++j) Dereverb_SetParam(inst->dereverb, t.dereverbParams, j); break;
    case 4: for (uint32_t j = 0; j < 5; ++j) NoiseSup_SetParam(inst->noiseSup, t.noiseSupParams, j); break;
    // Each band the equaliser holds is redesigned from its own entry in eqBands.
    case 5: for (int32_t i = 0; i < inst->eq->count; ++i) Eq_RedesignBand(inst->eq, t.eqBands, i); break;
    case 6: PushDynamics(inst->gate, t.gateParams); break;
    case 8: PushDynamics(inst->outLimiter, t.outLimiterParams); break;
    case 9:
        PushDynamics(inst->bypassLimiters[0], t.bypassLimiterParams);
        PushDynamics(inst->bypassLimiters[1], t.bypassLimiterParams);
        break;
    case 10:
        PushDynamics(inst->preNrLimiters[0], t.preNrLimiterParams);
        PushDynamics(inst->preNrLimiters[1], t.preNrLimiterParams);
        break;
    default: break;
    }
    return 0;
}
