// Small signal helpers shared by the tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace testsig {

// Deterministic noise in [-1, 1) (a 32-bit LCG), so failures reproduce.
inline std::vector<float> Noise(size_t n, uint32_t seed, float amp = 1.0f)
{
    std::vector<float> x(n);
    uint32_t s = seed;
    for (float& v : x) {
        s = s * 1664525u + 1013904223u;
        v = amp * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    }
    return x;
}

inline std::vector<float> Tone(size_t n, double freqHz, double rate, float amp, double phase = 0.0)
{
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = amp * static_cast<float>(std::sin(2.0 * M_PI * freqHz * static_cast<double>(i) / rate + phase));
    return x;
}

// Several tones well inside the 16 kHz band, so resampling keeps them.
inline std::vector<float> Multitone(size_t n, double rate, float amp)
{
    const double freqs[] = {220.0, 470.0, 1130.0, 2290.0, 3710.0, 5030.0};
    std::vector<float> x(n, 0.0f);
    for (size_t k = 0; k < sizeof(freqs) / sizeof(freqs[0]); ++k) {
        auto t = Tone(n, freqs[k], rate, amp / 6.0f, 0.7 * static_cast<double>(k));
        for (size_t i = 0; i < n; ++i) x[i] += t[i];
    }
    return x;
}

// A talker-like test signal: voiced syllables (a gliding harmonic series
// under a raised-cosine envelope) of 150 to 300 ms with short pauses, and a
// little breath noise; deterministic for a seed.
inline std::vector<float> Syllables(size_t n, double rate, float amp, uint32_t seed = 1)
{
    std::vector<float> x(n, 0.0f);
    std::vector<float> breath = Noise(n, seed + 101, amp * 0.01f);
    uint32_t s = seed;
    auto next = [&s] {
        s = s * 1664525u + 1013904223u;
        return static_cast<double>(s >> 8) / 16777216.0;
    };
    size_t pos = static_cast<size_t>(0.05 * rate);
    double phase = 0.0;
    while (pos < n) {
        const size_t len = static_cast<size_t>((0.15 + 0.15 * next()) * rate);
        const double f0 = 110.0 + 90.0 * next();
        const double glide = (next() - 0.5) * 40.0;
        for (size_t i = 0; i < len && pos + i < n; ++i) {
            const double t = static_cast<double>(i) / static_cast<double>(len);
            phase += 2.0 * M_PI * (f0 + glide * t) / rate;
            double v = 0.0;
            for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
            x[pos + i] = amp * 0.6f * static_cast<float>(v * 0.5 * (1.0 - std::cos(2.0 * M_PI * t)));
        }
        pos += len + static_cast<size_t>((0.03 + 0.12 * next()) * rate);
    }
    for (size_t i = 0; i < n; ++i) x[i] += breath[i];
    return x;
}

inline double Energy(const float* x, size_t n)
{
    double e = 0.0;
    for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

inline double RmsDb(const float* x, size_t n)
{
    return 10.0 * std::log10(Energy(x, n) / static_cast<double>(n) + 1e-30);
}

// The lag (0..maxLag) at which y best matches x.
inline int BestLag(const std::vector<float>& x, const std::vector<float>& y, int maxLag)
{
    int best = 0;
    double bestC = -1e300;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double c = 0.0;
        for (size_t i = static_cast<size_t>(lag); i < y.size(); ++i) c += static_cast<double>(y[i]) * x[i - lag];
        if (c > bestC) {
            bestC = c;
            best = lag;
        }
    }
    return best;
}

// Error of y against x delayed by lag over [from, to), in dB relative to x.
inline double AlignedErrorDb(const std::vector<float>& x, const std::vector<float>& y, int lag, size_t from, size_t to)
{
    double e = 0.0, s = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double d = static_cast<double>(y[i]) - x[i - lag];
        e += d * d;
        s += static_cast<double>(x[i - lag]) * x[i - lag];
    }
    return 10.0 * std::log10(e / s + 1e-30);
}

}  // namespace testsig
