// Deterministic synthetic test scenes for the demo: no recordings needed.
//
// The talkers are a source-filter voice: a band-limited sawtooth (the glottal
// pulse train, -6 dB/octave) whose pitch follows a declining phrase contour
// with per-syllable accents, through three formant resonators that glide
// between vowel targets, with noise-burst consonant onsets, syllable
// envelopes and pauses between words and phrases.
#ifndef MURMEX_HOST_SCENE_H
#define MURMEX_HOST_SCENE_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Per-sample activity labels.
enum : uint8_t { kNearActive = 1, kFarActive = 2 };

// Two-microphone capture scene at 48 kHz: a near-end talker (reaching
// microphone 2 a few samples after microphone 1), diffuse noise, and the
// far-end talker played from a loudspeaker, arriving in both microphones
// after an acoustic delay through a decaying room response.
struct UplinkScene {
    int rate = 48000;
    size_t frames = 0;
    std::vector<float> mic;        // interleaved: microphone 1, microphone 2
    std::vector<float> reference;  // interleaved: far-end signal sent to the loudspeaker (left, right)
    std::vector<float> nearAtMic1; // the near-end talker alone, as microphone 1 receives it
    std::vector<uint8_t> label;    // kNearActive / kFarActive per frame (phrase level)
    int interMicDelay = 0;         // samples
    int echoDelay = 0;             // samples from the reference to the first echo arrival
};

// One talker plus noise, mono, at any rate: the received side of a call.
struct MonoScene {
    int rate = 0;
    size_t frames = 0;
    std::vector<float> noisy;
    std::vector<float> clean;
    std::vector<uint8_t> label;    // kNearActive per sample (phrase level)
};

UplinkScene Scene_MakeUplink(uint32_t seed, double seconds);
MonoScene Scene_MakeMono(int rate, uint32_t seed, double seconds);

#endif
