// Guards the built-in models against a regression in quality, on recordings
// that the models were never trained on (tools/models/corpus.py holds them
// out). The thresholds sit well below what the models measure (see
// tools/models/README.md), so only a real loss of quality trips them; the
// noise-only bound is the product's own promise and is kept exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "neural/ai_agc.h"
#include "neural/dnn_nr.h"
#include "neural_fixtures.h"
#include "support/corpus.h"
#include "support/signals.h"

namespace {

const char* const kHeldOutSpeech[] = {"s2i_05984e70.wav", "s2i_062998e3.wav", "s2i_08fece20.wav",
                                      "s2i_1698c3c6.wav", "s2i_18d9c393.wav", "s2i_1a8dc4dc.wav",
                                      "s2i_1c4b2042.wav", "s2i_253b08c9.wav", "s2i_2a6cdcfc.wav",
                                      "s2i_2acbdc28.wav", "s2i_2ca1aacd.wav", "s2i_2ddb5ca3.wav"};
// Held-out utterances that the background voices below never use.
const char* const kHeldOutTalker[] = {"s2i_2f524213.wav", "s2i_2f71d6c9.wav", "s2i_3df6c3a4.wav",
                                      "s2i_3f1ad540.wav", "s2i_4654d039.wav", "s2i_4bf32777.wav"};
const char* const kHeldOutNoise[] = {"sc_running_tap.wav", "moh_manolo_camp-morning_coffee.wav",
                                     "mg_dark_forest_day.wav", "mg_birch_forest_rain.wav",
                                     "mg_winter_wind.wav", "kbd_typing_assembled_3.wav",
                                     "lc_TraficHigh3.wav"};

std::vector<float> Noise(const char* name) { return corpus::ReadWav16(corpus::Dir() + "/noise/" + name); }

// RMS level of x from sample `from` on.
double RmsDb(const std::vector<float>& x, size_t from = 0) { return testsig::RmsDb(x.data() + from, x.size() - from); }

void Scale(std::vector<float>& x, double db)
{
    const float g = static_cast<float>(std::pow(10.0, db / 20.0));
    for (float& v : x) v *= g;
}

// Scale-invariant signal-to-distortion ratio of est against ref, in dB.
double SiSdr(const std::vector<float>& est, const std::vector<float>& ref)
{
    double sr = 0.0, ss = 0.0;
    for (size_t i = 0; i < ref.size(); ++i) {
        sr += static_cast<double>(est[i]) * ref[i];
        ss += static_cast<double>(ref[i]) * ref[i];
    }
    const double a = sr / ss;
    double target = 0.0, err = 0.0;
    for (size_t i = 0; i < ref.size(); ++i) {
        const double t = a * ref[i];
        target += t * t;
        err += (est[i] - t) * (est[i] - t);
    }
    return 10.0 * std::log10(target / err);
}

// Speech level as the evaluation measures it: the power mean of the 256-sample
// frame peaks over the frames within 25 dB of the 95th-percentile frame energy
// of the clean talker.
std::vector<bool> ActiveFrames(const std::vector<float>& clean)
{
    const size_t frames = clean.size() / 256;
    std::vector<double> e(frames);
    for (size_t k = 0; k < frames; ++k) {
        double s = 0.0;
        for (size_t i = 0; i < 256; ++i) s += static_cast<double>(clean[256 * k + i]) * clean[256 * k + i];
        e[k] = 10.0 * std::log10(s / 256.0 + 1e-20);
    }
    std::vector<double> sorted = e;
    std::sort(sorted.begin(), sorted.end());
    const double p95 = sorted[static_cast<size_t>(0.95 * (frames - 1))];
    std::vector<bool> active(frames);
    for (size_t k = 0; k < frames; ++k) active[k] = e[k] > p95 - 25.0;
    return active;
}

double SpeechLevelDb(const std::vector<float>& x, const std::vector<bool>& active, size_t fromFrame)
{
    double sum = 0.0;
    size_t n = 0;
    for (size_t k = fromFrame; k < active.size(); ++k) {
        if (!active[k]) continue;
        float peak = 0.0f;
        for (size_t i = 0; i < 256; ++i) peak = std::max(peak, std::fabs(x[256 * k + i]));
        sum += static_cast<double>(peak) * peak;
        ++n;
    }
    return 10.0 * std::log10(sum / std::max<size_t>(1, n) + 1e-20);
}

bool CorpusPresent()
{
    return !corpus::Speech(kHeldOutSpeech[0]).empty() && !Noise(kHeldOutNoise[0]).empty();
}

// The noise-reduction runner over x, aligned with x (the runner lags one hop).
std::vector<float> Denoise(const std::vector<float>& x)
{
    DnnNrState* nr = DnnNr_Create();
    std::vector<float> y(x.size() + 256, 0.0f), frame(256, 0.0f);
    for (size_t k = 0; k * 256 < x.size() + 256; ++k) {
        for (size_t i = 0; i < 256; ++i) frame[i] = 256 * k + i < x.size() ? x[256 * k + i] : 0.0f;
        DnnNr_Process(nr, frame.data(), frame.data(), nullptr, nullptr);
        if (k > 0) std::copy(frame.begin(), frame.end(), y.begin() + 256 * (k - 1));
    }
    DnnNr_Free(nr);
    y.resize(x.size());
    return y;
}

std::vector<float> Level(std::vector<float> x, int32_t targetDb, int32_t maxGainDb = 45)
{
    AiAgcState* agc = AiAgc_Create();
    AiAgc_SetLevels(agc, &maxGainDb, &targetDb);
    for (size_t k = 0; k + 256 <= x.size(); k += 256) AiAgc_Process(agc, x.data() + k);
    AiAgc_Free(agc);
    return x;
}

std::vector<float> Fit(std::vector<float> x, size_t n)
{
    while (!x.empty() && x.size() < n) x.insert(x.end(), x.begin(), x.begin() + std::min(x.size(), n - x.size()));
    x.resize(n);
    return x;
}

// Background voices as a room full of conversation brings them to a microphone:
// `count` held-out talkers at once, each talking throughout (its utterances back
// to back, from its own place in the list) and each through a reverberant tail
// of its own (sparse echoes decaying by 60 dB in half a second), at equal levels.
std::vector<float> Voices(int count, size_t n)
{
    const size_t utterances = sizeof(kHeldOutSpeech) / sizeof(kHeldOutSpeech[0]);
    std::vector<float> sum(n, 0.0f);
    for (int v = 0; v < count; ++v) {
        std::vector<float> talk;
        for (size_t k = 0; talk.size() < n; ++k) {
            const std::vector<float> s = corpus::Speech(kHeldOutSpeech[(5 * v + k) % utterances]);
            talk.insert(talk.end(), s.begin() + (k == 0 ? s.size() / 3 : 0), s.end());
        }
        const std::vector<float> r = testsig::Noise(64, 77u + static_cast<uint32_t>(v));
        std::vector<float> wet(talk.begin(), talk.begin() + static_cast<std::ptrdiff_t>(n));
        for (size_t e = 0; e < 32; ++e) {
            const size_t delay = 80 + static_cast<size_t>((r[2 * e] + 1.0f) * 0.5f * 7900.0f);
            const float a = 0.5f * r[2 * e + 1] * static_cast<float>(std::pow(10.0, -3.0 * delay / 8000.0));
            for (size_t i = delay; i < n; ++i) wet[i] += a * talk[i - delay];
        }
        Scale(wet, -RmsDb(wet));
        for (size_t i = 0; i < n; ++i) sum[i] += wet[i];
    }
    return sum;
}

}  // namespace

class ModelQuality : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!CorpusPresent()) GTEST_SKIP() << "corpus not found at " << corpus::Dir();
    }
    ModelFolder folder_;   // empty, so the built-in images are the ones run
};

TEST_F(ModelQuality, NoiseReductionImprovesNoisySpeechAndKeepsCleanSpeech)
{
    double improvement = 0.0;
    int count = 0;
    for (int i = 0; i < 4; ++i) {
        const std::vector<float> s = corpus::Speech(kHeldOutSpeech[i]);
        // held-out noises the reduction is meant for (music is not one of them)
        const char* const noises[] = {"sc_running_tap.wav", "mg_birch_forest_rain.wav",
                                      "mg_winter_wind.wav", "kbd_typing_assembled_3.wav"};
        std::vector<float> n = Fit(Noise(noises[i]), s.size());
        Scale(n, RmsDb(s) - 5.0 - RmsDb(n));   // 5 dB SNR
        std::vector<float> x(s.size());
        for (size_t j = 0; j < s.size(); ++j) x[j] = s[j] + n[j];
        improvement += SiSdr(Denoise(x), s) - SiSdr(x, s);
        ++count;

        const std::vector<float> y = Denoise(s);
        EXPECT_GT(SiSdr(y, s), 15.0) << kHeldOutSpeech[i];
        EXPECT_NEAR(RmsDb(y), RmsDb(s), 1.0) << kHeldOutSpeech[i];
    }
    EXPECT_GT(improvement / count, 4.0);
}

TEST_F(ModelQuality, AgcBringsSpeechToTheTarget)
{
    std::vector<float> talk;
    for (const char* name : kHeldOutSpeech) {
        const std::vector<float> s = corpus::Speech(name);
        talk.insert(talk.end(), s.begin(), s.end());
    }
    talk.resize(10 * 16000);
    const std::vector<bool> active = ActiveFrames(talk);
    const size_t threeSeconds = 3 * 16000 / 256;
    struct Case { double inputDb; int32_t targetDb; };
    for (Case c : {Case{-45.0, -6}, Case{-30.0, -6}, Case{-40.0, -15}, Case{-20.0, -15}}) {
        std::vector<float> x = talk;
        Scale(x, c.inputDb - SpeechLevelDb(talk, active, 0));
        const std::vector<float> y = Level(x, c.targetDb);
        EXPECT_NEAR(SpeechLevelDb(y, active, threeSeconds), c.targetDb, 3.5)
            << "input " << c.inputDb << " dBFS, target " << c.targetDb;
    }
}

TEST_F(ModelQuality, AgcDoesNotRaiseNoiseOnly)
{
    for (const char* name : kHeldOutNoise) {
        const std::vector<float> n = Fit(Noise(name), 10 * 16000);
        for (double levelDb : {-60.0, -45.0, -30.0}) {
            std::vector<float> x = n;
            Scale(x, levelDb - RmsDb(n));
            const std::vector<float> y = Level(x, -6);
            EXPECT_LE(RmsDb(y) - RmsDb(x), 3.0) << name << " at " << levelDb << " dBFS";
            EXPECT_LE(RmsDb(y, 5 * 16000) - RmsDb(x, 5 * 16000), 3.0) << name << " at " << levelDb << " dBFS, last 5 s";
        }
    }
}

// A murmur of several voices is no talker: at the uplink's default target and
// maximum gain, the control leaves it where it is.
TEST_F(ModelQuality, AgcDoesNotRaiseBackgroundVoices)
{
    const std::vector<float> voices = Voices(8, 10 * 16000);
    for (double levelDb : {-55.0, -43.0, -30.0}) {
        std::vector<float> x = voices;
        Scale(x, levelDb - RmsDb(voices));
        const std::vector<float> y = Level(x, -20, 20);
        EXPECT_LE(RmsDb(y) - RmsDb(x), 3.0) << "voices at " << levelDb << " dBFS";
        EXPECT_LE(RmsDb(y, 5 * 16000) - RmsDb(x, 5 * 16000), 3.0) << "voices at " << levelDb << " dBFS, last 5 s";
    }
}

// A talker who starts after a long stretch of background voices is the talker
// at once: the voices must not have taught the control to wait. Voices alone
// for 12 s, then a quiet talker 12 dB over them; the gain on the talker's
// frames is within 3 dB of where it settles from 2 s after his first word on.
// The image before this one failed it: 3.5 s after the first word the gain
// was still 5 dB short.
TEST_F(ModelQuality, AgcTakesATalkerWhoStartsOverBackgroundVoices)
{
    const size_t onset = 12 * 16000, n = 20 * 16000;
    std::vector<float> talk(n, 0.0f);
    for (size_t k = 0, at = onset; at < n; ++k) {
        const std::vector<float> s = corpus::Speech(kHeldOutTalker[k % (sizeof(kHeldOutTalker) / sizeof(kHeldOutTalker[0]))]);
        std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), n - at)), talk.begin() + static_cast<std::ptrdiff_t>(at));
        at += s.size() + 16000 / 4;
    }
    const std::vector<bool> active = ActiveFrames(talk);
    Scale(talk, -40.0 - SpeechLevelDb(talk, active, 0));
    std::vector<float> voices = Voices(8, n);
    Scale(voices, RmsDb(talk, onset) - 12.0 - RmsDb(voices));
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = talk[i] + voices[i];
    const std::vector<float> y = Level(x, -20, 20);

    // gain per 16 ms frame of the talker, median per half second after his first word
    size_t first = onset / 256;
    while (first + 1 < active.size() && !active[first]) ++first;
    const size_t frames = n / 256, half = 8000 / 256;
    auto medianGain = [&](size_t from, size_t to) {
        std::vector<double> g;
        for (size_t k = from; k < to; ++k) {
            if (!active[k]) continue;
            double ex = 0.0, ey = 0.0;
            for (size_t i = 256 * k; i < 256 * (k + 1); ++i) {
                ex += static_cast<double>(x[i]) * x[i];
                ey += static_cast<double>(y[i]) * y[i];
            }
            g.push_back(10.0 * std::log10((ey + 1e-20) / (ex + 1e-20)));
        }
        std::sort(g.begin(), g.end());
        return g.empty() ? NAN : g[g.size() / 2];
    };
    const double settled = medianGain(frames - 6 * 16000 / 256, frames);
    EXPECT_GT(settled, 10.0) << "the quiet talker is hardly raised at all";
    for (size_t k = first + 4 * half; k + half <= frames; k += half) {
        const double g = medianGain(k, k + half);
        if (!std::isnan(g)) { EXPECT_NEAR(g, settled, 3.0) << (k - first) / half * 0.5 << " s after the first word"; }
    }
}
