// Helpers shared by the spatial-stage tests: the pair of microphone spectra
// on the processor's x 32768 scale, frame by frame.
#pragma once

#include <algorithm>
#include <vector>

#include "dsp/stft.h"
#include "spatial/geometry.h"

namespace spatialtest {

// Analyses two microphone streams one 256-sample frame at a time.
struct PairAnalyzer {
    StftFrame* stft = Stft_Create(2, 1);
    float pair[kPairFloats];
    ~PairAnalyzer() { Stft_Free(stft); }
    const float* Next(const float* mic1, const float* mic2)
    {
        Stft_Analyze(stft, mic1, 0);
        Stft_Analyze(stft, mic2, 1);
        for (int c = 0; c < 2; ++c)
            for (int f = 0; f < kSpecFloats; ++f) pair[c * kSpecFloats + f] = stft->spec[c][f] * 32768.0f;
        return pair;
    }
};

inline float Median(std::vector<float> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace spatialtest
