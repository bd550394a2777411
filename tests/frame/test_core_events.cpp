// Runtime events and the EffectMode: which field each code writes, and which
// pending requests Init, code 13 and the EffectMode call raise.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "frame/core_instance.h"
#include "support/uplink_host.h"

namespace {

struct Uplink : uplink::Instance {
    Uplink() : uplink::Instance(false) {}
};

// Only code and arg.value are set, so a handler that read any other byte of the event would see
// the fill pattern instead of zeros.
void Send(CoreInstance* h, int32_t code, int32_t value)
{
    CoreEvent ev;
    memset(&ev, 0xAB, sizeof(ev));  // the unread bytes hold junk
    ev.code = code;
    ev.arg.value = value;
    TovrakMurmexCoreRuntimeEvent(h, &ev);
}

// The memset zeroes padding as well as fields, which the tests need because they compare whole
// blocks with memcmp; the nonzero gains, switches and one EQ band make a copied block differ from
// the default one.
EffectMode Pattern()
{
    EffectMode fx;
    memset(&fx, 0, sizeof(fx));
    fx.processingOn = 1;
    fx.captureGainDb = 3;
    fx.outputGainDb = -2;
    fx.echoPathOn = 1;
    fx.nsMode = 2;
    fx.eqOn = 1;
    fx.eqBands[2] = EqBand{3, 1000.0f, 6.0f, 1.0f};
    return fx;
}

}  // namespace

// One value event and where its result should land: width 1 is read back as a single unsigned
// byte, width 4 as an int32.
struct FieldCase {
    int32_t code;
    int32_t value;
    size_t offset;      // byte offset of the field in EffectMode
    size_t width;       // bytes written
    int64_t expected;
};

TEST(CoreEvents, EachCodeWritesItsField)
{
    // Switch codes 1, 3 and 4 store 1 for any nonzero value, so 256 (low byte 0) and -1 both read
    // back as 1; the other codes store the int32 unchanged.
    const FieldCase cases[] = {
        {1, 256, offsetof(EffectMode, processingOn), 1, 1},   // nonzero int32 whose low byte is 0
        {1, 0, offsetof(EffectMode, processingOn), 1, 0},
        {2, 7, offsetof(EffectMode, nsMode), 4, 7},
        {3, -1, offsetof(EffectMode, spatialOn), 1, 1},
        {4, 9, offsetof(EffectMode, echoPathOn), 1, 1},
        {5, -4, offsetof(EffectMode, aiAgcOn), 4, -4},
        {6, 12345, offsetof(EffectMode, event6Value), 4, 12345},
        {7, -30, offsetof(EffectMode, captureGainDb), 4, -30},
        {8, -18, offsetof(EffectMode, aiAgcTargetDb), 4, -18},
        {9, 25, offsetof(EffectMode, aiAgcMaxGainDb), 4, 25},
        {11, 4, offsetof(EffectMode, outputGainDb), 4, 4},
    };
    // A fresh instance per case keeps one code's write out of the next case's snapshot.
    for (const FieldCase& c : cases) {
        Uplink up;
        EffectMode before = up.h->effect;
        Send(up.h, c.code, c.value);
        EffectMode after = up.h->effect;
        int64_t got = 0;
        if (c.width == 1) got = reinterpret_cast<const uint8_t*>(&after)[c.offset];
        else {
            int32_t v;
            memcpy(&v, reinterpret_cast<const char*>(&after) + c.offset, 4);
            got = v;
        }
        EXPECT_EQ(got, c.expected) << "code " << c.code;
        // Nothing else in the block moved.
        memcpy(reinterpret_cast<char*>(&before) + c.offset, reinterpret_cast<const char*>(&after) + c.offset, c.width);
        // With the expected field copied over, any remaining difference, padding included, is a
        // byte the handler wrote outside its field.
        EXPECT_EQ(memcmp(&before, &after, sizeof(EffectMode)), 0) << "code " << c.code;
        // None of these value codes raises the canceller reset request.
        EXPECT_EQ(up.h->aecResetRequest, 0);
    }
}

TEST(CoreEvents, IgnoredCodesChangeNothing)
{
    // 10 sits between handled codes and 14 just past code 13; the negative values and INT32_MIN
    // cover the signed range.
    for (int32_t code : {0, 10, 14, 100, -1, INT32_MIN}) {
        Uplink up;
        // Init raises the redesign request, so it is cleared first; a 1 afterwards could only come
        // from the ignored event.
        up.h->eqRedesignRequest = 0;
        const EffectMode before = up.h->effect;
        Send(up.h, code, 1);
        EXPECT_EQ(memcmp(&before, &up.h->effect, sizeof(EffectMode)), 0) << code;
        EXPECT_EQ(up.h->aecResetRequest, 0) << code;
        EXPECT_EQ(up.h->eqRedesignRequest, 0) << code;
    }
}

TEST(CoreEvents, RequestsRaisedByEachEntryPoint)
{
    const EffectMode fx = Pattern();
    // Init: redesign only.
    {
        CoreConfig cfg = uplink::Config(true);
        cfg.effectMode = fx;
        CoreInstance* h = TovrakMurmexCoreInit(&cfg);
        EXPECT_EQ(memcmp(&h->effect, &fx, sizeof(fx)), 0);
        EXPECT_EQ(h->aecResetRequest, 0);
        EXPECT_EQ(h->eqRedesignRequest, 1);
        EXPECT_EQ(h->startupCount, 0);
        TovrakMurmexCoreFree(h);
    }
    // Code 13: redesign, no reset.
    {
        Uplink up;
        // Cleared so the 1 checked below comes from code 13, not from Init.
        up.h->eqRedesignRequest = 0;
        CoreEvent ev = {};
        ev.code = CORE_EVENT_EFFECT_MODE;
        ev.arg.effectMode = &fx;
        TovrakMurmexCoreRuntimeEvent(up.h, &ev);
        EXPECT_EQ(memcmp(&up.h->effect, &fx, sizeof(fx)), 0);
        EXPECT_EQ(up.h->aecResetRequest, 0);
        EXPECT_EQ(up.h->eqRedesignRequest, 1);
    }
    // The EffectMode call: both.
    {
        Uplink up;
        up.h->eqRedesignRequest = 0;
        TovrakMurmexCoreEffectModeChangedEvent(up.h, &fx);
        EXPECT_EQ(memcmp(&up.h->effect, &fx, sizeof(fx)), 0);
        EXPECT_EQ(up.h->aecResetRequest, 1);
        EXPECT_EQ(up.h->eqRedesignRequest, 1);
        // Code 12 with 0 withdraws the reset before the canceller ran.
        Send(up.h, CORE_EVENT_AEC_RESET, 0);
        EXPECT_EQ(up.h->aecResetRequest, 0);
        // Unlike the switch codes, code 12 stores its value unchanged, so -3 reads back as -3.
        Send(up.h, CORE_EVENT_AEC_RESET, -3);
        EXPECT_EQ(up.h->aecResetRequest, -3);
    }
}

TEST(CoreEvents, NullEffectModeZeroesTheBlockAndSetsEinval)
{
    for (bool viaEvent : {false, true}) {
        Uplink up;
        const EffectMode fx = Pattern();
        // Loading the pattern first makes the zeroing visible; the requests this call raised are
        // then cleared.
        TovrakMurmexCoreEffectModeChangedEvent(up.h, &fx);
        up.h->aecResetRequest = 0;
        up.h->eqRedesignRequest = 0;
        // Cleared so that EINVAL can only have been set by the null-pointer call.
        errno = 0;
        if (viaEvent) {
            CoreEvent ev = {};
            ev.code = CORE_EVENT_EFFECT_MODE;
            ev.arg.effectMode = nullptr;
            TovrakMurmexCoreRuntimeEvent(up.h, &ev);
        } else {
            TovrakMurmexCoreEffectModeChangedEvent(up.h, nullptr);
        }
        EXPECT_EQ(errno, EINVAL);
        const EffectMode zero = {};
        EXPECT_EQ(memcmp(&up.h->effect, &zero, sizeof(zero)), 0);
        EXPECT_EQ(up.h->eqRedesignRequest, 1);
        // Only the direct call raises the reset request; the event path with a null pointer leaves
        // it at 0.
        EXPECT_EQ(up.h->aecResetRequest, viaEvent ? 0 : 1);
    }
}

TEST(CoreEvents, OnlyTheFirstByteOfASwitchCounts)
{
    Uplink up;
    EffectMode fx = Pattern();
    uint8_t* raw = reinterpret_cast<uint8_t*>(&fx);
    raw[0] = 0x00;
    raw[1] = 0x01;   // processingOn = 0x0100 as a 16-bit value: still off
    // Zero gains make the bypass output equal the input exactly, so plain equality holds.
    fx.captureGainDb = 0;
    fx.outputGainDb = 0;
    TovrakMurmexCoreEffectModeChangedEvent(up.h, &fx);
    // Bypass: each microphone stays on its own channel.
    std::vector<float> a(768, 0.01f), b(768, -0.02f);
    auto out = uplink::Run(up.h, uplink::Interleave(a, b), uplink::Interleave(a, b), 768);
    EXPECT_EQ(out[0], 0.01f);
    EXPECT_EQ(out[1], -0.02f);
}
