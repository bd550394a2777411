// The microphone pair the spatial stages assume: two microphones 5 cm apart on
// one axis (microphone 1 at -2.5 cm, microphone 2 at +2.5 cm). A direction is
// the angle from that axis in degrees, 0..180, 90 being broadside.
#pragma once

#include "dsp/numeric.h"

constexpr float kMicSpacingM = 0.05f;
constexpr float kMic1PosM = -0.025f;
constexpr float kMic2PosM = 0.025f;
constexpr double kSoundSpeedMps = 342.0;
constexpr double kPi = 3.14159265358979323846;
constexpr float kBinHz = 31.25f;            // 16000 / 512

// A pair of spectra as the spatial stages exchange them: microphone 1's 257
// interleaved bins, then microphone 2's.
constexpr int kPairFloats = 2 * kSpecFloats;
static_assert(kPairFloats == 1028, "two spectra of 257 interleaved bins");
