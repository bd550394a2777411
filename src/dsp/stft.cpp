// STFT framing: windowed 512-point analysis with hop 256 and windowed
// overlap-add synthesis on the real FFT. The square-root Hann pair sums to a
// constant (scaled by synthGain = 256 / sum of Hann); the Hann pair does not,
// so its output is normalised sample by sample by 1 / (w[n]^2 + w[n+256]^2).
#include "dsp/stft.h"

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kWin = kFftLen;
constexpr int32_t kHop = kFrameLen;
static_assert(kWin == 2 * kHop, "half-overlapping frames");

float* NewFloats(size_t n) { return static_cast<float*>(calloc(n, sizeof(float))); }

// Release builds clamp instead of failing: 0 becomes 1 and 9 becomes 8.
int32_t ClampCount(int32_t n)
{
    assert(n >= 1 && n <= kStftMaxChannels);
    if (n < 1) return 1;
    if (n > kStftMaxChannels) return kStftMaxChannels;
    return n;
}

// With count 2, channel 5 selects channel 1; a negative channel selects 0 once the assert is
// compiled out.
int32_t SelectChannel(int32_t channel, int32_t count)
{
    assert(channel >= 0);
    if (channel < 0) return 0;
    return channel < count ? channel : count - 1;
}

// Buffers start zeroed, so the first frames are analysed and overlapped against silence. wolaNorm
// stays null, and the transforms are set up by the caller.
StftFrame* NewFrame(int32_t nIn, int32_t nOut)
{
    auto* f = static_cast<StftFrame*>(calloc(1, sizeof(StftFrame)));
    f->fftLen = kFftLen;
    f->winLen = kWin;
    f->hop = kHop;
    f->nIn = ClampCount(nIn);
    f->nOut = ClampCount(nOut);
    f->nSpec = f->nIn > f->nOut ? f->nIn : f->nOut;
    for (int32_t c = 0; c < f->nSpec; ++c) f->spec[c] = NewFloats(kSpecFloats);
    for (int32_t c = 0; c < f->nIn; ++c) f->inHist[c] = NewFloats(kWin);
    for (int32_t c = 0; c < f->nOut; ++c) f->olaBuf[c] = NewFloats(kWin);
    f->window = NewFloats(kWin);
    return f;
}

// Inverse transform, windowed overlap-add; returns the accumulator, whose first
// hop is ready. The caller scales it out, then ShiftOut advances it.
float* Overlap(StftFrame* f, int32_t c)
{
    float* y = f->spec[c];
    float* a = f->olaBuf[c];
    // The inverse runs in place, leaving spec[c] as the time-domain frame, which is windowed again
    // and added to the accumulator.
    RealFft_Transform(&f->invFft, y, y, kFftInverse);
    for (int32_t i = 0; i < kWin; ++i) a[i] = f->window[i] * y[i] + a[i];
    return a;
}

// Drops the hop just emitted and zeroes the back half, which the next frame's overlap adds into.
void ShiftOut(float* a)
{
    memmove(a, a + kHop, sizeof(float) * kHop);
    memset(a + kHop, 0, sizeof(float) * kHop);
}

}  // namespace

void Stft_MakeHann(float* w)
{
    for (int32_t i = 0; i < kWin; ++i) {
        // The angle is rounded to float and passed to cosf, so the window follows the float
        // cosine; only 0.5 (1 - c) is computed in double.
        const float angle = static_cast<float>(6.283185307179586 * i / kWin);
        const double c = cosf(angle);
        w[i] = static_cast<float>(0.5 * (1.0 - c));
    }
}

// Squares the window in place, then overwrites the first hop with the reciprocals of the
// overlapped squares, while the second half keeps the squares. For Hann, n = 0 gives 1/(0 + 1) = 1
// and n = 128 gives 1/(0.25 + 0.25) = 2.
float Stft_MakeWolaNorm(float* buf)
{
    float sum = 0.0f;
    for (int32_t i = 0; i < kWin; ++i) {
        buf[i] = buf[i] * buf[i];
        sum += buf[i];
    }
    for (int32_t n = 0; n < kHop; ++n) {
        const float overlap = buf[n + kHop] + buf[n];
        buf[n] = static_cast<float>(1.0 / static_cast<double>(overlap));
    }
    return 256.0f / sum;
}

StftFrame* Stft_Create(int32_t nIn, int32_t nOut)
{
    StftFrame* f = NewFrame(nIn, nOut);
    Stft_MakeHann(f->window);
    float sum = 0.0f;
    // The sum is taken over Hann before the square root. For a periodic Hann of 512 points it is
    // about 256, so synthGain comes out near 1.
    for (int32_t i = 0; i < kWin; ++i) sum += f->window[i];
    for (int32_t i = 0; i < kWin; ++i) f->window[i] = sqrtf(f->window[i]);
    f->synthGain = 256.0f / sum;
    FftSetup_Init(&f->fwdFft, kFftLen);
    FftSetup_Init(&f->invFft, kFftLen);
    return f;
}

StftFrame* Stft_CreateHann()
{
    StftFrame* f = NewFrame(1, 1);
    Stft_MakeHann(f->window);
    // The full Hann window is applied on both sides, so the per-sample wolaNorm undoes the uneven
    // overlap of the squared window.
    f->wolaNorm = NewFloats(kWin);
    memcpy(f->wolaNorm, f->window, sizeof(float) * kWin);
    f->synthGain = Stft_MakeWolaNorm(f->wolaNorm);
    FftSetup_Init(&f->fwdFft, kFftLen);
    FftSetup_Init(&f->invFft, kFftLen);
    return f;
}

void Stft_Free(StftFrame* f)
{
    // Null is accepted. Unused channel slots and a null wolaNorm are still null from calloc, so
    // freeing them does nothing.
    if (!f) return;
    FftSetup_Clear(&f->fwdFft);
    FftSetup_Clear(&f->invFft);
    free(f->window);
    free(f->wolaNorm);
    for (float* p : f->olaBuf) free(p);
    for (float* p : f->inHist) free(p);
    for (float* p : f->spec) free(p);
    free(f);
}

void Stft_Analyze(StftFrame* f, const float* in, int32_t channel)
{
    const int32_t c = SelectChannel(channel, f->nIn);
    float* h = f->inHist[c];
    float* s = f->spec[c];
    // The input is taken first, so the caller may reuse its buffer for output.
    memmove(h, h + kHop, sizeof(float) * kHop);
    memcpy(h + kHop, in, sizeof(float) * kHop);
    for (int32_t i = 0; i < kWin; ++i) s[i] = h[i] * f->window[i];
    RealFft_Transform(&f->fwdFft, s, s, kFftForward);
}

void Stft_AnalyzeTwin(StftFrame* f, const float* in, int32_t channel, int32_t twin)
{
    const int32_t c = SelectChannel(channel, f->nIn);
    const int32_t t = SelectChannel(twin, f->nIn);
    float* h = f->inHist[c];
    if (c == t) {
        Stft_Analyze(f, in, c);
        return;
    }
    memmove(h, h + kHop, sizeof(float) * kHop);
    memcpy(h + kHop, in, sizeof(float) * kHop);
    // The spectrum is copied only when both 512-sample histories match bit for bit, so -0 against
    // +0 still transforms. The history was shifted first either way, so it stays current for the
    // next hop.
    if (memcmp(h, f->inHist[t], sizeof(float) * kWin) == 0) {
        memcpy(f->spec[c], f->spec[t], sizeof(float) * kSpecFloats);
        return;
    }
    float* s = f->spec[c];
    for (int32_t i = 0; i < kWin; ++i) s[i] = h[i] * f->window[i];
    RealFft_Transform(&f->fwdFft, s, s, kFftForward);
}

void Stft_AnalyzeFirst(StftFrame* f, const float* in) { Stft_Analyze(f, in, 0); }

void Stft_Synthesize(StftFrame* f, float* out, int32_t channel)
{
    const int32_t c = SelectChannel(channel, f->nOut);
    float* a = Overlap(f, c);
    // Scaled on the way out only: the accumulator itself stays unscaled.
    for (int32_t i = 0; i < kHop; ++i) out[i] = f->synthGain * a[i];
    ShiftOut(a);
}

void Stft_SynthesizeNorm(StftFrame* f, float* out)
{
    assert(f->wolaNorm != nullptr);
    if (!f->wolaNorm) {
        Stft_Synthesize(f, out, 0);
        return;
    }
    float* a = Overlap(f, 0);
    // Only the first 256 entries of wolaNorm are read, one per output sample.
    for (int32_t i = 0; i < kHop; ++i) out[i] = f->wolaNorm[i] * a[i];
    ShiftOut(a);
}
