// The uplink processing object behind the host's handle: every stage record,
// the buffers through which stages hand data on, the host's EffectMode copy
// and the two pending requests.
#pragma once

#include <cstdint>

#include "murmex.h"
#include "dsp/biquad.h"
#include "dsp/delay.h"
#include "dsp/dynamics.h"
#include "dsp/eq.h"
#include "dsp/numeric.h"
#include "denoise/noise_sup.h"
#include "dereverb/dereverb.h"
#include "echo/aec.h"
#include "echo/echo_supp.h"
#include "frame/core_tuning.h"
#include "frame/resampler_bank.h"
#include "neural/ai_agc.h"
#include "neural/dnn_nr.h"
#include "spatial/dual_mic.h"

constexpr int32_t kUplinkRate = 48000;
constexpr int32_t kUplinkBlock = 768;       // 16 ms at 48 kHz
constexpr int32_t kStartupBlocks = 10;

struct CoreInstance {
    CoreTuning* tuning;             // points at tuningCopy: stages read live switches there
    EffectMode effect;
    int32_t aecResetRequest;        // nonzero: the echo canceller resets when it next runs
    int32_t eqRedesignRequest;      // 1: the equaliser redesigns from effect when it next runs
    int32_t startupCount;           // blocks seen, 1..10 then held at 11
    float micGain;
    float refGain;
    int32_t refDelay;
    int32_t micDelay;
    float postNrGain;
    float preNrGain;
    ResamplerBank* downResampler;   // 48 kHz -> 16 kHz, 4 channels
    DelayLine* refDelayLines[2];
    DelayLine* micDelayLines[2];
    BiquadCascade* hpf;             // 4 channels x 3 sections
    AecState* aec;
    DualMicState* dualMic;
    EchoSuppState* echoSupp;
    DereverbState* dereverb;
    DnnNrState* dnnNr;
    NoiseSupState* noiseSup;
    EqBank* eq;
    DynamicsState* gate;
    AiAgcState* aiAgc;
    DynamicsState* outLimiter;
    ResamplerBank* upResampler;     // 16 kHz -> 48 kHz, 2 channels
    DynamicsState* bypassLimiters[2];
    DynamicsState* preNrLimiters[2];
    float noiseSupSpec[kSpecFloats];
    float dualMicSpec[kSpecFloats];
    float* nrGains;                 // room for a whole spectrum; the runner writes 257 gains
    uint8_t resampling;
    float* channels16k[4];          // mic 1, mic 2, reference left, reference right
    float* mainSignal;
    float* secondSignal;
    CoreTuning tuningCopy;          // this instance's own copy of the built-in record
};

// Builds the instance for 768-frame blocks at 48 kHz, with every stage and
// model; the memory starts zeroed.
CoreInstance* Core_Create(int32_t blockLength, int32_t sampleRate);
void Core_Free(CoreInstance* inst);
int32_t Core_ProcessBlock(CoreInstance* inst, float* const* in, float* const* out, int32_t blockLength);
