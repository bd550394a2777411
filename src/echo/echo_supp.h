// Residual-echo suppressor behind the echo canceller, on microphone 1 at
// 16 kHz, one 256-sample frame at a time.
//
// From the canceller's output and the echo it removed (handed over block by
// block through a two-slot queue) it learns how much echo leaks through the
// canceller, tracks the residual-echo power per bin and turns it into
// suppression gains with a decision-directed Wiener rule. From the raw
// microphone it tracks a noise floor and builds comfort noise with random
// phases, weighted by sqrt(1 - G^2) so the noise fills what the gains take
// away. Gains and comfort noise leave in an EchoSuppOutput for the later
// stages; the stage itself only resynthesises the cancelled microphone, one
// hop (256 samples) late, with neither applied.
#pragma once

#include <cstdint>

#include "dsp/fft.h"
#include "dsp/numeric.h"
#include "dsp/stft.h"
#include "echo/echo_param.h"

// 257 suppression gains, then a 257-bin comfort-noise spectrum. Written
// completely by every EchoSupp_Process, valid until the next; readers may
// change it in place.
struct EchoSuppOutput {
    float gain[kBins];              // each in [0.01, 1]
    float comfortNoise[kSpecFloats];// bin 0 is (0, 0), bin 256 real
};
static_assert(sizeof(EchoSuppOutput) == sizeof(float) * (kBins + kSpecFloats), "gains then one spectrum");

constexpr int32_t kEchoSuppWarmup = 50;     // blocks before the noise floor is tracked
constexpr int32_t kEchoSuppSlots = 2;

struct EchoSuppState {
    EchoTuning tuning;
    // Settings.
    int32_t micChannel;         // the microphone the canceller hands over (0: microphone 1)
    float echoScale;            // leaked echo power -> residual-echo estimate
    float minLeak;              // lower bound of leakNum relative to leakDen
    float leakNum;              // running numerator of the leakage estimate
    float leakDen;              // running denominator
    float avgRate;              // rate of the running block-power averages
    float leakRateEcho;         // the two rates that bound the leakage adaptation
    float leakRateRes;
    float micPsdSmooth;         // smoothing of the raw-microphone power
    float noiseFloorInit;
    // Hand-off queue.
    int32_t queueFresh;         // set by the first hand-off after a take, cleared by the take
    float micSlots[kEchoSuppSlots][kFrameLen];      // blocks as they entered the canceller
    float aecOutSlots[kEchoSuppSlots][kFrameLen];   // the same blocks after cancellation
    int32_t queueCount;         // 0..2: slots filled since the queue last restarted
    // Analysis.
    StftFrame* stft;            // 4 in, 4 out: cancelled mic, cancelled block, removed echo, raw mic
    FftSetup blockFft;          // zero-padded block transforms
    float micSpec[kSpecFloats];
    float resBlockSpec[kSpecFloats];    // [256 zeros, block after cancellation]
    float resSpec[kSpecFloats];
    float echoBlockSpec[kSpecFloats];   // [256 zeros, removed echo]
    float echoSpec[kSpecFloats];
    // Estimates.
    float leak;                 // leakage factor, 0..1
    float echoTracker[kBins];   // residual-echo power: rises at once, falls by 0.85 per block
    float cleanPow[kBins];      // smoothed power after suppression (decision-directed memory)
    float echoAvg[kBins];
    float resAvg[kBins];
    EchoSuppOutput output;
    float gains[kBins];
    int32_t warmupCount;        // processed blocks, saturating at kEchoSuppWarmup
    float micPsd[kBins];
    float noiseFloor[kBins];    // a power, kept at or above kEchoSuppFloorMin
    float noiseSpec[kSpecFloats];
};

// The noise floor never falls below this power. Multiplicative tracking
// would otherwise underflow to 0 after a stretch of digital silence and never
// rise again, leaving the call without comfort noise.
constexpr float kEchoSuppFloorMin = 1e-12f;

EchoSuppState* EchoSupp_Create();
// Empties the queue and clears the estimates; keeps the settings, the
// leakage numerator and denominator, and the output.
void EchoSupp_Reset(EchoSuppState* supp);
int32_t Echo_SetParam(EchoSuppState* supp, const float* values, uint32_t selector);
// The canceller's hand-off of one block before (mic) and after (aecOut)
// cancellation: 0 when queued, 1 when both slots are taken and nothing was stored.
int32_t EchoSupp_PushBlock(EchoSuppState* supp, const float* mic, const float* aecOut);
// Reads 256 samples from each of channels[0..3] (the cancelled microphones,
// then the reference twice) and writes 256 samples to outs[0]; outs[1] is not
// used. Returns this block's output, never null.
EchoSuppOutput* EchoSupp_Process(EchoSuppState* supp, float* const* channels, float* const* outs);
void EchoSupp_Free(EchoSuppState* supp);

// The steps of one frame, in order (exposed for tests).
void EchoSupp_Analyze(EchoSuppState* supp, float (*blocks)[kFrameLen]);
void EchoSupp_EstimateLeakage(EchoSuppState* supp);
void EchoSupp_ComputeGain(EchoSuppState* supp);
void EchoSupp_ComfortNoise(EchoSuppState* supp, float* out);
// cos and sin of the comfort-noise phase for one draw of the generator
// (0..kRandMax): draw / 32767 x 2 pi.
void EchoSupp_PhaseCosSin(int32_t draw, float* c, float* s);
