#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/spectrum.h"
#include "spatial/cdr.h"
#include "spatial/dual_mic.h"
#include "spatial/spatial_fixtures.h"
#include "support/plane_wave.h"

namespace {

// A processor wired to switches the test owns.
struct Processor {
    DualMicState* s = DualMic_Create();
    float spec[kSpecFloats] = {};
    uint8_t spatialOn = 0;
    uint8_t echoPathOn = 0;
    int32_t nsMode = 0;
    float echoSuppOff = 0.0f;
    float out[kFrameLen];
    Processor() { DualMic_Wire(s, spec, &spatialOn, &nsMode, &echoSuppOff, &echoPathOn); }
    ~Processor() { DualMic_Free(s); }
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    const float* Run(const float* mic1, const float* mic2, const float* gains, const EchoSuppOutput* echo = nullptr)
    {
        std::vector<float> a(mic1, mic1 + kFrameLen), b(mic2, mic2 + kFrameLen);
        float* ch[2] = {a.data(), b.data()};
        return DualMic_Process(s, gains, echo, ch, out);
    }
};

// A talker as a plane wave of white noise, with independent sensor noise 40 dB
// below it on each microphone (real microphones always have some).
planewave::Pair Talker(double angleDeg, int frames, float amp = 0.1f, uint32_t seed = 1)
{
    const size_t n = 256 * static_cast<size_t>(frames);
    planewave::Pair p = planewave::FromDirection(testsig::Noise(n, seed, amp), angleDeg);
    const std::vector<float> s1 = testsig::Noise(n, seed + 100, amp / 100), s2 = testsig::Noise(n, seed + 200, amp / 100);
    for (size_t t = 0; t < n; ++t) {
        p.mic1[t] += s1[t];
        p.mic2[t] += s2[t];
    }
    return p;
}

// The post-filter gains v of mode 1 with the spatial switch on, worked out
// from the coherence ratio Q of the sector: G = max(0.1, 1 - sqrt(1.1 / (Q +
// 1))), smoothed over 21 bins (0.05 each, 0.1 on the bin above the centre,
// the 10 edge bins unsmoothed), then the rule for ratioSlow outside (0.1, 0.8).
std::vector<float> ExpectedMode1Gains(const float* q)
{
    float gRaw[kBins];
    for (int k = 0; k < kBins; ++k)
        gRaw[k] = static_cast<float>(std::max(0.1, 1.0 - std::sqrt(1.1 / (static_cast<double>(q[k]) + 1.0))));
    float gs[kBins];
    std::copy(gRaw, gRaw + kBins, gs);
    for (int k = 10; k <= 246; ++k) {
        float acc = 0.0f;
        for (int j = -10; j <= 10; ++j) acc = acc + (j == 1 ? 0.1f : 0.05f) * gRaw[k + j];
        gs[k] = acc;
    }
    std::vector<float> v(kBins);
    for (int k = 0; k < kBins; ++k) {
        if (k <= 3) {
            v[k] = 0.1f;
        } else if (k <= 6) {
            v[k] = 0.5f;
        } else {
            float r = 1.0f;
            if (k > 144) r = 1.0f - static_cast<float>(k - 144) / 112.0f;
            if (k > 192) r = r * (1.0f - static_cast<float>(k - 192) / 64.0f);
            v[k] = std::min(1.0f, std::max(0.1f, gs[k] * r));
        }
    }
    return v;
}

std::vector<float> RampGains()
{
    std::vector<float> g(kBins);
    for (int k = 0; k < kBins; ++k) g[k] = static_cast<float>(k % 11) / 10.0f;
    return g;
}

}  // namespace

// Spatial switch off: mode 1 is microphone 1's spectrum times the
// noise-reduction gains, every other mode microphone 1 as analysed; the
// output frame is that spectrum's synthesis.
TEST(DualMic, OutputRuleByModeWithSpatialOff)
{
    const int frames = 8;
    const planewave::Pair p = Talker(70.0, frames);
    const std::vector<float> g = RampGains();
    for (int32_t mode : {0, 1, 2, 3, -1}) {
        Processor dm;
        dm.nsMode = mode;
        spatialtest::PairAnalyzer an;
        StftFrame* synth = Stft_Create(1, 1);
        for (int f = 0; f < frames; ++f) {
            dm.Run(&p.mic1[256 * f], &p.mic2[256 * f], g.data());
            const float* x = an.Next(&p.mic1[256 * f], &p.mic2[256 * f]);
            for (int k = 0; k < kBins; ++k)
                for (int c = 0; c < 2; ++c) {
                    const float v = x[2 * k + c];
                    synth->spec[0][2 * k + c] = mode == 1 ? v * g[k] / 32768.0f : v / 32768.0f;
                }
            ASSERT_EQ(memcmp(dm.spec, synth->spec[0], sizeof(dm.spec)), 0) << "mode " << mode << " frame " << f;
            float expect[kFrameLen];
            Stft_Synthesize(synth, expect, 0);
            ASSERT_EQ(memcmp(dm.out, expect, sizeof(expect)), 0) << "mode " << mode << " frame " << f;
        }
        Stft_Free(synth);
    }
}

// The echo suppressor's gains apply when the echo path is on, the
// suppressor's switch is exactly 0.0 and there is an output; its comfort
// noise is added after them in mode 2 only.
TEST(DualMic, EchoGainsAndComfortNoiseOnlyWhenPresent)
{
    EchoSuppOutput echo;
    for (int k = 0; k < kBins; ++k) echo.gain[k] = 0.01f + 0.99f * static_cast<float>(k) / 256.0f;
    const std::vector<float> cn = testsig::Noise(kSpecFloats, 77, 0.001f);
    memcpy(echo.comfortNoise, cn.data(), sizeof(echo.comfortNoise));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        int32_t mode;
        uint8_t echoPathOn;
        float echoSuppOff;
        bool present;
        bool gains, noise;
    } cases[] = {
        {2, 1, 0.0f, true, true, true},  {0, 1, 0.0f, true, true, false},  {1, 1, 0.0f, true, true, false},
        {2, 0, 0.0f, true, false, false}, {2, 1, 1.0f, true, false, false}, {2, 1, nan, true, false, false},
        {2, 1, -0.0f, true, true, true}, {2, 1, 0.0f, false, false, false},
    };
    const planewave::Pair p = Talker(90.0, 3);
    const std::vector<float> g = RampGains();
    for (const auto& c : cases) {
        Processor dm, plain;
        dm.nsMode = plain.nsMode = c.mode;
        dm.echoPathOn = c.echoPathOn;
        dm.echoSuppOff = c.echoSuppOff;
        for (int f = 0; f < 3; ++f) {
            dm.Run(&p.mic1[256 * f], &p.mic2[256 * f], g.data(), c.present ? &echo : nullptr);
            plain.Run(&p.mic1[256 * f], &p.mic2[256 * f], g.data());
            float expect[kSpecFloats];
            memcpy(expect, plain.spec, sizeof(expect));
            if (c.gains) Spec_ApplyGain(expect, echo.gain, expect);
            if (c.noise) Spec_Add(expect, echo.comfortNoise, expect);
            ASSERT_EQ(memcmp(dm.spec, expect, sizeof(expect)), 0)
                << "mode " << c.mode << " path " << int(c.echoPathOn) << " off " << c.echoSuppOff << " present "
                << c.present;
        }
    }
}

// Digital silence from the start: no frame is speech, the direction stays at
// 90, the direction scores are cleared, and the direction gains are 0 in mode
// 1 and 1 in every other mode.
TEST(DualMic, SilenceFromTheStart)
{
    const std::vector<float> zero(kFrameLen, 0.0f), g(kBins, 1.0f);
    for (int32_t mode : {0, 1, 2}) {
        for (uint8_t spatial : {0, 1}) {
            Processor dm;
            dm.nsMode = mode;
            dm.spatialOn = spatial;
            for (int f = 0; f < 5; ++f) {
                dm.s->doaSearch->srpSmooth[40] = 3.0f;
                const float* gains = dm.Run(zero.data(), zero.data(), g.data());
                for (int i = 0; i < kFrameLen; ++i) ASSERT_EQ(gains[i], mode == 1 ? 0.0f : 1.0f) << mode;
                EXPECT_EQ(dm.s->doaSearch->srpSmooth[40], 0.0f);
                EXPECT_EQ(dm.s->doaDeg, 90.0f);
                for (float v : dm.out) ASSERT_EQ(v, 0.0f);
            }
        }
    }
}

// Mode 1 with the spatial switch on keeps a talker near broadside, boosts one
// 20 degrees off it, and mutes (gains 0) a talker 45 degrees or more off it.
TEST(DualMic, Mode1DirectionGainsFollowTheTalker)
{
    const int frames = 12;
    const std::vector<float> g(kBins, 1.0f);
    const struct {
        double angle;
        float gain;
    } cases[] = {{90.0, 1.0f}, {95.0, 1.0f}, {70.0, 1.25f}, {30.0, 0.0f}, {150.0, 0.0f}};
    for (const auto& c : cases) {
        Processor dm;
        dm.nsMode = 1;
        dm.spatialOn = 1;
        const planewave::Pair p = Talker(c.angle, frames);
        const float* gains = nullptr;
        for (int f = 0; f < frames; ++f) gains = dm.Run(&p.mic1[256 * f], &p.mic2[256 * f], g.data());
        EXPECT_NEAR(dm.s->doaDeg, c.angle, 1.0) << c.angle;
        // The gate ramps with a 20.8 ms time constant while speech continues.
        EXPECT_NEAR(gains[255], c.gain, 0.02f) << c.angle;
    }
}

// A speech frame in which the search finds no direction (here: the
// noise-reduction gains pass energy but keep no bin above 0.4, so no bin
// enters the search) is muted in mode 1 with the spatial switch on, even with
// the talker at broadside: the gate treats "no direction" as 90 degrees off.
// In modes 0 and 2 the gains stay 1.
TEST(DualMic, Mode1MutesSpeechWithoutADirection)
{
    const int frames = 6;
    const std::vector<float> g(kBins, 0.3f);
    const planewave::Pair p = Talker(90.0, frames);
    for (int32_t mode : {1, 0, 2}) {
        Processor dm;
        dm.nsMode = mode;
        dm.spatialOn = 1;
        const float* gains = nullptr;
        for (int f = 0; f < frames; ++f) gains = dm.Run(&p.mic1[256 * f], &p.mic2[256 * f], g.data());
        EXPECT_EQ(dm.s->doaDeg, 0.0f);
        for (int i = 0; i < kFrameLen; ++i) ASSERT_EQ(gains[i], mode == 1 ? 0.0f : 1.0f) << mode;
    }
}

// Mode 1, spatial on, frames that are not speech (every noise-reduction gain
// 0.04, so no bin counts toward the speech energy): the gains v outside the post-filter are fixed (0.1 below 125 Hz, 0.5
// up to 219 Hz, 0.1 at Nyquist), the rest lie in [0.1, 1], the 1.756 make-up
// applies, and the direction gains are 0.
TEST(DualMic, Mode1SpatialGainsInNonSpeechFrames)
{
    const int frames = 6;
    const planewave::Pair p = Talker(90.0, frames);
    const std::vector<float> g(kBins, 0.04f);
    Processor dm;
    dm.nsMode = 1;
    dm.spatialOn = 1;
    spatialtest::PairAnalyzer an;
    for (int f = 0; f < frames; ++f) {
        const float* gains = dm.Run(&p.mic1[256 * f], &p.mic2[256 * f], g.data());
        const float* x = an.Next(&p.mic1[256 * f], &p.mic2[256 * f]);
        for (int i = 0; i < kFrameLen; ++i) ASSERT_EQ(gains[i], 0.0f);
        for (int k = 0; k < kBins; ++k) {
            const float fixed = k <= 3 || k == 256 ? 0.1f : k <= 6 ? 0.5f : -1.0f;
            for (int c = 0; c < 2; ++c) {
                const float base = x[2 * k + c] * 0.04f;
                const float y = dm.spec[2 * k + c];
                if (fixed > 0.0f) {
                    EXPECT_EQ(y, base * fixed * 1.756f / 32768.0f) << k;
                } else {
                    const float v = y / (base * 1.756f / 32768.0f);
                    EXPECT_GE(v, 0.1f * 0.999f) << k;
                    EXPECT_LE(v, 1.001f) << k;
                }
            }
        }
    }
}

// The post-filter of a frame that is not speech comes from that frame's own
// coherence, not from the last speech frame. A coherent broadside talker is
// followed by faint independent noise on each microphone: the frames stop
// being speech while the coherence still remembers the talker; once it has
// forgotten him, the post-filter must fall, although every speech frame
// before had it high.
TEST(DualMic, NonSpeechPostFilterFollowsTheFrame)
{
    const int talk = 30, after = 150;
    const planewave::Pair p = Talker(90.0, talk);
    const std::vector<float> f1 = testsig::Noise(256 * after, 5, 1e-7f), f2 = testsig::Noise(256 * after, 6, 1e-7f);
    const std::vector<float> g(kBins, 1.0f);
    Processor dm;
    dm.nsMode = 1;
    dm.spatialOn = 1;
    spatialtest::PairAnalyzer an;
    for (int f = 0; f < talk; ++f) {
        dm.Run(&p.mic1[256 * f], &p.mic2[256 * f], g.data());
        an.Next(&p.mic1[256 * f], &p.mic2[256 * f]);
    }
    int lastSpeech = -1;
    double meanV = 0.0;
    for (int f = 0; f < after; ++f) {
        const float* gains = dm.Run(&f1[256 * f], &f2[256 * f], g.data());
        const float* x = an.Next(&f1[256 * f], &f2[256 * f]);
        if (gains[0] != 0.0f) lastSpeech = f;
        if (f == after - 1) {
            ASSERT_EQ(gains[0], 0.0f) << "the faint noise is not speech";
            for (int k = 32; k <= 144; ++k) meanV += dm.spec[2 * k] / (x[2 * k] * 1.756f / 32768.0f);
            meanV /= 113.0;
        }
    }
    ASSERT_GT(lastSpeech, 10) << "speech frames continued into the faint noise";
    EXPECT_LT(meanV, 0.4);
}

// Outside speech frames near broadside (and always with the spatial switch
// off) microphone 1 passes unbeamformed; in speech frames from broadside the
// beamformer passes the talker undistorted below 7.5 kHz (the band the
// resampler passes; white noise also has energy at Nyquist, where a real
// spectrum has no phase to steer by).
TEST(DualMic, BeamformsOnlySpeechNearBroadside)
{
    const int frames = 12;
    const std::vector<float> g(kBins, 1.0f);
    {
        const planewave::Pair p = Talker(30.0, frames);
        Processor on, off;
        on.spatialOn = 1;
        for (int f = 0; f < frames; ++f) {
            on.Run(&p.mic1[256 * f], &p.mic2[256 * f], g.data());
            off.Run(&p.mic1[256 * f], &p.mic2[256 * f], g.data());
            ASSERT_EQ(memcmp(on.spec, off.spec, sizeof(on.spec)), 0) << f;
        }
    }
    {
        const planewave::Pair p = Talker(90.0, frames);
        Processor on, off;
        on.spatialOn = 1;
        bool differs = false;
        double err = 0.0, ref = 0.0;
        for (int f = 0; f < frames; ++f) {
            on.Run(&p.mic1[256 * f], &p.mic2[256 * f], g.data());
            off.Run(&p.mic1[256 * f], &p.mic2[256 * f], g.data());
            differs = differs || memcmp(on.spec, off.spec, sizeof(on.spec)) != 0;
            for (int i = 2; i < 2 * 240; ++i) {
                err += (on.spec[i] - off.spec[i]) * (on.spec[i] - off.spec[i]);
                ref += off.spec[i] * off.spec[i];
            }
        }
        EXPECT_TRUE(differs) << "the beamformer ran";
        EXPECT_LT(10.0 * std::log10(err / ref), -30.0) << "and kept the broadside talker";
    }
}

// The output buffer may be microphone 1's own buffer.
TEST(DualMic, OutputMayAliasMicrophoneOne)
{
    const int frames = 5;
    const planewave::Pair p = Talker(80.0, frames);
    const std::vector<float> g = RampGains();
    Processor a, b;
    a.nsMode = b.nsMode = 1;
    a.spatialOn = b.spatialOn = 1;
    for (int f = 0; f < frames; ++f) {
        a.Run(&p.mic1[256 * f], &p.mic2[256 * f], g.data());
        std::vector<float> m1(&p.mic1[256 * f], &p.mic1[256 * f] + 256), m2(&p.mic2[256 * f], &p.mic2[256 * f] + 256);
        float* ch[2] = {m1.data(), m2.data()};
        DualMic_Process(b.s, g.data(), nullptr, ch, m1.data());
        ASSERT_EQ(memcmp(a.out, m1.data(), sizeof(a.out)), 0) << f;
    }
}

// Mode 1 with the spatial switch on scales the (beamformed) microphone 1 by
// g v 1.756, mode 0 passes it on alone, and nothing before the output reads
// the mode: the ratio of the two processors' spectra is v. Talkers at 70 and
// 110 degrees select the coherence ratio toward their own look direction.
// Independent noise on each microphone at the talker's level keeps the ratio
// near 1, so the gains vary from bin to bin between their floor and 1 and the
// smoother's weights show.
TEST(DualMic, Mode1PostFilterFollowsTheTalkersSector)
{
    const int frames = 10;
    const size_t n = 256 * frames;
    const std::vector<float> g(kBins, 1.0f);
    const struct {
        double angle;
        int sector;     // index into the ratios 90, 70, 110
    } cases[] = {{70.0, 1}, {110.0, 2}};
    const float look[3] = {1.5707964f, 1.2217305f, 1.9198622f};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.angle);
        planewave::Pair p = planewave::FromDirection(testsig::Noise(n, 3, 0.1f), c.angle);
        const std::vector<float> u1 = testsig::Noise(n, 4, 0.1f), u2 = testsig::Noise(n, 5, 0.1f);
        for (size_t t = 0; t < n; ++t) {
            p.mic1[t] += u1[t];
            p.mic2[t] += u2[t];
        }
        Processor m1, m0;
        m1.nsMode = 1;
        m1.spatialOn = m0.spatialOn = 1;
        spatialtest::PairAnalyzer an;
        CdrState* cdr[3] = {Cdr_Create(), Cdr_Create(), Cdr_Create()};
        int inSector = 0;
        for (int f = 0; f < frames; ++f) {
            m1.Run(&p.mic1[256 * f], &p.mic2[256 * f], g.data());
            m0.Run(&p.mic1[256 * f], &p.mic2[256 * f], g.data());
            // Every gain passes the mask, so the masked pair is the pair.
            const float* x = an.Next(&p.mic1[256 * f], &p.mic2[256 * f]);
            float q[3][kBins];
            for (int i = 0; i < 3; ++i) Cdr_Estimate(cdr[i], look[i], x, q[i]);
            ASSERT_EQ(m1.s->doaDeg, m0.s->doaDeg);
            ASSERT_GT(m1.s->energySmooth, 0.01f);
            ASSERT_GE(m1.s->ratioSlow, 0.8f);
            const float doa = m1.s->doaDeg;
            const int sector = doa > 60.0f && doa < 80.0f ? 1 : doa > 100.0f && doa < 120.0f ? 2 : 0;
            if (sector == c.sector) ++inSector;
            const std::vector<float> v = ExpectedMode1Gains(q[sector]);
            int between = 0;
            for (int k = 0; k < kBins; ++k) {
                const int i = std::fabs(m0.spec[2 * k]) >= std::fabs(m0.spec[2 * k + 1]) ? 2 * k : 2 * k + 1;
                ASSERT_NE(m0.spec[i], 0.0f) << k;
                const float got = m1.spec[i] / (m0.spec[i] * 1.756f);
                ASSERT_NEAR(got, v[k], 1e-4f) << "frame " << f << " bin " << k << " direction " << doa;
                if (k >= 10 && k <= 144 && v[k] > 0.15f && v[k] < 0.95f) ++between;
            }
            ASSERT_GT(between, 60) << "frame " << f;
        }
        EXPECT_EQ(inSector, frames) << "every frame in the sector";
        for (CdrState* r : cdr) free(r);
    }
}
