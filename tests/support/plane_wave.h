// Two-microphone scenes for the spatial stages: a plane wave reaching the
// pair (5 cm apart, microphone 1 at -2.5 cm) from a direction, and a diffuse
// field of many independent plane waves from directions spread over a sphere.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/signals.h"

namespace planewave {

constexpr double kRate = 16000.0;
constexpr double kSpacingM = 0.05;
constexpr double kSoundMps = 342.0;
constexpr int kHalfTaps = 64;       // every output is delayed by this much more

// x delayed by kHalfTaps + d samples (|d| < 8), band-limited: a
// Blackman-windowed sinc of 2 kHalfTaps + 1 taps, in double precision.
inline std::vector<float> Delay(const std::vector<float>& x, double d)
{
    const int taps = 2 * kHalfTaps + 1;
    std::vector<double> h(taps);
    for (int i = 0; i < taps; ++i) {
        const double t = i - kHalfTaps - d;
        const double sinc = std::fabs(t) < 1e-12 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
        const double u = (i + 0.5) / taps;  // window centred on the middle tap
        const double w = 0.42 - 0.5 * std::cos(2.0 * M_PI * u) + 0.08 * std::cos(4.0 * M_PI * u);
        h[i] = sinc * w;
    }
    std::vector<float> y(x.size(), 0.0f);
    for (size_t n = 0; n < x.size(); ++n) {
        double acc = 0.0;
        for (int i = 0; i < taps && static_cast<size_t>(i) <= n; ++i) acc += h[i] * x[n - i];
        y[n] = static_cast<float>(acc);
    }
    return y;
}

struct Pair {
    std::vector<float> mic1, mic2;
};

// Arrival delay of microphone at position x for a wave from angleDeg, in samples.
inline double ArrivalSamples(double xM, double angleDeg, double rate = kRate)
{
    return -xM * std::cos(angleDeg * M_PI / 180.0) / kSoundMps * rate;
}

// src sampled at `rate`.
inline Pair FromDirection(const std::vector<float>& src, double angleDeg, double rate = kRate)
{
    return {Delay(src, ArrivalSamples(-kSpacingM / 2, angleDeg, rate)),
            Delay(src, ArrivalSamples(kSpacingM / 2, angleDeg, rate))};
}

// Independent white noises of amplitude amp / sqrt(count) from `count`
// directions with cos(angle) evenly spread over [-1, 1]: a spherically
// diffuse field, whose coherence approaches sin(x)/x, x = 2 pi f d / c.
inline Pair Diffuse(size_t n, uint32_t seed, float amp, int count = 48)
{
    Pair p{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
    const float a = amp / std::sqrt(static_cast<float>(count));
    for (int i = 0; i < count; ++i) {
        const double c = -1.0 + (2.0 * i + 1.0) / count;
        const Pair one = FromDirection(testsig::Noise(n, seed + 7919u * i, a), std::acos(c) * 180.0 / M_PI);
        for (size_t t = 0; t < n; ++t) {
            p.mic1[t] += one.mic1[t];
            p.mic2[t] += one.mic2[t];
        }
    }
    return p;
}

}  // namespace planewave
