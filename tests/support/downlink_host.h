// Drives a downlink instance the way an audio host does: one planar channel
// through the exported functions, in 10 ms calls of 480 frames.
#pragma once

#include <cstdint>
#include <vector>

#include "murmex.h"

namespace downlink {

inline std::vector<float> Run(int32_t rate, const std::vector<float>& x)
{
    DownlinkConfig cfg = {rate};
    DownlinkInstance* dl = TMX_Downlink_Init(&cfg, nullptr);
    std::vector<float> y(x.size());
    for (size_t pos = 0; pos + 480 <= x.size(); pos += 480) {
        const float* in[1] = {x.data() + pos};
        float* out[1] = {y.data() + pos};
        TMX_Downlink_Process(dl, 1, 480, in, out);
    }
    TMX_Downlink_Free(dl);
    return y;
}

}  // namespace downlink
