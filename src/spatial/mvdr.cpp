// MVDR beamformer toward broadside.
//
// Covariance: per bin, Pij = Xi conj(Xj) enters the noise covariance with a
// weight that depends on the frame. In speech frames from near broadside
// (50..130 degrees) only masked bins with little post-filter gain (likely
// noise) enter, at 0.4 x 1/16 per frame; otherwise noise enters at 0.08 x 1/8
// (all bins in a non-speech frame, masked low-gain bins in a speech frame from
// elsewhere). The loaded copy divides the bins below 400 Hz (by 10 or 5) and
// adds 12 to the diagonal, which keeps it invertible. Single precision holds
// the entries of a loud field only to about 2^-24 of its power, so a fixed 12
// vanishes in their rounding: a loud source at broadside (both microphones
// alike) then leaves a matrix that is singular to working precision, and the
// weights grow to 1e9 with opposite signs, silencing the look direction in
// that bin and raising any difference between the microphones by 180 dB
// (talk at broadside reaching both microphones alike, peaks of 0.3 to 0.9:
// |w|^2 up to 1.4e17 and the output 7 to 10 dB too quiet with a fixed 12;
// |w|^2 0.5 and the level unchanged with the loading below). So the loading
// is at least 2^-17 of the trace, 128 times the rounding; below a trace of
// about 1.6e6 (a diffuse field under -50 dBFS) it stays 12.
//
// Weights: w = R^-1 a / (a^H R^-1 a), formed through the regularised inverse.
// The 1e-15 guards of that route are absolute, so on the spectra's scale
// (x 32768) a loud noise field shrinks the distortionless term below them and
// the look direction loses gain (tens of dB at -20 dBFS), and the
// determinant's square overflows single precision for louder fields still.
// Where the guard would cost more than 1 % (0.09 dB), the weights are formed as
// adj(R) a / Re(a^H adj(R) a) in double precision instead: the determinant
// cancels, so they are the same at any level. Quieter fields keep the
// inverse's weights bit for bit.
#include "spatial/mvdr.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsp/simd.h"

namespace {

constexpr int kLowBins = 13;           // bins below 400 Hz (k < 12.8)
constexpr float kLoading = 12.0f;
constexpr float kRelativeLoading = 1.0f / 131072.0f;    // 2^-17 of the trace
constexpr float kTrustedResponse = 1e-13f;  // |D|^2 at which the 1e-15 guard costs 1 %

void Identity(Cmat2* m)
{
    memset(m, 0, sizeof(*m));
    m->v[0] = 1.0f;
    m->v[6] = 1.0f;
}

#ifndef MURMEX_SIMD
// Xi conj(Xj)
void Cross(float ir, float ii, float jr, float ji, float* re, float* im)
{
    *re = ir * jr + ii * ji;
    *im = ii * jr - ir * ji;
}
#endif

void CMul(float ar, float ai, float br, float bi, float* re, float* im)
{
    *re = ar * br - ai * bi;
    *im = ar * bi + ai * br;
}

}  // namespace

MvdrState* Mvdr_Create()
{
    auto* s = static_cast<MvdrState*>(calloc(1, sizeof(MvdrState)));
    s->stft = Stft_Create(2, 1);
    // Broadside in single precision is not exactly pi/2, so the delays are
    // about +-3.2e-12 s and every entry is 1 + (under 2e-7) i.
    const float theta = static_cast<float>(kPi / 2.0);
    const float ux = cosf(theta), uy = sinf(theta);
    const float pos[2] = {kMic1PosM, kMic2PosM};
    float tau[2];
    for (int m = 0; m < 2; ++m) {
        const float proj = pos[m] * ux + 0.0f * uy;
        tau[m] = static_cast<float>(-static_cast<double>(proj) / kSoundSpeedMps);
    }
    for (int k = 0; k < kBins; ++k) {
        const float f = kBinHz * static_cast<float>(k);
        for (int m = 0; m < 2; ++m) {
            const float phi = static_cast<float>(-2.0 * kPi * static_cast<double>(f) * static_cast<double>(tau[m]));
            s->steering[k][2 * m] = cosf(phi);
            s->steering[k][2 * m + 1] = sinf(phi);
        }
        Identity(&s->noiseCov[k]);
        Identity(&s->loadedCov[k]);
        Identity(&s->invCov[k]);
        for (int i = 0; i < 4; ++i) s->weights[k][i] = (i % 2 == 0) ? 0.5f : 0.0f;
    }
    return s;
}

void Mvdr_UpdateCovariance(MvdrState* s, const float* pair, float doaDeg, int32_t speech, const float* mask,
                           const float* gains)
{
    const float* x[2] = {pair, pair + kSpecFloats};
    const bool target = speech == 1 && doaDeg >= 50.0f && doaDeg <= 130.0f;
    const double keep = target ? 0.6 : 0.92;
    const double take = target ? 0.4 : 0.08;
    const float lowDiv = target ? 10.0f : 5.0f;
    for (int k = 0; k < kBins; ++k) {
        // The new term's weight, applied as mask, indicator, constant in turn.
        float w[3];
        int nw;
        if (target) {
            w[0] = mask[k];
            w[1] = static_cast<double>(gains[k]) < 0.15 ? 1.0f : 0.0f;
            w[2] = 0.0625f;
            nw = 3;
        } else if (speech == 1) {
            w[0] = mask[k];
            w[1] = gains[k] < 0.25f ? 1.0f : 0.0f;
            w[2] = 0.125f;
            nw = 3;
        } else {
            w[0] = 0.125f;
            nw = 1;
        }
        Cmat2& nc = s->noiseCov[k];
#ifdef MURMEX_SIMD
        // The four products Xi conj(Xj) as two vectors (entries 0-3 and 4-7
        // of the matrix), each lane with Cross's arithmetic: a - b is a + (-b).
        {
            const float ar = x[0][2 * k], ai = x[0][2 * k + 1], br = x[1][2 * k], bi = x[1][2 * k + 1];
            const __m128 oddSign = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0));
            const __m128 jr = _mm_set_ps(br, br, ar, ar), ji = _mm_set_ps(bi, bi, ai, ai);
            __m128 rows[2];
            const float ir[2] = {ar, br}, ii[2] = {ai, bi};
            for (int i = 0; i < 2; ++i) {
                const __m128 first = _mm_mul_ps(_mm_set_ps(ii[i], ir[i], ii[i], ir[i]), jr);
                const __m128 second = _mm_mul_ps(_mm_set_ps(ir[i], ii[i], ir[i], ii[i]), ji);
                __m128 v = _mm_add_ps(first, _mm_xor_ps(second, oddSign));
                for (int t = 0; t < nw; ++t) v = _mm_mul_ps(v, _mm_set1_ps(w[t]));
                rows[i] = v;
            }
            const __m128d kd = _mm_set1_pd(keep), td = _mm_set1_pd(take);
            for (int i = 0; i < 2; ++i) {
                float* e = nc.v + 4 * i;
                const __m128 old = _mm_loadu_ps(e);
                const __m128d lo = _mm_add_pd(_mm_mul_pd(kd, _mm_cvtps_pd(old)), _mm_mul_pd(td, _mm_cvtps_pd(rows[i])));
                const __m128d hi = _mm_add_pd(_mm_mul_pd(kd, _mm_cvtps_pd(_mm_movehl_ps(old, old))),
                                              _mm_mul_pd(td, _mm_cvtps_pd(_mm_movehl_ps(rows[i], rows[i]))));
                _mm_storeu_ps(e, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
            }
        }
#else
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) {
                float re, im;
                Cross(x[i][2 * k], x[i][2 * k + 1], x[j][2 * k], x[j][2 * k + 1], &re, &im);
                for (int t = 0; t < nw; ++t) {
                    re = re * w[t];
                    im = im * w[t];
                }
                float* e = &nc.v[4 * i + 2 * j];
                e[0] = static_cast<float>(keep * static_cast<double>(e[0]) + take * static_cast<double>(re));
                e[1] = static_cast<float>(keep * static_cast<double>(e[1]) + take * static_cast<double>(im));
            }
        }
#endif
        Cmat2& lc = s->loadedCov[k];
        lc = nc;
        if (k < kLowBins)
            for (float& v : lc.v) v = v / lowDiv;
        const float loading = std::max(kLoading, (lc.v[0] + lc.v[6]) * kRelativeLoading);
        lc.v[0] = lc.v[0] + loading;
        lc.v[6] = lc.v[6] + loading;
    }
}

void Cmat2_Inverse(const Cmat2* m, Cmat2* inv)
{
    const float* r = m->v;
    float adr, adi, bcr, bci;
    CMul(r[0], r[1], r[6], r[7], &adr, &adi);
    CMul(r[2], r[3], r[4], r[5], &bcr, &bci);
    const float detR = (adr - bcr) + 1e-15f;
    const float detI = adi - bci;
    const float n = detR * detR + detI * detI;
    const double nd = static_cast<double>(n) + 1e-15;
    const float ir = static_cast<float>(static_cast<double>(detR) / nd);
    const float ii = static_cast<float>(-static_cast<double>(detI) / nd);
    // (1/det) [[d, -b], [-c, a]]
    const float adj[8] = {r[6], r[7], -r[2], -r[3], -r[4], -r[5], r[0], r[1]};
    for (int e = 0; e < 4; ++e) CMul(ir, ii, adj[2 * e], adj[2 * e + 1], &inv->v[2 * e], &inv->v[2 * e + 1]);
}

int32_t Mvdr_Weights(const Cmat2* inverse, const float* a, float* w)
{
    const float* ri = inverse->v;
    float p0r, p0i, p1r, p1i;
    float b[4];
    CMul(ri[0], ri[1], a[0], a[1], &p0r, &p0i);
    CMul(ri[2], ri[3], a[2], a[3], &p1r, &p1i);
    b[0] = p0r + p1r;
    b[1] = p0i + p1i;
    CMul(ri[4], ri[5], a[0], a[1], &p0r, &p0i);
    CMul(ri[6], ri[7], a[2], a[3], &p1r, &p1i);
    b[2] = p0r + p1r;
    b[3] = p0i + p1i;
    // D = conj(a0) b0 + conj(a1) b1
    CMul(a[0], -a[1], b[0], b[1], &p0r, &p0i);
    CMul(a[2], -a[3], b[2], b[3], &p1r, &p1i);
    const float dr = p0r + p1r, di = p0i + p1i;
    const float d2 = dr * dr + di * di;
    const double den = static_cast<double>(d2) + 1e-15;
    for (int i = 0; i < 2; ++i) {
        float nr, ni;
        CMul(b[2 * i], b[2 * i + 1], dr, -di, &nr, &ni);
        w[2 * i] = static_cast<float>(static_cast<double>(nr) / den);
        w[2 * i + 1] = static_cast<float>(static_cast<double>(ni) / den);
    }
    return d2 >= kTrustedResponse && std::isfinite(d2) ? 1 : 0;
}

namespace {

// w = adj(R) a / Re(a^H adj(R) a), which equals R^-1 a / (a^H R^-1 a) without
// forming the determinant; (0.5, 0.5), the plain average, where the
// distortionless term vanishes or is not finite.
void LevelFreeWeights(const Cmat2* m, const float* a, float* w)
{
    const float* r = m->v;
    // adj(R) = [[d, -b], [-c, a]]
    const double adj[8] = {r[6], r[7], -r[2], -r[3], -r[4], -r[5], r[0], r[1]};
    double b[4];
    for (int i = 0; i < 2; ++i) {
        const double* row = adj + 4 * i;
        b[2 * i] = row[0] * a[0] - row[1] * a[1] + row[2] * a[2] - row[3] * a[3];
        b[2 * i + 1] = row[0] * a[1] + row[1] * a[0] + row[2] * a[3] + row[3] * a[2];
    }
    const double q = static_cast<double>(a[0]) * b[0] + static_cast<double>(a[1]) * b[1] +
                     static_cast<double>(a[2]) * b[2] + static_cast<double>(a[3]) * b[3];
    if (!(q > 0.0) || !std::isfinite(q)) {
        w[0] = w[2] = 0.5f;
        w[1] = w[3] = 0.0f;
        return;
    }
    for (int i = 0; i < 4; ++i) w[i] = static_cast<float>(b[i] / q);
}

}  // namespace

void Mvdr_BinWeights(MvdrState* s, int32_t k)
{
    Cmat2_Inverse(&s->loadedCov[k], &s->invCov[k]);
    if (!Mvdr_Weights(&s->invCov[k], s->steering[k], s->weights[k]))
        LevelFreeWeights(&s->loadedCov[k], s->steering[k], s->weights[k]);
}

void Mvdr_Free(MvdrState* s)
{
    if (!s) return;
    Stft_Free(s->stft);
    free(s);
}
