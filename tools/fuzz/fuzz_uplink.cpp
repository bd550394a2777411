// Fuzz target: the uplink exports as a host drives them, with the creation
// record, effect blocks, events, frame counts, null buffers and audio taken
// from the input (bad samples included).
//
// Input: u8 flags, a 192-byte CoreConfig, then operations until the input
// ends: 0 process (u16 frames, u8 null-buffer bits, capture and reference
// audio), 1 runtime event (i32 code, i32 value; code 13 then takes u8 null
// and a 160-byte EffectMode), 2 EffectMode change (u8 null, 160 bytes).
// A record whose rate is not 48000, or flags with the low three bits set,
// create an instance from the record as given (mostly refused); otherwise
// one long-lived instance, as a host keeps for a call, takes the record's
// EffectMode. A finding may therefore depend
// on the inputs before it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "murmex.h"

namespace {

constexpr size_t kMaxFrames = 3 * 768 + 1;

CoreInstance* LongLived()
{
    static CoreInstance* inst = [] {
        CoreConfig cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.sampleRate = 48000;
        return TovrakMurmexCoreInit(&cfg);
    }();
    return inst;
}

void Process(CoreInstance* h, FuzzInput& in)
{
    const uint32_t frames = in.U16() % kMaxFrames;
    const uint8_t nulls = in.U8();
    // Exactly the host's sizes, so any stray access is caught.
    std::vector<float> capture(2 * frames), reference(2 * frames), output(2 * frames);
    FuzzAudio(in, capture.data(), capture.size());
    FuzzAudio(in, reference.data(), reference.size());
    TovrakMurmexCoreProcess(h, (nulls & 1) ? nullptr : capture.data(), (nulls & 8) ? nullptr : &frames,
                            (nulls & 2) ? nullptr : reference.data(), nullptr, (nulls & 4) ? nullptr : output.data());
    if (h && !(nulls & 15))
        for (float v : output)
            if (!(v >= -1.0f && v <= 1.0f)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const uint8_t flags = in.U8();
    CoreConfig cfg;
    in.Bytes(&cfg, sizeof cfg);
    CoreInstance* own = nullptr;
    CoreInstance* h = nullptr;
    // A new instance costs tens of milliseconds: only one input in eight
    // that names the uplink's rate gets one; every other rate is refused.
    if (cfg.sampleRate != 48000 || (flags & 7) == 7) {
        own = TovrakMurmexCoreInit(&cfg);
        h = own;
    } else {
        h = LongLived();
        TovrakMurmexCoreEffectModeChangedEvent(h, &cfg.effectMode);
    }
    while (!in.Done()) {
        switch (in.U8() % 3) {
        case 0: Process(h, in); break;
        case 1: {
            CoreEvent ev;
            memset(&ev, 0, sizeof ev);
            ev.code = in.I32();
            ev.arg.value = in.I32();
            EffectMode mode;
            if (ev.code == CORE_EVENT_EFFECT_MODE) {
                const bool null = in.U8() & 1;
                in.Bytes(&mode, sizeof mode);
                ev.arg.effectMode = null ? nullptr : &mode;
            }
            TovrakMurmexCoreRuntimeEvent(h, &ev);
            break;
        }
        default: {
            const bool null = in.U8() & 1;
            EffectMode mode;
            in.Bytes(&mode, sizeof mode);
            TovrakMurmexCoreEffectModeChangedEvent(h, null ? nullptr : &mode);
            break;
        }
        }
    }
    TovrakMurmexCoreFree(own);
    return 0;
}
