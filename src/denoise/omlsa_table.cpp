// exp(E1(v) / 2) on the gain table's grids. E1 comes from its power series
// E1(x) = -gamma - ln x - sum_k (-x)^k / (k k!), summed in long double: at the
// largest argument, 5, the terms reach 6.5 against a sum of 0.0011, so the
// extra precision keeps every entry correctly rounded to float.
#include "denoise/omlsa_table.h"

#include <cmath>

namespace {

constexpr long double kEulerGamma = 0.577215664901532860606512090082402431L;

long double ExpIntE1(long double x)
{
    long double term = 1.0L;    // (-x)^k / k!
    long double sum = 0.0L;
    for (int k = 1; k < 200; ++k) {
        term *= -x / static_cast<long double>(k);
        const long double add = term / static_cast<long double>(k);
        sum += add;
        if (fabsl(add) < 1e-30L) break;
    }
    return -kEulerGamma - logl(x) - sum;
}

struct GainTable {
    float v[kOmLsaTableLen];
    GainTable()
    {
        for (int32_t i = 0; i < kOmLsaTableLen; ++i) {
            const long double x = i < kOmLsaFineLen ? static_cast<long double>(i + 1) / 10000.0L
                                                   : 0.1L + static_cast<long double>(i - kOmLsaFineLen) / 100.0L;
            v[i] = static_cast<float>(expl(0.5L * ExpIntE1(x)));
        }
    }
};

}  // namespace

const float* OmLsa_GainTable()
{
    static const GainTable table;
    return table.v;
}
