// Measures the statistical noise suppressor and the RT60 estimator on their
// own, outside the uplink chain.
//
//   denoise_eval suppressor SPEECH_LIST NOISE   NOISE: "pink" or a 16 kHz WAV
//   denoise_eval rt60 ROOM_DIR                  rooms from tools/eval/rt60_rooms.py
//   denoise_eval suppress IN.f32 OUT.f32        raw float32 16 kHz through a fresh suppressor
//
// suppressor: every utterance of SPEECH_LIST (one corpus speech file name a
// line) mixed at 0 dB SNR after a 2 s noise-only lead-in; prints the mean
// SI-SDR before and after (over the utterance), the noise-only attenuation
// from 2 s on (10 s of the noise alone at -30 dBFS), and the level change of
// each utterance in quiet: alone from a fresh suppressor, and after 2 s of a
// -70 dBFS pink floor that stays under it.
// rt60: speech-shaped noise bursts in image-source rooms of RT60 0.2 to 1.2 s
// at four levels over a -70 dBFS floor, through the de-reverberation stage;
// prints per room the share of decays that voted, the votes per decay, the
// most voted model, the smoothed estimate and the vote histogram.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "denoise/noise_sup.h"
#include "dereverb/dereverb.h"
#include "dsp/stft.h"
#include "support/corpus.h"

namespace {

using Signal = std::vector<float>;

// Runs x through a fresh suppressor fed with x's own square-root Hann
// spectrum, as the spatial processor hands it over. The output is one hop
// late; it is returned aligned with x.
Signal Suppress(const Signal& x)
{
    NoiseSupState* ns = NoiseSup_Create();
    const float echoSuppOff = 0.0f;
    const uint8_t echoPathOn = 0;
    float spec[kSpecFloats];
    ns->noiseSupSpec = spec;
    ns->echoSuppOff = &echoSuppOff;
    ns->echoPathOn = &echoPathOn;
    StftFrame* analysis = Stft_Create(1, 1);
    const size_t frames = (x.size() + 2 * kFrameLen - 1) / kFrameLen;     // one hop more than x
    Signal padded(x);
    padded.resize(frames * kFrameLen, 0.0f);
    Signal y(frames * kFrameLen);
    for (size_t f = 0; f < frames; ++f) {
        Stft_Analyze(analysis, padded.data() + f * kFrameLen, 0);
        memcpy(spec, analysis->spec[0], sizeof(spec));
        NoiseSup_Process(ns, padded.data() + f * kFrameLen, y.data() + f * kFrameLen, nullptr);
    }
    Stft_Free(analysis);
    NoiseSup_Free(ns);
    return Signal(y.begin() + kFrameLen, y.begin() + kFrameLen + x.size());
}

double Energy(const float* x, size_t n)
{
    double e = 0.0;
    for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

double SiSdr(const float* est, const float* ref, size_t n)
{
    double me = 0.0, mr = 0.0;
    for (size_t i = 0; i < n; ++i) {
        me += est[i];
        mr += ref[i];
    }
    me /= static_cast<double>(n);
    mr /= static_cast<double>(n);
    double dot = 0.0, rr = 0.0;
    for (size_t i = 0; i < n; ++i) {
        dot += (est[i] - me) * (ref[i] - mr);
        rr += (ref[i] - mr) * (ref[i] - mr);
    }
    const double a = dot / rr;
    double s = 0.0, e = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = a * (ref[i] - mr);
        const double d = (est[i] - me) - t;
        s += t * t;
        e += d * d;
    }
    return 10.0 * std::log10(s / e);
}

// Pink noise by Paul Kellet's filter bank on white Gaussian noise.
Signal Pink(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    double b[7] = {};
    Signal x(n);
    for (size_t i = 0; i < n; ++i) {
        const double w = g(rng);
        b[0] = 0.99886 * b[0] + w * 0.0555179;
        b[1] = 0.99332 * b[1] + w * 0.0750759;
        b[2] = 0.96900 * b[2] + w * 0.1538520;
        b[3] = 0.86650 * b[3] + w * 0.3104856;
        b[4] = 0.55000 * b[4] + w * 0.5329522;
        b[5] = -0.7616 * b[5] - w * 0.0168980;
        x[i] = static_cast<float>(b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362);
        b[6] = w * 0.115926;
    }
    return x;
}

// n samples of the noise, cut from `offset` on (wrapping), scaled to `rmsDb`.
Signal NoiseAt(const Signal& noise, size_t offset, size_t n, double rmsDb)
{
    Signal y(n);
    for (size_t i = 0; i < n; ++i) y[i] = noise[(offset + i) % noise.size()];
    const double g = std::pow(10.0, rmsDb / 20.0) / std::sqrt(Energy(y.data(), n) / static_cast<double>(n));
    for (float& v : y) v = static_cast<float>(v * g);
    return y;
}

struct LevelStats {
    double sum = 0.0;
    double largest = 0.0;
    int beyond1Db = 0;
    void Add(double db)
    {
        sum += db;
        if (std::fabs(db) > std::fabs(largest)) largest = db;
        if (std::fabs(db) > 1.0) ++beyond1Db;
    }
};

// Level of y[from, from + s.size()) against s, in dB.
double LevelChangeDb(const Signal& s, const Signal& y, size_t from)
{
    return 10.0 * std::log10(Energy(y.data() + from, s.size()) / Energy(s.data(), s.size()));
}

int Suppressor(const char* listPath, const std::string& noiseName)
{
    std::vector<std::string> names;
    std::ifstream list(listPath);
    for (std::string line; std::getline(list, line);)
        if (!line.empty()) names.push_back(line);
    const Signal noise = noiseName == "pink" ? Pink(60 * kRate16k, 7) : corpus::ReadWav16(noiseName);
    if (names.empty() || noise.size() < 4 * static_cast<size_t>(kRate16k)) {
        fprintf(stderr, "error: no speech list or no noise\n");
        return 1;
    }
    const size_t lead = 2 * kRate16k;
    const Signal pinkFloor = Pink(60 * kRate16k, 11);

    // Noise alone, 10 s at -30 dBFS: attenuation from 2 s on.
    const Signal n10 = NoiseAt(noise, 0, 10 * kRate16k, -30.0);
    const Signal y10 = Suppress(n10);
    const double att =
        10.0 * std::log10(Energy(n10.data() + lead, n10.size() - lead) / Energy(y10.data() + lead, y10.size() - lead));

    double sumIn = 0.0, sumOut = 0.0;
    LevelStats fromFresh, afterFloor;
    double worstGain = 1e9;
    size_t offset = 12345;
    for (const std::string& name : names) {
        const Signal s = corpus::Speech(name.c_str());
        const double sDb = 10.0 * std::log10(Energy(s.data(), s.size()) / static_cast<double>(s.size()));
        Signal mix = NoiseAt(noise, offset, lead + s.size(), sDb);    // 0 dB SNR over the utterance
        offset += 7919 * 16;
        for (size_t i = 0; i < s.size(); ++i) mix[lead + i] += s[i];
        const Signal y = Suppress(mix);
        const double in = SiSdr(mix.data() + lead, s.data(), s.size());
        const double out = SiSdr(y.data() + lead, s.data(), s.size());
        sumIn += in;
        sumOut += out;
        if (out - in < worstGain) worstGain = out - in;

        // Speech in quiet: from a fresh suppressor, and after 2 s of a -70 dBFS room floor.
        const double fresh = LevelChangeDb(s, Suppress(s), 0);
        Signal quiet = NoiseAt(pinkFloor, offset, lead + s.size(), -70.0);
        for (size_t i = 0; i < s.size(); ++i) quiet[lead + i] += s[i];
        const double settled = LevelChangeDb(s, Suppress(quiet), lead);
        fromFresh.Add(fresh);
        afterFloor.Add(settled);
    }
    const double n = static_cast<double>(names.size());
    printf("noise %s, %zu utterances at 0 dB SNR after a 2 s lead-in\n", noiseName.c_str(), names.size());
    printf("  SI-SDR in %.2f dB, out %.2f dB, improvement %.2f dB (worst utterance %.2f dB)\n", sumIn / n,
           sumOut / n, (sumOut - sumIn) / n, worstGain);
    printf("  noise-only attenuation from 2 s on: %.2f dB\n", att);
    printf("  speech in quiet, level change from a fresh start: mean %.3f dB, largest %.3f dB, beyond 1 dB: %d\n",
           fromFresh.sum / n, fromFresh.largest, fromFresh.beyond1Db);
    printf("  speech in quiet after 2 s of a -70 dBFS floor: mean %.3f dB, largest %.3f dB, beyond 1 dB: %d\n",
           afterFloor.sum / n, afterFloor.largest, afterFloor.beyond1Db);
    return 0;
}

struct RoomResult {
    int bursts;
    int votes;
    int voting;     // bursts whose decay cast at least one vote
    int hist[kRt60Models];
    float latest;
    float smoothed;
};

// One room's burst train scaled to levelDb (RMS while the bursts play) over
// a -70 dBFS pink floor, through the de-reverberation stage.
RoomResult RunRoom(const Signal& wet, const std::vector<size_t>& starts, double levelDb, uint32_t seed)
{
    Signal x = NoiseAt(Pink(wet.size(), seed), 0, wet.size(), -70.0);
    const float g = static_cast<float>(std::pow(10.0, levelDb / 20.0));
    for (size_t i = 0; i < wet.size(); ++i) x[i] += g * wet[i];

    DereverbState* dr = Dereverb_Create();
    Signal y(kFrameLen);
    const int bursts = static_cast<int>(starts.size());
    std::vector<int> votesOfBurst(bursts, 0);
    int burst = -1;
    for (size_t f = 0; f + kFrameLen <= x.size(); f += kFrameLen) {
        while (burst + 1 < bursts && starts[burst + 1] <= f) ++burst;
        const int before = dr->rt60->voteCount;
        Dereverb_Process(dr, x.data() + f, y.data(), kFrameLen);
        if (burst >= 0) votesOfBurst[burst] += dr->rt60->voteCount - before;
    }
    RoomResult r{};
    r.bursts = bursts;
    r.votes = dr->rt60->voteCount;
    for (int v : votesOfBurst) r.voting += v > 0 ? 1 : 0;
    for (int k = 0; k < kRt60Models; ++k) r.hist[k] = dr->rt60->voteHist[k];
    r.latest = dr->rt60->latestRt60;
    r.smoothed = dr->rt60->smoothedRt60;
    Dereverb_Free(dr);
    return r;
}

// The rooms written by tools/eval/rt60_rooms.py.
int Rt60Table(const std::string& dir)
{
    struct Room {
        double target, measured;
        Signal wet;
        std::vector<size_t> starts;
    };
    std::vector<Room> rooms;
    std::ifstream list(dir + "/rooms.txt");
    for (std::string line; std::getline(list, line);) {
        std::istringstream in(line);
        Room r;
        std::string file;
        in >> r.target >> r.measured >> file;
        for (size_t s; in >> s;) r.starts.push_back(s);
        FILE* f = fopen((dir + "/" + file).c_str(), "rb");
        if (!f) continue;
        fseek(f, 0, SEEK_END);
        r.wet.resize(static_cast<size_t>(ftell(f)) / sizeof(float));
        fseek(f, 0, SEEK_SET);
        const size_t got = fread(r.wet.data(), sizeof(float), r.wet.size(), f);
        fclose(f);
        r.wet.resize(got);
        rooms.push_back(std::move(r));
    }
    if (rooms.empty()) {
        fprintf(stderr, "error: no rooms in %s (tools/eval/rt60_rooms.py writes them)\n", dir.c_str());
        return 1;
    }
    for (double levelDb : {-40.0, -30.0, -20.0, -10.0}) {
        printf("bursts at %.0f dBFS\n", levelDb);
        printf("  RT60 target (rendered) | decays that vote | votes per decay | most voted | smoothed | votes by model 0.2 .. 1.2 s\n");
        for (size_t k = 0; k < rooms.size(); ++k) {
            const RoomResult r = RunRoom(rooms[k].wet, rooms[k].starts, levelDb, 100 + static_cast<uint32_t>(k));
            printf("  %.1f s (%.2f s) | %.2f | %.2f | %.1f s | %.2f s |", rooms[k].target, rooms[k].measured,
                   static_cast<double>(r.voting) / r.bursts, static_cast<double>(r.votes) / r.bursts, r.latest,
                   r.smoothed);
            for (int m = 0; m < kRt60Models; ++m) printf(" %d", r.hist[m]);
            printf("\n");
        }
    }
    return 0;
}

}  // namespace

// Raw float32 16 kHz in, the suppressor's output (aligned with the input) out.
int SuppressFile(const char* inPath, const char* outPath)
{
    FILE* f = fopen(inPath, "rb");
    if (!f) {
        fprintf(stderr, "error: cannot read %s\n", inPath);
        return 1;
    }
    Signal x;
    float buf[4096];
    for (size_t got; (got = fread(buf, sizeof(float), 4096, f)) > 0;) x.insert(x.end(), buf, buf + got);
    fclose(f);
    const Signal y = Suppress(x);
    FILE* o = fopen(outPath, "wb");
    if (!o || fwrite(y.data(), sizeof(float), y.size(), o) != y.size()) {
        fprintf(stderr, "error: cannot write %s\n", outPath);
        if (o) fclose(o);
        return 1;
    }
    fclose(o);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc >= 4 && strcmp(argv[1], "suppress") == 0) return SuppressFile(argv[2], argv[3]);
    if (argc >= 4 && strcmp(argv[1], "suppressor") == 0) return Suppressor(argv[2], argv[3]);
    if (argc >= 3 && strcmp(argv[1], "rt60") == 0) return Rt60Table(argv[2]);
    fprintf(stderr, "usage: denoise_eval suppressor SPEECH_LIST NOISE | rt60 ROOM_DIR | suppress IN OUT\n");
    return 2;
}
