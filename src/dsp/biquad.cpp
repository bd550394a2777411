// Direct-form-I biquad sections (y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2,
// accumulated left to right in single precision) banked per channel, the
// Audio EQ Cookbook design of one section at 16 kHz, and the two fixed
// high-pass tables.
//
// Deliberate deviation: a band the cookbook cannot design at 16 kHz (frequency
// at or above Nyquist or not positive, q not positive, a non-finite input, or
// coefficients that come out non-finite or outside the stability triangle)
// becomes a flat section instead of a filter that rings, explodes or emits NaN
// for the rest of the call. Hosts do send such bands.
#include "dsp/biquad.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Sixth-order high-pass at 16 kHz: about -17.6 dB at 50 Hz, flat above 150 Hz.
const BiquadCoef CoreHpfCoefs[3] = {
    {0.94827884f, -1.9021631f, 0.9538954f, -1.9475406f, 0.94827664f},
    {1.0f, -1.9941195f, 0.994131f, -1.961128f, 0.96186924f},
    {1.0f, -1.9999692f, 0.99998087f, -1.9851229f, 0.98587316f},
};

// Second-order Butterworth high-pass, -3 dB at 120 Hz at 16 kHz.
const BiquadCoef DownlinkHpfCoefs[1] = {
    {0.9672273f, -1.9344546f, 0.9672273f, -1.9333802f, 0.9355289f},
};

namespace {

constexpr BiquadCoef kIdentity = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
constexpr int32_t kDesignRate = 16000;

inline float Step(float x, const BiquadCoef& c, BiquadState& s)
{
    const float y = (((c.b0 * x + c.b1 * s.x1) + c.b2 * s.x2) - c.a1 * s.y1) - c.a2 * s.y2;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

void SetIdentity(float b[3], float a[2])
{
    b[0] = kIdentity.b0;
    b[1] = kIdentity.b1;
    b[2] = kIdentity.b2;
    a[0] = kIdentity.a1;
    a[1] = kIdentity.a2;
}

bool Finite(const BiquadState& s)
{
    return std::isfinite(s.x1) && std::isfinite(s.x2) && std::isfinite(s.y1) && std::isfinite(s.y2);
}

// Poles strictly inside the unit circle: |a2| < 1 and |a1| < 1 + a2.
bool Stable(float a1, float a2) { return std::fabs(a2) < 1.0f && std::fabs(a1) < 1.0f + a2; }

}  // namespace

BiquadCascade* Biquad_Create(int32_t channels, int32_t sections, const BiquadCoef* coefs)
{
    auto* c = static_cast<BiquadCascade*>(calloc(1, sizeof(BiquadCascade)));
    c->channels = channels;
    c->sections = sections;
    c->coefs = static_cast<BiquadCoef*>(calloc(sections, sizeof(BiquadCoef)));
    c->state = static_cast<BiquadState*>(calloc(static_cast<size_t>(channels) * sections, sizeof(BiquadState)));
    c->coefBytes = sections * static_cast<int32_t>(sizeof(BiquadCoef));
    c->stateBytes = channels * sections * static_cast<int32_t>(sizeof(BiquadState));
    for (int32_t s = 0; s < sections; ++s) c->coefs[s] = coefs ? coefs[s] : kIdentity;
    return c;
}

void Biquad_Free(BiquadCascade* cascade)
{
    if (!cascade) return;
    free(cascade->state);
    free(cascade->coefs);
    free(cascade);
}

float Biquad_ProcessSample(float x, const BiquadCoef* coefs, BiquadState* state, int32_t sections)
{
    for (int32_t s = 0; s < sections; ++s) x = Step(x, coefs[s], state[s]);
    return x;
}

int32_t Biquad_Process(BiquadCascade* cascade, const float* in, float* out, BiquadState* state, int32_t count)
{
    const int32_t sections = cascade->sections;
    if (sections == 1) {
        const BiquadCoef c = cascade->coefs[0];
        BiquadState s = *state;
        for (int32_t i = 0; i < count; ++i) out[i] = Step(in[i], c, s);
        *state = Finite(s) ? s : BiquadState{};
    } else {
        for (int32_t i = 0; i < count; ++i) out[i] = Biquad_ProcessSample(in[i], cascade->coefs, state, sections);
        for (int32_t k = 0; k < sections; ++k)
            if (!Finite(state[k])) state[k] = BiquadState{};
    }
    return 0;
}

void Biquad_Design(int32_t type, int32_t freqHz, float gainDb, float q, float b[3], float a[2])
{
    SetIdentity(b, a);
    if (type < 1 || type > 9) return;
    if (freqHz <= 0 || freqHz >= kDesignRate / 2 || !(q > 0.0f) || !std::isfinite(q)) return;

    const float w0 = static_cast<float>(freqHz * 6.283185307179586 / kDesignRate);
    const float c = cosf(w0);
    const float s = sinf(w0);
    const float alpha = s / (q + q);
    float A = 1.0f, sqrtA = 1.0f;
    if (type >= 3 && type <= 5) {
        A = powf(10.0f, static_cast<float>(static_cast<double>(gainDb) / 40.0));
        sqrtA = sqrtf(A);
    }

    float b0, b1, b2, a0, a1, a2;
    switch (type) {
    case 1:
        b0 = (1.0f - c) / 2.0f;
        b1 = 1.0f - c;
        b2 = (1.0f - c) / 2.0f;
        a0 = 1.0f + alpha;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha;
        break;
    case 2:
        b0 = (1.0f + c) / 2.0f;
        b1 = -(1.0f + c);
        b2 = (1.0f + c) / 2.0f;
        a0 = 1.0f + alpha;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha;
        break;
    case 3:
        b0 = 1.0f + alpha * A;
        b1 = -2.0f * c;
        b2 = 1.0f - alpha * A;
        a0 = 1.0f + alpha / A;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha / A;
        break;
    case 4: {
        const float k = 2.0f * sqrtA * alpha;
        b0 = A * (((A + 1.0f) - (A - 1.0f) * c) + k);
        b1 = 2.0f * A * ((A - 1.0f) - (A + 1.0f) * c);
        b2 = A * (((A + 1.0f) - (A - 1.0f) * c) - k);
        a0 = ((A + 1.0f) + (A - 1.0f) * c) + k;
        a1 = -2.0f * ((A - 1.0f) + (A + 1.0f) * c);
        a2 = ((A + 1.0f) + (A - 1.0f) * c) - k;
        break;
    }
    case 5: {
        const float k = 2.0f * sqrtA * alpha;
        b0 = A * (((A + 1.0f) + (A - 1.0f) * c) + k);
        b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c);
        b2 = A * (((A + 1.0f) + (A - 1.0f) * c) - k);
        a0 = ((A + 1.0f) - (A - 1.0f) * c) + k;
        a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * c);
        a2 = ((A + 1.0f) - (A - 1.0f) * c) - k;
        break;
    }
    case 6:
        b0 = q * alpha;
        b1 = 0.0f;
        b2 = -q * alpha;
        a0 = 1.0f + alpha;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha;
        break;
    case 7:
        b0 = alpha;
        b1 = 0.0f;
        b2 = -alpha;
        a0 = 1.0f + alpha;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha;
        break;
    case 8:
        b0 = 1.0f;
        b1 = -2.0f * c;
        b2 = 1.0f;
        a0 = 1.0f + alpha;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha;
        break;
    default:    // 9
        b0 = 1.0f - alpha;
        b1 = -2.0f * c;
        b2 = 1.0f + alpha;
        a0 = 1.0f + alpha;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha;
        break;
    }

    const float nb0 = b0 / a0, nb1 = b1 / a0, nb2 = b2 / a0, na1 = a1 / a0, na2 = a2 / a0;
    const bool finite = std::isfinite(nb0) && std::isfinite(nb1) && std::isfinite(nb2) && std::isfinite(na1) &&
                        std::isfinite(na2);
    if (!finite || !Stable(na1, na2)) return;
    b[0] = nb0;
    b[1] = nb1;
    b[2] = nb2;
    a[0] = na1;
    a[1] = na2;
}
