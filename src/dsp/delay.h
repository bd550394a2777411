// Integer-sample delay line, block by block.
#pragma once

#include <cstdint>

struct DelayLine {
    int32_t delay;      // samples, 0 or more
    float* history;     // last `delay` inputs, oldest first; null when delay is 0
    float* scratch;     // 256 samples holding an in-place call's input; null when delay is 0
};

DelayLine* Delay_Create(int32_t delaySamples);
int32_t Delay_Process(DelayLine* line, const float* in, float* out, int32_t count);
void Delay_Free(DelayLine* line);
