// Arithmetic rounded in a chosen direction from round-to-nearest operations: doubles, and numbers with an exponent of their own.
#ifndef TARVOLO_CXX_BOUNDS_DIRECTED_H
#define TARVOLO_CXX_BOUNDS_DIRECTED_H

#include <cmath>
#include <cstdint>
#include <limits>

#include "layer/log2.h"

namespace tarvolo::detail::bounds {

// Down rounds towards -inf, up towards +inf.  Every operation below is
// done in round-to-nearest and then moved one step where its exact error
// (from TwoSum or Dekker's product) says it went the wrong way, so the
// result is the directed rounding of the exact one, or one ulp beyond it.
enum class Dir { down, up };

inline double step(double x, Dir d)
{
    return std::nextafter(x, d == Dir::up ? std::numeric_limits<double>::infinity()
                                          : -std::numeric_limits<double>::infinity());
}

// a + b for finite a and b whose sum is finite: TwoSum gives the exact
// error err = (a + b) - s in round-to-nearest, subnormals included.
inline double add(double a, double b, Dir d)
{
    const double s = a + b;
    const double bb = s - a;
    const double err = (a - (s - bb)) + (b - bb);
    if (d == Dir::up ? err > 0 : err < 0)
        return step(s, d);
    return s;
}

// a * b for finite a, b >= 0.  Dekker's product is exact only where
// nothing underflows or overflows on the way, so the error is found after
// scaling both factors into [1, 2); a product that is not exact then
// steps, and any product that lands among the subnormals steps too.
inline double mul(double a, double b, Dir d)
{
    const double p = a * b;
    if (a == 0 || b == 0)
        return p;
    int ea, eb;
    const double ma = std::frexp(a, &ea), mb = std::frexp(b, &eb);  // in [0.5, 1)
    const double q = ma * mb;
    // Veltkamp's split of each factor into 26 + 27 bits.
    constexpr double split = 134217729.0;  // 2^27 + 1
    const double ca = split * ma, ah = ca - (ca - ma), al = ma - ah;
    const double cb = split * mb, bh = cb - (cb - mb), bl = mb - bh;
    const double err = ((ah * bh - q) + ah * bl + al * bh) + al * bl;  // ma mb - q, exactly
    const double back = std::ldexp(q, ea + eb);
    if (!(std::fabs(back) >= 0x1p-1022) || back != p) {
        // Beyond the normal range: p is within one subnormal step of the
        // exact product, or +inf; one more step in the direction covers it.
        return std::isinf(p) ? p : step(p, d);
    }
    if (d == Dir::up ? err > 0 : err < 0)
        return step(p, d);
    return p;
}

// A number m 2^e, m in [1, 2) or 0 (then e is 0), with an exponent that
// cannot overflow: for bounds on products of many factors, tails far below
// binary64's range and sums of weights of any size.  Not negative.
struct Big {
    double m = 0;
    int64_t e = 0;

    static Big of(double x)  // x finite and >= 0: exactly
    {
        Big r;
        if (x == 0)
            return r;
        int k;
        r.m = 2 * std::frexp(x, &k);
        r.e = k - 1;
        return r;
    }
    static Big power_of_two(int64_t k) { return Big{1.0, k}; }
    bool is_zero() const { return m == 0; }
    // log2 of the number, roughly, for decisions; -inf for 0.  From
    // log2_of, binary64 operations alone, so that every decision built on
    // it is the same on every machine (a C library's log2 need not be).
    double log2() const { return m == 0 ? -std::numeric_limits<double>::infinity() : static_cast<double>(e) + log2_of(m); }
    Big times_power_of_two(int64_t k) const { return m == 0 ? *this : Big{m, e + k}; }
};

// m in (0, 8) finite, made [1, 2) by exact halvings or doublings.
inline Big normalized(double m, int64_t e)
{
    if (m == 0)
        return Big{};
    int k;
    const double f = std::frexp(m, &k);
    return Big{2 * f, e + k - 1};
}

inline Big mul(const Big &a, const Big &b, Dir d)
{
    if (a.is_zero() || b.is_zero())
        return Big{};
    return normalized(mul(a.m, b.m, d), a.e + b.e);
}

inline Big add(const Big &a, const Big &b, Dir d)
{
    if (a.is_zero())
        return b;
    if (b.is_zero())
        return a;
    const Big &hi = a.e >= b.e ? a : b, &lo = a.e >= b.e ? b : a;
    const int64_t gap = hi.e - lo.e;
    if (gap > 60) {
        // lo < 2^-59 hi: below half an ulp of hi's mantissa.
        return d == Dir::up ? normalized(step(hi.m, d), hi.e) : hi;
    }
    return normalized(add(hi.m, std::ldexp(lo.m, static_cast<int>(-gap)), d), hi.e);  // the scaling is exact
}

// a - b, for a >= b in exact value; 0 where rounding makes it negative.
inline Big sub(const Big &a, const Big &b, Dir d)
{
    if (b.is_zero())
        return a;
    if (a.is_zero())
        return Big{};
    const int64_t gap = a.e - b.e;
    if (gap < 0)
        return Big{};
    if (gap > 60)
        return d == Dir::down ? normalized(step(a.m, d), a.e) : a;
    const double r = add(a.m, -std::ldexp(b.m, static_cast<int>(-gap)), d);
    return r > 0 ? normalized(r, a.e) : Big{};
}

inline Big reciprocal(const Big &a, Dir d)  // a > 0
{
    // 1 / m in (0.5, 1]: its error is 1 - m q, exact by Dekker's product.
    const double q = 1 / a.m;
    const double split = 134217729.0;
    const double cm = split * a.m, mh = cm - (cm - a.m), ml = a.m - mh;
    const double cq = split * q, qh = cq - (cq - q), ql = q - qh;
    const double p = a.m * q;
    const double perr = ((mh * qh - p) + mh * ql + ml * qh) + ml * ql;  // m q - p
    const double rem = (1 - p) - perr;  // 1 - m q: exact (p is within an ulp of 1)
    double r = q;
    if (d == Dir::up ? rem > 0 : rem < 0)
        r = step(q, d);
    return normalized(r, -a.e);
}

// x^n for a Big x, by squaring: each step rounded in direction d.
inline Big power(Big x, uint64_t n, Dir d)
{
    Big r = Big::of(1.0);
    while (n > 0) {
        if (n & 1)
            r = mul(r, x, d);
        n >>= 1;
        if (n > 0)
            x = mul(x, x, d);
    }
    return r;
}

// The double at or below (down) or at or above (up) the number: 0 or the
// least subnormal beyond the range below, the largest double or +inf above.
inline double to_double(const Big &a, Dir d)
{
    if (a.is_zero())
        return 0;
    if (a.e > 1023)
        return d == Dir::up ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::max();
    if (a.e < -1080)
        return d == Dir::up ? std::numeric_limits<double>::denorm_min() : 0;
    const double r = std::ldexp(a.m, static_cast<int>(a.e));
    if (a.e >= -1022)
        return r;  // exact
    // Among the subnormals ldexp rounds; scaling r back up is exact and
    // tells which way.
    const double back = std::ldexp(r, static_cast<int>(-a.e));
    if (d == Dir::up ? back < a.m : back > a.m)
        return step(r, d);
    return r;
}

inline bool less(const Big &a, const Big &b)
{
    if (a.is_zero() || b.is_zero())
        return a.is_zero() && !b.is_zero();
    return a.e != b.e ? a.e < b.e : a.m < b.m;
}

}

#endif
