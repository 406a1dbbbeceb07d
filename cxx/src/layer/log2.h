// log2 from binary64 operations alone: the same bits on every machine, where a C library's log2 need not give them.
#ifndef TARVOLO_CXX_LOG2_H
#define TARVOLO_CXX_LOG2_H

#include <cmath>
#include <limits>

namespace tarvolo::detail {

// log2 x, within a few units of 2^-52 of it: x = m 2^e with m in [1, 2)
// exactly (frexp), and log2 m = (2 / ln 2) atanh(z), z = (m - 1) / (m + 1)
// in [0, 1/3), by its series z + z^3/3 + ..., whose terms fall by 1/9 or
// more a step.  Only +, -, * and / in a fixed order, so that the estimates
// built on it, which choose a meet's split, and so its sums' bits, are the
// same on every machine.  -inf for 0, NaN for NaN and negative x, +inf for
// +inf.
inline double log2_of(double x)
{
    if (!(x > 0) || x == std::numeric_limits<double>::infinity())
        return x == 0 ? -std::numeric_limits<double>::infinity() : (x > 0 ? x : std::numeric_limits<double>::quiet_NaN());
    int e;
    const double m = 2 * std::frexp(x, &e);  // in [1, 2)
    const double z = (m - 1) / (m + 1), z2 = z * z;
    double term = z, sum = 0;
    for (int k = 1; k < 40 && term != 0; k += 2) {
        sum = sum + term / k;
        term = term * z2;
    }
    // 2 / ln 2, to binary64.
    return static_cast<double>(e - 1) + 2.8853900817779268 * sum;
}

}

#endif
