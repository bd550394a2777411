#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dsp/rand.h"

namespace {

std::vector<int32_t> Draw(int n)
{
    std::vector<int32_t> v(n);
    for (int32_t& x : v) x = Rand_Next();
    return v;
}

// Every thread starts from state 1: the sequence begins with these values,
// whatever other threads have drawn.
TEST(Rand, EachThreadStartsTheSameKnownSequence)
{
    const std::vector<int32_t> expect = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
    std::vector<int32_t> first, second, afterFirst;
    std::thread a([&] {
        first = Draw(10);
        std::thread b([&] { second = Draw(10); });
        b.join();
        afterFirst = Draw(1);
    });
    a.join();
    EXPECT_EQ(first, expect);
    EXPECT_EQ(second, expect);
    // The inner thread's draws did not move the outer thread's state.
    EXPECT_EQ(afterFirst, std::vector<int32_t>{5705});
}

TEST(Rand, ValuesStayInRangeAndCoverIt)
{
    std::vector<int32_t> v;
    std::thread t([&] { v = Draw(200000); });
    t.join();
    int32_t lo = kRandMax, hi = 0;
    for (int32_t x : v) {
        ASSERT_GE(x, 0);
        ASSERT_LE(x, kRandMax);
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, kRandMax);
}

}  // namespace
