// Score tables' weights: a binary64 mantissa with an exponent of its own, each product and sum rounded as binary64 with unbounded exponents rounds it.
#ifndef TARVOLO_CXX_SCORES_MASS_H
#define TARVOLO_CXX_SCORES_MASS_H

#include <cmath>
#include <cstdint>
#include <limits>

namespace tarvolo::detail {

// A weight that is finite and not negative, m 2^(512 k): m = 0 (and k = 0),
// or m in [2^-256, 2^256).  Products of two such mantissas lie in
// [2^-512, 2^512) and sums of two below 2^513, far inside binary64's
// normal range, so that each is one binary64 operation, rounded to nearest
// as it would be with no bounds on the exponent; moving a mantissa by
// 2^+-512 to its range or to another's frame is exact.  k, an int32, spans
// 2^-(2^40) .. 2^(2^40): a billion levels of the smallest weights.
struct Mass {
    double m;
    int32_t k;
};

namespace mass_detail {

constexpr double top = 0x1p256, bottom = 0x1p-256, up = 0x1p512, down = 0x1p-512;

// m within [2^-256, 2^513) (a product or a sum of two), moved into range.
inline Mass normal(double m, int32_t k)
{
    if (m >= top)
        return {m * down, k + 1};
    if (m < bottom && m != 0)
        return {m * up, k - 1};
    return {m, m != 0 ? k : 0};
}

}

// w exactly, for finite w >= 0 (-0.0 is 0).
inline Mass mass_of(double w)
{
    using namespace mass_detail;
    if (!(w > 0))
        return {0, 0};
    if (w >= top)
        return normal(w * down, 1);  // w 2^-512 lies below 2^512
    if (w < bottom) {
        // Subnormals too: w 2^512 is exact and at least 2^-562.
        const double s = w * up;
        return s < bottom ? Mass{s * up, -2} : Mass{s, -1};
    }
    return {w, 0};
}

// a b, rounded once.
inline Mass times(const Mass &a, const Mass &b)
{
    if (a.m == 0 || b.m == 0)
        return {0, 0};
    return mass_detail::normal(a.m * b.m, a.k + b.k);
}

// a + b, rounded once: a side two frames or more below the other is less
// than 2^-512 of it, below half its last unit, and leaves it as it is, as
// the rounded sum would.
inline Mass plus(const Mass &a, const Mass &b)
{
    using namespace mass_detail;
    if (b.m == 0)
        return a;
    if (a.m == 0)
        return b;
    const int32_t d = a.k - b.k;
    if (d == 0)
        return normal(a.m + b.m, a.k);
    if (d == 1)
        return normal(a.m + b.m * down, a.k);
    if (d == -1)
        return normal(a.m * down + b.m, b.k);
    return d > 0 ? a : b;
}

// The nearest double (rounding to nearest in force), +inf past binary64's
// range, 0 below half its least subnormal.
inline double to_double(const Mass &a)
{
    if (a.k == 0)
        return a.m;
    if (a.k >= 3)
        return std::numeric_limits<double>::infinity();
    if (a.k <= -3)
        return 0.0;
    return std::ldexp(a.m, 512 * a.k);  // one rounding, where the result is subnormal
}

// The natural logarithm: 512 k ln 2 + ln m, the first in two parts, the
// high one exact (ln 2's leading 32 bits times 512 k, for |k| < 2^21:
// weights within 2^+-(2^30)), so that the result errs by ln m's and the
// two additions' roundings, within about an ulp of it.  -inf for 0.
inline double log_of(const Mass &a)
{
    if (a.m == 0)
        return -std::numeric_limits<double>::infinity();
    constexpr double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
    const double n = 512.0 * a.k;
    return n * ln2_hi + (std::log(a.m) + n * ln2_lo);
}

}

#endif
