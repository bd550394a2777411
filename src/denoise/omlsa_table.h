// The log-spectral-amplitude gain's function of v, exp(E1(v) / 2), tabulated
// on two grids: v = (i + 1) x 0.0001 for i = 0..998 and v = 0.1 + (i - 999) x
// 0.01 for i = 999..1489. E1 is the exponential integral.
#pragma once

#include <cstdint>

constexpr int32_t kOmLsaTableLen = 1490;
constexpr int32_t kOmLsaFineLen = 999;      // entries on the 0.0001 grid

// The process-wide constant table, built once on first use (thread-safe) in
// extended precision and rounded to float.
const float* OmLsa_GainTable();
