// FFTPACK's real radix-4 and radix-2 passes with independent butterflies in
// the four lanes of a vector. Every expression below is the facility's own,
// operand for operand, so each output value is computed exactly as there.
//
// Layout conventions (FFTPACK's): a pass with `ido` values per block and `l1`
// blocks reads cc and writes ch; t0 = l1 * ido. The twiddle factors of a
// pass are pairs (cos, sin) for i = 2, 4, ..., ido - 2, kept here split into
// their cosines (wr) and sines (wi), one per butterfly.
#include "dsp/fft_radix.h"

#include <cstdlib>
#include <vector>

#include "dsp/fftpack.h"
#include "dsp/simd.h"


namespace {

// Used only in the forward radix-4 step for element ido - 1 of each block (even ido), where the
// two odd quarters are combined through ±kHalfSqrt2 instead of a table twiddle; the backward pass
// uses kSqrt2 in the same place.
constexpr float kHalfSqrt2 = .70710678118654752f;
constexpr float kSqrt2 = 1.414213562373095f;
// Longest length MakePlan accepts, and the size of Run's stack buffer, so no plan's pass can write
// past that buffer.
constexpr int32_t kMaxLen = 1024;

// Slot j serves the quarter at offset (j + 1) * t0 (inputs forward, outputs backward); radix 2
// uses slot 0 only, radix 4 all three. Entry m belongs to butterfly i = 2m + 2.
struct Twiddles {
    const float* wr[3];
    const float* wi[3];
};

// ido and l1 give the pass shape; for the passes MakePlan builds, l1 * radix * ido equals n. w
// points into the owning plan's store.
struct Pass {
    int radix;
    int ido;
    int l1;
    Twiddles w;
};

}  // namespace

// Passes are kept in the order Run executes them; every Pass::w pointer refers into store, so
// store must not grow once MakePlan has set them.
struct FftPlan {
    int32_t n;
    std::vector<Pass> forward;
    std::vector<Pass> backward;
    std::vector<float> store;   // the split twiddles the passes point into
};

namespace {

// ---- forward radix 4 -------------------------------------------------------

void Forward4Scalar(int ido, int l1, const float* cc, float* ch, const Twiddles& w)
{
    // Input block k has four quarters spaced t0 apart, cc[k ido + q t0]; output block k is 4 ido
    // contiguous floats from ch[4 k ido].
    const int t0 = l1 * ido;
    for (int k = 0; k < l1; ++k) {
        // Element 0 of every block goes to outputs 0, 2 ido - 1, 2 ido and 4 ido - 1 of its output
        // block. Example: ido = 1, l1 = 2, k = 1 reads cc[1], cc[3], cc[5], cc[7] and writes
        // ch[4..7].
        const int t3 = k * ido, t1 = t3 + t0, t4 = t3 + 2 * t0, t2 = t3 + 3 * t0;
        const float tr1 = cc[t1] + cc[t2];
        const float tr2 = cc[t3] + cc[t4];
        const int t5 = 4 * k * ido;
        ch[t5] = tr1 + tr2;
        ch[4 * ido + t5 - 1] = tr2 - tr1;
        ch[t5 + 2 * ido - 1] = cc[t3] - cc[t4];
        ch[t5 + 2 * ido] = cc[t2] - cc[t1];
    }
    if (ido < 2) return;
    // Only ido > 2 has middle butterflies; ido == 2 skips to the last-element loop.
    if (ido > 2) {
        for (int k = 0; k < l1; ++k) {
            for (int i = 2; i < ido; i += 2) {
                // m indexes the split twiddles: i = 2 uses entry 0, i = 4 entry 1.
                const int m = i / 2 - 1;
                const int t2 = k * ido + i;
                const int t4 = 4 * k * ido + i;
                // Each butterfly writes one pair ascending from the block start (t4) and one
                // descending from the middle (t5). For ido = 8, k = 0, i = 2: ch[1], ch[2],
                // ch[13], ch[14], and t6 further on ch[17], ch[18], ch[29], ch[30].
                const int t5 = 4 * k * ido + 2 * ido - i;
                const int t6 = 2 * ido;
                const float* c1 = cc + t2 + t0;
                const float* c2 = c1 + t0;
                const float* c3 = c2 + t0;
                // The three upper quarters are rotated by their twiddle sets, with c[-1] as real
                // and c[0] as imaginary part; quarter 0 at t2 enters unrotated.
                const float cr2 = w.wr[0][m] * c1[-1] + w.wi[0][m] * c1[0];
                const float ci2 = w.wr[0][m] * c1[0] - w.wi[0][m] * c1[-1];
                const float cr3 = w.wr[1][m] * c2[-1] + w.wi[1][m] * c2[0];
                const float ci3 = w.wr[1][m] * c2[0] - w.wi[1][m] * c2[-1];
                const float cr4 = w.wr[2][m] * c3[-1] + w.wi[2][m] * c3[0];
                const float ci4 = w.wr[2][m] * c3[0] - w.wi[2][m] * c3[-1];
                const float tr1 = cr2 + cr4;
                const float tr4 = cr4 - cr2;
                const float ti1 = ci2 + ci4;
                const float ti4 = ci2 - ci4;
                const float ti2 = cc[t2] + ci3;
                const float ti3 = cc[t2] - ci3;
                const float tr2 = cc[t2 - 1] + cr3;
                const float tr3 = cc[t2 - 1] - cr3;
                ch[t4 - 1] = tr1 + tr2;
                ch[t4] = ti1 + ti2;
                ch[t5 - 1] = tr3 - ti4;
                ch[t5] = tr4 - ti3;
                ch[t4 + t6 - 1] = ti4 + tr3;
                ch[t4 + t6] = tr4 + ti3;
                ch[t5 + t6 - 1] = tr2 - tr1;
                ch[t5 + t6] = ti1 - ti2;
            }
        }
        // Odd ido has no element ido - 1, so the last-element loop runs only for even ido.
        if (ido & 1) return;
    }
    // Element ido - 1 of each quarter: quarters 1 and 3 meet through ±kHalfSqrt2, while quarters 0
    // and 2 pass through with signs.
    for (int k = 0; k < l1; ++k) {
        const int t1 = t0 + ido - 1 + k * ido, t2 = t1 + 2 * t0;
        const int t4 = ido + 4 * k * ido, t5 = 2 * ido, t6 = ido + k * ido;
        const float ti1 = -kHalfSqrt2 * (cc[t1] + cc[t2]);
        const float tr1 = kHalfSqrt2 * (cc[t1] - cc[t2]);
        ch[t4 - 1] = tr1 + cc[t6 - 1];
        ch[t4 + t5 - 1] = cc[t6 - 1] - tr1;
        ch[t4] = ti1 - cc[t1 + t0];
        ch[t4 + t5] = ti1 + cc[t1 + t0];
    }
}

#ifdef MURMEX_SIMD

// Lanes reversed to 3, 2, 1, 0: mirrored positions move down in memory as i grows, so a group's
// lanes must be reversed to line up with them.
inline __m128 Reverse(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }

// Four butterflies i, i + 2, i + 4, i + 6 of block k.
inline void Forward4Group(int ido, int t0, int k, int i, int m, const float* cc, float* ch, const Twiddles& w)
{
    // Lane j of every vector is butterfly i + 2j and twiddle entry m + j; ForGroups keeps m + 3
    // within the count, so twiddle loads stay inside each set.
    const int t2 = k * ido + i;
    __m128 c0r, c0i, c1r, c1i, c2r, c2i, c3r, c3i;
    // Each load covers the pairs of the four butterflies in one quarter, from the real part cc[t2
    // - 1]; the r and i vectors stand where the scalar code uses c[-1] and c[0].
    Simd_LoadBins(cc + t2 - 1, &c0r, &c0i);
    Simd_LoadBins(cc + t2 - 1 + t0, &c1r, &c1i);
    Simd_LoadBins(cc + t2 - 1 + 2 * t0, &c2r, &c2i);
    Simd_LoadBins(cc + t2 - 1 + 3 * t0, &c3r, &c3i);
    const __m128 w1r = _mm_loadu_ps(w.wr[0] + m), w1i = _mm_loadu_ps(w.wi[0] + m);
    const __m128 w2r = _mm_loadu_ps(w.wr[1] + m), w2i = _mm_loadu_ps(w.wi[1] + m);
    const __m128 w3r = _mm_loadu_ps(w.wr[2] + m), w3i = _mm_loadu_ps(w.wi[2] + m);
    const __m128 cr2 = _mm_add_ps(_mm_mul_ps(w1r, c1r), _mm_mul_ps(w1i, c1i));
    const __m128 ci2 = _mm_sub_ps(_mm_mul_ps(w1r, c1i), _mm_mul_ps(w1i, c1r));
    const __m128 cr3 = _mm_add_ps(_mm_mul_ps(w2r, c2r), _mm_mul_ps(w2i, c2i));
    const __m128 ci3 = _mm_sub_ps(_mm_mul_ps(w2r, c2i), _mm_mul_ps(w2i, c2r));
    const __m128 cr4 = _mm_add_ps(_mm_mul_ps(w3r, c3r), _mm_mul_ps(w3i, c3i));
    const __m128 ci4 = _mm_sub_ps(_mm_mul_ps(w3r, c3i), _mm_mul_ps(w3i, c3r));
    const __m128 tr1 = _mm_add_ps(cr2, cr4);
    const __m128 tr4 = _mm_sub_ps(cr4, cr2);
    const __m128 ti1 = _mm_add_ps(ci2, ci4);
    const __m128 ti4 = _mm_sub_ps(ci2, ci4);
    const __m128 ti2 = _mm_add_ps(c0i, ci3);
    const __m128 ti3 = _mm_sub_ps(c0i, ci3);
    const __m128 tr2 = _mm_add_ps(c0r, cr3);
    const __m128 tr3 = _mm_sub_ps(c0r, cr3);
    const int t4 = 4 * k * ido + i;
    const int t5low = 4 * k * ido + 2 * ido - i - 6;   // the pair of butterfly i + 6
    const int t6 = 2 * ido;
    Simd_StoreBins(ch + t4 - 1, _mm_add_ps(tr1, tr2), _mm_add_ps(ti1, ti2));
    // Example for the mirrored stores: ido = 16, k = 0, i = 2 gives t5low = 24, so ch[23..30] gets
    // butterflies 8, 6, 4, 2 in address order, matching the scalar t5 values 24, 26, 28, 30.
    Simd_StoreBins(ch + t5low - 1, Reverse(_mm_sub_ps(tr3, ti4)), Reverse(_mm_sub_ps(tr4, ti3)));
    Simd_StoreBins(ch + t4 + t6 - 1, _mm_add_ps(ti4, tr3), _mm_add_ps(tr4, ti3));
    Simd_StoreBins(ch + t5low + t6 - 1, Reverse(_mm_sub_ps(tr2, tr1)), Reverse(_mm_sub_ps(ti1, ti2)));
}

// Runs `body(i, m)` over butterflies i = 2 .. ido - 2 in groups of four; the
// last group is moved back to end at ido - 2, recomputing a few butterflies
// (each writes the same values again). Needs at least four butterflies.
template <typename Body>
inline void ForGroups(int ido, Body body)
{
    // Example: ido = 12 gives count = 5; the loop runs m = 0 (i = 2..8), the tail m = 1 (i =
    // 4..10), redoing butterflies 4, 6, 8. ido = 10 gives count = 4 and no tail. Callers enter
    // only with ido >= 10, keeping count >= 4.
    const int count = ido / 2 - 1;
    for (int m = 0; m + 4 <= count; m += 4) body(2 + 2 * m, m);
    if (count % 4 != 0) body(2 + 2 * (count - 4), count - 4);
}

void Forward4(int ido, int l1, const float* cc, float* ch, const Twiddles& w)
{
    // Dispatch by shape: ido 1 or 4 with l1 a multiple of four put one block per lane; odd ido or
    // ido < 10 otherwise go scalar; the rest vectorise middle butterflies within each block.
    const int t0 = l1 * ido;
    // ido == 1: quarter q of block k is cc[k + q t0], so x0..x3 hold the quarters of blocks k..k+3
    // in lanes 0..3.
    if (ido == 1 && l1 % 4 == 0) {
        for (int k = 0; k < l1; k += 4) {
            const __m128 x0 = _mm_loadu_ps(cc + k), x1 = _mm_loadu_ps(cc + k + t0);
            const __m128 x2 = _mm_loadu_ps(cc + k + 2 * t0), x3 = _mm_loadu_ps(cc + k + 3 * t0);
            const __m128 tr1 = _mm_add_ps(x1, x3);
            const __m128 tr2 = _mm_add_ps(x0, x2);
            __m128 p0 = _mm_add_ps(tr1, tr2), p1 = _mm_sub_ps(x0, x2), p2 = _mm_sub_ps(x3, x1),
                   p3 = _mm_sub_ps(tr2, tr1);
            // p0..p3 are outputs 0..3 for four blocks; after the transpose block k + j's outputs
            // sit together and go to ch[4(k + j)], as the scalar ch[t5] .. ch[t5 + 3].
            _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
            _mm_storeu_ps(ch + 4 * k, p0);
            _mm_storeu_ps(ch + 4 * k + 4, p1);
            _mm_storeu_ps(ch + 4 * k + 8, p2);
            _mm_storeu_ps(ch + 4 * k + 12, p3);
        }
        return;
    }
    // ido == 4 has one middle butterfly (i = 2, entry 0), so its twiddles are broadcast and each
    // lane is again one block.
    if (ido == 4 && l1 % 4 == 0) {
        const __m128 w1r = _mm_set1_ps(w.wr[0][0]), w1i = _mm_set1_ps(w.wi[0][0]);
        const __m128 w2r = _mm_set1_ps(w.wr[1][0]), w2i = _mm_set1_ps(w.wi[1][0]);
        const __m128 w3r = _mm_set1_ps(w.wr[2][0]), w3i = _mm_set1_ps(w.wi[2][0]);
        const __m128 h = _mm_set1_ps(kHalfSqrt2), minusH = _mm_set1_ps(-kHalfSqrt2);
        for (int k = 0; k < l1; k += 4) {
            __m128 v[4][4];     // v[j][q]: cc[j t0 + 4 k + q], lanes k .. k + 3
            for (int j = 0; j < 4; ++j) {
                const float* p = cc + j * t0 + 4 * k;
                v[j][0] = _mm_loadu_ps(p);
                v[j][1] = _mm_loadu_ps(p + 4);
                v[j][2] = _mm_loadu_ps(p + 8);
                v[j][3] = _mm_loadu_ps(p + 12);
                _MM_TRANSPOSE4_PS(v[j][0], v[j][1], v[j][2], v[j][3]);
            }
            // o[p] is output p of the 16-float output block at the scalar positions for ido = 4:
            // element 0 fills 0, 7, 8, 15; the middle butterfly 1, 2, 5, 6, 9, 10, 13, 14; the
            // last element 3, 4, 11, 12.
            __m128 o[16];
            {
                const __m128 tr1 = _mm_add_ps(v[1][0], v[3][0]);
                const __m128 tr2 = _mm_add_ps(v[0][0], v[2][0]);
                o[0] = _mm_add_ps(tr1, tr2);
                o[15] = _mm_sub_ps(tr2, tr1);
                o[7] = _mm_sub_ps(v[0][0], v[2][0]);
                o[8] = _mm_sub_ps(v[3][0], v[1][0]);
            }
            {
                const __m128 cr2 = _mm_add_ps(_mm_mul_ps(w1r, v[1][1]), _mm_mul_ps(w1i, v[1][2]));
                const __m128 ci2 = _mm_sub_ps(_mm_mul_ps(w1r, v[1][2]), _mm_mul_ps(w1i, v[1][1]));
                const __m128 cr3 = _mm_add_ps(_mm_mul_ps(w2r, v[2][1]), _mm_mul_ps(w2i, v[2][2]));
                const __m128 ci3 = _mm_sub_ps(_mm_mul_ps(w2r, v[2][2]), _mm_mul_ps(w2i, v[2][1]));
                const __m128 cr4 = _mm_add_ps(_mm_mul_ps(w3r, v[3][1]), _mm_mul_ps(w3i, v[3][2]));
                const __m128 ci4 = _mm_sub_ps(_mm_mul_ps(w3r, v[3][2]), _mm_mul_ps(w3i, v[3][1]));
                const __m128 tr1 = _mm_add_ps(cr2, cr4);
                const __m128 tr4 = _mm_sub_ps(cr4, cr2);
                const __m128 ti1 = _mm_add_ps(ci2, ci4);
                const __m128 ti4 = _mm_sub_ps(ci2, ci4);
                const __m128 ti2 = _mm_add_ps(v[0][2], ci3);
                const __m128 ti3 = _mm_sub_ps(v[0][2], ci3);
                const __m128 tr2 = _mm_add_ps(v[0][1], cr3);
                const __m128 tr3 = _mm_sub_ps(v[0][1], cr3);
                o[1] = _mm_add_ps(tr1, tr2);
                o[2] = _mm_add_ps(ti1, ti2);
                o[5] = _mm_sub_ps(tr3, ti4);
                o[6] = _mm_sub_ps(tr4, ti3);
                o[9] = _mm_add_ps(ti4, tr3);
                o[10] = _mm_add_ps(tr4, ti3);
                o[13] = _mm_sub_ps(tr2, tr1);
                o[14] = _mm_sub_ps(ti1, ti2);
            }
            {
                const __m128 ti1 = _mm_mul_ps(minusH, _mm_add_ps(v[1][3], v[3][3]));
                const __m128 tr1 = _mm_mul_ps(h, _mm_sub_ps(v[1][3], v[3][3]));
                o[3] = _mm_add_ps(tr1, v[0][3]);
                o[11] = _mm_sub_ps(v[0][3], tr1);
                o[4] = _mm_sub_ps(ti1, v[2][3]);
                o[12] = _mm_add_ps(ti1, v[2][3]);
            }
            // Transposing each run of four turns lanes back into blocks, so row r lands at offset
            // 4r of the output blocks of k..k+3.
            for (int r = 0; r < 4; ++r) {
                __m128 a = o[4 * r], b = o[4 * r + 1], c = o[4 * r + 2], d = o[4 * r + 3];
                _MM_TRANSPOSE4_PS(a, b, c, d);
                _mm_storeu_ps(ch + 16 * k + 4 * r, a);
                _mm_storeu_ps(ch + 16 * (k + 1) + 4 * r, b);
                _mm_storeu_ps(ch + 16 * (k + 2) + 4 * r, c);
                _mm_storeu_ps(ch + 16 * (k + 3) + 4 * r, d);
            }
        }
        return;
    }
    // The grouped loop needs four middle butterflies (ido >= 10) and runs the last-element step
    // without a parity check, so it takes even ido only.
    if (ido < 10 || ido % 2 != 0) {
        Forward4Scalar(ido, l1, cc, ch, w);
        return;
    }
    // Per block, element 0 and element ido - 1 use the scalar pass's expressions; only the middle
    // butterflies run four at a time.
    for (int k = 0; k < l1; ++k) {
        const int t3 = k * ido, t1 = t3 + t0, t4 = t3 + 2 * t0, t2 = t3 + 3 * t0;
        const float tr1 = cc[t1] + cc[t2];
        const float tr2 = cc[t3] + cc[t4];
        const int t5 = 4 * k * ido;
        ch[t5] = tr1 + tr2;
        ch[4 * ido + t5 - 1] = tr2 - tr1;
        ch[t5 + 2 * ido - 1] = cc[t3] - cc[t4];
        ch[t5 + 2 * ido] = cc[t2] - cc[t1];
        ForGroups(ido, [&](int i, int m) { Forward4Group(ido, t0, k, i, m, cc, ch, w); });
        const int u1 = t0 + ido - 1 + k * ido, u2 = u1 + 2 * t0;
        const int u4 = ido + 4 * k * ido, u5 = 2 * ido, u6 = ido + k * ido;
        const float ti1 = -kHalfSqrt2 * (cc[u1] + cc[u2]);
        const float tr1b = kHalfSqrt2 * (cc[u1] - cc[u2]);
        ch[u4 - 1] = tr1b + cc[u6 - 1];
        ch[u4 + u5 - 1] = cc[u6 - 1] - tr1b;
        ch[u4] = ti1 - cc[u1 + t0];
        ch[u4 + u5] = ti1 + cc[u1 + t0];
    }
}

#else

void Forward4(int ido, int l1, const float* cc, float* ch, const Twiddles& w) { Forward4Scalar(ido, l1, cc, ch, w); }

#endif

// ---- forward radix 2 -------------------------------------------------------

inline void Forward2Butterfly(int ido, int t0, int k, int i, int m, const float* cc, float* ch, const Twiddles& w)
{
    // One middle radix-2 butterfly: the upper half (offset t0) is rotated by entry m; the sum
    // lands ascending at t6, the difference mirrored at t4, counted back from the end of the 2 ido
    // output block.
    const int t3 = t0 + k * ido + i;
    const int t4 = 2 * k * ido + 2 * ido - i;
    const int t5 = k * ido + i;
    const int t6 = 2 * k * ido + i;
    const float tr2 = w.wr[0][m] * cc[t3 - 1] + w.wi[0][m] * cc[t3];
    const float ti2 = w.wr[0][m] * cc[t3] - w.wi[0][m] * cc[t3 - 1];
    ch[t6] = cc[t5] + ti2;
    ch[t4] = ti2 - cc[t5];
    ch[t6 - 1] = cc[t5 - 1] + tr2;
    ch[t4 - 1] = cc[t5 - 1] - tr2;
}

void Forward2(int ido, int l1, const float* cc, float* ch, const Twiddles& w)
{
    // Input block k is the halves cc[k ido] and cc[k ido + t0]; output block k is 2 ido floats
    // from ch[2 k ido]. Element 0 gives the block's first and last outputs.
    const int t0 = l1 * ido;
    for (int k = 0; k < l1; ++k) {
        ch[2 * k * ido] = cc[k * ido] + cc[k * ido + t0];
        ch[2 * k * ido + 2 * ido - 1] = cc[k * ido] - cc[k * ido + t0];
    }
    if (ido < 2) return;
    if (ido > 2) {
        for (int k = 0; k < l1; ++k) {
#ifdef MURMEX_SIMD
            // Unlike Forward4, odd ido may take the groups here, since the last-element loop keeps
            // its own parity check.
            if (ido >= 10) {
                ForGroups(ido, [&](int i, int m) {
                    __m128 c3r, c3i, c5r, c5i;
                    // c3 is the upper half, rotated; c5 the lower half, matching cc[t3] and cc[t5]
                    // of Forward2Butterfly.
                    Simd_LoadBins(cc + t0 + k * ido + i - 1, &c3r, &c3i);
                    Simd_LoadBins(cc + k * ido + i - 1, &c5r, &c5i);
                    const __m128 wr = _mm_loadu_ps(w.wr[0] + m), wi = _mm_loadu_ps(w.wi[0] + m);
                    const __m128 tr2 = _mm_add_ps(_mm_mul_ps(wr, c3r), _mm_mul_ps(wi, c3i));
                    const __m128 ti2 = _mm_sub_ps(_mm_mul_ps(wr, c3i), _mm_mul_ps(wi, c3r));
                    Simd_StoreBins(ch + 2 * k * ido + i - 1, _mm_add_ps(c5r, tr2), _mm_add_ps(c5i, ti2));
                    // Mirrored pair of butterfly i + 6, reversed so butterfly i lands highest, as
                    // in Forward4Group.
                    const int t4low = 2 * k * ido + 2 * ido - i - 6;
                    Simd_StoreBins(ch + t4low - 1, Reverse(_mm_sub_ps(c5r, tr2)), Reverse(_mm_sub_ps(ti2, c5i)));
                });
                continue;
            }
#endif
            for (int i = 2; i < ido; i += 2) Forward2Butterfly(ido, t0, k, i, i / 2 - 1, cc, ch, w);
        }
        if (ido % 2 == 1) return;
    }
    // Element ido - 1 for even ido (ido == 2 included): the lower half goes to the block's middle
    // and the negated upper half follows, with no table twiddle.
    for (int k = 0; k < l1; ++k) {
        const int t1 = ido + 2 * k * ido, t2 = ido - 1 + t0 + k * ido, t3 = ido - 1 + k * ido;
        ch[t1] = -cc[t2];
        ch[t1 - 1] = cc[t3];
    }
}

// ---- backward radix 4 ------------------------------------------------------

void Backward4Scalar(int ido, int l1, const float* cc, float* ch, const Twiddles& w)
{
    // Layout reversed from Forward4Scalar: input block k is 4 ido contiguous floats from cc[4 k
    // ido], output quarter q of block k sits at ch[k ido + q t0].
    const int t0 = l1 * ido;
    for (int k = 0; k < l1; ++k) {
        // Element 0 of each block reads inputs 0, 2 ido - 1, 2 ido and 4 ido - 1; the middle two
        // are doubled by adding each to itself.
        const int t3 = 4 * k * ido, t4 = t3 + 2 * ido, t5 = k * ido;
        const float tr3 = cc[t4 - 1] + cc[t4 - 1];
        const float tr4 = cc[t4] + cc[t4];
        const float tr1 = cc[t3] - cc[t4 + 2 * ido - 1];
        const float tr2 = cc[t3] + cc[t4 + 2 * ido - 1];
        ch[t5] = tr2 + tr3;
        ch[t5 + t0] = tr1 - tr4;
        ch[t5 + 2 * t0] = tr2 - tr3;
        ch[t5 + 3 * t0] = tr1 + tr4;
    }
    if (ido < 2) return;
    if (ido > 2) {
        for (int k = 0; k < l1; ++k) {
            for (int i = 2; i < ido; i += 2) {
                const int m = i / 2 - 1;
                // t2 and t3 climb from the block start and middle, t4 and t5 descend from the
                // middle and end, reading back the forward pass's mirrored layout.
                const int t2 = 4 * k * ido + i;
                const int t3 = 4 * k * ido + 2 * ido + i;
                const int t4 = 4 * k * ido + 2 * ido - i;
                const int t5 = 4 * k * ido + 4 * ido - i;
                const int t7 = k * ido + i;
                const float ti1 = cc[t2] + cc[t5];
                const float ti2 = cc[t2] - cc[t5];
                const float ti3 = cc[t3] - cc[t4];
                const float tr4 = cc[t3] + cc[t4];
                const float tr1 = cc[t2 - 1] - cc[t5 - 1];
                const float tr2 = cc[t2 - 1] + cc[t5 - 1];
                const float ti4 = cc[t3 - 1] - cc[t4 - 1];
                const float tr3 = cc[t3 - 1] + cc[t4 - 1];
                ch[t7 - 1] = tr2 + tr3;
                // The sums go unrotated to quarter 0; differences 2, 3, 4 are rotated into
                // quarters 1, 2, 3 by twiddle sets 0, 1, 2, t8 stepping one t0 per quarter.
                const float cr3 = tr2 - tr3;
                ch[t7] = ti2 + ti3;
                const float ci3 = ti2 - ti3;
                const float cr2 = tr1 - tr4;
                const float cr4 = tr1 + tr4;
                const float ci2 = ti1 + ti4;
                const float ci4 = ti1 - ti4;
                int t8 = t7 + t0;
                ch[t8 - 1] = w.wr[0][m] * cr2 - w.wi[0][m] * ci2;
                ch[t8] = w.wr[0][m] * ci2 + w.wi[0][m] * cr2;
                t8 += t0;
                ch[t8 - 1] = w.wr[1][m] * cr3 - w.wi[1][m] * ci3;
                ch[t8] = w.wr[1][m] * ci3 + w.wi[1][m] * cr3;
                t8 += t0;
                ch[t8 - 1] = w.wr[2][m] * cr4 - w.wi[2][m] * ci4;
                ch[t8] = w.wr[2][m] * ci4 + w.wi[2][m] * cr4;
            }
        }
        if (ido % 2 == 1) return;
    }
    // Element ido - 1 of even-length blocks: input pairs at ido - 1 and 3 ido - 1 give quarters 0
    // and 2 by doubling, and 1 and 3 through ±kSqrt2.
    for (int k = 0; k < l1; ++k) {
        const int t1 = ido + 4 * k * ido, t3 = ido - 1 + k * ido, t4 = 3 * ido + 4 * k * ido;
        const float ti1 = cc[t1] + cc[t4];
        const float ti2 = cc[t4] - cc[t1];
        const float tr1 = cc[t1 - 1] - cc[t4 - 1];
        const float tr2 = cc[t1 - 1] + cc[t4 - 1];
        ch[t3] = tr2 + tr2;
        ch[t3 + t0] = kSqrt2 * (tr1 - ti1);
        ch[t3 + 2 * t0] = ti2 + ti2;
        ch[t3 + 3 * t0] = -kSqrt2 * (tr1 + ti1);
    }
}

#ifdef MURMEX_SIMD

inline void Backward4Group(int ido, int t0, int k, int i, int m, const float* cc, float* ch, const Twiddles& w)
{
    // t4 and t5 descend as i grows, so those inputs are loaded from the pair of butterfly i + 6
    // and reversed; afterwards lane j of every vector is butterfly i + 2j.
    const int t2 = 4 * k * ido + i;
    const int t3 = 4 * k * ido + 2 * ido + i;
    const int t4low = 4 * k * ido + 2 * ido - i - 6;
    const int t5low = 4 * k * ido + 4 * ido - i - 6;
    __m128 a2r, a2i, a3r, a3i, a4r, a4i, a5r, a5i;
    Simd_LoadBins(cc + t2 - 1, &a2r, &a2i);
    Simd_LoadBins(cc + t3 - 1, &a3r, &a3i);
    Simd_LoadBins(cc + t4low - 1, &a4r, &a4i);
    Simd_LoadBins(cc + t5low - 1, &a5r, &a5i);
    a4r = Reverse(a4r);
    a4i = Reverse(a4i);
    a5r = Reverse(a5r);
    a5i = Reverse(a5i);
    const __m128 ti1 = _mm_add_ps(a2i, a5i);
    const __m128 ti2 = _mm_sub_ps(a2i, a5i);
    const __m128 ti3 = _mm_sub_ps(a3i, a4i);
    const __m128 tr4 = _mm_add_ps(a3i, a4i);
    const __m128 tr1 = _mm_sub_ps(a2r, a5r);
    const __m128 tr2 = _mm_add_ps(a2r, a5r);
    const __m128 ti4 = _mm_sub_ps(a3r, a4r);
    const __m128 tr3 = _mm_add_ps(a3r, a4r);
    const int t7 = k * ido + i;
    // Quarter 0 takes the unrotated sums; the loop rotates quarters 1..3 with sets j = 0..2 at
    // entries m..m + 3.
    Simd_StoreBins(ch + t7 - 1, _mm_add_ps(tr2, tr3), _mm_add_ps(ti2, ti3));
    const __m128 cr3 = _mm_sub_ps(tr2, tr3);
    const __m128 ci3 = _mm_sub_ps(ti2, ti3);
    const __m128 cr2 = _mm_sub_ps(tr1, tr4);
    const __m128 cr4 = _mm_add_ps(tr1, tr4);
    const __m128 ci2 = _mm_add_ps(ti1, ti4);
    const __m128 ci4 = _mm_sub_ps(ti1, ti4);
    const __m128 cr[3] = {cr2, cr3, cr4};
    const __m128 ci[3] = {ci2, ci3, ci4};
    for (int j = 0; j < 3; ++j) {
        const __m128 wr = _mm_loadu_ps(w.wr[j] + m), wi = _mm_loadu_ps(w.wi[j] + m);
        Simd_StoreBins(ch + t7 - 1 + (j + 1) * t0, _mm_sub_ps(_mm_mul_ps(wr, cr[j]), _mm_mul_ps(wi, ci[j])),
                       _mm_add_ps(_mm_mul_ps(wr, ci[j]), _mm_mul_ps(wi, cr[j])));
    }
}

void Backward4(int ido, int l1, const float* cc, float* ch, const Twiddles& w)
{
    const int t0 = l1 * ido;
    // ido == 1: each input block is four consecutive floats, so the transpose gives a0..a3 as
    // elements 0..3 of blocks k..k+3, one per lane; results store contiguously at ch[k + q t0].
    if (ido == 1 && l1 % 4 == 0) {
        for (int k = 0; k < l1; k += 4) {
            __m128 a0 = _mm_loadu_ps(cc + 4 * k), a1 = _mm_loadu_ps(cc + 4 * k + 4);
            __m128 a2 = _mm_loadu_ps(cc + 4 * k + 8), a3 = _mm_loadu_ps(cc + 4 * k + 12);
            _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
            const __m128 tr3 = _mm_add_ps(a1, a1);
            const __m128 tr4 = _mm_add_ps(a2, a2);
            const __m128 tr1 = _mm_sub_ps(a0, a3);
            const __m128 tr2 = _mm_add_ps(a0, a3);
            _mm_storeu_ps(ch + k, _mm_add_ps(tr2, tr3));
            _mm_storeu_ps(ch + k + t0, _mm_sub_ps(tr1, tr4));
            _mm_storeu_ps(ch + k + 2 * t0, _mm_sub_ps(tr2, tr3));
            _mm_storeu_ps(ch + k + 3 * t0, _mm_add_ps(tr1, tr4));
        }
        return;
    }
    if (ido == 4 && l1 % 4 == 0) {
        const __m128 w1r = _mm_set1_ps(w.wr[0][0]), w1i = _mm_set1_ps(w.wi[0][0]);
        const __m128 w2r = _mm_set1_ps(w.wr[1][0]), w2i = _mm_set1_ps(w.wi[1][0]);
        const __m128 w3r = _mm_set1_ps(w.wr[2][0]), w3i = _mm_set1_ps(w.wi[2][0]);
        const __m128 s2 = _mm_set1_ps(kSqrt2), minusS2 = _mm_set1_ps(-kSqrt2);
        for (int k = 0; k < l1; k += 4) {
            __m128 c[16];   // c[p]: cc[16 k + p], lanes k .. k + 3
            for (int r = 0; r < 4; ++r) {
                c[4 * r] = _mm_loadu_ps(cc + 16 * k + 4 * r);
                c[4 * r + 1] = _mm_loadu_ps(cc + 16 * (k + 1) + 4 * r);
                c[4 * r + 2] = _mm_loadu_ps(cc + 16 * (k + 2) + 4 * r);
                c[4 * r + 3] = _mm_loadu_ps(cc + 16 * (k + 3) + 4 * r);
                // After the transpose c[4r + q] is position 4r + q of the 16-float input block for
                // all four blocks.
                _MM_TRANSPOSE4_PS(c[4 * r], c[4 * r + 1], c[4 * r + 2], c[4 * r + 3]);
            }
            __m128 o[4][4];     // o[j][q]: ch[j t0 + 4 k + q]
            {
                // Positions follow the scalar pass with ido = 4: element 0 reads 0, 7, 8, 15; the
                // middle butterfly 1, 2, 5, 6, 9, 10, 13, 14; the last element 3, 4, 11, 12.
                const __m128 tr3 = _mm_add_ps(c[7], c[7]);
                const __m128 tr4 = _mm_add_ps(c[8], c[8]);
                const __m128 tr1 = _mm_sub_ps(c[0], c[15]);
                const __m128 tr2 = _mm_add_ps(c[0], c[15]);
                o[0][0] = _mm_add_ps(tr2, tr3);
                o[1][0] = _mm_sub_ps(tr1, tr4);
                o[2][0] = _mm_sub_ps(tr2, tr3);
                o[3][0] = _mm_add_ps(tr1, tr4);
            }
            {
                const __m128 ti1 = _mm_add_ps(c[2], c[14]);
                const __m128 ti2 = _mm_sub_ps(c[2], c[14]);
                const __m128 ti3 = _mm_sub_ps(c[10], c[6]);
                const __m128 tr4 = _mm_add_ps(c[10], c[6]);
                const __m128 tr1 = _mm_sub_ps(c[1], c[13]);
                const __m128 tr2 = _mm_add_ps(c[1], c[13]);
                const __m128 ti4 = _mm_sub_ps(c[9], c[5]);
                const __m128 tr3 = _mm_add_ps(c[9], c[5]);
                o[0][1] = _mm_add_ps(tr2, tr3);
                const __m128 cr3 = _mm_sub_ps(tr2, tr3);
                o[0][2] = _mm_add_ps(ti2, ti3);
                const __m128 ci3 = _mm_sub_ps(ti2, ti3);
                const __m128 cr2 = _mm_sub_ps(tr1, tr4);
                const __m128 cr4 = _mm_add_ps(tr1, tr4);
                const __m128 ci2 = _mm_add_ps(ti1, ti4);
                const __m128 ci4 = _mm_sub_ps(ti1, ti4);
                o[1][1] = _mm_sub_ps(_mm_mul_ps(w1r, cr2), _mm_mul_ps(w1i, ci2));
                o[1][2] = _mm_add_ps(_mm_mul_ps(w1r, ci2), _mm_mul_ps(w1i, cr2));
                o[2][1] = _mm_sub_ps(_mm_mul_ps(w2r, cr3), _mm_mul_ps(w2i, ci3));
                o[2][2] = _mm_add_ps(_mm_mul_ps(w2r, ci3), _mm_mul_ps(w2i, cr3));
                o[3][1] = _mm_sub_ps(_mm_mul_ps(w3r, cr4), _mm_mul_ps(w3i, ci4));
                o[3][2] = _mm_add_ps(_mm_mul_ps(w3r, ci4), _mm_mul_ps(w3i, cr4));
            }
            {
                const __m128 ti1 = _mm_add_ps(c[4], c[12]);
                const __m128 ti2 = _mm_sub_ps(c[12], c[4]);
                const __m128 tr1 = _mm_sub_ps(c[3], c[11]);
                const __m128 tr2 = _mm_add_ps(c[3], c[11]);
                o[0][3] = _mm_add_ps(tr2, tr2);
                o[1][3] = _mm_mul_ps(s2, _mm_sub_ps(tr1, ti1));
                o[2][3] = _mm_add_ps(ti2, ti2);
                o[3][3] = _mm_mul_ps(minusS2, _mm_add_ps(tr1, ti1));
            }
            // Transposing o[j] turns lanes back into blocks, so quarter j of blocks k..k+3 is 16
            // contiguous floats from ch[j t0 + 4k].
            for (int j = 0; j < 4; ++j) {
                _MM_TRANSPOSE4_PS(o[j][0], o[j][1], o[j][2], o[j][3]);
                float* p = ch + j * t0 + 4 * k;
                _mm_storeu_ps(p, o[j][0]);
                _mm_storeu_ps(p + 4, o[j][1]);
                _mm_storeu_ps(p + 8, o[j][2]);
                _mm_storeu_ps(p + 12, o[j][3]);
            }
        }
        return;
    }
    // As in Forward4, the grouped loop runs the last-element step unconditionally, so only even
    // ido >= 10 takes it.
    if (ido < 10 || ido % 2 != 0) {
        Backward4Scalar(ido, l1, cc, ch, w);
        return;
    }
    for (int k = 0; k < l1; ++k) {
        const int t3 = 4 * k * ido, t4 = t3 + 2 * ido, t5 = k * ido;
        const float tr3 = cc[t4 - 1] + cc[t4 - 1];
        const float tr4 = cc[t4] + cc[t4];
        const float tr1 = cc[t3] - cc[t4 + 2 * ido - 1];
        const float tr2 = cc[t3] + cc[t4 + 2 * ido - 1];
        ch[t5] = tr2 + tr3;
        ch[t5 + t0] = tr1 - tr4;
        ch[t5 + 2 * t0] = tr2 - tr3;
        ch[t5 + 3 * t0] = tr1 + tr4;
        ForGroups(ido, [&](int i, int m) { Backward4Group(ido, t0, k, i, m, cc, ch, w); });
        const int u1 = ido + 4 * k * ido, u3 = ido - 1 + k * ido, u4 = 3 * ido + 4 * k * ido;
        const float ti1 = cc[u1] + cc[u4];
        const float ti2 = cc[u4] - cc[u1];
        const float tr1b = cc[u1 - 1] - cc[u4 - 1];
        const float tr2b = cc[u1 - 1] + cc[u4 - 1];
        ch[u3] = tr2b + tr2b;
        ch[u3 + t0] = kSqrt2 * (tr1b - ti1);
        ch[u3 + 2 * t0] = ti2 + ti2;
        ch[u3 + 3 * t0] = -kSqrt2 * (tr1b + ti1);
    }
}

#else

void Backward4(int ido, int l1, const float* cc, float* ch, const Twiddles& w) { Backward4Scalar(ido, l1, cc, ch, w); }

#endif

// ---- backward radix 2 ------------------------------------------------------

void Backward2(int ido, int l1, const float* cc, float* ch, const Twiddles& w)
{
    // Input block k is 2 ido floats from cc[2 k ido]; output halves are ch[k ido] and ch[k ido +
    // t0]. Element 0 of each half comes from the block's first and last inputs.
    const int t0 = l1 * ido;
    for (int k = 0; k < l1; ++k) {
        const int t1 = k * ido, t2 = 2 * k * ido;
        ch[t1] = cc[t2] + cc[2 * ido - 1 + t2];
        ch[t1 + t0] = cc[t2] - cc[2 * ido - 1 + t2];
    }
    if (ido < 2) return;
    if (ido > 2) {
        for (int k = 0; k < l1; ++k) {
#ifdef MURMEX_SIMD
            // Odd ido is allowed, as in Forward2, because the final loop keeps its parity check.
            if (ido >= 10) {
                ForGroups(ido, [&](int i, int m) {
                    __m128 a4r, a4i, a5r, a5i;
                    Simd_LoadBins(cc + 2 * k * ido + i - 1, &a4r, &a4i);
                    // Mirrored inputs start at the pair of butterfly i + 6 (2 ido - i - 6) and are
                    // reversed into lane order.
                    Simd_LoadBins(cc + 2 * k * ido + 2 * ido - i - 6 - 1, &a5r, &a5i);
                    a5r = Reverse(a5r);
                    a5i = Reverse(a5i);
                    // The lower half takes the unrotated sum and difference; the upper half gets
                    // tr2, ti2 rotated by set 0.
                    Simd_StoreBins(ch + k * ido + i - 1, _mm_add_ps(a4r, a5r), _mm_sub_ps(a4i, a5i));
                    const __m128 tr2 = _mm_sub_ps(a4r, a5r);
                    const __m128 ti2 = _mm_add_ps(a4i, a5i);
                    const __m128 wr = _mm_loadu_ps(w.wr[0] + m), wi = _mm_loadu_ps(w.wi[0] + m);
                    Simd_StoreBins(ch + t0 + k * ido + i - 1, _mm_sub_ps(_mm_mul_ps(wr, tr2), _mm_mul_ps(wi, ti2)),
                                   _mm_add_ps(_mm_mul_ps(wr, ti2), _mm_mul_ps(wi, tr2)));
                });
                continue;
            }
#endif
            for (int i = 2; i < ido; i += 2) {
                const int m = i / 2 - 1;
                const int t3 = k * ido + i, t4 = 2 * k * ido + i, t5 = 2 * k * ido + 2 * ido - i, t6 = t0 + k * ido + i;
                ch[t3 - 1] = cc[t4 - 1] + cc[t5 - 1];
                const float tr2 = cc[t4 - 1] - cc[t5 - 1];
                ch[t3] = cc[t4] - cc[t5];
                const float ti2 = cc[t4] + cc[t5];
                ch[t6 - 1] = w.wr[0][m] * tr2 - w.wi[0][m] * ti2;
                ch[t6] = w.wr[0][m] * ti2 + w.wi[0][m] * tr2;
            }
        }
        if (ido % 2 == 1) return;
    }
    // Element ido - 1 for even ido: the input pair there is doubled into the lower half and
    // negated and doubled into the upper half.
    for (int k = 0; k < l1; ++k) {
        const int t1 = ido - 1 + k * ido, t2 = ido - 1 + 2 * k * ido;
        ch[t1] = cc[t2] + cc[t2];
        ch[t1 + t0] = -(cc[t2 + 1] + cc[t2 + 1]);
    }
}

// ---- plans -----------------------------------------------------------------

// wa: the facility's twiddle table; a pass's factors start at wa + iw - 1.
Twiddles Split(FftPlan* plan, const float* wa, int iw, int ido, int radix, std::vector<size_t>* offsets)
{
    // Entry m of set j is src[2m] (cosine) and src[2m + 1] (sine), so i = 2 reads the first pair.
    // Only offsets are recorded because store may still reallocate; the returned Twiddles stays
    // null until MakePlan fills it.
    Twiddles t{};
    // ido 1 or 2 has no middle butterfly and copies nothing; ido = 8 gives three entries, for i =
    // 2, 4, 6.
    const int count = ido / 2 - 1 > 0 ? ido / 2 - 1 : 0;
    for (int j = 0; j < radix - 1; ++j) {
        const float* src = wa + iw - 1 + j * ido;
        // Two offsets per set, cosine first, in pass then set order; MakePlan's pointer loops read
        // them back in this order.
        offsets->push_back(plan->store.size());
        for (int m = 0; m < count; ++m) plan->store.push_back(src[2 * m]);
        offsets->push_back(plan->store.size());
        for (int m = 0; m < count; ++m) plan->store.push_back(src[2 * m + 1]);
        // Room for a whole vector past the last factor.
        for (int pad = 0; pad < 4; ++pad) plan->store.push_back(0.0f);
    }
    return t;
}

FftPlan* MakePlan(int32_t n)
{
    if (n < 8 || n > kMaxLen) return nullptr;
    drft_lookup l{};
    spx_drft_init(&l, n);
    // ifac[1] is the factor count and ifac[2..nf + 1] the factors; a factor other than 2 or 4
    // frees the tables and yields no plan.
    const int* ifac = l.splitcache;
    const int nf = ifac[1];
    for (int j = 0; j < nf; ++j)
        if (ifac[j + 2] != 2 && ifac[j + 2] != 4) {
            spx_drft_clear(&l);
            return nullptr;
        }
    auto* plan = new FftPlan;
    plan->n = n;
    // Pass twiddles start n floats into the trig table; iw is a 1-based index into them, hence
    // Split's iw - 1.
    const float* wa = l.trigcache + n;
    std::vector<size_t> fwdOffsets, bwdOffsets;

    // The facility's forward order: factors from the last to the first.
    int l2 = n, iw = n;
    // Example, supposing ifac listed 4 then 2 for n = 8: k1 = 0 takes ip = 2, l1 = 4, ido = 1, iw
    // = 7; k1 = 1 takes ip = 4, l1 = 1, ido = 2, iw = 1.
    for (int k1 = 0; k1 < nf; ++k1) {
        const int ip = ifac[nf - k1 + 1];
        const int l1 = l2 / ip;
        const int ido = n / l2;
        iw -= (ip - 1) * ido;
        plan->forward.push_back({ip, ido, l1, Split(plan, wa, iw, ido, ip, &fwdOffsets)});
        l2 = l1;
    }
    // Backward: factors from the first to the last.
    int l1 = 1;
    iw = 1;
    // iw advances after each pass, so each factor reads the twiddles of its forward pass: above,
    // ip = 4 at iw = 1, then ip = 2 at iw = 7.
    for (int k1 = 0; k1 < nf; ++k1) {
        const int ip = ifac[k1 + 2];
        const int l2b = ip * l1;
        const int ido = n / l2b;
        plan->backward.push_back({ip, ido, l1, Split(plan, wa, iw, ido, ip, &bwdOffsets)});
        l1 = l2b;
        iw += (ip - 1) * ido;
    }
    spx_drft_clear(&l);

    // Now that the store no longer grows, point the passes into it.
    size_t at = 0;
    // at walks the offsets in Split's order: per pass, per set, cosine then sine.
    for (Pass& p : plan->forward)
        for (int j = 0; j < p.radix - 1; ++j) {
            p.w.wr[j] = plan->store.data() + fwdOffsets[at++];
            p.w.wi[j] = plan->store.data() + fwdOffsets[at++];
        }
    at = 0;
    for (Pass& p : plan->backward)
        for (int j = 0; j < p.radix - 1; ++j) {
            p.w.wr[j] = plan->store.data() + bwdOffsets[at++];
            p.w.wi[j] = plan->store.data() + bwdOffsets[at++];
        }
    return plan;
}

// Passes from x through the two scratch buffers to y.
template <bool kForward>
void Run(const FftPlan* plan, const float* x, float* y, float* scratch)
{
    // Pass p writes y if it is last, else buffers[p % 2], and the next pass reads it; three passes
    // flow x -> scratch -> local -> y.
    const std::vector<Pass>& passes = kForward ? plan->forward : plan->backward;
    float local[kMaxLen];
    float* buffers[2] = {scratch, local};
    const float* src = x;
    for (size_t p = 0; p < passes.size(); ++p) {
        float* dst = p + 1 == passes.size() ? y : buffers[p % 2];
        const Pass& s = passes[p];
        if (kForward) {
            if (s.radix == 4) Forward4(s.ido, s.l1, src, dst, s.w);
            else Forward2(s.ido, s.l1, src, dst, s.w);
        } else {
            if (s.radix == 4) Backward4(s.ido, s.l1, src, dst, s.w);
            else Backward2(s.ido, s.l1, src, dst, s.w);
        }
        src = dst;
    }
}

}  // namespace

const FftPlan* FftPlan_For(int32_t n)
{
    // One plan per power-of-two length from 8 to kMaxLen for the process,
    // made on first use (a static's initialisation is thread-safe).
    struct Plans {
        // Indexed by log2 of the length; entries 0..2 stay null, as does any length MakePlan
        // declines.
        FftPlan* byLog2[11] = {};
        Plans()
        {
            for (int b = 3; b <= 10; ++b) byLog2[b] = MakePlan(1 << b);
        }
    };
    static const Plans plans;
    // n & (n - 1) is zero only for powers of two; the trailing-zero count is then log2 n, e.g. 256
    // -> 8.
    if (n < 8 || n > kMaxLen || (n & (n - 1)) != 0) return nullptr;
    return plans.byLog2[__builtin_ctz(static_cast<unsigned>(n))];
}

// Run dereferences plan, so it must be a non-null result of FftPlan_For.
void FftPlan_Forward(const FftPlan* plan, const float* x, float* y, float* scratch) { Run<true>(plan, x, y, scratch); }

void FftPlan_Backward(const FftPlan* plan, const float* x, float* y, float* scratch) { Run<false>(plan, x, y, scratch); }
