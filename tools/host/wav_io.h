// WAV reading and writing for the example host, on libsndfile.
#ifndef MURMEX_HOST_WAV_IO_H
#define MURMEX_HOST_WAV_IO_H

#include <cstddef>
#include <string>
#include <vector>

struct WavData {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved, full scale 1.0

    size_t Frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
};

enum class WavSample { Pcm16, Float32 };

// Reads any file libsndfile understands. On failure returns false and
// describes the problem (naming the file) in *error.
bool Wav_Read(const std::string& path, WavData* out, std::string* error);

// Writes a WAV file. 16-bit output is clipped to full scale.
bool Wav_Write(const std::string& path, const WavData& data, WavSample sample, std::string* error);

#endif
