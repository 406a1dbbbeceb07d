// The meet's arithmetic: weights scaled by powers of two, and double-doubles, beside the shared products with exponents of their own.
#ifndef TARVOLO_CXX_MEET_SCALED_H
#define TARVOLO_CXX_MEET_SCALED_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "layer/scaled.h"

namespace tarvolo::detail {

// A weight product m 2^e kept apart from its exponent, so that products of
// many levels' weights neither overflow nor underflow on the way: m is 0,
// an infinity, a NaN or of magnitude in [1, 2).  A product rounds m once,
// as binary64 rounds a product whose exponent has room, so that in range
// it is the binary64 product itself.
struct ScaledWeight {
    double m;
    int64_t e;
};

// w exactly.
inline ScaledWeight scaled_weight(double w)
{
    if (w == 0 || !std::isfinite(w))
        return {w, 0};
    int e;
    const double f = std::frexp(w, &e);  // |f| in [0.5, 1): exact
    return {2 * f, static_cast<int64_t>(e) - 1};
}

inline ScaledWeight times(const ScaledWeight &a, const ScaledWeight &b)
{
    double m = a.m * b.m;  // |m| in [1, 4), 0, infinite or NaN: one rounding
    if (m == 0 || !std::isfinite(m))
        return {m, 0};
    int64_t e = a.e + b.e;
    if (m >= 2 || m <= -2) {
        m *= 0.5;
        ++e;
    }
    return {m, e};
}

// 2^k for k in [-1022, 1023].
inline double power_of_two(int64_t k)
{
    const uint64_t bits = static_cast<uint64_t>(k + 1023) << 52;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// w 2^-shift, rounded to nearest: exact unless it lands among the
// subnormals (or overflows).  Scaled by exact steps, so that the one
// rounding is binary64's own multiplication's.
inline double scaled_down(const ScaledWeight &w, int64_t shift)
{
    if (w.m == 0 || !std::isfinite(w.m))
        return w.m;
    const int64_t e = w.e - shift;
    if (e > 1023)
        return w.m * power_of_two(1023) * 2;  // beyond the largest double
    if (e >= -1022)
        return w.m * power_of_two(e);
    if (e < -1022 - 60)
        return w.m * 0.0;  // below half the least subnormal: 0 of its sign
    return w.m * power_of_two(e + 60) * power_of_two(-60);
}

// A double-double hi + lo, |lo| at most half an ulp of hi; lo is 0 beside
// an infinite or NaN hi.
struct DoubleDouble {
    double hi = 0, lo = 0;
};

// s + e = a + b exactly, for finite a, b and s (Knuth's TwoSum).
inline void two_sum(double a, double b, double &s, double &e)
{
    s = a + b;
    const double bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

// x + y: the only rounding is that of x.lo with the error of x.hi + y,
// which is at most 2^-106 times |x.hi| + |x.hi + y|.
inline DoubleDouble plus(const DoubleDouble &x, double y)
{
    double s, e;
    two_sum(x.hi, y, s, e);
    if (!std::isfinite(s))
        return {s, 0};
    DoubleDouble r;
    two_sum(s, e + x.lo, r.hi, r.lo);
    return r;
}

// x + y: roundings of the low parts' sums only, each at most 2^-106
// times the magnitudes summed.
inline DoubleDouble plus(const DoubleDouble &x, const DoubleDouble &y)
{
    double s, e, t, f;
    two_sum(x.hi, y.hi, s, e);
    if (!std::isfinite(s))
        return {s, 0};
    two_sum(x.lo, y.lo, t, f);
    DoubleDouble r;
    two_sum(s, e + t, r.hi, r.lo);
    two_sum(r.hi, r.lo + f, r.hi, r.lo);
    return r;
}

}

#endif
