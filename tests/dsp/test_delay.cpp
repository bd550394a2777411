/*
 * These tests cover a block-based sample delay. Delay_Create builds a line for a delay in samples,
 * Delay_Process reads a block from in and writes it to out (the two may be the same buffer), and
 * Delay_Free releases the line. A ramp input lets each output sample show which input it came
 * from. Over a stream of blocks the output must be the input shifted late by the delay, with zeros
 * first.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "dsp/delay.h"

namespace {

// Stream of 1, 2, 3, ... so every sample says where it came from.
std::vector<float> Ramp(int n)
{
    std::vector<float> x(n);
    std::iota(x.begin(), x.end(), 1.0f);
    return x;
}

// One stream scenario: the delay in samples, the block length, and whether the output buffer is
// also passed as the input.
struct StreamCase {
    int delay;
    int block;
    bool inPlace;
};

class DelayStream : public ::testing::TestWithParam<StreamCase> {};

// Over a stream of blocks the output is the input d samples late, d zeros first.
TEST_P(DelayStream, OutputIsInputDelayed)
{
    const StreamCase c = GetParam();
    // Six blocks give 1536 samples, so even the 300-sample delay still puts many delayed samples
    // in the output.
    const int blocks = 6;
    const std::vector<float> x = Ramp(blocks * c.block);
    std::vector<float> y(x.size());
    DelayLine* line = Delay_Create(c.delay);
    for (int b = 0; b < blocks; ++b) {
        const float* in = &x[b * c.block];
        float* out = &y[b * c.block];
        // For the in-place case the block is first copied into y, and then y is passed as both in
        // and out. Delay_Process must therefore read each sample before it overwrites it.
        if (c.inPlace) {
            std::copy(in, in + c.block, out);
            in = out;
        }
        EXPECT_EQ(Delay_Process(line, in, out, c.block), 0);
    }
    for (size_t i = 0; i < y.size(); ++i) {
        // For example, with delay 7 and block 3, samples 0 to 6 expect zero and y[7] expects x[0]
        // = 1. The delay then spans more than two blocks.
        const float expect = static_cast<int>(i) < c.delay ? 0.0f : x[i - c.delay];
        ASSERT_EQ(y[i], expect) << "sample " << i;
    }
    Delay_Free(line);
}

// The cases cover a delay shorter than the block, longer than the block, equal to it (256/256),
// zero, and 192 with block 100, where the delay is not a multiple of the block.
INSTANTIATE_TEST_SUITE_P(Cases, DelayStream,
                         ::testing::Values(StreamCase{64, 256, false}, StreamCase{64, 256, true},
                                           StreamCase{300, 256, false}, StreamCase{300, 256, true},
                                           StreamCase{0, 256, false}, StreamCase{0, 256, true},
                                           StreamCase{192, 100, true}, StreamCase{7, 3, false},
                                           StreamCase{256, 256, true}));

TEST(Delay, InPlaceBlockLongerThanScratchPassesAndKeepsHistory)
{
    DelayLine* line = Delay_Create(192);
    std::vector<float> big = Ramp(768);
    const std::vector<float> orig = big;
    // 768 is four times the 192 delay.
    Delay_Process(line, big.data(), big.data(), 768);
    EXPECT_EQ(big, orig);
    // The untouched history still holds zeros.
    std::vector<float> next = Ramp(256);
    Delay_Process(line, next.data(), next.data(), 256);
    for (int i = 0; i < 192; ++i) ASSERT_EQ(next[i], 0.0f) << i;
    // At i = 192 the expected value is 1, the first value of the new ramp. This shows the
    // oversized block never entered the history.
    for (int i = 192; i < 256; ++i) ASSERT_EQ(next[i], static_cast<float>(i - 191)) << i;
    Delay_Free(line);
}

TEST(Delay, CountZeroChangesNothing)
{
    DelayLine* line = Delay_Create(4);
    float a[4] = {1, 2, 3, 4}, out[4] = {9, 9, 9, 9};
    // A count of zero must write nothing. The next 4-sample call returns zeros because the
    // 4-sample history is still empty.
    Delay_Process(line, a, out, 0);
    EXPECT_EQ(out[0], 9.0f);
    Delay_Process(line, a, out, 4);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    Delay_Free(line);
}

TEST(Delay, NegativeDelayActsAsNone)
{
    DelayLine* line = Delay_Create(-5);
    // A negative delay is stored as 0 with no history, and processing then copies input to output.
    EXPECT_EQ(line->delay, 0);
    EXPECT_EQ(line->history, nullptr);
    const std::vector<float> x = Ramp(256);
    std::vector<float> y(256);
    Delay_Process(line, x.data(), y.data(), 256);
    EXPECT_EQ(y, x);
    Delay_Free(line);
}

}  // namespace
