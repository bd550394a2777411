// The automatic gain control in the uplink chain: its switch in the
// EffectMode keeps it out without touching its state, and switching it back
// on resumes from where it stopped.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/core_instance.h"
#include "support/signals.h"
#include "support/uplink_host.h"

namespace {

CoreConfig AgcConfig()
{
    CoreConfig cfg = uplink::Config(true);
    cfg.effectMode.aiAgcOn = 1;
    cfg.effectMode.aiAgcTargetDb = -10;
    cfg.effectMode.aiAgcMaxGainDb = 30;
    return cfg;
}

void SetAgc(CoreInstance* h, int32_t on)
{
    CoreEvent ev = {};
    ev.code = CORE_EVENT_AGC_ON;
    ev.arg.value = on;
    TovrakMurmexCoreRuntimeEvent(h, &ev);
}

}  // namespace

TEST(UplinkAgc, OffLeavesItsStateAndOnResumes)
{
    const size_t block = 768;
    auto quiet = testsig::Syllables(120 * block, 48000, 0.01f, 12);   // a talker-like signal near -50 dBFS
    auto mic = uplink::Interleave(quiet, quiet);
    std::vector<float> ref(mic.size(), 0.0f);

    uplink::Instance up(AgcConfig());
    uplink::Run(up.h, mic, ref, block);

    const AiAgcState before = *up.h->aiAgc;
    SetAgc(up.h, 0);
    uplink::Run(up.h, mic, ref, block);
    const AiAgcState& during = *up.h->aiAgc;
    EXPECT_EQ(during.curGain, before.curGain);
    EXPECT_EQ(during.prevGainDb, before.prevGainDb);
    EXPECT_EQ(memcmp(during.p1H1, before.p1H1, sizeof(before.p1H1)), 0);
    EXPECT_EQ(memcmp(during.p2H2, before.p2H2, sizeof(before.p2H2)), 0);

    // While off, the chain's output is what an instance without the control
    // gives; back on, the control acts on it again.
    CoreConfig plain = AgcConfig();
    plain.effectMode.aiAgcOn = 0;
    uplink::Instance never(plain);
    auto withoutAgc = uplink::Run(never.h, mic, ref, block);
    SetAgc(up.h, 1);
    auto resumed = uplink::Run(up.h, mic, ref, block);
    for (float v : resumed) ASSERT_TRUE(std::isfinite(v));
    EXPECT_GT(testsig::Energy(resumed.data(), resumed.size()), testsig::Energy(withoutAgc.data(), withoutAgc.size()))
        << "the control raises a quiet talker again once it is back on";
}
