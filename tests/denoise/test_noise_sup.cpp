// The statistical noise suppressor on its own: parameters, the gain and its
// table, comfort noise, start-up, robustness and what it does to noise and
// speech.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "denoise/noise_sup.h"
#include "denoise/omlsa_table.h"
#include "dsp/spectrum.h"
#include "dsp/stft.h"
#include "support/corpus.h"
#include "support/signals.h"

namespace {

// A suppressor wired to its own spectrum and switches, fed as the spatial
// processor would feed it: the square-root Hann spectrum of the input.
struct Suppressor {
    NoiseSupState* ns = NoiseSup_Create();
    StftFrame* analysis = Stft_Create(1, 1);
    float spec[kSpecFloats] = {};
    float echoSuppOff = 0.0f;
    uint8_t echoPathOn = 1;
    Suppressor()
    {
        ns->noiseSupSpec = spec;
        ns->echoSuppOff = &echoSuppOff;
        ns->echoPathOn = &echoPathOn;
    }
    ~Suppressor()
    {
        NoiseSup_Free(ns);
        Stft_Free(analysis);
    }
    Suppressor(const Suppressor&) = delete;
    Suppressor& operator=(const Suppressor&) = delete;

    // The whole signal, frame by frame; the output is one hop late.
    std::vector<float> Run(const std::vector<float>& x)
    {
        std::vector<float> y(x.size());
        for (size_t f = 0; f + kFrameLen <= x.size(); f += kFrameLen) {
            Stft_Analyze(analysis, x.data() + f, 0);
            memcpy(spec, analysis->spec[0], sizeof(spec));
            NoiseSup_Process(ns, x.data() + f, y.data() + f, nullptr);
        }
        return y;
    }
};

bool AllFinite(const float* x, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// Every float the suppressor carries from frame to frame.
void ExpectStateFinite(const NoiseSupState* ns)
{
    const NoiseEstState& e = ns->noiseEst;
    const AbsenceEstState& a = ns->absenceEst;
    const struct {
        const char* name;
        const float* p;
        size_t n;
    } arrays[] = {
        {"smoothedPower", ns->smoothedPower, kBins}, {"noisePsd", ns->noisePsd, kBins},
        {"prevSnr", ns->prevSnr, kBins},             {"power", ns->power, kBins},
        {"prioriSnr", ns->prioriSnr, kBins},         {"snrV", ns->snrV, kBins},
        {"work", ns->work, kNoiseWorkFloats},        {"noiseRaw", e.noiseRaw, kBins},
        {"noiseSlow", e.noiseSlow, kBins},           {"smoothPow", e.smoothPow, kBins},
        {"minPow", e.minPow, kBins},                 {"tmpMinPow", e.tmpMinPow, kBins},
        {"minRing", &e.minRing[0][0], kNoiseRingSlots * kBins},
        {"smoothPow2", e.smoothPow2, kBins},         {"minPow2", e.minPow2, kBins},
        {"tmpMinPow2", e.tmpMinPow2, kBins},         {"minRing2", &e.minRing2[0][0], kNoiseRingSlots * kBins},
        {"zetaAvg", a.zetaAvg, kBins},               {"zetaFramePrev", &a.zetaFramePrev, 1},
        {"zetaPeakDb", &a.zetaPeakDb, 1},            {"olaBuf", ns->stft->olaBuf[0], 2 * kFrameLen},
        {"spec", ns->stft->spec[0], kSpecFloats},
    };
    for (const auto& arr : arrays) EXPECT_TRUE(AllFinite(arr.p, arr.n)) << arr.name;
}

TEST(NoiseSupSetParam, ValuesAndSelectors)
{
    NoiseSupState* ns = NoiseSup_Create();
    EXPECT_EQ(ns->noiseEst.mode, 1);
    EXPECT_EQ(ns->offFlag, 0);
    EXPECT_FLOAT_EQ(ns->gmin, 0.015848932f);        // -18 dB by default
    EXPECT_EQ(ns->prioriAlpha, 0.95f);

    struct Case {
        uint32_t selector;
        float value;
        int32_t mode, offFlag;
    };
    const Case cases[] = {
        {1, 3.7f, 2, 0}, {1, -1.0f, 0, 0}, {1, 1.9f, 1, 0}, {1, NAN, 0, 0},   {1, 1e30f, 2, 0},
        {0, 0.9f, 1, 0}, {0, 1.0f, 1, 1},  {0, -1.5f, 1, -1}, {0, NAN, 1, 1}, {0, 0.0f, 1, 0},
    };
    for (const Case& c : cases) {
        NoiseSupState* s = NoiseSup_Create();
        float values[5] = {0.0f, 1.0f, 0.9f, 0.95f, -15.0f};
        values[c.selector] = c.value;
        EXPECT_EQ(NoiseSup_SetParam(s, values, c.selector), 0);
        EXPECT_EQ(s->noiseEst.mode, c.mode) << c.selector << " " << c.value;
        EXPECT_EQ(s->offFlag, c.offFlag) << c.selector << " " << c.value;
        NoiseSup_Free(s);
    }

    const float all[5] = {0.0f, 2.0f, 0.7f, 0.98f, -15.0f};
    EXPECT_EQ(NoiseSup_SetParam(ns, all, 5), 0);
    EXPECT_EQ(memcmp(ns->params, all, sizeof(all)), 0);
    EXPECT_EQ(ns->noiseEst.mode, 2);
    EXPECT_EQ(ns->noiseEst.alphaS, 0.7f);
    EXPECT_EQ(ns->prioriAlpha, 0.98f);
    EXPECT_NEAR(ns->gmin, 0.031623f, 1e-6f);
    EXPECT_NEAR(ns->gminAmp, 0.177828f, 1e-6f);

    // Selector 6 and above change nothing.
    NoiseSupState before;
    memcpy(&before, ns, sizeof(before));
    const float other[8] = {1, 0, 0.1f, 0.1f, 0, 1, 1, 1};
    for (uint32_t sel : {6u, 7u, 1000u}) {
        EXPECT_EQ(NoiseSup_SetParam(ns, other, sel), 0);
        EXPECT_EQ(memcmp(&before, ns, sizeof(before)), 0) << sel;
    }
    NoiseSup_Free(ns);
}

// GH1 against the table at the boundaries of its two grids; with p = 1 the
// gain G is GH1 itself.
TEST(NoiseSupGain, TableIndexBoundaries)
{
    const float* t = OmLsa_GainTable();
    struct Case {
        float v;
        int index;      // -1: the Wiener gain alone; -2: gain 1
    };
    const Case cases[] = {{0.0001f, 0},   {0.0999f, 998}, {0.1f, 999}, {5.0f, 1489}, {5.0001f, -1},
                          {0.00005f, 0},  {0.01f, 99},    {0.2f, 1009}, {1.1f, 1099}, {0.0f, -2},
                          {-1.0f, -2},    {NAN, -2},      {0.00015f, 1}, {0.1051f, 1000}};
    std::vector<float> xi(kBins, 1.0f), v(kBins), p(kBins, 1.0f), noise(kBins, 1.0f), smoothed(kBins, 1.0f);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) v[i] = cases[i].v;
    std::vector<float> g(kBins), gh1(kBins);
    NoiseSup_Gain(xi.data(), v.data(), p.data(), 0.2f, noise.data(), smoothed.data(), g.data(), gh1.data());
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        const float expect = c.index >= 0 ? 0.5f * t[c.index] : (c.index == -1 ? 0.5f : 1.0f);
        EXPECT_EQ(gh1[i], expect) << "v " << c.v;
        EXPECT_EQ(g[i], gh1[i]) << "v " << c.v;
    }
}

// G = floor^(1 - p) GH1^p as powf gives it, bit for bit, also where p is 0 or
// 1 and one term is the gain (floors and GH1 over many decades, subnormal
// included).
TEST(NoiseSupGain, GeometricMeanOfFloorAndSpeechGain)
{
    std::vector<float> xi(kBins), v(kBins), p(kBins), noise(kBins), smoothed(kBins, 1.0f);
    uint32_t s = 3;
    auto next = [&s] {
        s = s * 1664525u + 1013904223u;
        return static_cast<float>(s >> 8) / 16777216.0f;
    };
    for (int k = 0; k < kBins; ++k) {
        xi[k] = std::pow(10.0f, 8.0f * next() - 6.0f);
        v[k] = 6.0f * next();
        p[k] = k % 3 == 0 ? 0.0f : (k % 3 == 1 ? 1.0f : next());
        noise[k] = std::pow(10.0f, 40.0f * next() - 45.0f);
        smoothed[k] = std::pow(10.0f, 10.0f * next() - 5.0f);
    }
    std::vector<float> g(kBins), gh1(kBins);
    const float gminAmp = 0.177828f;
    NoiseSup_Gain(xi.data(), v.data(), p.data(), gminAmp, noise.data(), smoothed.data(), g.data(), gh1.data());
    for (int k = 0; k < kBins; ++k) {
        float nmin = noise[k];
        if (k >= 3 && k <= 253) nmin = std::min(std::min(noise[k - 3], noise[k]), noise[k + 3]);
        const float floorGain = gminAmp * sqrtf(nmin / (smoothed[k] + 1e-10f));
        ASSERT_EQ(g[k], powf(floorGain, 1.0f - p[k]) * powf(gh1[k], p[k])) << k;
    }
}

// With p = 0 the gain is the floor term: gminAmp sqrt(Nmin / smoothed power),
// Nmin the smallest noise estimate among bins k - 3, k, k + 3 for bins 3..253
// and the bin's own estimate at the edges.
TEST(NoiseSupGain, FloorTakesTheNoiseMinimumThreeBinsAway)
{
    std::vector<float> xi(kBins, 1.0f), v(kBins, 1.0f), p(kBins, 0.0f), smoothed(kBins, 4.0f);
    std::vector<float> noise(kBins);
    for (int k = 0; k < kBins; ++k) noise[k] = 1.0f + static_cast<float>((k * 37) % 11);
    std::vector<float> g(kBins), gh1(kBins);
    const float gminAmp = 0.177828f;
    NoiseSup_Gain(xi.data(), v.data(), p.data(), gminAmp, noise.data(), smoothed.data(), g.data(), gh1.data());
    for (int k = 0; k < kBins; ++k) {
        float nmin = noise[k];
        if (k >= 3 && k <= 253) nmin = std::min(std::min(noise[k - 3], noise[k]), noise[k + 3]);
        ASSERT_EQ(g[k], gminAmp * sqrtf(nmin / (4.0f + 1e-10f))) << k;
    }
    EXPECT_NE(g[2], g[3]);
}

TEST(NoiseSupProcess, OffCopiesAndStillCountsFrames)
{
    Suppressor s;
    const float off[5] = {1.0f, 1.0f, 0.9f, 0.95f, -15.0f};
    NoiseSup_SetParam(s.ns, off, 0);
    const std::vector<float> x = testsig::Noise(4 * kFrameLen, 21, 0.5f);
    std::vector<float> y(x.size(), 9.0f);
    std::vector<float> inPlace = x;
    for (int f = 0; f < 4; ++f) {
        NoiseSup_Process(s.ns, x.data() + f * kFrameLen, y.data() + f * kFrameLen, nullptr);
        NoiseSup_Process(s.ns, inPlace.data() + f * kFrameLen, inPlace.data() + f * kFrameLen, nullptr);
    }
    EXPECT_EQ(y, x);
    EXPECT_EQ(inPlace, x);
    EXPECT_EQ(s.ns->frameIndex, 8);
    EXPECT_EQ(s.ns->noiseEst.subframeCount, 0);     // the estimators did not run
}

// The output is the synthesis of noiseSupSpec times G: the input frame is not
// read. G and GH1 stay in the work area and the next frame's decision-directed
// term is GH1^2 x gamma.
TEST(NoiseSupProcess, ShapesTheHandedSpectrumNotTheInputFrame)
{
    Suppressor s;
    StftFrame* check = Stft_Create(1, 1);
    const std::vector<float> x = testsig::Noise(20 * kFrameLen, 22, 0.3f);
    const std::vector<float> garbage = testsig::Noise(kFrameLen, 23, 1.0f);
    for (int f = 0; f < 20; ++f) {
        Stft_Analyze(s.analysis, x.data() + f * kFrameLen, 0);
        memcpy(s.spec, s.analysis->spec[0], sizeof(s.spec));
        float y[kFrameLen], expect[kFrameLen];
        NoiseSup_Process(s.ns, garbage.data(), y, nullptr);

        const float* g = s.ns->work;
        const float* gh1 = s.ns->work + kBins;
        Spec_ApplyGain(s.spec, g, check->spec[0]);
        Stft_Synthesize(check, expect, 0);
        ASSERT_EQ(memcmp(y, expect, sizeof(y)), 0) << "frame " << f;
        for (int k = 0; k < kBins; ++k) {
            const float gamma = s.ns->power[k] / std::max(s.ns->noisePsd[k], 1e-10f);
            ASSERT_EQ(s.ns->prevSnr[k], gh1[k] * gh1[k] * gamma) << k;
            ASSERT_GE(g[k], 0.0f);
        }
    }
    Stft_Free(check);
}

// Right after creation the decision-directed term is 1 in every bin.
TEST(NoiseSupProcess, FirstFrameAprioriSnrAtLeastPointNineFive)
{
    Suppressor s;
    for (int k = 0; k < kBins; ++k) EXPECT_EQ(s.ns->prevSnr[k], 1.0f);
    const std::vector<float> x = testsig::Noise(kFrameLen, 24, 0.01f);
    s.Run(x);
    for (int k = 0; k < kBins; ++k) ASSERT_GE(s.ns->prioriSnr[k], 0.95f) << k;
}

// The residual-echo suppressor's comfort noise is added only when its output
// is present, the echo path is on and its tuning switch is exactly 0.0. The
// spatial processor's spectrum already carries that comfort noise: this stage
// adds it a second time, as built.
TEST(NoiseSupProcess, ComfortNoiseOnlyWithEchoPathAndSuppressorOn)
{
    struct Case {
        bool present;
        uint8_t pathOn;
        float suppOff;
        bool added;
    };
    const Case cases[] = {{true, 1, 0.0f, true},  {false, 1, 0.0f, false}, {true, 0, 0.0f, false},
                          {true, 1, 1.0f, false}, {true, 1, NAN, false},   {true, 7, -0.0f, true}};
    EchoSuppOutput echo;
    const std::vector<float> cn = testsig::Noise(kSpecFloats, 25, 10.0f);
    memcpy(echo.comfortNoise, cn.data(), sizeof(echo.comfortNoise));
    for (float& g : echo.gain) g = 1.0f;
    for (const Case& c : cases) {
        Suppressor s;
        s.echoPathOn = c.pathOn;
        s.echoSuppOff = c.suppOff;
        float y[kFrameLen];
        double energy = 0.0;
        for (int f = 0; f < 3; ++f) {
            NoiseSup_Process(s.ns, y, y, c.present ? &echo : nullptr);
            energy += testsig::Energy(y, kFrameLen);
        }
        EXPECT_EQ(energy > 0.0, c.added) << c.present << " " << int(c.pathOn) << " " << c.suppOff;
        for (float v : s.spec) ASSERT_EQ(v, 0.0f);      // the handed spectrum is never written
    }
}

// An all-zero spectrum gives silence once the last frame's tail has passed,
// without forming a NaN anywhere.
TEST(NoiseSupProcess, ZeroSpectrumGivesSilence)
{
    Suppressor s;
    const std::vector<float> x = testsig::Noise(30 * kFrameLen, 26, 0.3f);
    s.Run(x);
    memset(s.spec, 0, sizeof(s.spec));
    std::feclearexcept(FE_ALL_EXCEPT);
    float y[kFrameLen];
    NoiseSup_Process(s.ns, y, y, nullptr);
    for (int f = 0; f < 200; ++f) {
        NoiseSup_Process(s.ns, y, y, nullptr);
        for (float v : y) ASSERT_EQ(v, 0.0f) << "frame " << f;
    }
    EXPECT_FALSE(std::fetestexcept(FE_INVALID | FE_DIVBYZERO));
    ExpectStateFinite(s.ns);
}

TEST(NoiseSupProcess, StateStaysFiniteThroughSilenceFullScaleAndNonFinite)
{
    Suppressor s;
    const std::vector<float> silence(200 * kFrameLen, 0.0f);
    s.Run(silence);
    ExpectStateFinite(s.ns);

    std::vector<float> loud = testsig::Noise(200 * kFrameLen, 27, 1.0f);
    for (size_t i = 0; i < loud.size(); i += 2) loud[i] = loud[i] < 0.0f ? -1.0f : 1.0f;
    const std::vector<float> y = s.Run(loud);
    EXPECT_TRUE(AllFinite(y.data(), y.size()));
    ExpectStateFinite(s.ns);

    // One spectrum with NaN, infinities and an overflowing bin, with a NaN
    // comfort noise, then normal input.
    EchoSuppOutput echo;
    for (float& v : echo.comfortNoise) v = NAN;
    for (float& g : echo.gain) g = 1.0f;
    for (int k = 0; k < kSpecFloats; k += 3) s.spec[k] = (k % 2) ? INFINITY : NAN;
    s.spec[7] = 3e30f;
    float frame[kFrameLen];
    NoiseSup_Process(s.ns, frame, frame, &echo);
    EXPECT_TRUE(AllFinite(frame, kFrameLen));
    const std::vector<float> after = s.Run(testsig::Noise(100 * kFrameLen, 28, 0.1f));
    EXPECT_TRUE(AllFinite(after.data(), after.size()));
    ExpectStateFinite(s.ns);
}

double RatioDb(const std::vector<float>& num, const std::vector<float>& den, size_t from, size_t to)
{
    return 10.0 * std::log10(testsig::Energy(num.data() + from, to - from) / testsig::Energy(den.data() + from, to - from));
}

// White noise at three levels: from 2 s on the output lies at least 12 dB
// below the input.
TEST(NoiseSupQuality, StationaryNoiseDownTwelveDbAfterTwoSeconds)
{
    for (float amp : {0.003f, 0.03f, 0.3f}) {
        Suppressor s;
        const std::vector<float> x = testsig::Noise(6 * kRate16k, 29, amp);
        const std::vector<float> y = s.Run(x);
        EXPECT_LT(RatioDb(y, x, 2 * kRate16k, 5 * kRate16k), -12.0) << amp;
    }
}

// Held-out corpus speech in white noise at 0 dB SNR after 2 s of noise alone:
// the scale-invariant SDR over the utterance improves by 4 dB or more, and the
// same utterances alone after a quiet floor keep their level within 1 dB.
TEST(NoiseSupQuality, HeldOutSpeechInNoise)
{
    const char* names[] = {"s2i_05984e70.wav", "s2i_1698c3c6.wav", "s2i_2a6cdcfc.wav", "s2i_253b08c9.wav"};
    const size_t lead = 2 * kRate16k;
    for (const char* name : names) {
        const std::vector<float> speech = corpus::Speech(name);
        if (speech.empty()) GTEST_SKIP() << "corpus not found at " << corpus::Dir();
        const double level = std::sqrt(testsig::Energy(speech.data(), speech.size()) / speech.size());
        // Uniform noise of amplitude a has RMS a / sqrt(3).
        std::vector<float> mix = testsig::Noise(lead + speech.size(), 31, static_cast<float>(level * std::sqrt(3.0)));
        std::vector<float> quiet = testsig::Noise(lead + speech.size(), 32, static_cast<float>(level * 0.003));
        for (size_t i = 0; i < speech.size(); ++i) {
            mix[lead + i] += speech[i];
            quiet[lead + i] += speech[i];
        }
        Suppressor a, b;
        std::vector<float> y = a.Run(mix), q = b.Run(quiet);
        y.erase(y.begin(), y.begin() + kFrameLen);
        q.erase(q.begin(), q.begin() + kFrameLen);
        const size_t n = speech.size() - kFrameLen;
        auto siSdr = [&](const float* est) {
            double dot = 0.0, ss = 0.0;
            for (size_t i = 0; i < n; ++i) {
                dot += static_cast<double>(est[i]) * speech[i];
                ss += static_cast<double>(speech[i]) * speech[i];
            }
            const double alpha = dot / ss;
            double e = 0.0;
            for (size_t i = 0; i < n; ++i) {
                const double d = est[i] - alpha * speech[i];
                e += d * d;
            }
            return 10.0 * std::log10(alpha * alpha * ss / e);
        };
        EXPECT_GE(siSdr(y.data() + lead) - siSdr(mix.data() + lead), 4.0) << name;
        const double change = 10.0 * std::log10(testsig::Energy(q.data() + lead, n) / testsig::Energy(speech.data(), n));
        EXPECT_LT(std::fabs(change), 1.0) << name;
    }
}

}  // namespace
