// The meet's double-doubles: sums of weights carried in about 106 bits, for precision (the range is layer/scaled.h's).
#ifndef TARVOLO_CXX_MEET_DOUBLE_DOUBLE_H
#define TARVOLO_CXX_MEET_DOUBLE_DOUBLE_H

#include <cmath>
#include <cstdint>

namespace tarvolo::detail {

// A double-double hi + lo, |lo| at most half an ulp of hi; lo is 0 beside
// an infinite or NaN hi.
struct DoubleDouble {
    double hi = 0, lo = 0;
};

// (d.hi + d.lo) 2^e: hi of magnitude in [1, 2], lo the nearest double to
// what it leaves; or hi 0, infinite or NaN, with lo and e 0.  A
// double-double with an exponent of its own, for products of many levels'
// sums; made from exact sums only (meet/level_sums.h).
struct ScaledDoubleDouble {
    DoubleDouble d;
    int64_t e;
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
