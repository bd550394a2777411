// Short-time Fourier framing at 16 kHz: 512-point frames, hop 256, overlap-add.
// Two variants: square-root periodic Hann on both sides with one output gain
// (Stft_Create / Stft_Analyze / Stft_Synthesize), or periodic Hann on both
// sides with a per-sample weighted-overlap-add normalisation (Stft_CreateHann /
// Stft_AnalyzeFirst / Stft_SynthesizeNorm). With spectra left unchanged the
// output is the input one hop (256 samples) late.
#pragma once

#include <cstdint>

#include "dsp/fft.h"
#include "dsp/numeric.h"

constexpr int kStftMaxChannels = 8;

struct StftFrame {
    int32_t fftLen;     // 512
    int32_t winLen;     // 512
    int32_t hop;        // 256
    float synthGain;    // output scale of Stft_Synthesize
    float* wolaNorm;    // Hann frames only: [0..255] 1/(w[n]^2 + w[n+256]^2); null otherwise
    float* window;      // 512, applied before the forward and after the inverse transform
    float* inHist[kStftMaxChannels];    // nIn histories of the last 512 inputs, oldest first
    float* olaBuf[kStftMaxChannels];    // nOut overlap-add accumulators of 512
    // nSpec spectra of kSpecFloats. Input channel c and output channel c share
    // spec[c]; after a synthesis it holds that channel's time-domain frame.
    float* spec[kStftMaxChannels];
    int32_t nIn;        // 1..8
    int32_t nOut;       // 1..8
    int32_t nSpec;      // max(nIn, nOut)
    FftSetup fwdFft;
    FftSetup invFft;
};

// Channel counts outside 1..8 are clamped (and assert in debug builds).
StftFrame* Stft_Create(int32_t nIn, int32_t nOut);
StftFrame* Stft_CreateHann();
void Stft_Free(StftFrame* frame);

// One hop of input channel `channel` -> spec[channel]. A channel at or above
// nIn selects the last input; a negative one asserts in debug builds and
// selects channel 0 otherwise.
void Stft_Analyze(StftFrame* frame, const float* in, int32_t channel);
void Stft_AnalyzeFirst(StftFrame* frame, const float* in);
// Stft_Analyze of `channel` for a stage whose channel often repeats channel
// `twin`, analysed earlier in this frame with its spectrum not changed since:
// when the two histories are the same bit for bit, so is the spectrum, and it
// is copied rather than transformed again. Channels are selected as in
// Stft_Analyze.
void Stft_AnalyzeTwin(StftFrame* frame, const float* in, int32_t channel, int32_t twin);

// spec[channel] -> one hop of output, scaled by synthGain. Channels are
// selected as in Stft_Analyze, against nOut.
void Stft_Synthesize(StftFrame* frame, float* out, int32_t channel);
// Channel 0 scaled per sample by wolaNorm. Only for Stft_CreateHann frames: on
// any other frame it asserts in debug builds and falls back to synthGain.
void Stft_SynthesizeNorm(StftFrame* frame, float* out);

// The periodic Hann window: w[0] = 0, w[256] = 1, w[512 - i] = w[i].
void Stft_MakeHann(float* w);
// Turns a 512-point window in buf into the wolaNorm table; returns 256 / sum w^2.
float Stft_MakeWolaNorm(float* buf);
