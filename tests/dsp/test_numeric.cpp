#include <gtest/gtest.h>

#include <cfloat>
#include <limits>
#include <vector>

#include "dsp/numeric.h"

namespace {

// Any infinity or NaN, at any position, makes the check fail; the largest
// finite values, subnormals and negative zero do not.
TEST(Numeric, AllFiniteFindsEveryNonFiniteValue)
{
    const std::vector<float> finite = {0.0f, -0.0f, FLT_MAX, -FLT_MAX, FLT_MIN, 1e-45f, -1e-45f, 1.0f, -3.5f};
    EXPECT_TRUE(Float_AllFinite(finite.data(), finite.size()));
    EXPECT_TRUE(Float_AllFinite(nullptr, 0));
    for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()}) {
        for (size_t at : {size_t{0}, size_t{4}, finite.size()}) {
            std::vector<float> x = finite;
            x.insert(x.begin() + static_cast<std::ptrdiff_t>(at), bad);
            EXPECT_FALSE(Float_AllFinite(x.data(), x.size())) << bad << " at " << at;
        }
    }
}

}  // namespace
