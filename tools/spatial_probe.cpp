// spatial_probe: runs the uplink on a two-microphone 48 kHz WAV and reports,
// per 768-frame block, whether the spatial stage took the frame for speech and
// the direction it holds, so the direction search can be measured on
// recorded or simulated scenes. Optionally writes the uplink's output.
//
//   spatial_probe --mic mic.wav [--ns-mode N] [--spatial on|off]
//                 [--out out.wav] [--directions blocks.csv]
//
// The echo path, the equaliser and the automatic gain control are off, so the
// output shows the spatial stage and the noise reduction alone.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/core_instance.h"
#include "host/wav_io.h"
#include "murmex.h"

int main(int argc, char** argv)
{
    std::string micPath, outPath, dirPath;
    int nsMode = 1;
    int spatial = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--mic") micPath = v;
        else if (k == "--out") outPath = v;
        else if (k == "--directions") dirPath = v;
        else if (k == "--ns-mode") nsMode = std::stoi(v);
        else if (k == "--spatial") spatial = v == "on" ? 1 : 0;
        else {
            fprintf(stderr, "error: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    WavData mic;
    std::string err;
    if (micPath.empty() || !Wav_Read(micPath, &mic, &err) || mic.rate != 48000 || mic.channels != 2) {
        fprintf(stderr, "error: need --mic with a 2-channel 48 kHz WAV %s\n", err.c_str());
        return 2;
    }
    CoreConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.sampleRate = 48000;
    cfg.effectMode.processingOn = 1;
    cfg.effectMode.nsMode = nsMode;
    cfg.effectMode.spatialOn = static_cast<uint8_t>(spatial);
    CoreInstance* core = TovrakMurmexCoreInit(&cfg);

    FILE* dirs = dirPath.empty() ? nullptr : fopen(dirPath.c_str(), "w");
    if (dirs) fprintf(dirs, "block,speech,doa_deg\n");
    const size_t blocks = mic.Frames() / kUplinkBlock;
    std::vector<float> ref(2 * kUplinkBlock, 0.0f);
    WavData out{48000, 2, std::vector<float>(2 * blocks * kUplinkBlock)};
    const uint32_t n = kUplinkBlock;
    for (size_t b = 0; b < blocks; ++b) {
        TovrakMurmexCoreProcess(core, &mic.samples[2 * kUplinkBlock * b], &n, ref.data(), nullptr,
                                &out.samples[2 * kUplinkBlock * b]);
        if (dirs) {
            const DualMicState* dm = core->dualMic;
            const int speech = static_cast<double>(dm->energySmooth) > 0.01 ? 1 : 0;
            fprintf(dirs, "%zu,%d,%.1f\n", b, speech, static_cast<double>(dm->doaDeg));
        }
    }
    if (dirs) fclose(dirs);
    TovrakMurmexCoreFree(core);
    if (!outPath.empty() && !Wav_Write(outPath, out, WavSample::Float32, &err)) {
        fprintf(stderr, "error: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
