// Test-signal generator: a phase-accumulating sine oscillator whose step is
// either swept linearly over a segment or fixed per tone, under a sine
// fade-in and cosine fade-out, alternating with silences. Each segment starts
// at phase 0, so the programme repeats bit for bit every cycle.
#include "dsp/test_signal.h"

#include <cmath>
#include <cstdlib>

#include "dsp/numeric.h"

namespace {

// 2 pi and pi/2 to the precision the programme was defined with.
constexpr double kTwoPi = 6.28318530718;
constexpr double kHalfPi = 1.570796326795;
// SilenceLen turns this into 2 x 16000 = 32000 samples, exactly 125 frames.
constexpr double kSilenceSeconds = 2.0;

int32_t SilenceLen(const TestSignalState* s) { return static_cast<int32_t>(kSilenceSeconds) * s->sampleRate; }

}  // namespace

const int32_t TestToneTable[kTestToneCount] = {100,  150,  200,  250,  300,  350,  400,  450,  500,  550,
                                               600,  650,  700,  750,  800,  850,  900,  950,  1000, 1050,
                                               1100, 1150, 1200, 1250, 1300, 1350, 1400, 1450, 1500, 1550};

double TestSignal_Lerp(double a, double b, double t) { return a + (b - a) * t; }

TestSignalState* TestSignal_Create()
{
    auto* s = static_cast<TestSignalState*>(calloc(1, sizeof(TestSignalState)));
    // 10^-0.45 is computed in float, about -9 dB of full scale.
    s->amplitude = static_cast<double>(powf(10.0f, -0.45f));
    s->sampleRate = kRate16k;
    s->sweepStartHz = 20.0;
    s->sweepEndHz = 8000.0;
    s->sweepSeconds = 3.0;
    s->lerp = TestSignal_Lerp;
    // 3 s at 16 kHz is 48000 samples, or 187.5 frames. Segment edges can therefore fall inside a
    // frame, and the loop below changes state mid-frame.
    s->segmentLen = static_cast<int32_t>(std::round(s->sweepSeconds * s->sampleRate));
    s->pos = 0;
    s->phase = 0.0;
    s->incStart = kTwoPi * s->sweepStartHz / s->sampleRate;
    s->incEnd = kTwoPi * s->sweepEndHz / s->sampleRate;
    s->silent = 1;
    // These are half-second fades: the first and last 8000 of each 48000 samples are shaped.
    s->fadeLen = s->sampleRate / 2;
    s->mode = 3;
    int32_t tones = 0;
    while (tones < kTestToneCount && TestToneTable[tones] <= s->sweepEndHz) ++tones;
    s->toneCount = tones;
    s->toneIndex = 0;
    s->tonesOn = 0;
    // Starting at -1, three sweeps pass before the count reaches 3. After the tones end, each
    // cycle is again three sweeps and then toneCount tones, with a silence before every segment.
    s->sweepCount = -1;
    return s;
}

void TestSignal_Generate(TestSignalState* s, float* frame)
{
    int32_t len = s->silent ? SilenceLen(s) : s->segmentLen;
    // A silence length that is not positive skips straight to a sounding segment.
    if (len <= 0) {
        s->silent = 0;
        len = s->segmentLen;
    }
    int32_t pos = s->pos;
    double phase = s->phase;
    for (int32_t i = 0; i < kFrameLen; ++i) {
        float sample = 0.0f;
        if (!s->silent) {
            double env = s->amplitude;
            if (pos < s->fadeLen) {
                // pos 0 gives sin 0 = 0, and pos 7999 gives sin(pi/2) = 1.
                const double arg = static_cast<double>(pos) / (s->fadeLen - 1) * kHalfPi;
                env = env * sinf(static_cast<float>(arg));
            } else if (pos >= len - s->fadeLen) {
                // Mirrors the fade-in: pos 40000 gives cos 0 = 1, and pos 47999 gives cos(pi/2),
                // about 0.
                const double arg = static_cast<double>(pos + s->fadeLen - len) / (s->fadeLen - 1) * kHalfPi;
                env = env * cosf(static_cast<float>(arg));
            }
            sample = static_cast<float>(sinf(static_cast<float>(phase)) * env);
            double inc;
            // A tone advances by 2 pi f / rate each sample. A sweep's step moves linearly from the
            // 20 Hz step to the 8000 Hz step over the segment.
            if (s->mode == 3 && s->tonesOn == 1)
                inc = TestToneTable[s->toneIndex] * kTwoPi * (1.0 / s->sampleRate);
            else
                inc = s->lerp(s->incStart, s->incEnd, static_cast<double>(pos) / len);
            // Wrapping keeps the phase below 2 pi before it is rounded to float for sinf.
            phase = fmod(phase + inc, kTwoPi);
        }
        ++pos;
        frame[i] = sample;
        if (pos < len) continue;

        // Every new segment restarts at position 0 and phase 0.
        pos = 0;
        phase = 0.0;
        s->silent = !s->silent;
        if (s->silent) {
            len = SilenceLen(s);
            if (len <= 0) {
                len = s->segmentLen;
                s->silent = 0;
            }
            continue;
        }
        len = s->segmentLen;
        if (s->mode != 3) continue;
        if (s->tonesOn == 0) {
            if (++s->sweepCount == 3) {
                s->tonesOn = 1;
                s->sweepCount = 0;
                s->toneIndex = 0;
            }
        } else {
            ++s->toneIndex;
        }
        // After the last tone, the segment that has just started becomes a sweep, and sweepCount
        // is not incremented for it.
        if (s->toneIndex >= s->toneCount) s->tonesOn = 0;
    }
    s->pos = pos;
    s->phase = phase;
}

void TestSignal_Free(TestSignalState* s) { free(s); }
