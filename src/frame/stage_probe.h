// Stage marks for the per-stage cost table of the speed benchmark
// (bench/speed). A mark says "from here on the uplink is in this stage"; the
// time up to the next mark belongs to it. In the library that hosts and tests
// use the marks compile to nothing. The benchmark builds its own copy of the
// library with MURMEX_STAGE_PROBE defined and supplies StageProbe_Mark.
#pragma once

#include <cstdint>

enum StageId : int32_t {
    kStageOutside = 0,          // not inside Core_ProcessBlock
    kStageResampleDown,         // 48 -> 16 kHz, four channels
    kStageCondition,            // capture gain, alignment, high-pass, reference average
    kStageAecFarEnd,            // far-end transform and activity
    kStageAecFilter,            // echo estimate and error transform, both microphones
    kStageAecAdapt,             // step sizes, weight update and constraint, both microphones
    kStageAecOutput,            // posterior gain, synthesis and de-emphasis, both microphones
    kStageEchoSupp,             // residual-echo suppressor
    kStagePreNr,                // pre-noise-reduction gain and limiters
    kStageNrModel,              // neural noise reduction (framing, model run, gains)
    kStageSpatialAnalysis,      // both microphones' transforms, statistics
    kStageSpatialCdr,           // three coherence estimators
    kStageSpatialDoa,           // direction search, post-filter gains, direction gains
    kStageSpatialMvdr,          // covariance update and beamformer
    kStageSpatialSynthesis,     // output spectrum and synthesis
    kStagePostGain,             // pre-gain removal and post gain
    kStageDereverb,
    kStageNoiseSup,
    kStageEq,
    kStageGate,
    kStageAgc,                  // both AGC models and the gain ramp
    kStageOutput,               // direction gains, output gain, limiter
    kStageResampleUp,           // 16 -> 48 kHz
    kStageCount
};

#ifdef MURMEX_STAGE_PROBE
void StageProbe_Mark(int32_t stage);
#define STAGE_MARK(stage) StageProbe_Mark(stage)
#else
#define STAGE_MARK(stage) ((void)0)
#endif
