// Reads recordings of the shared speech/noise corpus (16-bit PCM mono WAV)
// for tests that want real speech. The recordings live beside the checkout
// and are never copied into it; a test skips when they are absent.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/resampler_bank.h"

namespace corpus {

inline std::string Dir() { return std::string(MURMEX_SOURCE_DIR) + "/../shared/corpus"; }

// Samples as floats in [-1, 1); empty when the file is missing or not 16-bit PCM.
inline std::vector<float> ReadWav16(const std::string& path)
{
    std::vector<float> x;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return x;
    char riff[12];
    if (fread(riff, 1, 12, f) != 12 || memcmp(riff, "RIFF", 4) != 0 || memcmp(riff + 8, "WAVE", 4) != 0) {
        fclose(f);
        return x;
    }
    uint16_t bits = 0;
    char id[4];
    uint32_t size = 0;
    while (fread(id, 1, 4, f) == 4 && fread(&size, 4, 1, f) == 1) {
        if (memcmp(id, "fmt ", 4) == 0) {
            std::vector<char> fmt(size);
            if (fread(fmt.data(), 1, size, f) != size) break;
            memcpy(&bits, fmt.data() + 14, 2);
        } else if (memcmp(id, "data", 4) == 0) {
            if (bits != 16) break;
            std::vector<int16_t> pcm(size / 2);
            const size_t got = fread(pcm.data(), 2, pcm.size(), f);
            x.resize(got);
            for (size_t i = 0; i < got; ++i) x[i] = static_cast<float>(pcm[i]) / 32768.0f;
            break;
        } else {
            fseek(f, static_cast<long>(size + (size & 1)), SEEK_CUR);
        }
    }
    fclose(f);
    return x;
}

inline std::vector<float> Speech(const char* name) { return ReadWav16(Dir() + "/speech/" + name); }

// The recording (16 kHz) brought to `rate` by the library's own resampler,
// scaled by `gain`; whole 256-sample frames only.
inline std::vector<float> SpeechAt(const char* name, int32_t rate, float gain = 1.0f)
{
    const std::vector<float> x = Speech(name);
    const int factor = rate / 16000;
    const size_t frames = x.size() / 256;
    std::vector<float> y(frames * 256 * factor);
    ResamplerBank* up = Resampler_Create(16000, rate, 1, 256);
    for (size_t k = 0; k < frames; ++k) {
        const float* in[1] = {x.data() + 256 * k};
        float* out[1] = {y.data() + 256 * factor * k};
        Resampler_Process(up, in, out);
    }
    Resampler_Free(up);
    for (float& v : y) v *= gain;
    return y;
}

}  // namespace corpus
