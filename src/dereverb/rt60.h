// Blind reverberation-time estimate from free decays. The 16 kHz input is
// decimated to 8 kHz (no anti-alias filter) into 224 ms buffers; a buffer that
// starts with a free decay (variance falling and envelope shrinking over at
// least three 32 ms block transitions) is fitted by maximum likelihood against
// 11 exponential-decay models, RT60 0.2 s to 1.2 s. Each fit votes; the most
// voted model among the last 400 votes is the latest estimate, and the stage
// uses a per-frame recursive average of it.
#pragma once

#include <cstdint>

constexpr int32_t kRt60Models = 11;
constexpr int32_t kRt60Block = 256;                     // 32 ms at 8 kHz
constexpr int32_t kRt60Blocks = 7;
constexpr int32_t kRt60Span = kRt60Block * kRt60Blocks; // 1792 samples analysed
constexpr int32_t kRt60BufLen = 1808;
constexpr int32_t kRt60Votes = 400;
constexpr int32_t kRt60MinRun = 3;                      // block transitions a decay needs

struct Rt60Estimator {
    int32_t decimation;             // step between input samples taken
    int32_t fill;                   // samples held in decayBuf
    int32_t voteCount;              // votes cast, saturating at kRt60Votes + 1
    int32_t votePos;                // next slot of voteRing
    float latestRt60;               // seconds: result of the last vote
    float smoothedRt60;             // seconds: per-frame average of latestRt60
    float candidates[kRt60Models];  // each model's RT60 in seconds
    float decayBuf[kRt60BufLen];
    int32_t voteRing[kRt60Votes];
    int32_t voteHist[kRt60Models];  // votes per model among those in voteRing
};

// Natural log of each model's amplitude decay per 8 kHz sample, to five digits.
extern const float kRt60LogDecay[kRt60Models];
// Row k (at k x kRt60Span) is model k's inverse energy decay
// exp(2 ln(1000) n / (RT_k x 8000)), RT_k = 0.2 + 0.1 k s. Process-wide,
// built once on first use (thread-safe).
const float* Rt60_DecayTemplates();

Rt60Estimator* Rt60_Create();
void Rt60_Free(Rt60Estimator* est);
// Appends every decimation-th of count samples (as many as fit), analyses a
// full buffer, then moves smoothedRt60 0.4 % toward latestRt60.
void Rt60_Feed(Rt60Estimator* est, const float* x, int32_t count);
// Looks for a decay at the start of decayBuf and votes when it finds one.
void Rt60_Analyze(Rt60Estimator* est);
// Index 0..10 of the most likely model for the first 256 x blocks samples;
// 0 when no model's log-likelihood is above 0.
int32_t Rt60_FitDecay(const float* x, int32_t blocks);
// Records a vote for model idx (0..10); returns the RT60 of the most voted
// model, the shorter one on a tie.
float Rt60_Vote(Rt60Estimator* est, int32_t idx);
