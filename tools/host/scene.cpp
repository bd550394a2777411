/*
 * Builds repeatable synthetic audio scenes from a seed: a two-microphone uplink scene with a near
 * talker, a far talker's echo and diffuse noise, and a single-channel noisy-speech scene. Voices
 * are synthesised by planning syllables inside phrase intervals, then driving a band-limited
 * sawtooth through three formant resonators and adding filtered noise for consonant onsets. Phrase
 * times are written for a 10-second timeline and scaled to the requested length. Each signal is
 * set to a target RMS over its active frames before mixing, and per-frame labels mark when each
 * talker is active. All randomness comes from splitmix64 streams seeded from the caller's seed.
 */
#include "scene.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// splitmix64: the same sequence on every platform and library version, which
// the standard distributions do not promise.
struct Rng {
    uint64_t state;

    uint64_t Next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits and scales by 2^-53, so the result lies in [0, 1) and never reaches
    // 1.0.
    double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    double Range(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
    double Gauss()
    {
        // Box-Muller transform; the floor keeps log() finite when Uniform() returns exactly 0.
        const double u1 = std::max(Uniform(), 1e-300);
        const double u2 = Uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
    }
};

struct Interval {
    double startS;
    double endS;
};

// Vowel formant targets of an adult male voice (F1, F2, F3 in Hz).
struct Vowel {
    double f1, f2, f3;
};
constexpr Vowel kVowels[] = {
    {730, 1090, 2440},  // a
    {270, 2290, 3010},  // i
    {300, 870, 2240},   // u
    {530, 1840, 2480},  // e
    {570, 840, 2410},   // o
    {660, 1720, 2410},  // ae
};
constexpr int kVowelCount = sizeof(kVowels) / sizeof(kVowels[0]);
constexpr double kFormantBandwidthHz[3] = {80.0, 100.0, 130.0};

struct Syllable {
    double startS, endS;
    double consonantS;  // unvoiced onset length, 0 for none
    double fricativeHz;
    double accent;      // pitch multiplier
    int vowel;
};

struct VoiceParams {
    double baseF0Hz;
    double formantScale;  // 1.0 male, ~1.17 female
    uint64_t seed;
};

// Two-pole resonator normalised to unity gain at 0 Hz, so a cascade keeps
// the source level whatever the formant frequencies.
struct Resonator {
    double y1 = 0.0, y2 = 0.0;

    double Run(double x, double freqHz, double bandwidthHz, double rate)
    {
        // Pole radius from bandwidth: 80 Hz at 48000 Hz gives r = exp(-0.005236), about 0.9948.
        const double r = std::exp(-kPi * bandwidthHz / rate);
        const double c = 2.0 * r * std::cos(2.0 * kPi * freqHz / rate);
        // With a constant input the output settles at g·x/(1 - c + r²), so this gain factor makes
        // the response at 0 Hz exactly 1.
        const double y = (1.0 - c + r * r) * x + c * y1 - r * r * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Polynomial band-limited step correction for the sawtooth's reset.
double PolyBlep(double t, double dt)
{
    // t is the sawtooth phase in [0, 1) and dt the phase step per sample, so the correction only
    // affects the one sample on each side of the reset.
    if (t < dt) {
        t /= dt;
        return t + t - t * t - 1.0;
    }
    if (t > 1.0 - dt) {
        t = (t - 1.0) / dt;
        return t * t + t + t + 1.0;
    }
    return 0.0;
}

// Fills each phrase with syllables of 140 to 280 ms, stopping when the next drawn duration would
// overrun the phrase end. No syllable therefore crosses a phrase end, and a phrase shorter than
// the first draw gets none.
std::vector<Syllable> PlanSyllables(const std::vector<Interval>& phrases, Rng& rng)
{
    std::vector<Syllable> out;
    for (const Interval& p : phrases) {
        double t = p.startS;
        for (;;) {
            Syllable s;
            const double dur = rng.Range(0.14, 0.28);
            if (t + dur > p.endS) break;
            s.startS = t;
            s.endS = t + dur;
            // About 60% of syllables get an unvoiced onset of 30 to 70 ms.
            s.consonantS = rng.Uniform() < 0.6 ? rng.Range(0.03, 0.07) : 0.0;
            s.fricativeHz = rng.Range(2500.0, 6000.0);
            s.accent = rng.Range(0.92, 1.22);
            s.vowel = static_cast<int>(rng.Next() % kVowelCount);
            out.push_back(s);
            // Short gaps between syllables, longer ones between words.
            t = s.endS + (rng.Uniform() < 0.25 ? rng.Range(0.10, 0.18) : rng.Range(0.02, 0.06));
        }
    }
    return out;
}

// Raised-cosine ramp: 0 at x <= 0, 1 at x >= 1.
double Ramp(double x)
{
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    return 0.5 - 0.5 * std::cos(kPi * x);
}

// Uses the same generator after PlanSyllables for pitch jitter and frication noise. Because of
// this, one seed fixes both the syllable plan and the sample-level noise. phrases must not be
// empty, since phrases[phrase] is read on every frame.
std::vector<float> SynthVoice(const VoiceParams& voice, const std::vector<Interval>& phrases, int rate, size_t frames)
{
    Rng rng{voice.seed};
    const std::vector<Syllable> syllables = PlanSyllables(phrases, rng);
    std::vector<float> out(frames, 0.0f);

    const double fs = rate;
    // One-pole smoothing: ~30 ms for pitch, ~25 ms for formant glides.
    const double pitchAlpha = 1.0 - std::exp(-1.0 / (0.030 * fs));
    const double formantAlpha = 1.0 - std::exp(-1.0 / (0.025 * fs));
    // Keeps the frication resonator below Nyquist: 20160 Hz at 48000 Hz.
    const double fricMaxHz = 0.42 * fs;

    double f0 = voice.baseF0Hz;
    // Formants start on the first vowel and glide from there toward each syllable's target.
    double formant[3] = {kVowels[0].f1 * voice.formantScale, kVowels[0].f2 * voice.formantScale,
                         kVowels[0].f3 * voice.formantScale};
    double phase = 0.0, prevSource = 0.0, jitter = 0.0;
    Resonator res[3];
    Resonator fric;
    size_t syl = 0;
    size_t phrase = 0;

    for (size_t n = 0; n < frames; ++n) {
        // A syllable stays current until 50 ms past its end, which covers the release tail. The
        // phrase index stops at the last phrase.
        const double t = static_cast<double>(n) / fs;
        while (syl < syllables.size() && syllables[syl].endS + 0.05 < t) ++syl;
        while (phrase + 1 < phrases.size() && phrases[phrase].endS < t) ++phrase;

        double voicedEnv = 0.0, fricEnv = 0.0;
        const Syllable* s = syl < syllables.size() ? &syllables[syl] : nullptr;
        if (s && t >= s->startS && t < s->endS + 0.05) {
            const double vStart = s->startS + s->consonantS;
            // Voicing rises over 25 ms after the consonant and falls over 40 ms before endS. Ramp
            // returns 0 for negative input, so the 50 ms tail stays silent while the formants keep
            // gliding.
            voicedEnv = Ramp((t - vStart) / 0.025) * Ramp((s->endS - t) / 0.040);
            // Frication runs from the syllable start until 10 ms into the vowel, so it briefly
            // overlaps the voicing.
            if (s->consonantS > 0.0 && t < vStart + 0.01)
                fricEnv = Ramp((t - s->startS) / 0.005) * Ramp((vStart + 0.01 - t) / 0.015);
            const Vowel& v = kVowels[s->vowel];
            const double target[3] = {v.f1, v.f2, v.f3};
            // Formants move only inside a syllable and hold their values between syllables.
            for (int k = 0; k < 3; ++k) formant[k] += formantAlpha * (target[k] * voice.formantScale - formant[k]);
        }

        // Declination across the phrase, accent per syllable, slight vibrato and jitter.
        const Interval& p = phrases[phrase];
        // Gives the position within the phrase from 0 to 1, clamped to 1 after the phrase end. The
        // 1e-3 floor avoids dividing by a zero length.
        const double pos = std::clamp((t - p.startS) / std::max(p.endS - p.startS, 1e-3), 0.0, 1.0);
        // A leaky random walk: each step adds 0.002 times a Gaussian and pulls jitter back toward
        // zero.
        jitter += 0.002 * (rng.Gauss() - jitter * 0.5);
        // Declination runs from 1.1 to 0.9 across a phrase. At 118 Hz this means about 129.8 Hz
        // falling to 106.2 Hz, before accent, vibrato and jitter.
        const double f0Target = voice.baseF0Hz * (1.1 - 0.2 * pos) * (s ? s->accent : 1.0) *
                                (1.0 + 0.006 * std::sin(2.0 * kPi * 5.0 * t) + 0.01 * jitter);
        f0 += pitchAlpha * (f0Target - f0);

        const double dt = f0 / fs;
        // dt is the phase step: 118 Hz at 48000 Hz gives about 0.00246, and the phase wraps once
        // per period.
        phase += dt;
        if (phase >= 1.0) phase -= 1.0;
        const double saw = 1.0 - 2.0 * phase + PolyBlep(phase, dt);  // falling: a glottal closure per period
        // Lip radiation: first difference, +6 dB/octave.
        const double source = saw - 0.95 * prevSource;
        prevSource = saw;

        double y = source * voicedEnv;
        // The three resonators are chained in series. Each formant is capped at 0.45·fs so the
        // pole angle stays below Nyquist.
        for (int k = 0; k < 3; ++k) y = res[k].Run(y, std::min(formant[k], 0.45 * fs), kFormantBandwidthHz[k], fs);
        // Runs on every frame, even when fricEnv is 0, so the filter state stays continuous. It
        // centres on 4000 Hz when no syllable is current.
        const double hiss = fric.Run(rng.Gauss(), std::min(s ? s->fricativeHz : 4000.0, fricMaxHz), 1800.0, fs);
        y += 0.25 * fricEnv * hiss;
        out[n] = static_cast<float>(y);
    }
    return out;
}

// Pink (-3 dB/octave) noise from white, Paul Kellet's economy filter.
std::vector<float> PinkNoise(size_t frames, Rng& rng)
{
    std::vector<float> out(frames);
    double b0 = 0, b1 = 0, b2 = 0;
    // Three leaky integrators with different decay rates, fed by the same white sample and summed
    // with a direct term.
    for (size_t n = 0; n < frames; ++n) {
        const double w = rng.Gauss();
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        out[n] = static_cast<float>(b0 + b1 + b2 + w * 0.1848);
    }
    return out;
}

// Sets bit on frames from floor(start·rate) up to, but not including, floor(end·rate), clamped to
// frames. For example, 0.5 s at 48000 Hz starts at frame 24000. Overlapping intervals simply set
// the bit again.
std::vector<uint8_t> Labels(const std::vector<Interval>& phrases, uint8_t bit, int rate, size_t frames)
{
    std::vector<uint8_t> out(frames, 0);
    for (const Interval& p : phrases) {
        const size_t a = std::min(frames, static_cast<size_t>(p.startS * rate));
        const size_t b = std::min(frames, static_cast<size_t>(p.endS * rate));
        for (size_t n = a; n < b; ++n) out[n] |= bit;
    }
    return out;
}

// Scales x so that its RMS over the samples whose label has `bit` (all
// samples for bit 0) is `dbfs`.
void NormaliseTo(std::vector<float>& x, double dbfs, const std::vector<uint8_t>* label, uint8_t bit)
{
    // Leaves x unchanged when no frame is selected or all selected frames are silent. The gain is
    // applied to every sample, labelled or not.
    double sum = 0.0;
    size_t count = 0;
    for (size_t n = 0; n < x.size(); ++n) {
        if (label && !((*label)[n] & bit)) continue;
        sum += static_cast<double>(x[n]) * x[n];
        ++count;
    }
    if (count == 0 || sum <= 0.0) return;
    // For example, -28 dBFS is a target RMS of 10^(-1.4), about 0.0398.
    const double gain = std::pow(10.0, dbfs / 20.0) / std::sqrt(sum / static_cast<double>(count));
    for (float& v : x) v = static_cast<float>(v * gain);
}

// Maps the 10-second timeline onto seconds: for 5 s, {0.5, 3.3} becomes {0.25, 1.65}.
std::vector<Interval> Scaled(std::vector<Interval> v, double seconds)
{
    const double k = seconds / 10.0;
    for (Interval& i : v) {
        i.startS *= k;
        i.endS *= k;
    }
    return v;
}

// A sparse room response: the direct path and decaying reflections of random
// sign over the first 40 ms (an RT60 of about 150 ms, cut short).
struct Tap {
    int delay;
    float gain;
};
// Returns 61 taps: the direct path plus 60 reflections. Delays are truncated to whole samples and
// may repeat. A reflection at 22 ms has magnitude 0.6·e^-1, about 0.22.
std::vector<Tap> RoomResponse(int rate, Rng& rng)
{
    std::vector<Tap> taps{{0, 1.0f}};
    for (int k = 0; k < 60; ++k) {
        const double tS = rng.Range(0.001, 0.040);
        const double g = 0.6 * std::exp(-tS / 0.022) * (rng.Uniform() < 0.5 ? -1.0 : 1.0);
        taps.push_back({static_cast<int>(tS * rate), static_cast<float>(g)});
    }
    return taps;
}

}  // namespace

UplinkScene Scene_MakeUplink(uint32_t seed, double seconds)
{
    UplinkScene sc;
    sc.rate = 48000;
    sc.frames = static_cast<size_t>(seconds * sc.rate);
    sc.interMicDelay = 4;                       // ~2.9 cm of extra path to microphone 2
    // 0.060 s at 48000 Hz is 2880 samples.
    sc.echoDelay = static_cast<int>(0.060 * sc.rate);
    const size_t n = sc.frames;

    // Near and far phrases overlap from 7.6 to 8.6 on the 10-second timeline, which gives a
    // stretch of double talk.
    const std::vector<Interval> nearPhrases = Scaled({{0.5, 3.3}, {6.4, 8.6}}, seconds);
    const std::vector<Interval> farPhrases = Scaled({{3.9, 6.0}, {7.6, 9.5}}, seconds);
    std::vector<uint8_t> nearLabel = Labels(nearPhrases, kNearActive, sc.rate, n);
    std::vector<uint8_t> farLabel = Labels(farPhrases, kFarActive, sc.rate, n);

    // Each component uses its own seed offset, so the near voice, far voice and noise draw
    // separate streams.
    std::vector<float> nearVoice = SynthVoice({118.0, 1.0, seed * 7919ull + 1}, nearPhrases, sc.rate, n);
    std::vector<float> farVoice = SynthVoice({205.0, 1.17, seed * 7919ull + 2}, farPhrases, sc.rate, n);
    NormaliseTo(nearVoice, -28.0, &nearLabel, kNearActive);
    // The far voice is set 8 dB above the near voice over their active frames.
    NormaliseTo(farVoice, -20.0, &farLabel, kFarActive);

    Rng rng{seed * 7919ull + 3};
    // Diffuse noise: a component common to both microphones and one of their own.
    std::vector<float> common = PinkNoise(n, rng);
    std::vector<float> own1 = PinkNoise(n, rng);
    std::vector<float> own2 = PinkNoise(n, rng);
    for (size_t k = 0; k < n; ++k) {
        // Since 0.8² + 0.6² = 1, each mix keeps the variance of one pink stream, and the two
        // microphones' noise has a correlation of 0.64.
        own1[k] = 0.8f * common[k] + 0.6f * own1[k];
        own2[k] = 0.8f * common[k] + 0.6f * own2[k];
    }
    NormaliseTo(own1, -46.0, nullptr, 0);
    NormaliseTo(own2, -46.0, nullptr, 0);

    // The loudspeaker is band-limited (one-pole low-pass near 5 kHz) and the
    // echo reaches each microphone through its own room response.
    std::vector<float> played(n);
    double lp = 0.0;
    // exp(-2π·5000/48000) is about 0.52.
    const double lpA = std::exp(-2.0 * kPi * 5000.0 / sc.rate);
    for (size_t k = 0; k < n; ++k) {
        lp = (1.0 - lpA) * farVoice[k] + lpA * lp;
        played[k] = static_cast<float>(lp);
    }
    const std::vector<Tap> room1 = RoomResponse(sc.rate, rng);
    std::vector<Tap> room2 = RoomResponse(sc.rate, rng);
    // Microphone 2's echo arrives 2 samples after microphone 1's, tap for tap.
    for (Tap& t : room2) t.delay += 2;
    const float echoGain = 0.1f;  // the echo reaches a microphone about 10 dB below the played signal

    // Both buffers are interleaved: even indices are channel 1 and odd indices channel 2. The
    // reference carries the unfiltered far voice on both channels, not the low-passed played
    // signal.
    sc.mic.assign(2 * n, 0.0f);
    sc.reference.assign(2 * n, 0.0f);
    sc.nearAtMic1 = nearVoice;
    sc.label.resize(n);
    for (size_t k = 0; k < n; ++k) {
        float echo1 = 0.0f, echo2 = 0.0f;
        // Direct convolution with total delay echoDelay plus the tap delay. Taps that would reach
        // before frame 0 are skipped.
        for (const Tap& t : room1) {
            const size_t d = static_cast<size_t>(sc.echoDelay + t.delay);
            if (k >= d) echo1 += t.gain * played[k - d];
        }
        for (const Tap& t : room2) {
            const size_t d = static_cast<size_t>(sc.echoDelay + t.delay);
            if (k >= d) echo2 += t.gain * played[k - d];
        }
        // The near talker reaches microphone 2 four samples later at 0.95 gain, with silence for
        // the first four frames.
        const float near2 = k >= static_cast<size_t>(sc.interMicDelay) ? 0.95f * nearVoice[k - sc.interMicDelay] : 0.0f;
        sc.mic[2 * k] = nearVoice[k] + echoGain * echo1 + own1[k];
        sc.mic[2 * k + 1] = near2 + echoGain * echo2 + own2[k];
        sc.reference[2 * k] = farVoice[k];
        sc.reference[2 * k + 1] = farVoice[k];
        // Both talkers' bits are combined, so a double-talk frame carries both.
        sc.label[k] = nearLabel[k] | farLabel[k];
    }
    return sc;
}

MonoScene Scene_MakeMono(int rate, uint32_t seed, double seconds)
{
    MonoScene sc;
    sc.rate = rate;
    sc.frames = static_cast<size_t>(seconds * rate);
    const std::vector<Interval> phrases = Scaled({{0.5, 3.0}, {3.8, 6.0}, {6.8, 9.3}}, seconds);
    sc.label = Labels(phrases, kNearActive, rate, sc.frames);
    // The speech is set 16 dB above the noise's overall RMS. The speech level is measured only
    // over labelled frames, while the noise level covers all frames.
    sc.clean = SynthVoice({190.0, 1.12, seed * 7919ull + 11}, phrases, rate, sc.frames);
    NormaliseTo(sc.clean, -26.0, &sc.label, kNearActive);
    Rng rng{seed * 7919ull + 12};
    std::vector<float> noise = PinkNoise(sc.frames, rng);
    NormaliseTo(noise, -42.0, nullptr, 0);
    sc.noisy.resize(sc.frames);
    // The clean signal is kept alongside the mix so it can serve as a reference.
    for (size_t k = 0; k < sc.frames; ++k) sc.noisy[k] = sc.clean[k] + noise[k];
    return sc;
}
