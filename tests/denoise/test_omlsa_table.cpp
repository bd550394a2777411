// The log-spectral-amplitude gain table against exp(E1(v) / 2) computed here
// in double precision by another method: the power series below 1 and the
// continued fraction from 1 on.
#include <gtest/gtest.h>

#include <cmath>

#include "denoise/omlsa_table.h"

namespace {

// Sums the series E1(x) = -gamma - ln x - sum over k of (-x)^k / (k k!). term carries (-x)^k / k!
// and is divided by k once more when added. It is used only for x below 1, where 99 terms are far
// more than enough.
double E1Series(double x)
{
    const double gamma = 0.57721566490153286061;
    double term = 1.0, sum = 0.0;
    for (int k = 1; k < 100; ++k) {
        term *= -x / k;
        sum += term / k;
    }
    return -gamma - std::log(x) - sum;
}

// Evaluates the continued fraction for E1(x) e^x by the modified Lentz method, with partial
// numerators -i^2 and denominators x + 1, x + 3, and so on. c starts huge so the first ratio is
// exact, and the loop stops once a step changes h by less than 1e-16.
double E1ContinuedFraction(double x)
{
    double b = x + 1.0, c = 1e300, d = 1.0 / b, h = d;
    for (int i = 1; i < 1000; ++i) {
        const double an = -static_cast<double>(i) * i;
        b += 2.0;
        d = 1.0 / (an * d + b);
        c = b + an / c;
        const double del = c * d;
        h *= del;
        if (std::fabs(del - 1.0) < 1e-16) break;
    }
    return h * std::exp(-x);
}

double Reference(int i)
{
    // Uses two grids: entries 0..998 step 0.0001 from v = 0.0001 to 0.0999, and entries from 999
    // step 0.01 from 0.1. For example, i = 1489 gives 0.1 + 490 / 100 = 5.0.
    const double v = i < 999 ? (i + 1) / 10000.0 : 0.1 + (i - 999) / 100.0;
    return std::exp(0.5 * (v < 1.0 ? E1Series(v) : E1ContinuedFraction(v)));
}

TEST(OmLsaGainTable, EveryEntryIsTheNearestFloat)
{
    const float* t = OmLsa_GainTable();
    for (int i = 0; i < kOmLsaTableLen; ++i) {
        const double ref = Reference(i);
        // Takes one float step above the entry, so that the bound below accepts only the float
        // nearest the reference, with a margin of one part in a million.
        const double ulp = std::nextafter(t[i], INFINITY) - t[i];
        ASSERT_LE(std::fabs(t[i] - ref), 0.5 * ulp * (1.0 + 1e-6)) << "entry " << i << " ref " << ref;
    }
}

TEST(OmLsaGainTable, TellingRows)
{
    struct Row {
        int i;
        double value;
    };
    // Rows 998 and 999 sit on either side of the switch between the two grids.
    const Row rows[] = {{0, 74.93435},     {1, 52.989235}, {9, 23.706984},  {99, 7.530525},    {998, 2.4890838},
                        {999, 2.4879572}, {1009, 1.8428721}, {1099, 1.0974567}, {1489, 1.0005744}};
    const float* t = OmLsa_GainTable();
    for (const Row& r : rows) EXPECT_NEAR(t[r.i], r.value, 2e-7 * r.value) << r.i;
}

}  // namespace
