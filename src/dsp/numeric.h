// Numeric conventions shared by every stage: frame sizes, decibels, times and
// the one safe float-to-integer conversion for values carried as floats.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr int kFrameLen = 256;              // one 16 ms frame at 16 kHz
constexpr int kFftLen = 512;                // analysis length, hop kFrameLen
constexpr int kBins = kFftLen / 2 + 1;      // 257
constexpr int kSpecFloats = 2 * kBins;      // interleaved (re, im)
constexpr int kRate16k = 16000;

// 10^(dB/20): the quotient in double, rounded to float, raised in single
// precision. Every decibel gain of the library goes through here, so two
// places given the same dB always agree to the bit.
inline float Db_ToFactor(float db)
{
    const float e = static_cast<float>(static_cast<double>(db) / 20.0);
    return powf(10.0f, e);
}

// Whole-dB gains come from the host. From about +771 dB on the power
// overflows, and infinity times a silent sample is NaN, so the factor stops
// at the largest float instead; every smaller gain is unchanged to the bit.
inline float Db_ToFactor(int32_t db)
{
    const float f = Db_ToFactor(static_cast<float>(db));
    return f <= FLT_MAX ? f : FLT_MAX;
}

// Adds two host dB values without signed overflow (they are only ever turned
// into a factor, where anything past +-2^31 is 0 or infinity anyway).
inline int32_t Db_AddSaturated(int32_t a, int32_t b)
{
    const int64_t s = static_cast<int64_t>(a) + static_cast<int64_t>(b);
    if (s > INT32_MAX) return INT32_MAX;
    if (s < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(s);
}

// Truncation toward zero for switches, modes and types carried as floats.
// NaN maps to 0 (a NaN switch reads as "off" elsewhere, and never reaches a
// plain cast, which would be undefined); out-of-range values saturate.
inline int32_t Float_ToInt(float v)
{
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// round(ms x rate / 1000), the product and quotient in single precision,
// halves away from zero. 1.03125 ms at 16 kHz is 16.5 samples -> 17.
inline int32_t Ms_ToSamples(float ms, int32_t rate)
{
    const float samples = ms * static_cast<float>(rate) / 1000.0f;
    const double r = std::round(static_cast<double>(samples));
    if (std::isnan(r)) return 0;
    if (r >= 2147483647.0) return INT32_MAX;
    if (r <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(r);
}

// A tuning switch lets its stage run only when it is exactly 0.0; NaN is off.
inline bool Switch_On(float s) { return s == 0.0f; }

// True when none of the n values is infinite or NaN. Works on the bit
// patterns, so the loop vectorises and costs little enough to run on an
// adaptive stage's whole state every frame.
inline bool Float_AllFinite(const float* x, size_t n)
{
    uint32_t top = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t bits;
        memcpy(&bits, x + i, sizeof bits);
        bits &= 0x7FFFFFFFu;
        top = bits > top ? bits : top;
    }
    return top < 0x7F800000u;
}

// Beyond 100 dB over full scale a host value is no sound but corrupt data (a
// wrong sample format, memory never written); like NaN and the infinities it
// becomes silence before any filter or model state sees it. Louder values
// would sit in the filters' tails, the limiters' gains and the models' memory
// long after they stopped.
constexpr float kMaxHostSample = 1e5f;

inline float Sample_Clean(float x) { return std::fabs(x) <= kMaxHostSample ? x : 0.0f; }

// The last step of both paths: full scale is the most a host receives; NaN,
// should a stage still let one through, becomes silence.
inline float Sample_Saturate(float x)
{
    if (x > 1.0f) return 1.0f;
    if (x < -1.0f) return -1.0f;
    return x == x ? x : 0.0f;
}
