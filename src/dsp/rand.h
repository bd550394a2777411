// The runtime's pseudo-random generator, reproduced so the comfort noise draws
// the same phases on every platform: a linear congruential generator with
// one state per thread, x = x * 214013 + 2531011 (mod 2^32), result
// (x >> 16) & 0x7FFF. The state is 1 when a thread starts and is never seeded,
// so a thread's sequence always begins 41, 18467, 6334, ...
#pragma once

#include <cstdint>

constexpr int32_t kRandMax = 0x7FFF;

// Next value of the calling thread's sequence, 0 to kRandMax.
int32_t Rand_Next();
