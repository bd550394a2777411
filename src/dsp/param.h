// Storing one parameter, or all of them, by selector: the setter every
// stage's SetParam shares. A selector equal to the count sets all; larger
// selectors change nothing.
#pragma once

#include <cstdint>
#include <cstring>

inline void Param_Store(float* dst, uint32_t count, const float* values, uint32_t selector)
{
    if (selector < count) dst[selector] = values[selector];
    else if (selector == count) memcpy(dst, values, sizeof(float) * count);
}
