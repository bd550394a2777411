/*
 * Reads and writes audio files through libsndfile, moving samples between a file and the
 * interleaved float buffer in WavData. Each function opens the file, transfers all frames in one
 * call, closes it, and on failure returns false with a message naming the path.
 */
#include "wav_io.h"

#include <sndfile.h>

bool Wav_Read(const std::string& path, WavData* out, std::string* error)
{
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        *error = "cannot open '" + path + "': " + sf_strerror(nullptr);
        return false;
    }
    // Rate and channel count are stored before reading, so after a short read `out` still holds
    // the file's layout and a zero-padded sample buffer.
    out->rate = info.samplerate;
    out->channels = info.channels;
    // The buffer is sized to frames times channels. For example, 2 channels of 1000 frames gives
    // 2000 floats.
    out->samples.assign(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels), 0.0f);
    const sf_count_t got = sf_readf_float(file, out->samples.data(), info.frames);
    sf_close(file);
    if (got != info.frames) {
        *error = "short read from '" + path + "'";
        return false;
    }
    return true;
}

bool Wav_Write(const std::string& path, const WavData& data, WavSample sample, std::string* error)
{
    SF_INFO info = {};
    info.samplerate = data.rate;
    info.channels = data.channels;
    info.format = SF_FORMAT_WAV | (sample == WavSample::Pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        *error = "cannot create '" + path + "': " + sf_strerror(nullptr);
        return false;
    }
    // Without this libsndfile wraps samples beyond full scale in 16-bit files.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Frames() divides by the channel count, so any trailing samples that do not fill a whole
    // frame are not written.
    const sf_count_t frames = static_cast<sf_count_t>(data.Frames());
    const sf_count_t put = sf_writef_float(file, data.samples.data(), frames);
    // The close result is checked as well as the frame count, because sf_close returning nonzero
    // also counts as a failed write.
    const int closeErr = sf_close(file);
    if (put != frames || closeErr != 0) {
        *error = "cannot write '" + path + "'";
        return false;
    }
    return true;
}
