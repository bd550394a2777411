// The noise suppressor and the de-reverberation stage in the uplink: their
// wiring to the instance, their tuning sections and their switches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "frame/core_instance.h"
#include "support/signals.h"
#include "support/uplink_host.h"

namespace {

constexpr size_t kBlock = 768;

struct Uplink : uplink::Instance {
    explicit Uplink(int32_t nsMode) : uplink::Instance(Config(nsMode)) {}
    static CoreConfig Config(int32_t nsMode)
    {
        CoreConfig cfg = uplink::Config(true);
        cfg.effectMode.nsMode = nsMode;
        return cfg;
    }
    // One block of both microphones carrying x, silent reference. When spec
    // is given it is put where the spatial processor leaves its spectrum
    // (a spatial processor that writes its own replaces it).
    std::vector<float> Block(const float* x, const float* spec = nullptr)
    {
        if (spec) memcpy(h->dualMicSpec, spec, sizeof(h->dualMicSpec));
        std::vector<float> mic(2 * kBlock), ref(2 * kBlock, 0.0f), out(2 * kBlock);
        for (size_t i = 0; i < kBlock; ++i) mic[2 * i] = mic[2 * i + 1] = x[i];
        uint32_t n = kBlock;
        TovrakMurmexCoreProcess(h, mic.data(), &n, ref.data(), nullptr, out.data());
        return out;
    }
};

TEST(UplinkDenoise, StagesAreWiredAndTunedAtCreation)
{
    Uplink up(2);
    const NoiseSupState* ns = up.h->noiseSup;
    EXPECT_EQ(ns->noiseSupSpec, up.h->noiseSupSpec);
    EXPECT_EQ(ns->echoSuppOff, &up.h->tuning->echoSuppOff);
    EXPECT_EQ(ns->echoPathOn, &up.h->effect.echoPathOn);
    const float nsParams[5] = {0.0f, 1.0f, 0.9f, 0.95f, -15.0f};
    EXPECT_EQ(memcmp(ns->params, nsParams, sizeof(nsParams)), 0);
    EXPECT_EQ(ns->noiseEst.mode, 1);
    EXPECT_EQ(ns->noiseEst.alphaS, 0.9f);
    EXPECT_EQ(ns->prioriAlpha, 0.95f);
    EXPECT_NEAR(ns->gmin, 0.031623f, 1e-6f);
    EXPECT_NEAR(ns->gminAmp, 0.177828f, 1e-6f);

    const DereverbState* dr = up.h->dereverb;
    EXPECT_EQ(dr->params[0], 0.0f);
    EXPECT_EQ(dr->params[1], -1.0f);
    EXPECT_EQ(dr->offFlag, 0);
    EXPECT_NEAR(dr->late->gainFloor, 0.794328f, 1e-6f);
}

TEST(UplinkDenoise, TuningSectionsThreeAndFourReachTheStages)
{
    Uplink up(2);
    CoreTuning src = *up.h->tuning;
    const float nsParams[5] = {0.0f, 2.0f, 0.8f, 0.9f, -20.0f};
    memcpy(src.noiseSupParams, nsParams, sizeof(nsParams));
    src.dereverbParams[0] = 1.0f;
    src.dereverbParams[1] = -6.0f;
    EXPECT_EQ(Core_ApplyTuning(up.h, &src, 4), 0);
    EXPECT_EQ(up.h->noiseSup->noiseEst.mode, 2);
    EXPECT_EQ(up.h->noiseSup->noiseEst.alphaS, 0.8f);
    EXPECT_EQ(up.h->noiseSup->prioriAlpha, 0.9f);
    EXPECT_NEAR(up.h->noiseSup->gmin, 0.01f, 1e-8f);
    EXPECT_EQ(up.h->dereverb->offFlag, 0);
    EXPECT_EQ(Core_ApplyTuning(up.h, &src, 3), 0);
    EXPECT_EQ(up.h->dereverb->offFlag, 1);
    EXPECT_NEAR(up.h->dereverb->late->gainFloor, 0.251189f, 1e-6f);
}

// The suppressor runs only in noise-suppression mode 2 with its tuning
// switch exactly 0.0; the de-reverberation stage only when its switch is
// exactly 0.0, which the built-in tuning never is.
TEST(UplinkDenoise, SwitchesDecideWhichStagesRun)
{
    struct Case {
        int32_t nsMode;
        float noiseSupOff;
        float dereverbOff;
        bool suppressor, dereverb;
    };
    const Case cases[] = {
        {2, 0.0f, 1.0f, true, false}, {1, 0.0f, 1.0f, false, false}, {0, 0.0f, 1.0f, false, false},
        {3, 0.0f, 1.0f, false, false}, {2, 1.0f, 1.0f, false, false}, {2, NAN, 0.0f, false, true},
        {1, 0.0f, 0.0f, false, true}, {2, 0.0f, NAN, true, false},
    };
    const std::vector<float> x = testsig::Noise(5 * kBlock, 51, 0.1f);
    for (const Case& c : cases) {
        Uplink up(c.nsMode);
        EXPECT_EQ(up.h->tuning->dereverbOff, 1.0f);     // built in: off
        up.h->tuning->noiseSupOff = c.noiseSupOff;
        up.h->tuning->dereverbOff = c.dereverbOff;
        for (int b = 0; b < 5; ++b) up.Block(x.data() + b * kBlock);
        EXPECT_EQ(up.h->noiseSup->frameIndex, c.suppressor ? 5 : 0) << c.nsMode << " " << c.noiseSupOff;
        EXPECT_EQ(up.h->dereverb->frameIndex, c.dereverb ? 5 : 0) << c.nsMode << " " << c.dereverbOff;
    }
}

// The suppressor's input spectrum is the spatial spectrum with the
// pre-noise-reduction gain taken off and the post gain put on, in every mode.
TEST(UplinkDenoise, InputSpectrumIsTheSpatialSpectrumRescaled)
{
    const std::vector<float> x = testsig::Noise(4 * kBlock, 52, 0.1f);
    for (int32_t mode : {1, 2}) {
        Uplink up(mode);
        for (int b = 0; b < 4; ++b) {
            const std::vector<float> spec = testsig::Noise(kSpecFloats, 60 + b, 5.0f);
            up.Block(x.data() + b * kBlock, spec.data());
            const float r = 1.0f / up.h->preNrGain;
            for (int k = 0; k < kSpecFloats; ++k)
                ASSERT_EQ(up.h->noiseSupSpec[k], up.h->dualMicSpec[k] * r * up.h->postNrGain) << mode << " " << k;
        }
    }
}

// In mode 2 the suppressor builds its output from the spatial spectrum, not
// from the main signal: whatever the de-reverberation stage did to the main
// signal is dropped. In mode 1 the same stage does change the output.
TEST(UplinkDenoise, DereverbOutputIsUnusedInModeTwo)
{
    const std::vector<float> x = testsig::Noise(30 * kBlock, 53, 0.2f);
    for (int32_t mode : {2, 1}) {
        Uplink on(mode), off(mode);
        on.h->tuning->dereverbOff = 0.0f;
        bool same = true;
        double energy = 0.0;
        for (int b = 0; b < 30; ++b) {
            const std::vector<float> spec = testsig::Noise(kSpecFloats, 100 + b, 20.0f);
            const std::vector<float> y = on.Block(x.data() + b * kBlock, spec.data());
            same = y == off.Block(x.data() + b * kBlock, spec.data()) && same;
            energy += testsig::Energy(y.data(), y.size());
        }
        EXPECT_GT(energy, 0.0);
        EXPECT_EQ(on.h->dereverb->frameIndex, 30);
        EXPECT_EQ(same, mode == 2) << mode;
    }
}

}  // namespace
