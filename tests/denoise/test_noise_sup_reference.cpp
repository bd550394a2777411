// The statistical noise suppressor against a reference written out here in
// double precision from the algorithm's own formulas: the noise estimate
// (two iterations of smoothing and minimum tracking, presence-controlled
// averaging, bias), the a-priori absence estimate (local, global and frame
// averages), the two SNR passes around them and the gain with its table.
// Nothing of the library's estimator or gain code is called, so a wrong
// constant, a wrong call order or a missing floor anywhere upstream shows
// up.
//
// The reference starts every frame from the library's state and checks the
// frame's gains and every value carried to the next frame. It cannot run on
// its own for long: the gain is tabulated on a grid, and the decision-directed
// SNR feeds it back, so a rounding difference that moves v across the
// midpoint between two grid points changes the next frame's SNR by up to a
// few tenths of a per cent, and such steps add up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "denoise/noise_sup.h"
#include "dsp/stft.h"
#include "support/signals.h"

namespace {

constexpr int N = kBins;
using Bins = std::vector<double>;

// exp(E1(v) / 2) at v, with E1(v) = -Ei(-v).
double LsaFactor(double v) { return std::exp(-0.5 * std::expint(-v)); }

// The gain table's grid: 0.0001 steps up to 0.0999, then 0.01 steps up to 5.
double TableV(int i) { return i < 999 ? (i + 1) * 0.0001 : 0.1 + (i - 999) * 0.01; }

// The table entry of v; a v within rounding of the midpoint between two grid
// points may honestly land on either, so both candidates come back.
void TableIndices(double v, int* lo, int* hi)
{
    const double w = std::min(std::max(v, 0.0001), 5.0);
    const double pos = w < 0.1 ? w * 10000.0 - 1.0 : (w - 0.1) * 100.0 + 999.0;
    const double tol = 0.01;
    *lo = static_cast<int>(std::round(pos - tol));
    *hi = static_cast<int>(std::round(pos + tol));
    *lo = std::min(std::max(*lo, 0), 1489);
    *hi = std::min(std::max(*hi, 0), 1489);
}

// value(k) of x smoothed by a centred window; bins outside 0..256 count as 0.
Bins Smooth(const Bins& x, const std::vector<double>& w)
{
    const int half = static_cast<int>(w.size()) / 2;
    Bins y(N, 0.0);
    for (int k = 0; k < N; ++k)
        for (int j = -half; j <= half; ++j)
            if (k + j >= 0 && k + j < N) y[k] += w[half + j] * x[k + j];
    return y;
}

std::vector<double> Hann(int n)
{
    std::vector<double> w(n);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += w[i] = 0.5 * (1.0 - std::cos(2.0 * M_PI * (i + 1) / (n + 1)));
    for (double& v : w) v /= sum;
    return w;
}

double SnrToProb(double x)
{
    const double db = x > 0.0 ? 10.0 * std::log10(x) : -100.0;
    if (db <= -15.0) return 0.005;
    if (db >= -10.0) return 1.0;
    return 0.005 + 0.995 * (db + 15.0) / 5.0;
}

// One presence probability from q, xi and v; `active` as the caller judges it.
double Presence(double q, double xi, double v, bool active)
{
    double p = active ? 1.0 / (1.0 + q / (1.0 - q) * (1.0 + xi) * std::exp(-v)) : 0.0;
    if (q == 0.0) p = 1.0;
    return p;
}

// The suppressor with its creation settings: mode 1, smoothing 0.9,
// a-priori smoothing 0.95, floor -18 dB. (The uplink raises the floor to -15
// dB, which is also the frame-level presence's lower threshold: in digital
// silence the a-priori SNR rests on its floor, exactly on that threshold,
// where rounding alone decides.)
struct Reference {
    const double alphaS = 0.9, alphaD = 0.85, prioriAlpha = 0.95;
    const double gmin = std::pow(10.0, -1.8), gminAmp = std::sqrt(gmin);
    const double bias = 2.0, minBias = 1.66;
    const std::vector<double> win3 = Hann(3), win31 = Hann(31);

    int frame = 0;
    Bins smoothedPower = Bins(N, 2.22e-16), noisePsd = Bins(N, 2.22e-16), prevSnr = Bins(N, 1.0);
    // Noise estimate.
    Bins noiseRaw = Bins(N, 0.1), noiseSlow = Bins(N, 0.1);
    Bins s = Bins(N, 0.1), sMin = Bins(N, 0.1), sTmp = Bins(N, 0.1);
    Bins s2 = Bins(N, 0.1), s2Min = Bins(N, 0.1), s2Tmp = Bins(N, 0.1);
    std::vector<Bins> ring = std::vector<Bins>(8, Bins(N, 0.1)), ring2 = ring;
    int subframes = 0, ringPos = 7;
    // Absence estimate.
    Bins zetaAvg = Bins(N, 0.0);
    double zetaPrev = 0.0, zetaPeakDb = 0.0;
    // Where v lies within rounding of the midpoint between two grid points
    // either entry is right: the gains and the next decision-directed term of
    // both.
    Bins gainLo = Bins(N), gainHi = Bins(N), prevSnrHi = Bins(N);

    // Everything the library carries from frame to frame, taken from it.
    void Sync(const NoiseSupState* ns)
    {
        const NoiseEstState& e = ns->noiseEst;
        const AbsenceEstState& a = ns->absenceEst;
        frame = ns->frameIndex;
        smoothedPower.assign(ns->smoothedPower, ns->smoothedPower + N);
        noisePsd.assign(ns->noisePsd, ns->noisePsd + N);
        prevSnr.assign(ns->prevSnr, ns->prevSnr + N);
        noiseRaw.assign(e.noiseRaw, e.noiseRaw + N);
        noiseSlow.assign(e.noiseSlow, e.noiseSlow + N);
        s.assign(e.smoothPow, e.smoothPow + N);
        sMin.assign(e.minPow, e.minPow + N);
        sTmp.assign(e.tmpMinPow, e.tmpMinPow + N);
        s2.assign(e.smoothPow2, e.smoothPow2 + N);
        s2Min.assign(e.minPow2, e.minPow2 + N);
        s2Tmp.assign(e.tmpMinPow2, e.tmpMinPow2 + N);
        for (int slot = 0; slot < 8; ++slot) {
            ring[slot].assign(e.minRing[slot], e.minRing[slot] + N);
            ring2[slot].assign(e.minRing2[slot], e.minRing2[slot] + N);
        }
        subframes = e.subframeCount;
        ringPos = e.ringPos;
        zetaAvg.assign(a.zetaAvg, a.zetaAvg + N);
        zetaPrev = a.zetaFramePrev;
        zetaPeakDb = a.zetaPeakDb;
    }

    void Snr(const Bins& power, Bins* gamma, Bins* xi, Bins* v) const
    {
        for (int k = 0; k < N; ++k) {
            (*gamma)[k] = power[k] / std::max(noisePsd[k], 1e-10);
            const double excess = std::max((*gamma)[k] - 1.0, 0.0);
            (*xi)[k] = std::max(prioriAlpha * prevSnr[k] + (1.0 - prioriAlpha) * excess, gmin);
            (*v)[k] = (*gamma)[k] * (*xi)[k] / (1.0 + (*xi)[k]);
        }
    }

    void EstimateNoise(const Bins& power, const Bins& xi, const Bins& v)
    {
        const int f = frame;
        if (f == 1) noiseRaw = power;
        if (f < 15) noiseSlow = noiseRaw;

        const Bins sf = Smooth(power, win3);
        for (int k = 0; k < N; ++k) s[k] = f == 1 ? sf[k] : alphaS * s[k] + (1.0 - alphaS) * sf[k];
        if (f >= 15) {
            for (int k = 0; k < N; ++k) {
                sMin[k] = std::min(sMin[k], s[k]);
                sTmp[k] = std::min(sTmp[k], s[k]);
            }
        } else {
            sMin = sTmp = s;
        }
        std::vector<double> speechFree(N + 2, 0.0);   // one bin of padding on each side
        for (int k = 0; k < N; ++k)
            speechFree[k + 1] = power[k] / (minBias * sMin[k]) < 4.6 && s[k] / (minBias * sMin[k]) < 1.67 ? 1.0 : 0.0;
        if (f >= 15) {
            for (int k = 0; k < N; ++k) {
                const double* i = &speechFree[k + 1];
                const double pPrev = k > 0 ? power[k - 1] : 0.0, pNext = k + 1 < N ? power[k + 1] : 0.0;
                const double den = win3[0] * i[1] + win3[1] * i[0] + win3[2] * i[-1];
                const double num = win3[0] * i[1] * pNext + win3[1] * i[0] * power[k] + win3[2] * i[-1] * pPrev;
                const double s2f = den > 0.0 ? num / den : s2[k];
                s2[k] = alphaS * s2[k] + (1.0 - alphaS) * s2f;
                s2Min[k] = std::min(s2Min[k], s2[k]);
                s2Tmp[k] = std::min(s2Tmp[k], s2[k]);
            }
        } else {
            s2 = s2Min = s2Tmp = s;
        }
        Bins gammaMin(N), zeta(N);
        for (int k = 0; k < N; ++k) {
            const double d = minBias * std::max(s2Min[k], 1e-10);
            zeta[k] = s[k] / d;
            gammaMin[k] = power[k] / d;
        }
        if (++subframes == 15) {
            subframes = 0;
            if (f == 15) {
                std::fill(ring.begin(), ring.end(), s);
                std::fill(ring2.begin(), ring2.end(), s2);
            } else {
                ring[ringPos] = sTmp;
                ring2[ringPos] = s2Tmp;
                for (int k = 0; k < N; ++k) {
                    sMin[k] = s2Min[k] = INFINITY;
                    for (int slot = 0; slot < 8; ++slot) {
                        sMin[k] = std::min(sMin[k], ring[slot][k]);
                        s2Min[k] = std::min(s2Min[k], ring2[slot][k]);
                    }
                }
                sTmp = s;
                s2Tmp = s2;
                ringPos = (ringPos + 1) % 8;
            }
        }

        for (int k = 0; k < N; ++k) {
            const bool judged = gammaMin[k] > 1.0 && gammaMin[k] < 3.0 && zeta[k] < 1.67;
            const double q = judged ? (3.0 - gammaMin[k]) / 2.0 : (gammaMin[k] >= 3.0 || zeta[k] >= 1.67 ? 0.0 : 1.0);
            const double p = Presence(q, xi[k], v[k], judged);
            const double a = alphaD + (1.0 - alphaD) * p;
            noiseRaw[k] = a * noiseRaw[k] + (1.0 - a) * power[k];
            if (f >= 15) {
                const double slow = 0.99 + 0.01 * p;
                noiseSlow[k] = slow * noiseSlow[k] + (1.0 - slow) * power[k];
            }
            noisePsd[k] = bias * noiseRaw[k];
        }
    }

    Bins AbsenceProb(const Bins& xi)
    {
        for (int k = 0; k < N; ++k) zetaAvg[k] = 0.7 * zetaAvg[k] + 0.3 * xi[k];
        Bins local = Smooth(zetaAvg, win3), global = Smooth(zetaAvg, win31);
        for (int k = 0; k < N; ++k) {
            local[k] = SnrToProb(local[k]);
            global[k] = SnrToProb(global[k]);
        }
        double m = 0.0;
        for (int k = 2; k <= 126; ++k) m += local[k];
        m /= 125.0;
        if (m < 0.25)
            for (int k = 16; k <= 112; ++k) local[k] = 0.005;
        if (m < 0.5 && frame > 120)
            for (int j = 7; j <= 248; ++j)
                if (noiseSlow[j] > 2.5 * (noiseSlow[j - 2] + noiseSlow[j + 2]))
                    local[j - 1] = local[j] = local[j + 1] = 0.005;

        double zf = 0.0;
        for (int k = 2; k <= 256; ++k) zf += zetaAvg[k];
        zf /= 255.0;
        double pFrame;
        const double t = zf > 0.0 ? 10.0 * std::log10(zf) : -INFINITY;
        if (zf <= 0.0 || t <= -15.0) {
            pFrame = 0.005;
        } else if (zf >= zetaPrev) {
            zetaPeakDb = std::min(std::max(t, 0.0), 10.0);
            pFrame = 1.0;
        } else if (t >= zetaPeakDb - 10.0) {
            pFrame = 1.0;
        } else if (t <= zetaPeakDb - 15.0) {
            pFrame = 0.005;
        } else {
            pFrame = 0.005 + 0.995 * (t - zetaPeakDb + 15.0) / 5.0;
        }
        zetaPrev = zf;

        Bins q(N);
        for (int k = 0; k < N; ++k) q[k] = std::min(1.0 - local[k] * global[k] * pFrame, 0.998);
        return q;
    }

    // One frame of the spectrum x (257 interleaved bins).
    void Process(const float* x)
    {
        frame = std::min(frame + 1, 1000);
        Bins power(N);
        for (int k = 0; k < N; ++k) {
            power[k] = static_cast<double>(x[2 * k]) * x[2 * k] + static_cast<double>(x[2 * k + 1]) * x[2 * k + 1];
            smoothedPower[k] = 0.8 * smoothedPower[k] + 0.2 * power[k];
        }
        Bins gamma(N), xi(N), v(N);
        Snr(power, &gamma, &xi, &v);
        EstimateNoise(power, xi, v);
        const Bins q = AbsenceProb(xi);
        Snr(power, &gamma, &xi, &v);

        for (int k = 0; k < N; ++k) {
            const double p = Presence(q[k], xi[k], v[k], q[k] > 0.0 && q[k] < 0.9);
            double nmin = noisePsd[k];
            if (k >= 3 && k <= 253) nmin = std::min({noisePsd[k - 3], noisePsd[k], noisePsd[k + 3]});
            const double floorGain = gminAmp * std::sqrt(nmin / (smoothedPower[k] + 1e-10));
            const double wiener = xi[k] / (1.0 + xi[k]);
            int lo = 0, hi = 0;
            TableIndices(v[k], &lo, &hi);
            const double h1Lo = v[k] > 5.0 ? wiener : (v[k] > 0.0 ? wiener * LsaFactor(TableV(lo)) : 1.0);
            const double h1Hi = v[k] > 5.0 ? wiener : (v[k] > 0.0 ? wiener * LsaFactor(TableV(hi)) : 1.0);
            gainLo[k] = std::pow(floorGain, 1.0 - p) * std::pow(h1Lo, p);
            gainHi[k] = std::pow(floorGain, 1.0 - p) * std::pow(h1Hi, p);
            prevSnr[k] = h1Lo * h1Lo * gamma[k];
            prevSnrHi[k] = h1Hi * h1Hi * gamma[k];
        }
    }
};

// How far the library's value a lies from the nearer of the reference's
// candidates, relative to the candidate (both zero, as in digital silence,
// is no error).
double RelativeError(double a, double lo, double hi)
{
    const double e = std::min(std::fabs(a - lo), std::fabs(a - hi));
    return e / std::max(std::fabs(lo), 1e-30);
}

struct Check {
    const char* name;
    const float* lib;
    const double* ref;
    const double* refHi;    // the other candidate, or null
    size_t n;
};

// The largest relative error of each checked value; fails past `limit`.
void ExpectClose(const NoiseSupState* ns, const Reference& ref, bool gains, double limit, const char* when)
{
    const NoiseEstState& e = ns->noiseEst;
    const AbsenceEstState& a = ns->absenceEst;
    const float zeta[2] = {a.zetaFramePrev, a.zetaPeakDb};
    const double zetaRef[2] = {ref.zetaPrev, ref.zetaPeakDb};
    std::vector<Check> checks = {
        {"smoothed power", ns->smoothedPower, ref.smoothedPower.data(), nullptr, kBins},
        {"noise estimate", ns->noisePsd, ref.noisePsd.data(), nullptr, kBins},
        {"decision-directed SNR", ns->prevSnr, ref.prevSnr.data(), ref.prevSnrHi.data(), kBins},
        {"noise average", e.noiseRaw, ref.noiseRaw.data(), nullptr, kBins},
        {"slow noise average", e.noiseSlow, ref.noiseSlow.data(), nullptr, kBins},
        {"smoothed power S", e.smoothPow, ref.s.data(), nullptr, kBins},
        {"minimum", e.minPow, ref.sMin.data(), nullptr, kBins},
        {"running minimum", e.tmpMinPow, ref.sTmp.data(), nullptr, kBins},
        {"smoothed power S2", e.smoothPow2, ref.s2.data(), nullptr, kBins},
        {"second minimum", e.minPow2, ref.s2Min.data(), nullptr, kBins},
        {"second running minimum", e.tmpMinPow2, ref.s2Tmp.data(), nullptr, kBins},
        {"smoothed a-priori SNR", a.zetaAvg, ref.zetaAvg.data(), nullptr, kBins},
        {"frame SNR and its peak", zeta, zetaRef, nullptr, 2},
    };
    for (int slot = 0; slot < 8; ++slot) {
        checks.push_back({"minimum ring", e.minRing[slot], ref.ring[slot].data(), nullptr, kBins});
        checks.push_back({"second minimum ring", e.minRing2[slot], ref.ring2[slot].data(), nullptr, kBins});
    }
    if (gains) checks.push_back({"gain", ns->work, ref.gainLo.data(), ref.gainHi.data(), kBins});
    for (const Check& c : checks) {
        for (size_t k = 0; k < c.n; ++k) {
            const double err = RelativeError(c.lib[k], c.ref[k], c.refHi ? c.refHi[k] : c.ref[k]);
            ASSERT_LE(err, limit) << when << ": " << c.name << "[" << k << "] is " << c.lib[k] << ", not "
                                  << c.ref[k];
        }
    }
    EXPECT_EQ(e.subframeCount, ref.subframes) << when;
    EXPECT_EQ(e.ringPos, ref.ringPos) << when;
    EXPECT_EQ(ns->frameIndex, ref.frame) << when;
}

}  // namespace

// Speech-like syllables in white noise after the noise alone, digital
// silence, then a steady tone: the creation
// state, and every frame's gains and carried state, within 1e-5 of the
// reference, from the start-up frames through the ring updates, the
// narrow-band check and the frame index's saturation at 1000.
TEST(NoiseSupReference, EveryFrameFollowsTheFormulas)
{
    constexpr size_t kNoise = 150, kSpeech = 250, kSilence = 100, kTone = 520;
    const size_t frames = kNoise + kSpeech + kSilence + kTone;
    std::vector<float> x(frames * kFrameLen, 0.0f);
    const std::vector<float> noise = testsig::Noise((kNoise + kSpeech) * kFrameLen, 41, 0.05f);
    const std::vector<float> talk = testsig::Syllables(kSpeech * kFrameLen, kRate16k, 0.3f, 42);
    const std::vector<float> tone = testsig::Tone(kTone * kFrameLen, 1000.0, kRate16k, 0.3f);
    std::copy(noise.begin(), noise.end(), x.begin());
    for (size_t i = 0; i < talk.size(); ++i) x[kNoise * kFrameLen + i] += talk[i];
    std::copy(tone.begin(), tone.end(), x.begin() + (kNoise + kSpeech + kSilence) * kFrameLen);

    NoiseSupState* ns = NoiseSup_Create();
    float spec[kSpecFloats];
    const float echoSuppOff = 0.0f;
    const uint8_t echoPathOn = 0;
    ns->noiseSupSpec = spec;
    ns->echoSuppOff = &echoSuppOff;
    ns->echoPathOn = &echoPathOn;
    StftFrame* analysis = Stft_Create(1, 1);
    Reference ref;
    ExpectClose(ns, ref, false, 1e-7, "at creation");

    float y[kFrameLen];
    for (size_t f = 0; f < frames && !HasFatalFailure(); ++f) {
        Stft_Analyze(analysis, x.data() + f * kFrameLen, 0);
        memcpy(spec, analysis->spec[0], sizeof(spec));
        ref.Sync(ns);
        NoiseSup_Process(ns, y, y, nullptr);
        ref.Process(spec);
        ExpectClose(ns, ref, true, 1e-5, ("frame " + std::to_string(f + 1)).c_str());
    }
    Stft_Free(analysis);
    NoiseSup_Free(ns);
}
