// murmex_host: an example audio host for libmurmex.
//
// Drives the library only through its public header and shared library, the
// way an audio host does: one uplink instance fed 768-frame interleaved
// blocks of two microphones and the two-channel echo reference, one downlink
// instance fed planar chunks. Three commands:
//   uplink    process a microphone WAV (and optional reference WAV)
//   downlink  process a received-speech WAV
//   demo      synthesise a scene, run both paths and summarise (the default)
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "murmex.h"
#include "scene.h"
#include "wav_io.h"

namespace {

// The uplink runs only at this rate. CmdUplink refuses microphone and reference files at any other
// rate, and RunUplink always creates the instance with it.
constexpr int kUplinkRate = 48000;
// Each uplink process call gets at most this many frames: 768 / 48000 = 0.016 s. RunUplink counts
// blocks in these units, so --event BLOCK numbers are too.
constexpr uint32_t kUplinkBlock = 768;  // 16 ms at 48 kHz
// Frames per downlink call unless --chunk says otherwise. That is 10 ms at 48 kHz and 30 ms at 16
// kHz.
constexpr size_t kDefaultDownlinkChunk = 480;

using Clock = std::chrono::steady_clock;

// Wall time on the steady clock, in seconds, from t0 to now. It is used both for instance creation
// and for each process call.
double SecondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- settings -----------------------------------------------------------

EffectMode DefaultEffectMode()
{
    // The settings every command starts from. Processing, echo path, spatial, noise-suppression
    // mode 2 and AGC toward -20 dBFS with at most 20 dB of gain are on, and the equaliser is off.
    // The memset leaves both gains at 0 dB and every band at type 0, which kEqTypes names flat.
    EffectMode m;
    memset(&m, 0, sizeof m);
    m.processingOn = 1;
    m.echoPathOn = 1;
    m.spatialOn = 1;
    m.nsMode = 2;
    m.aiAgcOn = 1;
    m.aiAgcTargetDb = -20;
    m.aiAgcMaxGainDb = 20;
    m.eqOn = 0;
    return m;
}

// A runtime event sent before the given block.
struct TimedEvent {
    // Index of the RunUplink block before which the event is sent, counted from 0 in 768-frame
    // blocks. An event whose block is never reached is never sent.
    size_t block;
    CoreEvent event;
};

struct UplinkArgs {
    std::string mic, ref, out;
    // Options start from the defaults and each one overwrites one field, so for a repeated option
    // the last one wins.
    EffectMode mode = DefaultEffectMode();
    std::vector<TimedEvent> events;
    // Sample format of the written WAV; --pcm16 switches it to 16-bit PCM.
    WavSample sample = WavSample::Float32;
};

struct DownlinkArgs {
    std::string in, out;
    size_t chunk = kDefaultDownlinkChunk;
    WavSample sample = WavSample::Float32;
};

// Demo scene parameters; ParseDemo limits --seconds to 4..600.
struct DemoArgs {
    std::string outDir = "demo-out";
    uint32_t seed = 1;
    double seconds = 10.0;
};

bool ParseSwitch(const std::string& s, bool* on)
{
    // Matches are exact and case-sensitive, so "On" or "ON" is refused.
    static const char* const kOn[] = {"on", "1", "true", "yes"};
    static const char* const kOff[] = {"off", "0", "false", "no"};
    for (const char* w : kOn)
        if (s == w) return *on = true, true;
    for (const char* w : kOff)
        if (s == w) return *on = false, true;
    // For an unknown word nothing is written to *on.
    return false;
}

bool ParseLong(const std::string& s, long lo, long hi, long* v)
{
    // strtol would accept an empty string as 0 with end at the terminator, so an empty string is
    // refused first.
    if (s.empty()) return false;
    char* end = nullptr;
    // errno is cleared so that a range error from this call (ERANGE for values beyond long) can be
    // told apart from an earlier one.
    errno = 0;
    const long x = strtol(s.c_str(), &end, 10);
    // Trailing characters ("12abc", "12 ") fail the end check. strtol skips leading white space,
    // so " 12" passes. On any failure *v is left untouched.
    if (*end != '\0' || errno != 0 || x < lo || x > hi) return false;
    *v = x;
    return true;
}

bool ParseFloat(const std::string& s, float* v)
{
    // Same empty-string guard as ParseLong.
    if (s.empty()) return false;
    char* end = nullptr;
    const float x = strtof(s.c_str(), &end);
    // The isfinite test refuses infinity, NaN and values that overflow float, for which strtof
    // returns HUGE_VALF.
    if (*end != '\0' || !std::isfinite(x)) return false;
    *v = x;
    return true;
}

struct EqTypeName {
    const char* name;
    int32_t type;
};
// Indexed by type.
constexpr EqTypeName kEqTypes[] = {
    {"flat", 0},      {"lowpass", 1},  {"highpass", 2},  {"peak", 3},  {"lowshelf", 4},
    {"highshelf", 5}, {"bandpass", 6}, {"bandpass0", 7}, {"notch", 8}, {"allpass", 9},
};
// Guards the table order that DescribeMode relies on when it reads kEqTypes[b.type].name.
static_assert(sizeof(kEqTypes) / sizeof(kEqTypes[0]) == 10 && kEqTypes[9].type == 9, "kEqTypes is indexed by type");

bool ParseEqType(const std::string& s, int32_t* type)
{
    // Names are tried first, then a whole number 0..9, so "peak" and "3" give the same type.
    for (const EqTypeName& t : kEqTypes)
        if (s == t.name) return *type = t.type, true;
    long v = 0;
    if (!ParseLong(s, 0, 9, &v)) return false;
    *type = static_cast<int32_t>(v);
    return true;
}

std::vector<std::string> Split(const std::string& s, char sep)
{
    // Every separator starts a new part, so empty fields are kept. For example, "a::b" gives three
    // parts with an empty middle, and "" gives one empty part. Callers reject empty fields through
    // their own parsers.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t pos = s.find(sep, start);
        parts.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) return parts;
        // Resume just after the separator. Once no separator is left, find returns npos, which
        // ends the loop.
        start = pos + 1;
    }
}

// I:TYPE:FREQ:GAIN:Q, I in 0..5, TYPE a name or 0..9.
bool ParseEqBand(const std::string& s, EffectMode* mode)
{
    const std::vector<std::string> p = Split(s, ':');
    // Exactly five fields are needed. Four fields, such as "1:peak:1000:3", are refused, and so is
    // any extra colon.
    if (p.size() != 5) return false;
    long index = 0;
    // The band is zero-initialised and stored only after all five fields parse, so a failed parse
    // never leaves a partly filled band.
    EqBand band{};
    if (!ParseLong(p[0], 0, 5, &index) || !ParseEqType(p[1], &band.type) || !ParseFloat(p[2], &band.freqHz) ||
        !ParseFloat(p[3], &band.gainDb) || !ParseFloat(p[4], &band.q))
        return false;
    // Replaces band `index` whole, so a repeated --eq-band for the same index keeps the last one.
    // eqOn is not touched here, so DescribeMode lists the bands only with --eq on.
    mode->eqBands[index] = band;
    return true;
}

// BLOCK:CODE:VALUE, codes 1..12 (13 carries a pointer and has its own export).
bool ParseEvent(const std::string& s, TimedEvent* ev)
{
    const std::vector<std::string> p = Split(s, ':');
    long block = 0, code = 0, value = 0;
    // Example: "10:3:-6" sends code 3 with value -6 before block 10, that is, after 10 × 768 =
    // 7680 frames.
    if (p.size() != 3 || !ParseLong(p[0], 0, 1L << 40, &block) || !ParseLong(p[1], 1, 12, &code) ||
        !ParseLong(p[2], INT32_MIN, INT32_MAX, &value))
        return false;
    ev->block = static_cast<size_t>(block);
    // The event is zeroed before code and value are set, so no other byte of it keeps leftover
    // content.
    memset(&ev->event, 0, sizeof ev->event);
    ev->event.code = static_cast<int32_t>(code);
    ev->event.arg.value = static_cast<int32_t>(value);
    return true;
}

void PrintUsage(FILE* f)
{
    // Printed to stdout for --help, which exits 0, and to stderr after an unknown command, which
    // exits 2.
    fprintf(f,
            "usage:\n"
            "  murmex_host uplink --mic MIC.wav [--ref REF.wav] --out OUT.wav [switches]\n"
            "      MIC and REF: 2 channels at 48 kHz (no REF: silent reference); OUT: 2 channels.\n"
            "      --processing on|off     whole chain, off = gains and limiter only   [on]\n"
            "      --capture-gain DB       gain on both microphones, whole dB          [0]\n"
            "      --output-gain DB        gain before the output limiter              [0]\n"
            "      --echo-path on|off      echo canceller and residual-echo suppressor [on]\n"
            "      --spatial on|off        spatial processor's direction gains         [on]\n"
            "      --ns-mode N             2 runs the statistical noise suppressor     [2]\n"
            "      --agc on|off            neural automatic gain control               [on]\n"
            "      --agc-target DB         AGC target level, dBFS                      [-20]\n"
            "      --agc-max-gain DB       AGC maximum gain                            [20]\n"
            "      --eq on|off             six-band equaliser                          [off]\n"
            "      --eq-band I:TYPE:FREQ:GAIN:Q   band I (0..5); TYPE flat, lowpass, highpass,\n"
            "                              peak, lowshelf, highshelf, bandpass, bandpass0, notch,\n"
            "                              allpass or 0..9; repeatable; unset bands are flat\n"
            "      --event BLOCK:CODE:VALUE  send runtime event CODE (1..12) before block BLOCK;\n"
            "                              repeatable\n"
            "      --pcm16                 write 16-bit PCM instead of 32-bit float\n"
            "  murmex_host downlink --in IN.wav --out OUT.wav [--chunk N] [--pcm16]\n"
            "      IN: 1 or 2 channels at 16, 32 or 48 kHz; OUT: the same; N frames per call [480]\n"
            "  murmex_host demo [--out-dir DIR] [--seed N] [--seconds S]\n"
            "      synthesises a scene, runs both paths, writes WAVs to DIR [demo-out]\n"
            "      and prints levels, latency and speed. Also the default without arguments.\n");
}

std::string DescribeMode(const EffectMode& m)
{
    // Any non-zero value reads as on.
    auto onOff = [](int v) { return v ? "on" : "off"; };
    // 512 bytes hold the fixed text plus its ten numbers. snprintf truncates rather than writing
    // past the buffer.
    char buf[512];
    snprintf(buf, sizeof buf,
             "processing %s, capture gain %d dB, output gain %d dB, echo path %s, spatial %s, ns-mode %d, "
             "AGC %s (target %d dBFS, max %d dB), eq %s",
             onOff(m.processingOn), m.captureGainDb, m.outputGainDb, onOff(m.echoPathOn), onOff(m.spatialOn), m.nsMode,
             onOff(m.aiAgcOn), m.aiAgcTargetDb, m.aiAgcMaxGainDb, onOff(m.eqOn));
    std::string s = buf;
    if (m.eqOn)
        for (int i = 0; i < 6; ++i) {
            const EqBand& b = m.eqBands[i];
            // Flat bands (type 0) and types outside 1..9 are left out, which also keeps the
            // kEqTypes lookup in range.
            if (b.type < 1 || b.type > 9) continue;
            snprintf(buf, sizeof buf, "; band %d: %s %g Hz %g dB Q %g", i, kEqTypes[b.type].name,
                     static_cast<double>(b.freqHz), static_cast<double>(b.gainDb), static_cast<double>(b.q));
            s += buf;
        }
    return s;
}

// ---- driving the library ------------------------------------------------

struct UplinkRun {
    // RunUplink sizes this to 2 × frames, in the same layout as the microphone input.
    std::vector<float> out;  // interleaved, 2 channels
    size_t blocks = 0;
    // Time spent in TovrakMurmexCoreInit alone.
    double initSeconds = 0.0;
    // Sum over the process calls only; sending events and the loop's own work between calls are
    // not counted.
    double processSeconds = 0.0;
};

// Feeds the whole buffer in 768-frame blocks; the last block may be partial.
bool RunUplink(const EffectMode& mode, const float* mic, const float* ref, size_t frames,
               const std::vector<TimedEvent>& events, UplinkRun* run)
{
    // Zeroed so that every config field not set below is 0.
    CoreConfig config;
    memset(&config, 0, sizeof config);
    config.sampleRate = kUplinkRate;
    config.effectMode = mode;

    Clock::time_point t0 = Clock::now();
    // Creation is timed separately from processing. If it returns null, the run ends with false
    // before any output exists.
    CoreInstance* core = TovrakMurmexCoreInit(&config);
    run->initSeconds = SecondsSince(t0);
    if (!core) {
        fprintf(stderr, "error: the library refused to create an uplink instance\n");
        return false;
    }
    // Text buffered so far is written out before the timed loop starts.
    fflush(stdout);

    // The output starts as zeros; each call fills its own 2 × count samples at the matching
    // offset.
    run->out.assign(2 * frames, 0.0f);
    run->blocks = 0;
    run->processSeconds = 0.0;
    // Example: 2000 frames give calls of 768, 768 and 464 frames at offsets 0, 768 and 1536, and
    // blocks ends at 3.
    for (size_t done = 0; done < frames; done += kUplinkBlock, ++run->blocks) {
        // Every event whose block matches is sent before that block's audio, in the order given.
        // The whole event list is scanned for each block.
        for (const TimedEvent& e : events)
            if (e.block == run->blocks) TovrakMurmexCoreRuntimeEvent(core, &e.event);
        // The count is passed to the library by address.
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(kUplinkBlock, frames - done));
        t0 = Clock::now();
        // Each pointer advances by 2 × done because mic, reference and output are all interleaved
        // two-channel buffers. The fourth argument is passed as null.
        TovrakMurmexCoreProcess(core, mic + 2 * done, &count, ref + 2 * done, nullptr, run->out.data() + 2 * done);
        run->processSeconds += SecondsSince(t0);
    }
    // The instance is freed after the last block, so no state carries over from one RunUplink call
    // to the next.
    TovrakMurmexCoreFree(core);
    return true;
}

struct DownlinkRun {
    std::vector<float> out;  // interleaved like the input
    size_t calls = 0;
    double initSeconds = 0.0;
    double processSeconds = 0.0;
};

bool RunDownlink(int rate, int channels, const float* in, size_t frames, size_t chunk, DownlinkRun* run)
{
    // The rate fills the first field of DownlinkConfig, and the runtime configuration is all
    // zeros.
    DownlinkConfig config{rate};
    DownlinkRuntimeCfg runtime;
    memset(&runtime, 0, sizeof runtime);

    Clock::time_point t0 = Clock::now();
    DownlinkInstance* dl = TMX_Downlink_Init(&config, &runtime);
    run->initSeconds = SecondsSince(t0);
    if (!dl) {
        fprintf(stderr, "error: the library refused to create a downlink instance at %d Hz\n", rate);
        return false;
    }
    fflush(stdout);

    const size_t ch = static_cast<size_t>(channels);
    // One chunk-sized planar buffer per channel, reused on every call. The pointer arrays below
    // point into these buffers, and the pointers stay valid because the vectors are never resized.
    std::vector<std::vector<float>> planarIn(ch, std::vector<float>(chunk));
    std::vector<std::vector<float>> planarOut(ch, std::vector<float>(chunk));
    std::vector<const float*> inPtr(ch);
    std::vector<float*> outPtr(ch);
    for (size_t c = 0; c < ch; ++c) {
        inPtr[c] = planarIn[c].data();
        outPtr[c] = planarOut[c].data();
    }

    run->out.assign(ch * frames, 0.0f);
    run->calls = 0;
    run->processSeconds = 0.0;
    // The last call gets the remainder. For example, 1000 frames in chunks of 480 give calls of
    // 480, 480 and 40 frames, and calls ends at 3.
    for (size_t done = 0; done < frames; done += chunk, ++run->calls) {
        const size_t count = std::min(chunk, frames - done);
        // De-interleaving: frame k of channel c sits at (done + k) × ch + c in the input.
        for (size_t k = 0; k < count; ++k)
            for (size_t c = 0; c < ch; ++c) planarIn[c][k] = in[(done + k) * ch + c];
        t0 = Clock::now();
        // Only the first count samples of each planar buffer are passed in and read back; the rest
        // still hold data from an earlier call.
        TMX_Downlink_Process(dl, ch, count, inPtr.data(), outPtr.data());
        run->processSeconds += SecondsSince(t0);
        // The output is re-interleaved into the input's layout, so run->out can be written as a
        // WAV with the input's channel count.
        for (size_t k = 0; k < count; ++k)
            for (size_t c = 0; c < ch; ++c) run->out[(done + k) * ch + c] = planarOut[c][k];
    }
    TMX_Downlink_Free(dl);
    return true;
}

// ---- measurements -------------------------------------------------------

double ToDbfs(double meanSquare)
{
    // Mean squares at or below 1e-20, silence included, map to -200 dBFS instead of taking
    // log10(0). For example, 0.01 gives -20 dBFS.
    return meanSquare > 1e-20 ? 10.0 * std::log10(meanSquare) : -200.0;
}

// RMS level of channel `offset` of a buffer with `stride` channels.
double LevelDbfs(const std::vector<float>& x, size_t stride, size_t offset)
{
    double sum = 0.0;
    // Trailing samples that do not fill a whole frame are ignored, and an empty buffer gives -200
    // dBFS.
    const size_t frames = x.size() / stride;
    for (size_t n = 0; n < frames; ++n) sum += static_cast<double>(x[n * stride + offset]) * x[n * stride + offset];
    return ToDbfs(frames ? sum / static_cast<double>(frames) : 0.0);
}

// RMS level over the frames whose label equals `want`, at least `guard`
// frames away from any label change; the signal is read `lag` frames later
// (a processed signal lags its input). Returns false for an empty segment.
bool SegmentLevelDbfs(const std::vector<float>& x, size_t stride, size_t offset, const std::vector<uint8_t>& label,
                      uint8_t want, size_t guard, size_t lag, double* dbfs)
{
    // Only frames covered by both the labels and the signal take part.
    const size_t frames = std::min(label.size(), x.size() / stride);
    double sum = 0.0;
    size_t count = 0;
    // Starting at guard keeps n - guard from wrapping, and the loop bounds keep n + guard and n +
    // lag inside the frames. Example: at 48 kHz with guard 4800, a run of 20000 equally labelled
    // frames contributes its middle 20000 - 2 × 4800 = 10400 frames.
    for (size_t n = guard; n + guard < frames && n + lag < frames; ++n) {
        // Only the labels at n and at n ± guard are compared; the frames in between are not
        // checked.
        if (label[n] != want || label[n - guard] != want || label[n + guard] != want) continue;
        // The label is read at n but the signal at n + lag, which lines a delayed output up with
        // its input's labels.
        const double v = x[(n + lag) * stride + offset];
        sum += v * v;
        ++count;
    }
    // An empty segment returns false and leaves *dbfs unchanged; PrintSegments then skips that
    // row.
    if (count == 0) return false;
    *dbfs = ToDbfs(sum / static_cast<double>(count));
    return true;
}

// Lag (0..maxLag) at which y best matches x, by normalised cross-correlation
// over x[begin, begin+len).
struct LagEstimate {
    size_t lag = 0;
    double correlation = 0.0;
};

LagEstimate EstimateLag(const std::vector<float>& x, const std::vector<float>& y, size_t yStride, size_t begin,
                        size_t len, size_t maxLag)
{
    // The search starts at lag 0 with correlation 0, so only a positive correlation can replace
    // it. If no lag correlates positively, or the window does not fit, the result is lag 0 with
    // correlation 0.
    LagEstimate best;
    const size_t yFrames = y.size() / yStride;
    // The window plus the largest lag must fit in y, and the window must fit in x; otherwise no
    // lag is tried.
    if (begin + len + maxLag > yFrames || begin + len > x.size()) return best;
    double xx = 0.0;
    for (size_t n = begin; n < begin + len; ++n) xx += static_cast<double>(x[n]) * x[n];
    for (size_t lag = 0; lag <= maxLag; ++lag) {
        double xy = 0.0, yy = 0.0;
        for (size_t n = begin; n < begin + len; ++n) {
            // Only the first channel of y is read, at index (n + lag) × yStride.
            const double v = y[(n + lag) * yStride];
            xy += x[n] * v;
            yy += v * v;
        }
        // The correlation is normalised to -1..1. A silent window on either side gives 0 instead
        // of a division by zero.
        const double c = (xx > 0.0 && yy > 0.0) ? xy / std::sqrt(xx * yy) : 0.0;
        // The comparison is strictly greater, so on a tie the smaller lag is kept.
        if (c > best.correlation) best = {lag, c};
    }
    return best;
}

// ---- commands -----------------------------------------------------------

bool WriteWav(const std::string& path, int rate, int channels, const std::vector<float>& samples, WavSample sample)
{
    // The samples are copied into the record; channels must match how the samples are interleaved.
    WavData w;
    w.rate = rate;
    w.channels = channels;
    w.samples = samples;
    std::string error;
    if (!Wav_Write(path, w, sample, &error)) {
        fprintf(stderr, "error: %s\n", error.c_str());
        return false;
    }
    return true;
}

int CmdUplink(const UplinkArgs& a)
{
    std::string error;
    WavData mic;
    if (!Wav_Read(a.mic, &mic, &error)) return fprintf(stderr, "error: %s\n", error.c_str()), 1;
    // Only two channels at 48 kHz are accepted; nothing is resampled or remapped.
    if (mic.rate != kUplinkRate || mic.channels != 2) {
        fprintf(stderr, "error: '%s' is %d Hz with %d channel(s); the uplink needs 2 channels at 48000 Hz\n",
                a.mic.c_str(), mic.rate, mic.channels);
        return 1;
    }
    const size_t frames = mic.Frames();
    // By default the reference is silent and as long as the microphone signal.
    std::vector<float> ref(2 * frames, 0.0f);
    if (!a.ref.empty()) {
        WavData r;
        if (!Wav_Read(a.ref, &r, &error)) return fprintf(stderr, "error: %s\n", error.c_str()), 1;
        if (r.rate != kUplinkRate || r.channels != 2) {
            fprintf(stderr, "error: '%s' is %d Hz with %d channel(s); the reference needs 2 channels at 48000 Hz\n",
                    a.ref.c_str(), r.rate, r.channels);
            return 1;
        }
        // A shorter reference is padded with silence, a longer one cut.
        std::copy_n(r.samples.begin(), std::min(r.samples.size(), ref.size()), ref.begin());
    }

    UplinkRun run;
    // If the library refuses to create an instance, the command returns 1 and writes nothing.
    if (!RunUplink(a.mode, mic.samples.data(), ref.data(), frames, a.events, &run)) return 1;
    if (!WriteWav(a.out, kUplinkRate, 2, run.out, a.sample)) return 1;
    const double dur = static_cast<double>(frames) / kUplinkRate;
    printf("uplink: %s\n", DescribeMode(a.mode).c_str());
    // The real-time factor is processing time over audio duration, so 0.4 s of processing for 20 s
    // of audio gives 0.020. An empty file prints 0 instead of dividing by zero.
    printf("uplink: %zu frames (%.2f s) in %zu blocks -> %s; level in %.1f dBFS (mic 1), out %.1f dBFS; "
           "real-time factor %.3f\n",
           frames, dur, run.blocks, a.out.c_str(), LevelDbfs(mic.samples, 2, 0), LevelDbfs(run.out, 2, 0),
           dur > 0 ? run.processSeconds / dur : 0.0);
    return 0;
}

int CmdDownlink(const DownlinkArgs& a)
{
    std::string error;
    WavData in;
    if (!Wav_Read(a.in, &in, &error)) return fprintf(stderr, "error: %s\n", error.c_str()), 1;
    // Any other rate or channel count is refused here, before the library is called.
    if ((in.rate != 16000 && in.rate != 32000 && in.rate != 48000) || in.channels < 1 || in.channels > 2) {
        fprintf(stderr, "error: '%s' is %d Hz with %d channel(s); the downlink needs 1 or 2 channels at 16000, "
                        "32000 or 48000 Hz\n",
                a.in.c_str(), in.rate, in.channels);
        return 1;
    }
    DownlinkRun run;
    const size_t frames = in.Frames();
    // a.chunk, which ParseDownlink keeps in 1..2^20, sets the frames per call.
    if (!RunDownlink(in.rate, in.channels, in.samples.data(), frames, a.chunk, &run)) return 1;
    if (!WriteWav(a.out, in.rate, in.channels, run.out, a.sample)) return 1;
    const double dur = static_cast<double>(frames) / in.rate;
    printf("downlink: %zu frames (%.2f s) at %d Hz, %d channel(s), %zu calls of %zu -> %s; level in %.1f dBFS, "
           "out %.1f dBFS; real-time factor %.3f\n",
           frames, dur, in.rate, in.channels, run.calls, a.chunk, a.out.c_str(),
           LevelDbfs(in.samples, static_cast<size_t>(in.channels), 0),
           LevelDbfs(run.out, static_cast<size_t>(in.channels), 0), dur > 0 ? run.processSeconds / dur : 0.0);
    return 0;
}

// The bypass path's latency: a click through processing off.
bool MeasureBypassLatency(size_t* lag)
{
    // Four blocks: 3072 frames, with a click at frame 868 (inside the second block) on both
    // microphones.
    const size_t frames = 4 * kUplinkBlock;
    const size_t at = kUplinkBlock + 100;
    std::vector<float> mic(2 * frames, 0.0f), ref(2 * frames, 0.0f);
    mic[2 * at] = mic[2 * at + 1] = 0.5f;
    EffectMode mode = DefaultEffectMode();
    // Processing off, which the usage text describes as gains and limiter only.
    mode.processingOn = 0;
    UplinkRun run;
    if (!RunUplink(mode, mic.data(), ref.data(), frames, {}, &run)) return false;
    size_t peak = 0;
    // Looks for the largest absolute value on channel 0. The first maximum wins, so an all-silent
    // output leaves peak at 0, and a peak before the click also reports 0.
    for (size_t n = 0; n < frames; ++n)
        if (std::fabs(run.out[2 * n]) > std::fabs(run.out[2 * peak])) peak = n;
    *lag = peak >= at ? peak - at : 0;
    return true;
}

void PrintSegments(const char* inName, const std::vector<float>& in, size_t inStride, const std::vector<float>& out,
                   size_t outStride, const std::vector<uint8_t>& label, size_t lag, size_t guard,
                   const std::vector<std::pair<const char*, uint8_t>>& segments)
{
    // Columns are the label, the input level and the output level. In each segment the output is
    // read lag frames later than the input.
    printf("    %-26s %9s %9s\n", "RMS dBFS", inName, "out");
    printf("    %-26s %9.1f %9.1f\n", "whole file", LevelDbfs(in, inStride, 0), LevelDbfs(out, outStride, 0));
    for (const auto& s : segments) {
        double li = 0.0, lo = 0.0;
        // A segment that is empty in either signal is left out of the table.
        if (!SegmentLevelDbfs(in, inStride, 0, label, s.second, guard, 0, &li) ||
            !SegmentLevelDbfs(out, outStride, 0, label, s.second, guard, lag, &lo))
            continue;
        printf("    %-26s %9.1f %9.1f\n", s.first, li, lo);
    }
}

int CmdDemo(const DemoArgs& a)
{
    std::error_code ec;
    // Directories that already exist are fine, and with the error-code form a failure is reported
    // instead of thrown.
    std::filesystem::create_directories(a.outDir, ec);
    if (ec) {
        fprintf(stderr, "error: cannot create '%s': %s\n", a.outDir.c_str(), ec.message().c_str());
        return 1;
    }
    const std::string dir = a.outDir + "/";

    // ---- uplink ----
    const UplinkScene sc = Scene_MakeUplink(a.seed, a.seconds);
    const double dur = static_cast<double>(sc.frames) / sc.rate;
    std::vector<float> nearBoth(2 * sc.frames);
    // A second microphone for the latency probe: mic 1's clean near-end speech delayed by
    // interMicDelay samples and scaled by 0.95, and zero until the delay has passed.
    for (size_t n = 0; n < sc.frames; ++n) {
        nearBoth[2 * n] = sc.nearAtMic1[n];
        nearBoth[2 * n + 1] = n >= static_cast<size_t>(sc.interMicDelay) ? 0.95f * sc.nearAtMic1[n - sc.interMicDelay]
                                                                         : 0.0f;
    }
    // Demo files are always written as 16-bit PCM.
    if (!WriteWav(dir + "uplink_mic.wav", sc.rate, 2, sc.mic, WavSample::Pcm16) ||
        !WriteWav(dir + "uplink_ref.wav", sc.rate, 2, sc.reference, WavSample::Pcm16) ||
        !WriteWav(dir + "uplink_near_clean.wav", sc.rate, 1, sc.nearAtMic1, WavSample::Pcm16))
        return 1;

    const EffectMode mode = DefaultEffectMode();
    UplinkRun up;
    // The demo uses DefaultEffectMode unchanged, with no timed events.
    if (!RunUplink(mode, sc.mic.data(), sc.reference.data(), sc.frames, {}, &up)) return 1;
    if (!WriteWav(dir + "uplink_out.wav", sc.rate, 2, up.out, WavSample::Pcm16)) return 1;

    // Latency of the processing chain: clean near-end speech alone through an
    // instance with every optional stage off, cross-correlated with its input.
    EffectMode probeMode = DefaultEffectMode();
    // The equaliser is already off in DefaultEffectMode, so after these four lines only processing
    // itself stays on.
    probeMode.echoPathOn = 0;
    probeMode.spatialOn = 0;
    probeMode.nsMode = 0;
    probeMode.aiAgcOn = 0;
    // The probe gets a silent reference, so the echo path receives no far-end signal.
    const std::vector<float> silence(2 * sc.frames, 0.0f);
    UplinkRun probe;
    if (!RunUplink(probeMode, nearBoth.data(), silence.data(), sc.frames, {}, &probe)) return 1;
    // Lags of up to 150 ms are searched, which is 7200 frames at 48 kHz.
    const size_t maxLag = static_cast<size_t>(0.150 * sc.rate);
    // Example for 10 s at 48 kHz: win = min(120000, 72000) = 72000 frames, starting at frame
    // 48000. The search then reads up to frame 127200, well inside the 480000 output frames.
    const size_t win = std::min(sc.frames / 4, static_cast<size_t>(1.5 * sc.rate));
    const size_t winStart = static_cast<size_t>(0.1 * dur * sc.rate);  // inside the first near-end phrase
    const LagEstimate probeLag = EstimateLag(sc.nearAtMic1, probe.out, 2, winStart, win, maxLag);
    // The same window on the full run's output. Its peak correlation decides at 1248 which lag is
    // used for the segment levels.
    const LagEstimate demoLag = EstimateLag(sc.nearAtMic1, up.out, 2, winStart, win, maxLag);
    size_t bypassLag = 0;
    if (!MeasureBypassLatency(&bypassLag)) return 1;

    // ---- downlink ----
    struct DownlinkResult {
        int rate;
        DownlinkRun run;
        MonoScene scene;
        LagEstimate lag;
    };
    std::vector<DownlinkResult> downs;
    // Two downlink runs at 16 kHz and 48 kHz. Each gets its own mono scene built from the demo's
    // seed and length.
    for (int rate : {16000, 48000}) {
        DownlinkResult r;
        r.rate = rate;
        r.scene = Scene_MakeMono(rate, a.seed, a.seconds);
        if (!RunDownlink(rate, 1, r.scene.noisy.data(), r.scene.frames, kDefaultDownlinkChunk, &r.run)) return 1;
        const std::string tag = std::to_string(rate / 1000) + "k";
        if (!WriteWav(dir + "downlink_in_" + tag + ".wav", rate, 1, r.scene.noisy, WavSample::Pcm16) ||
            !WriteWav(dir + "downlink_out_" + tag + ".wav", rate, 1, r.run.out, WavSample::Pcm16))
            return 1;
        const size_t dWin = static_cast<size_t>(1.5 * rate);
        // The window starts at 6 % of the duration. For 10 s at 16 kHz that is frame 9600, with a
        // 24000-frame window and lags up to 2400 frames.
        r.lag = EstimateLag(r.scene.clean, r.run.out, 1, static_cast<size_t>(0.06 * dur * rate), dWin,
                            static_cast<size_t>(0.150 * rate));
        downs.push_back(std::move(r));
    }

    // ---- summary ----
    fflush(stdout);
    printf("\nmurmex demo: %.2f s synthetic scene (seed %u), files in %s\n", dur, a.seed, a.outDir.c_str());
    printf("uplink: 48 kHz, 2 microphones (inter-mic delay %d samples) + far-end reference echoed after %.0f ms;\n"
           "        %s\n",
           sc.interMicDelay, 1000.0 * sc.echoDelay / sc.rate, DescribeMode(mode).c_str());
    // The full run's lag is used only when its correlation peak exceeds 0.3; otherwise the probe's
    // lag is used.
    const size_t upLag = demoLag.correlation > 0.3 ? demoLag.lag : probeLag.lag;
    PrintSegments("mic 1", sc.mic, 2, up.out, 2, sc.label, upLag, static_cast<size_t>(0.1 * sc.rate),
                  {{"near speech only", kNearActive},
                   {"echo only (far end talks)", kFarActive},
                   {"double talk", kNearActive | kFarActive},
                   {"pauses (noise only)", 0}});
    // All six levels must exist before the two contrast lines print, so one empty segment hides
    // both.
    double sIn = 0, sOut = 0, nIn = 0, nOut = 0, eIn = 0, eOut = 0;
    const size_t guard = static_cast<size_t>(0.1 * sc.rate);
    if (SegmentLevelDbfs(sc.mic, 2, 0, sc.label, kNearActive, guard, 0, &sIn) &&
        SegmentLevelDbfs(up.out, 2, 0, sc.label, kNearActive, guard, upLag, &sOut) &&
        SegmentLevelDbfs(sc.mic, 2, 0, sc.label, 0, guard, 0, &nIn) &&
        SegmentLevelDbfs(up.out, 2, 0, sc.label, 0, guard, upLag, &nOut) &&
        SegmentLevelDbfs(sc.mic, 2, 0, sc.label, kFarActive, guard, 0, &eIn) &&
        SegmentLevelDbfs(up.out, 2, 0, sc.label, kFarActive, guard, upLag, &eOut)) {
        // The reduction is the gain in contrast: 20 dB of speech over pauses in and 32 dB out give
        // 12 dB.
        printf("    near speech over pauses:  %.1f dB in, %.1f dB out (noise reduction %.1f dB)\n", sIn - nIn,
               sOut - nOut, (sOut - nOut) - (sIn - nIn));
        printf("    near speech over echo:    %.1f dB in, %.1f dB out (echo reduction %.1f dB)\n", sIn - eIn,
               sOut - eOut, (sOut - eOut) - (sIn - eIn));
    }
    printf("    latency: %.2f ms (%zu samples) with optional stages off, by cross-correlation "
           "(peak %.2f);\n             %.2f ms (%zu samples) in this run (peak %.2f); bypass %zu samples (click)\n",
           1000.0 * probeLag.lag / sc.rate, probeLag.lag, probeLag.correlation, 1000.0 * demoLag.lag / sc.rate,
           demoLag.lag, demoLag.correlation, bypassLag);
    // The speed-up is the reciprocal of the real-time factor; a factor of 0.02 prints as 50x.
    printf("    %zu blocks of %u frames; init %.0f ms; processing %.3f s for %.2f s of audio: "
           "real-time factor %.4f (%.0fx faster than real time)\n",
           up.blocks, kUplinkBlock, 1000.0 * up.initSeconds, up.processSeconds, dur, up.processSeconds / dur,
           up.processSeconds > 0 ? dur / up.processSeconds : 0.0);

    // Each result uses its own rate for its duration, its 0.1 s guard and its latency in
    // milliseconds.
    for (const DownlinkResult& r : downs) {
        const double d = static_cast<double>(r.scene.frames) / r.rate;
        printf("downlink: %d kHz mono, talker at -26 dBFS + pink noise at -42 dBFS, calls of %zu frames\n",
               r.rate / 1000, kDefaultDownlinkChunk);
        PrintSegments("in", r.scene.noisy, 1, r.run.out, 1, r.scene.label, r.lag.lag,
                      static_cast<size_t>(0.1 * r.rate), {{"speech", kNearActive}, {"pauses (noise only)", 0}});
        double si = 0, so = 0, ni = 0, no = 0;
        const size_t g = static_cast<size_t>(0.1 * r.rate);
        if (SegmentLevelDbfs(r.scene.noisy, 1, 0, r.scene.label, kNearActive, g, 0, &si) &&
            SegmentLevelDbfs(r.run.out, 1, 0, r.scene.label, kNearActive, g, r.lag.lag, &so) &&
            SegmentLevelDbfs(r.scene.noisy, 1, 0, r.scene.label, 0, g, 0, &ni) &&
            SegmentLevelDbfs(r.run.out, 1, 0, r.scene.label, 0, g, r.lag.lag, &no))
            printf("    speech over pauses: %.1f dB in, %.1f dB out (noise reduction %.1f dB)\n", si - ni, so - no,
                   (so - no) - (si - ni));
        printf("    latency: %.2f ms (%zu samples) by cross-correlation with the clean talker (peak %.2f)\n",
               1000.0 * r.lag.lag / r.rate, r.lag.lag, r.lag.correlation);
        printf("    %zu calls; init %.0f ms; processing %.3f s for %.2f s of audio: real-time factor %.4f "
               "(%.0fx faster than real time)\n",
               r.run.calls, 1000.0 * r.run.initSeconds, r.run.processSeconds, d, r.run.processSeconds / d,
               r.run.processSeconds > 0 ? d / r.run.processSeconds : 0.0);
    }
    return 0;
}

// ---- command line -------------------------------------------------------

// Walks argv; reports the first problem and makes the command fail.
struct ArgReader {
    int argc;
    char** argv;
    // Index of the next argument; main starts it at 2, past the program and command names.
    int i;
    // Cleared by the first Fail and never set again.
    bool ok = true;

    // Every option loop stops at the first failure, so later arguments are not read.
    bool More() const { return ok && i < argc; }
    std::string Next() { return argv[i++]; }
    std::string Value(const std::string& flag)
    {
        // A flag at the end of argv fails and yields an empty value. Callers check r.ok before
        // parsing the value.
        if (i >= argc) return Fail("missing value after " + flag), std::string();
        return argv[i++];
    }
    bool Fail(const std::string& msg)
    {
        // Only the first message is printed; later failures just keep ok false.
        if (ok) fprintf(stderr, "error: %s (murmex_host --help for usage)\n", msg.c_str());
        ok = false;
        return false;
    }
};

void SetByteSwitch(ArgReader& r, const std::string& flag, uint8_t* field)
{
    bool on = false;
    const std::string v = r.Value(flag);
    // The field is written even after a failure, but the command never runs then, because the
    // parser returns 2.
    if (r.ok && !ParseSwitch(v, &on)) r.Fail(flag + " takes on or off, not '" + v + "'");
    *field = on ? 1 : 0;
}

void SetInt(ArgReader& r, const std::string& flag, long lo, long hi, int32_t* field)
{
    long v = 0;
    const std::string s = r.Value(flag);
    if (r.ok && !ParseLong(s, lo, hi, &v))
        r.Fail(flag + " takes a whole number in " + std::to_string(lo) + ".." + std::to_string(hi) + ", not '" + s +
               "'");
    *field = static_cast<int32_t>(v);
}

int ParseUplink(ArgReader& r)
{
    UplinkArgs a;
    while (r.More()) {
        const std::string f = r.Next();
        if (f == "--mic") a.mic = r.Value(f);
        else if (f == "--ref") a.ref = r.Value(f);
        else if (f == "--out") a.out = r.Value(f);
        else if (f == "--processing") SetByteSwitch(r, f, &a.mode.processingOn);
        else if (f == "--echo-path") SetByteSwitch(r, f, &a.mode.echoPathOn);
        else if (f == "--spatial") SetByteSwitch(r, f, &a.mode.spatialOn);
        else if (f == "--eq") SetByteSwitch(r, f, &a.mode.eqOn);
        else if (f == "--agc") {
            // The switch goes through a local byte, and the result is then stored in aiAgcOn.
            uint8_t on = 0;
            SetByteSwitch(r, f, &on);
            a.mode.aiAgcOn = on;
        } else if (f == "--capture-gain") SetInt(r, f, -100, 60, &a.mode.captureGainDb);
        else if (f == "--output-gain") SetInt(r, f, -100, 60, &a.mode.outputGainDb);
        else if (f == "--ns-mode") SetInt(r, f, INT32_MIN, INT32_MAX, &a.mode.nsMode);
        else if (f == "--agc-target") SetInt(r, f, -100, 0, &a.mode.aiAgcTargetDb);
        else if (f == "--agc-max-gain") SetInt(r, f, 0, 100, &a.mode.aiAgcMaxGainDb);
        else if (f == "--eq-band") {
            const std::string v = r.Value(f);
            if (r.ok && !ParseEqBand(v, &a.mode))
                r.Fail("--eq-band takes I:TYPE:FREQ:GAIN:Q with I in 0..5, not '" + v + "'");
        } else if (f == "--event") {
            const std::string v = r.Value(f);
            TimedEvent e;
            // A missing value ends the option loop at once.
            if (!r.ok) break;
            if (ParseEvent(v, &e)) a.events.push_back(e);
            else r.Fail("--event takes BLOCK:CODE:VALUE with CODE in 1..12, not '" + v + "'");
        } else if (f == "--pcm16") a.sample = WavSample::Pcm16;
        else r.Fail("unknown uplink option '" + f + "'");
    }
    if (r.ok && a.mic.empty()) r.Fail("uplink needs --mic");
    if (r.ok && a.out.empty()) r.Fail("uplink needs --out");
    // Command-line errors exit with 2, as in main; CmdUplink itself returns 0 or 1.
    return r.ok ? CmdUplink(a) : 2;
}

int ParseDownlink(ArgReader& r)
{
    DownlinkArgs a;
    while (r.More()) {
        const std::string f = r.Next();
        if (f == "--in") a.in = r.Value(f);
        else if (f == "--out") a.out = r.Value(f);
        else if (f == "--chunk") {
            long v = 0;
            const std::string s = r.Value(f);
            // The chunk must be 1..2^20 frames, so a zero chunk, which would never advance
            // RunDownlink's loop, cannot occur.
            if (r.ok && !ParseLong(s, 1, 1 << 20, &v)) r.Fail("--chunk takes a positive frame count, not '" + s + "'");
            a.chunk = static_cast<size_t>(v);
        } else if (f == "--pcm16") a.sample = WavSample::Pcm16;
        else r.Fail("unknown downlink option '" + f + "'");
    }
    if (r.ok && a.in.empty()) r.Fail("downlink needs --in");
    if (r.ok && a.out.empty()) r.Fail("downlink needs --out");
    return r.ok ? CmdDownlink(a) : 2;
}

int ParseDemo(ArgReader& r)
{
    DemoArgs a;
    while (r.More()) {
        const std::string f = r.Next();
        if (f == "--out-dir") a.outDir = r.Value(f);
        else if (f == "--seed") {
            long v = 0;
            const std::string s = r.Value(f);
            if (r.ok && !ParseLong(s, 0, UINT32_MAX, &v)) r.Fail("--seed takes a whole number, not '" + s + "'");
            a.seed = static_cast<uint32_t>(v);
        } else if (f == "--seconds") {
            float v = 0;
            const std::string s = r.Value(f);
            // NaN and infinities already fail ParseFloat, and the 4..600 s range is checked in
            // float.
            if (r.ok && (!ParseFloat(s, &v) || v < 4.0f || v > 600.0f))
                r.Fail("--seconds takes a duration of 4 to 600 s, not '" + s + "'");
            a.seconds = v;
        } else r.Fail("unknown demo option '" + f + "'");
    }
    // An empty directory would make every output path start with "/", so it is refused.
    if (r.ok && a.outDir.empty()) r.Fail("--out-dir must not be empty");
    return r.ok ? CmdDemo(a) : 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // Options start at argv[2]. With no arguments the command defaults to demo, whose option loop
    // then has nothing to read.
    ArgReader r{argc, argv, 2};
    const std::string cmd = argc > 1 ? argv[1] : "demo";
    if (cmd == "uplink") return ParseUplink(r);
    if (cmd == "downlink") return ParseDownlink(r);
    if (cmd == "demo") return ParseDemo(r);
    // Help prints the usage to stdout and exits 0.
    if (cmd == "--help" || cmd == "-h" || cmd == "help") return PrintUsage(stdout), 0;
    fprintf(stderr, "error: unknown command '%s'\n", cmd.c_str());
    PrintUsage(stderr);
    // An unknown command exits with 2, like a bad option.
    return 2;
}
