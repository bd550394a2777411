// Downlink test programme at 16 kHz: faded linear sweeps from 20 Hz to 8 kHz
// and faded steady tones from 100 Hz to 1550 Hz, every 3 s segment preceded by
// 2 s of silence, at -9 dBFS; three sweeps then thirty tones, 165 s a cycle.
#pragma once

#include <cstdint>

constexpr int kTestToneCount = 30;
extern const int32_t TestToneTable[kTestToneCount];   // 100 + 50 k Hz

struct TestSignalState {
    double amplitude;       // -9 dBFS peak
    int32_t sampleRate;
    double sweepStartHz;
    double sweepEndHz;
    double sweepSeconds;
    double (*lerp)(double a, double b, double t);   // the sweep law
    int32_t segmentLen;     // samples in a sound segment
    int32_t pos;            // position in the current segment
    double phase;           // oscillator phase, radians
    double incStart;        // phase step at the sweep start
    double incEnd;          // phase step at the sweep end
    uint8_t silent;         // the current segment is silence
    int32_t fadeLen;        // fade-in and fade-out length
    int32_t mode;           // 3: sweeps and tones; otherwise sweeps only
    int32_t toneCount;
    int32_t toneIndex;
    int32_t tonesOn;
    int32_t sweepCount;     // silences ended while sweeps play; the tones start at 3
};

TestSignalState* TestSignal_Create();
// Writes the next kFrameLen (256) samples of the programme.
void TestSignal_Generate(TestSignalState* state, float* frame);
double TestSignal_Lerp(double a, double b, double t);
void TestSignal_Free(TestSignalState* state);
