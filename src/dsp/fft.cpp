// Real FFT: speexdsp's FFTPACK real transform (half-complex order
// [R0, R1, I1, ..., R(n/2)]) repacked in place to and from interleaved bins.
#include "dsp/fft.h"

#include <cstddef>
#include <cstring>

#include "dsp/fft_radix.h"
#include "dsp/fftpack.h"

static_assert(sizeof(FftSetup) == sizeof(drft_lookup), "FftSetup mirrors drft_lookup");
static_assert(offsetof(FftSetup, trig) == offsetof(drft_lookup, trigcache), "trig");
static_assert(offsetof(FftSetup, factors) == offsetof(drft_lookup, splitcache), "factors");

namespace {

// The facility is handed a view of the set-up rather than a cast pointer, so
// no object is ever accessed through an unrelated type.
drft_lookup View(const FftSetup* s) { return drft_lookup{s->n, s->trig, s->factors}; }

}  // namespace

void FftSetup_Init(FftSetup* setup, int32_t n)
{
    drft_lookup l{};
    spx_drft_init(&l, n);
    setup->n = l.n;
    setup->trig = l.trigcache;
    setup->factors = l.splitcache;
}

void FftSetup_Clear(FftSetup* setup)
{
    drft_lookup l = View(setup);
    spx_drft_clear(&l);
    setup->trig = nullptr;
    setup->factors = nullptr;
}

void RealFft_Transform(FftSetup* setup, const float* in, float* out, int32_t direction)
{
    const int32_t n = setup->n;
    // The facility's passes four butterflies at a time, same results bit for
    // bit (dsp/fft_radix.h); the set-up's scratch area serves them too.
    const FftPlan* plan = FftPlan_For(n);
    if (plan && direction == kFftForward) {
        // Straight into place: half-complex value h lands at out[h + 1].
        FftPlan_Forward(plan, in, out + 1, setup->trig);
        out[0] = out[1];
        out[1] = 0.0f;
        out[n + 1] = 0.0f;
        return;
    }
    if (plan && direction == kFftInverse) {
        const float dc = in[0];
        memmove(out + 1, in + 2, sizeof(float) * static_cast<size_t>(n - 1));
        out[0] = dc;
        out[n] = 0.0f;
        out[n + 1] = 0.0f;
        FftPlan_Backward(plan, out, out, setup->trig);
        // Planned lengths are powers of two, so 1/n is exact and multiplying
        // by it rounds exactly as dividing by n does.
        const float inv = 1.0f / static_cast<float>(n);
        for (int32_t i = 0; i < n; ++i) out[i] = out[i] * inv;
        return;
    }
    if (direction == kFftForward) {
        if (in != out)
            for (int32_t i = 0; i < n; ++i) out[i] = in[i];
        if (n != 1) {
            drft_lookup l = View(setup);
            spx_drft_forward(&l, out);
        }
        // Top down, so every value moves before its slot is overwritten.
        for (int32_t i = n - 1; i >= 1; --i) out[i + 1] = out[i];
        out[1] = 0.0f;
        out[n + 1] = 0.0f;
    } else if (direction == kFftInverse) {
        // Bottom up drops Im(DC) and slides the rest down into half-complex
        // order; in[i] is always read before out[i - 1] can alias it.
        for (int32_t i = 2; i <= n; ++i) out[i - 1] = in[i];
        out[0] = in[0];
        out[n] = 0.0f;
        out[n + 1] = 0.0f;
        if (n != 1) {
            drft_lookup l = View(setup);
            spx_drft_backward(&l, out);
        }
        const float fn = static_cast<float>(n);
        for (int32_t i = 0; i < n; ++i) out[i] = out[i] / fn;
    }
}
