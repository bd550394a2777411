// Echo-path measurements on simulated rooms: recorded speech (a list of
// 16 kHz WAV files, one path per line on standard input) played as the far
// end through shoebox-room responses (image-source method) into both
// microphones, with or without a near talker, run through the echo
// canceller and the residual-echo suppressor at 16 kHz, and through the
// exported uplink at 48 kHz.
//
// The suppressor only computes gains and comfort noise; the stages after it
// apply them. Here they are applied the way the spatial stage does (frame
// spectrum of the cancelled microphone 1 times the gains, plus the comfort
// noise where stated) on a square-root-Hann frame of its own.
//
//   echo_eval [--scenes N] [--seed S] [--noise-dbfs D] [--dt-minutes M] < files.txt
//
// The held-out speech of the corpus split, as that list:
//   /usr/bin/python3 -c "import sys; sys.path.insert(0, 'tools/models'); import corpus;
//     print('\n'.join('../shared/corpus/speech/' + f
//                      for f in corpus.split('../shared/corpus')['speech_test']))" > heldout.txt
//
// Scenes: far end at -26 dBFS, near talker at -32 dBFS, echo 0-10 dB above
// the near talker, RT60 from 0.2 to 0.6 s, loudspeaker 0.2-0.6 m from the
// microphones (5 cm apart). Everything is high-passed as the uplink does
// before its echo path. ERLE is measured over the frames after 3 s in which
// the echo is within 20 dB of its active level.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "dsp/biquad.h"
#include "dsp/spectrum.h"
#include "dsp/stft.h"
#include "echo/aec.h"
#include "echo/echo_supp.h"
#include "frame/resampler_bank.h"
#include "murmex.h"
#include "support/corpus.h"

namespace {

constexpr int kFs = 16000;
constexpr int kHop = kFrameLen;
using Sig = std::vector<float>;

// ---------------------------------------------------------------- rooms

struct Room {
    double dims[3];
    double rt60;
};

// Image-source response from src to mic in a shoebox room whose walls all
// reflect with the same coefficient (from Sabine's formula for rt60), with
// fractional delays by a windowed sinc, cut at the rt60.
Sig Rir(const Room& room, const double* src, const double* mic)
{
    const double c = 343.0;
    const double v = room.dims[0] * room.dims[1] * room.dims[2];
    const double s = 2.0 * (room.dims[0] * room.dims[1] + room.dims[0] * room.dims[2] + room.dims[1] * room.dims[2]);
    const double alpha = std::min(0.99, 0.161 * v / (s * room.rt60));
    const double beta = std::sqrt(1.0 - alpha);
    const size_t len = static_cast<size_t>(room.rt60 * kFs) + 64;
    Sig h(len, 0.0f);
    const double maxDist = (static_cast<double>(len) - 16.0) / kFs * c;
    int n[3];
    for (int a = 0; a < 3; ++a) n[a] = static_cast<int>(maxDist / room.dims[a]) + 1;
    auto coord = [](int k, double l, double x) { return 2.0 * std::floor((k + 1) / 2.0) * l + ((k % 2) ? -x : x); };
    for (int i = -n[0]; i <= n[0]; ++i) {
        const double dx = coord(i, room.dims[0], src[0]) - mic[0];
        for (int j = -n[1]; j <= n[1]; ++j) {
            const double dy = coord(j, room.dims[1], src[1]) - mic[1];
            if (std::fabs(dx) > maxDist || std::fabs(dy) > maxDist) continue;
            for (int k = -n[2]; k <= n[2]; ++k) {
                const double dz = coord(k, room.dims[2], src[2]) - mic[2];
                const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
                if (d > maxDist) continue;
                const double g = std::pow(beta, std::abs(i) + std::abs(j) + std::abs(k)) / (4.0 * M_PI * std::max(d, 0.05));
                const double t = d / c * kFs;
                const int t0 = static_cast<int>(std::floor(t));
                for (int q = -7; q <= 8; ++q) {
                    const int idx = t0 + q;
                    if (idx < 0 || idx >= static_cast<int>(len)) continue;
                    const double x = idx - t;
                    const double sinc = std::fabs(x) < 1e-9 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
                    const double win = 0.5 + 0.5 * std::cos(M_PI * x / 8.5);
                    h[idx] += static_cast<float>(g * sinc * win);
                }
            }
        }
    }
    return h;
}

// y = x * h by blocks of FFT-free direct form over nonzero taps (responses
// are short enough at 16 kHz).
Sig Convolve(const Sig& x, const Sig& h, size_t delay = 0)
{
    Sig y(x.size(), 0.0f);
    std::vector<double> acc(x.size(), 0.0);
    for (size_t j = 0; j < h.size(); ++j) {
        const double hj = h[j];
        if (hj == 0.0) continue;
        for (size_t i = j + delay; i < x.size(); ++i) acc[i] += hj * x[i - j - delay];
    }
    for (size_t i = 0; i < x.size(); ++i) y[i] = static_cast<float>(acc[i]);
    return y;
}

// ---------------------------------------------------------------- signals

double Energy(const float* x, size_t n)
{
    double e = 0.0;
    for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

// Mean power of the 16 ms frames within 30 dB of the loudest: an active level.
double ActivePower(const Sig& x)
{
    const size_t frames = x.size() / kHop;
    std::vector<double> p(frames);
    double top = 0.0;
    for (size_t f = 0; f < frames; ++f) top = std::max(top, p[f] = Energy(&x[f * kHop], kHop) / kHop);
    double s = 0.0;
    size_t c = 0;
    for (double v : p)
        if (v > top * 1e-3) {
            s += v;
            ++c;
        }
    return c ? s / c : 0.0;
}

void ScaleTo(Sig& x, double dbfs)
{
    const double g = std::sqrt(std::pow(10.0, dbfs / 10.0) / std::max(ActivePower(x), 1e-20));
    for (float& v : x) v = static_cast<float>(v * g);
}

// A talker: utterances from the list in random order with pauses of 0.2-1 s.
Sig Talker(const std::vector<Sig>& utts, size_t n, std::mt19937& rng)
{
    Sig x;
    std::uniform_int_distribution<size_t> pick(0, utts.size() - 1);
    std::uniform_real_distribution<double> pause(0.2, 1.0);
    while (x.size() < n) {
        const Sig& u = utts[pick(rng)];
        x.insert(x.end(), u.begin(), u.end());
        x.insert(x.end(), static_cast<size_t>(pause(rng) * kFs), 0.0f);
    }
    x.resize(n);
    return x;
}

// Talk on (1) and off (0) in turns of `minS` to `maxS` seconds, 10 ms ramps.
Sig Gate(size_t n, double minS, double maxS, std::mt19937& rng, bool startOn)
{
    Sig g(n);
    std::uniform_real_distribution<double> len(minS, maxS);
    bool on = startOn;
    size_t i = 0;
    while (i < n) {
        const size_t end = std::min(n, i + static_cast<size_t>(len(rng) * kFs));
        for (; i < end; ++i) g[i] = on ? 1.0f : 0.0f;
        on = !on;
    }
    Sig s(n);
    const int ramp = kFs / 100;
    double acc = 0.0;
    for (size_t k = 0; k < n; ++k) {
        acc += g[k] - (k >= static_cast<size_t>(ramp) ? g[k - ramp] : 0.0f);
        s[k] = static_cast<float>(acc / ramp);
    }
    return s;
}

// The uplink's high-pass filter, which runs before the echo path.
Sig Hpf(const Sig& x)
{
    BiquadCascade* hpf = Biquad_Create(1, 3, CoreHpfCoefs);
    Sig y(x.size());
    Biquad_Process(hpf, x.data(), y.data(), hpf->state, static_cast<int32_t>(x.size()));
    Biquad_Free(hpf);
    return y;
}

// ---------------------------------------------------------------- the stages

struct Result {
    Sig aec1;       // microphone 1 after the canceller
    Sig suppGain;   // ... with the suppressor's gains applied (one hop late)
    Sig suppCn;     // ... and its comfort noise added (one hop late)
    Sig rawLate;    // microphone 1 one hop late (for the late pair)
};

// mic1/mic2/ref at 16 kHz, high-passed as the uplink does; a reset request
// is raised before block resetAt (none when it is past the end).
Result RunStages(const Sig& mic1, const Sig& mic2, const Sig& ref, size_t resetAt = SIZE_MAX)
{
    AecState* aec = Aec_Create();
    EchoSuppState* supp = EchoSupp_Create();
    int32_t reset = 0;
    Aec_SetResetRequest(aec, &reset);
    StftFrame* frame = Stft_Create(1, 1);
    StftFrame* frameCn = Stft_Create(1, 1);
    StftFrame* frameRaw = Stft_Create(1, 1);
    const size_t blocks = mic1.size() / kHop;
    Result r;
    r.aec1.assign(blocks * kHop, 0.0f);
    r.suppGain = r.suppCn = r.rawLate = r.aec1;
    float ch[4][kHop], mainSig[kHop], second[kHop];
    for (size_t b = 0; b < blocks; ++b) {
        const size_t o = b * kHop;
        if (b == resetAt) reset = 1;
        std::copy(&mic1[o], &mic1[o] + kHop, ch[0]);
        std::copy(&mic2[o], &mic2[o] + kHop, ch[1]);
        std::copy(&ref[o], &ref[o] + kHop, ch[2]);
        std::copy(&ref[o], &ref[o] + kHop, ch[3]);
        float* c[4] = {ch[0], ch[1], ch[2], ch[3]};
        Aec_Process(aec, supp, c, c, kHop);
        std::copy(ch[0], ch[0] + kHop, &r.aec1[o]);
        float* outs[2] = {mainSig, second};
        const EchoSuppOutput* eo = EchoSupp_Process(supp, c, outs);

        Stft_Analyze(frame, ch[0], 0);
        Spec_ApplyGain(frame->spec[0], eo->gain, frame->spec[0]);
        Stft_Analyze(frameCn, ch[0], 0);
        Spec_ApplyGain(frameCn->spec[0], eo->gain, frameCn->spec[0]);
        Spec_Add(frameCn->spec[0], eo->comfortNoise, frameCn->spec[0]);
        Stft_Synthesize(frame, &r.suppGain[o], 0);
        Stft_Synthesize(frameCn, &r.suppCn[o], 0);
        Stft_Analyze(frameRaw, &mic1[o], 0);
        Stft_Synthesize(frameRaw, &r.rawLate[o], 0);
    }
    Stft_Free(frame);
    Stft_Free(frameCn);
    Stft_Free(frameRaw);
    Aec_Free(aec);
    EchoSupp_Free(supp);
    return r;
}

// The exported uplink at 48 kHz, echo path on or off, everything after the
// echo path that adds nothing of its own switched off; returns output
// channel 0 brought back to 16 kHz.
Sig RunUplink(const Sig& mic1, const Sig& mic2, const Sig& ref, bool echoPath)
{
    const size_t blocks = mic1.size() / kHop;
    ResamplerBank* up = Resampler_Create(kFs, 48000, 3, kHop);
    ResamplerBank* down = Resampler_Create(48000, kFs, 1, 3 * kHop);
    CoreConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.sampleRate = 48000;
    cfg.effectMode.processingOn = 1;
    cfg.effectMode.echoPathOn = echoPath ? 1 : 0;
    // Creation prints the models' reports; keep them out of the tables.
    fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    CoreInstance* core = TovrakMurmexCoreInit(&cfg);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    Sig out(blocks * kHop);
    std::vector<float> in48(3 * 3 * kHop), micI(2 * 3 * kHop), refI(2 * 3 * kHop), outI(2 * 3 * kHop), o48(3 * kHop);
    for (size_t b = 0; b < blocks; ++b) {
        const float* src[3] = {&mic1[b * kHop], &mic2[b * kHop], &ref[b * kHop]};
        float* dst[3] = {&in48[0], &in48[3 * kHop], &in48[6 * kHop]};
        Resampler_Process(up, src, dst);
        for (int i = 0; i < 3 * kHop; ++i) {
            micI[2 * i] = dst[0][i];
            micI[2 * i + 1] = dst[1][i];
            refI[2 * i] = refI[2 * i + 1] = dst[2][i];
        }
        const uint32_t frames = 3 * kHop;
        TovrakMurmexCoreProcess(core, micI.data(), &frames, refI.data(), nullptr, outI.data());
        for (int i = 0; i < 3 * kHop; ++i) o48[i] = outI[2 * i];
        const float* s2[1] = {o48.data()};
        float* d2[1] = {&out[b * kHop]};
        Resampler_Process(down, s2, d2);
    }
    TovrakMurmexCoreFree(core);
    Resampler_Free(up);
    Resampler_Free(down);
    return out;
}

// ---------------------------------------------------------------- measures

// Frames from `from` on in which the echo at the microphone is active
// (within 20 dB of its active level).
std::vector<size_t> ActiveFrames(const Sig& echo, size_t from, size_t to)
{
    const double thr = ActivePower(echo) * 0.01;
    std::vector<size_t> f;
    for (size_t k = from; k < to && (k + 1) * kHop <= echo.size(); ++k)
        if (Energy(&echo[k * kHop], kHop) / kHop > thr) f.push_back(k);
    return f;
}

// 10 log10 of the echo energy over the output energy in the given frames;
// `late` compares against an output one hop late. NaN without frames.
double ErleDb(const Sig& echo, const Sig& out, const std::vector<size_t>& frames, bool late)
{
    if (frames.empty()) return std::nan("");
    double e = 0.0, o = 0.0;
    for (size_t k : frames) {
        if (late && (k + 1) * kHop >= out.size()) continue;
        e += Energy(&echo[k * kHop], kHop);
        o += Energy(&out[(k + (late ? 1 : 0)) * kHop], kHop);
    }
    return 10.0 * std::log10(e / std::max(o, 1e-30));
}

// Of the defined values.
double Median(std::vector<double> v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Args {
    int scenes = 12;
    unsigned seed = 1;
    double noiseDbfs = -200.0;
    double dtMinutes = 10.0;
};

struct Geometry {
    Room room;
    double spk[3], mic1[3], mic2[3];
};

Geometry RandomGeometry(std::mt19937& rng, double rt60)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Geometry g;
    g.room = {{3.0 + 3.0 * u(rng), 3.0 + 3.0 * u(rng), 2.5 + 1.0 * u(rng)}, rt60};
    // Microphones 5 cm apart on a desk; the loudspeaker 0.2 to 0.6 m away.
    for (int a = 0; a < 2; ++a) g.mic1[a] = 1.0 + (g.room.dims[a] - 2.0) * u(rng);
    g.mic1[2] = 0.8;
    std::copy(g.mic1, g.mic1 + 3, g.mic2);
    g.mic2[0] += 0.05;
    const double dist = 0.2 + 0.4 * u(rng), ang = 2.0 * M_PI * u(rng);
    g.spk[0] = g.mic1[0] + dist * std::cos(ang);
    g.spk[1] = g.mic1[1] + dist * std::sin(ang);
    g.spk[2] = 0.9;
    return g;
}

void AddNoise(Sig& x, double dbfs, std::mt19937& rng)
{
    if (dbfs < -150.0) return;
    std::normal_distribution<float> n(0.0f, static_cast<float>(std::pow(10.0, dbfs / 20.0)));
    for (float& v : x) v += n(rng);
}

}  // namespace

int main(int argc, char** argv)
{
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--scenes") a.scenes = std::atoi(argv[i + 1]);
        else if (k == "--seed") a.seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (k == "--noise-dbfs") a.noiseDbfs = std::atof(argv[i + 1]);
        else if (k == "--dt-minutes") a.dtMinutes = std::atof(argv[i + 1]);
    }
    std::vector<Sig> utts;
    std::string path;
    while (std::getline(std::cin, path))
        if (!path.empty()) {
            Sig x = corpus::ReadWav16(path);
            if (!x.empty()) utts.push_back(std::move(x));
        }
    if (utts.size() < 4) {
        fprintf(stderr, "need speech files on standard input\n");
        return 1;
    }
    std::mt19937 rng(a.seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double nearDbfs = -32.0;
    printf("%zu utterances; near talker %.0f dBFS; sensor noise %s\n", utts.size(), nearDbfs,
           a.noiseDbfs < -150 ? "none" : (std::to_string(a.noiseDbfs) + " dBFS").c_str());

    // ---- far-end single talk, then an echo-path change at half time
    std::vector<double> erleAec, erleGain, erleCn, erleUp, recAec, recGain, erleChange2s, recReset, recResetGain;
    printf("\nscene  rt60  echo/near  ERLE aec  +gains  +gains+cn  uplink(aec) | change: aec@2s  t>20dB aec  +gains | with reset: aec  +gains\n");
    for (int s = 0; s < a.scenes; ++s) {
        const double rt60 = 0.2 + 0.4 * s / std::max(1, a.scenes - 1);
        const double echoOverNear = 10.0 * u(rng);
        const size_t n = static_cast<size_t>(16.0 * kFs) / kHop * kHop;
        Sig far = Talker(utts, n, rng);
        ScaleTo(far, -26.0);
        const Geometry g1 = RandomGeometry(rng, rt60), g2 = RandomGeometry(rng, rt60);
        const Sig h11 = Rir(g1.room, g1.spk, g1.mic1), h12 = Rir(g1.room, g1.spk, g1.mic2);
        const Sig h21 = Rir(g2.room, g2.spk, g2.mic1), h22 = Rir(g2.room, g2.spk, g2.mic2);
        Sig e1 = Convolve(far, h11), e2 = Convolve(far, h12);
        const double gain = std::sqrt(std::pow(10.0, (nearDbfs + echoOverNear) / 10.0) / ActivePower(e1));
        for (size_t i = 0; i < n; ++i) {
            e1[i] = static_cast<float>(e1[i] * gain);
            e2[i] = static_cast<float>(e2[i] * gain);
        }
        Sig m1 = e1, m2 = e2;
        AddNoise(m1, a.noiseDbfs, rng);
        AddNoise(m2, a.noiseDbfs, rng);
        const size_t frames = n / kHop;
        const Sig farH = Hpf(far), e1H = Hpf(e1);
        const std::vector<size_t> act = ActiveFrames(e1H, 3 * kFs / kHop, frames);

        const Result r = RunStages(Hpf(m1), Hpf(m2), farH);
        erleAec.push_back(ErleDb(e1H, r.aec1, act, false));
        erleGain.push_back(ErleDb(e1H, r.suppGain, act, true));
        erleCn.push_back(ErleDb(e1H, r.suppCn, act, true));
        const Sig upOn = RunUplink(m1, m2, far, true), upOff = RunUplink(m1, m2, far, false);
        erleUp.push_back(ErleDb(upOff, upOn, ActiveFrames(e1, 3 * kFs / kHop, frames), false));

        // The same talker, the room changes (another room and position) at 8 s.
        const size_t half = n / 2;
        Sig c1 = e1, c2 = e2;
        {
            Sig f1 = Convolve(far, h21), f2 = Convolve(far, h22);
            const double g2gain = std::sqrt(std::pow(10.0, (nearDbfs + echoOverNear) / 10.0) / ActivePower(f1));
            for (size_t i = half; i < n; ++i) {
                c1[i] = static_cast<float>(f1[i] * g2gain);
                c2[i] = static_cast<float>(f2[i] * g2gain);
            }
        }
        Sig cm1 = c1, cm2 = c2;
        AddNoise(cm1, a.noiseDbfs, rng);
        AddNoise(cm2, a.noiseDbfs, rng);
        cm1 = Hpf(cm1);
        cm2 = Hpf(cm2);
        c1 = Hpf(c1);
        const Result rc = RunStages(cm1, cm2, farH);
        const Result rr = RunStages(cm1, cm2, farH, half / kHop);
        // ERLE in 250 ms windows after the change; recovery = the first window
        // from which every later active window stays above 20 dB.
        auto recovery = [&](const Sig& out, bool late) {
            const size_t w = kFs / 4 / kHop;
            const size_t start = half / kHop;
            double t = -1.0;
            for (size_t k = start; k + w <= frames - 1; k += w) {
                bool ok = true;
                for (size_t j = k; j + w <= frames - 1; j += w) {
                    const std::vector<size_t> f = ActiveFrames(c1, j, j + w);
                    if (f.size() < w / 2) continue;
                    if (ErleDb(c1, out, f, late) < 20.0) {
                        ok = false;
                        break;
                    }
                }
                if (ok) {
                    t = static_cast<double>((k - start) * kHop) / kFs;
                    break;
                }
            }
            return t < 0 ? 99.0 : t;
        };
        recAec.push_back(recovery(rc.aec1, false));
        recGain.push_back(recovery(rc.suppGain, true));
        recReset.push_back(recovery(rr.aec1, false));
        recResetGain.push_back(recovery(rr.suppGain, true));
        const std::vector<size_t> after2 = ActiveFrames(c1, half / kHop + 2 * kFs / kHop, half / kHop + 3 * kFs / kHop);
        erleChange2s.push_back(ErleDb(c1, rc.aec1, after2, false));
        printf("%5d  %.2f  %5.1f dB  %7.1f  %6.1f  %9.1f  %11.1f | %13.1f  %8.2f s  %6.2f s | %13.2f s %6.2f s\n", s,
               rt60, echoOverNear, erleAec.back(), erleGain.back(), erleCn.back(), erleUp.back(), erleChange2s.back(),
               recAec.back(), recGain.back(), recReset.back(), recResetGain.back());
        fflush(stdout);
    }
    printf("median  ERLE aec %.1f  +gains %.1f  +gains+cn %.1f  uplink(aec) %.1f | aec 2-3 s after change %.1f  "
           "recovery aec %.2f s  +gains %.2f s; with reset aec %.2f s  +gains %.2f s\n",
           Median(erleAec), Median(erleGain), Median(erleCn), Median(erleUp), Median(erleChange2s), Median(recAec),
           Median(recGain), Median(recReset), Median(recResetGain));

    // ---- double talk over `dtMinutes`: alternating and overlapping talk
    {
        const double rt60 = 0.4;
        const size_t n = static_cast<size_t>(a.dtMinutes * 60.0 * kFs) / kHop * kHop;
        Sig far = Talker(utts, n, rng), near = Talker(utts, n, rng);
        const Sig gf = Gate(n, 2.0, 6.0, rng, true), gn = Gate(n, 1.5, 5.0, rng, false);
        for (size_t i = 0; i < n; ++i) {
            far[i] *= gf[i];
            near[i] *= gn[i];
        }
        ScaleTo(far, -26.0);
        ScaleTo(near, nearDbfs);
        const Geometry g = RandomGeometry(rng, rt60);
        const Sig h1 = Rir(g.room, g.spk, g.mic1), h2 = Rir(g.room, g.spk, g.mic2);
        Sig e1 = Convolve(far, h1), e2 = Convolve(far, h2);
        const double gain = std::sqrt(std::pow(10.0, (nearDbfs + 5.0) / 10.0) / ActivePower(e1));
        Sig m1(n), m2(n), z(n, 0.0f);
        for (size_t i = 0; i < n; ++i) {
            e1[i] = static_cast<float>(e1[i] * gain);
            e2[i] = static_cast<float>(e2[i] * gain);
            m1[i] = e1[i] + near[i];
            m2[i] = e2[i] + near[i];
        }
        AddNoise(m1, a.noiseDbfs, rng);
        AddNoise(m2, a.noiseDbfs, rng);
        Sig n1 = near, n2 = near;
        AddNoise(n1, a.noiseDbfs, rng);
        AddNoise(n2, a.noiseDbfs, rng);
        m1 = Hpf(m1);
        m2 = Hpf(m2);
        e1 = Hpf(e1);
        near = Hpf(near);
        const Result dt = RunStages(m1, m2, Hpf(far));
        const Result na = RunStages(Hpf(n1), Hpf(n2), z);   // the near talker alone
        const size_t frames = n / kHop;
        const double farThr = ActivePower(e1) * 0.01, nearThr = ActivePower(near) * 0.01;
        // Near talker's level in double talk against alone: the part of the
        // output that follows the near-alone output, frame by frame.
        auto drop = [&](const Sig& out, const Sig& alone, bool late) {
            double num = 0.0, den = 0.0;
            for (size_t k = 3 * kFs / kHop; k + 1 < frames; ++k) {
                const bool farOn = Energy(&e1[k * kHop], kHop) / kHop > farThr;
                const bool nearOn = Energy(&near[k * kHop], kHop) / kHop > nearThr;
                if (!(farOn && nearOn)) continue;
                const size_t o = (k + (late ? 1 : 0)) * kHop;
                double xy = 0.0, yy = 0.0;
                for (int j = 0; j < kHop; ++j) {
                    xy += static_cast<double>(out[o + j]) * alone[o + j];
                    yy += static_cast<double>(alone[o + j]) * alone[o + j];
                }
                if (yy <= 0.0) continue;
                const double gk = xy / yy;
                num += gk * gk * yy;
                den += yy;
            }
            return 10.0 * std::log10(den / std::max(num, 1e-30));
        };
        // Far-end single-talk ERLE by minute: divergence would show as a fall.
        printf("\ndouble talk, %.0f min, rt60 %.1f s, echo 5 dB over the near talker\n", a.dtMinutes, rt60);
        printf("near-talker level drop in double talk: aec %.2f dB, +gains %.2f dB, +gains+cn %.2f dB\n",
               drop(dt.aec1, na.aec1, false), drop(dt.suppGain, na.suppGain, true), drop(dt.suppCn, na.suppCn, true));
        printf("far-end single-talk ERLE per minute (aec / +gains):");
        const size_t perMin = 60 * kFs / kHop;
        double worstOut = -1e9;
        for (size_t m0 = 0; m0 < frames; m0 += perMin) {
            std::vector<size_t> f;
            for (size_t k = std::max<size_t>(m0, 3 * kFs / kHop); k < std::min(frames - 1, m0 + perMin); ++k) {
                const bool farOn = Energy(&e1[k * kHop], kHop) / kHop > farThr;
                const bool nearOn = Energy(&near[k * kHop], kHop) / kHop > nearThr * 1e-4;
                if (farOn && !nearOn) f.push_back(k);
            }
            printf(" %.1f/%.1f", ErleDb(e1, dt.aec1, f, false), ErleDb(e1, dt.suppGain, f, true));
        }
        for (size_t k = 0; k + 1 < frames; ++k) {
            const double mi = Energy(&m1[k * kHop], kHop), ou = Energy(&dt.aec1[k * kHop], kHop);
            if (mi > 1e-6) worstOut = std::max(worstOut, 10.0 * std::log10(ou / mi));
        }
        printf("\nloudest output frame against its microphone frame: %+.1f dB\n", worstOut);
    }

    // ---- silence on the reference: near talker only, echo path on vs off
    {
        const size_t n = static_cast<size_t>(20.0 * kFs) / kHop * kHop;
        Sig near = Talker(utts, n, rng);
        ScaleTo(near, nearDbfs);
        Sig m1 = near, m2 = near, z(n, 0.0f);
        AddNoise(m1, a.noiseDbfs, rng);
        AddNoise(m2, a.noiseDbfs, rng);
        const Result r = RunStages(m1, m2, z);
        const std::vector<size_t> all = [&] {
            std::vector<size_t> f;
            for (size_t k = 0; k + 1 < n / kHop; ++k) f.push_back(k);
            return f;
        }();
        Sig d1(n), dg(n), dc(n);
        for (size_t i = 0; i < n; ++i) {
            d1[i] = r.aec1[i] - m1[i];
            dg[i] = r.suppGain[i] - r.rawLate[i];
            dc[i] = r.suppCn[i] - r.rawLate[i];
        }
        const double ref = Energy(m1.data(), n);
        printf("\nsilent reference, near talker only: difference to echo path off: aec %.1f dB, +gains %.1f dB, "
               "+gains+cn %.1f dB (re the microphone)\n",
               10 * std::log10(Energy(d1.data(), n) / ref + 1e-30), 10 * std::log10(Energy(dg.data(), n) / ref + 1e-30),
               10 * std::log10(Energy(dc.data(), n) / ref + 1e-30));
        const Sig upOn = RunUplink(m1, m2, z, true), upOff = RunUplink(m1, m2, z, false);
        Sig du(n);
        for (size_t i = 0; i < n; ++i) du[i] = upOn[i] - upOff[i];
        printf("uplink output, echo path on minus off: %.1f dB re the output\n",
               10 * std::log10(Energy(du.data(), n) / std::max(Energy(upOff.data(), n), 1e-30) + 1e-30));
        (void)all;
    }
    return 0;
}
