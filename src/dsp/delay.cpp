// Integer-sample delay line: a history of the last `delay` inputs, spliced in
// front of each block. An in-place call goes through a one-frame scratch, so
// in-place blocks longer than one 16 kHz frame pass undelayed (the 48 kHz
// bypass limiters rely on exactly that to run without look-ahead).
#include "dsp/delay.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr int32_t kScratchLen = 256;
}

DelayLine* Delay_Create(int32_t delaySamples)
{
    auto* line = static_cast<DelayLine*>(calloc(1, sizeof(DelayLine)));
    // A negative delay cannot look into the future; it acts as no delay.
    line->delay = delaySamples > 0 ? delaySamples : 0;
    if (line->delay > 0) {
        line->history = static_cast<float*>(calloc(line->delay, sizeof(float)));
        line->scratch = static_cast<float*>(calloc(kScratchLen, sizeof(float)));
    }
    return line;
}

int32_t Delay_Process(DelayLine* line, const float* in, float* out, int32_t count)
{
    const int32_t d = line->delay;
    if (count <= 0) return 0;
    if (d == 0) {
        if (in != out) memcpy(out, in, sizeof(float) * count);
        return 0;
    }
    if (in == out) {
        if (count > kScratchLen) return 0;
        memcpy(line->scratch, in, sizeof(float) * count);
        in = line->scratch;
    }
    float* h = line->history;
    if (count >= d) {
        memcpy(out, h, sizeof(float) * d);
        memcpy(out + d, in, sizeof(float) * (count - d));
        memcpy(h, in + count - d, sizeof(float) * d);
    } else {
        memcpy(out, h, sizeof(float) * count);
        memmove(h, h + count, sizeof(float) * (d - count));
        memcpy(h + d - count, in, sizeof(float) * count);
    }
    return 0;
}

void Delay_Free(DelayLine* line)
{
    if (!line) return;
    free(line->history);
    free(line->scratch);
    free(line);
}
