// The downlink as a host drives it: latency of the block queue, cutting a
// stream into calls, channel handling and the refused inputs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "frame/downlink.h"
#include "support/corpus.h"
#include "support/signals.h"

namespace {

// Owns one downlink instance for the lifetime of a test and frees it on destruction. h stays null
// if Init refuses the rate, and the destructor still calls Free, which RefusedConfigurations shows
// returns at once on null.
struct Downlink {
    DownlinkInstance* h;
    explicit Downlink(int32_t rate, bool passThroughRunner = false)
    {
        DownlinkConfig cfg = {rate};
        DownlinkRuntimeCfg rt = {{1, 2, 3, 4, 5, 6, 7, 8}};
        h = TMX_Downlink_Init(&cfg, &rt);
        // Keeps the runner out of the chain, so only the queue and the
        // resamplers act on the signal.
        if (h && passThroughRunner) h->nrOff = 1;
    }
    ~Downlink() { TMX_Downlink_Free(h); }

    // Mono stream in calls of the given sizes (cycled); every call must write
    // exactly its frames and nothing past them.
    std::vector<float> Run(const std::vector<float>& x, const std::vector<size_t>& sizes)
    {
        // Sixteen guard samples of -9 follow the real output. Any write one past a call's frames
        // lands on y[pos + n] and is caught before the next call overwrites it. The guard is cut
        // off by the resize below.
        std::vector<float> y(x.size() + 16, -9.0f);
        size_t pos = 0;
        for (size_t k = 0; pos < x.size(); ++k) {
            // Call sizes cycle through the list, and the last call is shortened to what remains.
            // For example, 1000 samples with sizes {480} give calls of 480, 480 and 40.
            const size_t n = std::min(sizes[k % sizes.size()], x.size() - pos);
            const float* in[1] = {x.data() + pos};
            float* out[1] = {y.data() + pos};
            TMX_Downlink_Process(h, 1, n, in, out);
            EXPECT_EQ(y[pos + n], -9.0f) << "wrote past its frames at call " << k;
            pos += n;
        }
        y.resize(x.size());
        return y;
    }
};

}  // namespace

// The block length is 16 ms at every rate. With the runner off, the first block comes out as
// silence. At 16 kHz the output is the input shifted by exactly 256 samples, bit for bit. At 32
// and 48 kHz the resampler pair adds rate/125 samples, so the lag is 512 + 256 = 768 and 768 + 384
// = 1152.
TEST(Downlink, PassThroughLatencyIsOneBlockPlusResamplers)
{
    struct Case {
        int32_t rate;
        int blockLen;
    };
    for (const Case c : {Case{16000, 256}, Case{32000, 512}, Case{48000, 768}}) {
        Downlink dl(c.rate, true);
        const size_t n = 60 * c.blockLen;
        auto x = testsig::Multitone(n, c.rate, 0.5f);
        auto y = dl.Run(x, {480});
        for (int i = 0; i < c.blockLen; ++i) ASSERT_EQ(y[i], 0.0f) << c.rate << " sample " << i;

        // The lag search spans three blocks, which is wide enough for the largest expected lag of
        // 1152 at 48 kHz.
        const int lag = testsig::BestLag(x, y, 3 * c.blockLen);
        if (c.rate == 16000) {
            EXPECT_EQ(lag, 256);
            for (size_t i = 256; i < n; ++i) ASSERT_EQ(y[i], x[i - 256]) << i;
        } else {
            // One block of queue plus the down/up resampler pair, 8 ms together.
            const int resamplers = c.rate / 125;
            EXPECT_EQ(lag, c.blockLen + resamplers) << c.rate;
            EXPECT_LT(testsig::AlignedErrorDb(x, y, lag, 4 * c.blockLen, n), -50.0) << c.rate;
        }
        printf("downlink %d Hz: pass-through latency %d samples (%.2f ms)\n", c.rate, lag,
               1000.0 * lag / c.rate);
    }
}

// With the noise reduction in the chain, speech comes out one framing hop
// (256 samples at 16 kHz) later than through the queue and resamplers alone.
TEST(Downlink, SpeechDelayIsBlockPlusResamplersPlusOneHop)
{
    // The test is skipped, not failed, when the corpus file cannot be read.
    if (corpus::Speech("s2i_ffe40d95.wav").empty()) GTEST_SKIP() << "speech corpus not found at " << corpus::Dir();
    for (int32_t rate : {16000, 48000}) {
        const int factor = rate / 16000;
        const std::vector<float> x = corpus::SpeechAt("s2i_ffe40d95.wav", rate);
        Downlink dl(rate);
        auto y = dl.Run(x, {480});
        const int blockLen = 256 * factor;
        const int resamplers = rate == 16000 ? 0 : rate / 125;
        // At 48 kHz this is 768 + 384 + 768 = 1920 samples. At 16 kHz it is 256 + 0 + 256 = 512.
        const int expected = blockLen + resamplers + 256 * factor;
        EXPECT_EQ(testsig::BestLag(x, y, 3 * expected), expected) << rate;
    }
}

TEST(Downlink, OutputDoesNotDependOnHowTheStreamIsCut)
{
    for (int32_t rate : {16000, 32000, 48000}) {
        const size_t n = 20000;
        auto x = testsig::Noise(n, 40, 0.3f);
        std::vector<float> reference;
        {
            Downlink dl(rate);
            // The reference instance lives in its own scope, so each cut below starts from a fresh
            // instance and never shares state with it.
            reference = dl.Run(x, {960});
        }
        for (size_t size : {1, 7, 100, 333, 480, 960, 2000}) {
            Downlink dl(rate);
            EXPECT_EQ(dl.Run(x, {size}), reference) << rate << " Hz in calls of " << size;
        }
        Downlink mixed(rate);
        // Mixed sizes include single frames and calls longer than a block, and the result must
        // still match exactly.
        EXPECT_EQ(mixed.Run(x, {1, 959, 2000, 7, 333}), reference) << rate;
    }
}

TEST(Downlink, TwoChannelsGiveTheirMeanOnBoth)
{
    const size_t n = 4800;
    auto l = testsig::Noise(n, 41, 0.4f);
    auto r = testsig::Noise(n, 42, 0.4f);
    std::vector<float> mono(n);
    for (size_t i = 0; i < n; ++i) mono[i] = (0.0f + l[i] + r[i]) / 2.0f;

    Downlink one(48000), two(48000);
    auto expected = one.Run(mono, {480});

    // In place: the output buffers are the input buffers.
    std::vector<float> a = l, b = r;
    // Process runs in place with the same pointer array for input and output. Both channels must
    // end up holding the processed mean, exactly as the mono run gives it.
    for (size_t pos = 0; pos < n; pos += 480) {
        float* io[2] = {a.data() + pos, b.data() + pos};
        TMX_Downlink_Process(two.h, 2, 480, io, io);
    }
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
}

// Three-channel calls are copied through unchanged. Because they fall between mono calls at blocks
// 1, 4, 7 and so on, the test also checks that they leave the mono stream's state untouched.
TEST(Downlink, ThreeChannelsPassThroughAndLeaveTheStreamAlone)
{
    const size_t n = 9600;
    auto x = testsig::Noise(n, 43, 0.3f);
    Downlink plain(32000), interrupted(32000);
    auto expected = plain.Run(x, {320});

    std::vector<float> y(n);
    std::vector<float> c0 = testsig::Noise(320, 44), c1 = testsig::Noise(320, 45), c2 = testsig::Noise(320, 46);
    for (size_t pos = 0, k = 0; pos < n; pos += 320, ++k) {
        if (k % 3 == 1) {
            std::vector<float> o0(320), o1(320), o2(320);
            const float* in[3] = {c0.data(), c1.data(), c2.data()};
            float* out[3] = {o0.data(), o1.data(), o2.data()};
            TMX_Downlink_Process(interrupted.h, 3, 320, in, out);
            ASSERT_EQ(o0, c0);
            ASSERT_EQ(o1, c1);
            ASSERT_EQ(o2, c2);
        }
        const float* in[1] = {x.data() + pos};
        float* out[1] = {y.data() + pos};
        TMX_Downlink_Process(interrupted.h, 1, 320, in, out);
    }
    EXPECT_EQ(y, expected);
}

// Only 16, 32 and 48 kHz are accepted. Every other rate, including negative and common audio
// rates, makes Init return null.
TEST(Downlink, RefusedConfigurations)
{
    EXPECT_EQ(TMX_Downlink_Init(nullptr, nullptr), nullptr);
    for (int32_t rate : {0, 8000, 22050, 44100, 64000, 96000, -16000}) {
        DownlinkConfig cfg = {rate};
        // A null runtime config alone does not cause refusal, as RuntimeConfigIsKeptAndNeverRead
        // shows, so each null here comes from the rate.
        EXPECT_EQ(TMX_Downlink_Init(&cfg, nullptr), nullptr) << rate;
    }
    // Null handles return at once.
    float buf[4] = {1, 2, 3, 4};
    const float* in[1] = {buf};
    float* out[1] = {buf};
    TMX_Downlink_Process(nullptr, 1, 4, in, out);
    TMX_Downlink_OnRuntimeCfgChanged(nullptr, nullptr);
    TMX_Downlink_RuntimeEvent(nullptr, nullptr);
    TMX_Downlink_Free(nullptr);
    // in and out both point at buf, so an unchanged last sample shows the null-handle call wrote
    // nothing.
    EXPECT_EQ(buf[3], 4.0f);
}

// Zero channels with null buffers, and zero frames with real buffers, must leave the input fill
// and FIFO level as they were. The instance must then still produce finite output.
TEST(Downlink, ZeroChannelsAndZeroFramesTouchNothing)
{
    Downlink dl(48000);
    const int32_t inFill = dl.h->inFill, fifoLevel = dl.h->fifoLevel;
    TMX_Downlink_Process(dl.h, 0, 960, nullptr, nullptr);
    float buf[8] = {};
    const float* in[1] = {buf};
    float* out[1] = {buf};
    TMX_Downlink_Process(dl.h, 1, 0, in, out);
    EXPECT_EQ(dl.h->inFill, inFill);
    EXPECT_EQ(dl.h->fifoLevel, fifoLevel);
    auto y = dl.Run(testsig::Noise(3000, 47, 0.2f), {480});
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
}

TEST(Downlink, RuntimeConfigIsKeptAndNeverRead)
{
    DownlinkConfig cfg = {16000};
    // errno is cleared first, so the EINVAL can only come from Init being given a null runtime
    // config. The instance is still created, with the stored config zeroed.
    errno = 0;
    DownlinkInstance* h = TMX_Downlink_Init(&cfg, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(errno, EINVAL);
    const DownlinkRuntimeCfg zero = {};
    EXPECT_EQ(memcmp(&h->runtimeCfg, &zero, 8), 0);

    const DownlinkRuntimeCfg junk = {{0xFF, 0, 0x80, 1, 2, 3, 4, 5}};
    // The eight bytes are stored exactly as given, whatever their values. Passing null instead
    // sets EINVAL and zeroes them again.
    TMX_Downlink_OnRuntimeCfgChanged(h, &junk);
    EXPECT_EQ(memcmp(&h->runtimeCfg, &junk, 8), 0);
    int event = 42;
    TMX_Downlink_RuntimeEvent(h, &event);
    errno = 0;
    TMX_Downlink_OnRuntimeCfgChanged(h, nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(memcmp(&h->runtimeCfg, &zero, 8), 0);
    TMX_Downlink_Free(h);

    // The kept value changes nothing in the output.
    auto x = testsig::Noise(4096, 48, 0.3f);
    Downlink a(16000), b(16000);
    // Only b holds the junk config, yet the two outputs must be identical.
    TMX_Downlink_OnRuntimeCfgChanged(b.h, &junk);
    EXPECT_EQ(a.Run(x, {256}), b.Run(x, {256}));
}
