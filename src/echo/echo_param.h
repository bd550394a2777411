// The three tuning values that the echo canceller and the residual-echo
// suppressor both carry at the head of their records. They are kept for the
// host's tuning record; no processing step reads them.
#pragma once

#include <cstdint>

struct EchoTuning {
    float tuningValues[3];
    int32_t tuningInt;      // tuningValues[0] truncated toward zero
};

// Selector 0, 1 or 2 stores that value (0 also its truncation), 3 stores all
// three in turn, larger selectors change nothing.
void EchoTuning_Set(EchoTuning* t, const float* values, uint32_t selector);
