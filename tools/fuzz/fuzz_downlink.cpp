// Fuzz target: the downlink exports as a host drives them: channel counts,
// frame counts, buffers shared between input and output, null arrays and
// null channel pointers, runtime configuration calls and bad samples.
//
// Input: u8 instance (0..2: one long-lived instance at 16, 32 or 48 kHz;
// 3: a new instance at the i32 rate that follows, freed at the end), then
// operations until the input ends: 0 process (u8 channels 0..4, u16 frames,
// u8 buffer bits, u8 null index, audio per channel), 1 runtime configuration
// (u8 null, 8 bytes), 2 runtime event. A finding may depend on the inputs
// before it, which the long-lived instances have seen.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "murmex.h"

namespace {

constexpr size_t kMaxChannels = 4;
constexpr size_t kMaxFrames = 2049;

DownlinkInstance* LongLived(int which)
{
    static DownlinkInstance* inst[3] = {};
    static const int32_t rates[3] = {16000, 32000, 48000};
    if (!inst[which]) {
        DownlinkConfig cfg = {rates[which]};
        inst[which] = TMX_Downlink_Init(&cfg, nullptr);
    }
    return inst[which];
}

void Process(DownlinkInstance* h, FuzzInput& in)
{
    const uint64_t channels = in.U8() % (kMaxChannels + 1);
    const uint64_t frames = in.U16() % kMaxFrames;
    const uint8_t bits = in.U8();
    const uint8_t hole = in.U8();
    std::vector<std::vector<float>> inBufs(kMaxChannels), outBufs(kMaxChannels);
    const float* ins[kMaxChannels] = {};
    float* outs[kMaxChannels] = {};
    for (size_t c = 0; c < channels; ++c) {
        inBufs[c].resize(frames);
        outBufs[c].resize(frames);
        FuzzAudio(in, inBufs[c].data(), frames);
        ins[c] = inBufs[c].data();
        // Bit 0: the host processes in place.
        outs[c] = (bits & 1) ? inBufs[c].data() : outBufs[c].data();
    }
    if ((bits & 8) && channels > 0) {
        if (hole & 0x80) outs[hole % channels] = nullptr;
        else ins[hole % channels] = nullptr;
    }
    // Exactly `channels` pointers, so reading past them is caught.
    std::vector<const float*> inArray(ins, ins + channels);
    std::vector<float*> outArray(outs, outs + channels);
    TMX_Downlink_Process(h, channels, frames, (bits & 2) ? nullptr : inArray.data(),
                         (bits & 4) ? nullptr : outArray.data());
    if (h && !(bits & 14) && channels > 0 && channels <= 2)
        for (size_t c = 0; c < channels; ++c)
            for (float v : (bits & 1) ? inBufs[c] : outBufs[c])
                if (!(v >= -1.0f && v <= 1.0f)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const uint8_t which = in.U8() % 4;
    DownlinkInstance* own = nullptr;
    DownlinkInstance* h = nullptr;
    if (which == 3) {
        DownlinkConfig cfg = {in.I32()};
        DownlinkRuntimeCfg rt;
        in.Bytes(&rt, sizeof rt);
        own = TMX_Downlink_Init(&cfg, &rt);
        h = own;
    } else {
        h = LongLived(which);
    }
    while (!in.Done()) {
        switch (in.U8() % 3) {
        case 0: Process(h, in); break;
        case 1: {
            const bool null = in.U8() & 1;
            DownlinkRuntimeCfg rt;
            in.Bytes(&rt, sizeof rt);
            TMX_Downlink_OnRuntimeCfgChanged(h, null ? nullptr : &rt);
            break;
        }
        default: TMX_Downlink_RuntimeEvent(h, data); break;
        }
    }
    TMX_Downlink_Free(own);
    return 0;
}
