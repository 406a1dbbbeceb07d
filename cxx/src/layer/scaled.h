// Numbers with an exponent of their own: a binary64 mantissa and an int64 exponent, rounded in a direction chosen by policy.
#ifndef TARVOLO_CXX_SCALED_H
#define TARVOLO_CXX_SCALED_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "layer/log2.h"

namespace tarvolo::detail {

// m 2^e with an exponent of its own, so that products of many levels of
// tiny or huge weights neither overflow nor underflow on the way:
//
//   finite and not 0:  |m| in [1, 2), e any int64 within +-2^61 (a
//                      caller's bound: 2^61 is 2^50 levels of 2^11
//                      places, far beyond any table);
//   zero:              m = +0 or -0 (the sign kept, as binary64 keeps it),
//                      e = scaled_zero_exponent, -2^62, below every other,
//                      so that zero orders below every other magnitude;
//   infinite or NaN:   m = +-inf or NaN, e = scaled_special_exponent,
//                      2^62, above every other, so that an infinity orders
//                      above.
//
// The sum or difference of any two exponents stays within int64, so that
// a product, quotient or lining up computes its exponent without checking
// first.  Every value has one form (the normalisation below), so that
// equal numbers have equal fields.  Only binary64 +, -, * and / in a fixed
// order, in round-to-nearest: the same bits on every machine.  Directed
// results are made from round-to-nearest operations and their exact
// errors (TwoSum, Dekker's product), never from the floating-point
// environment.
struct Scaled {
    double m;
    int64_t e;
};

constexpr int64_t scaled_zero_exponent = -(int64_t{1} << 62);
constexpr int64_t scaled_special_exponent = int64_t{1} << 62;
constexpr Scaled scaled_zero = {0.0, scaled_zero_exponent};
constexpr Scaled scaled_one = {1.0, 0};

// Rounding directions, as policies for the operations below.  Each says
// which way a result that is not exact moves: to the nearest (ties to
// even, binary64's own), or to the neighbour below or above (towards -inf
// or +inf), for bounds that must hold.
struct Nearest {
    static constexpr int direction = 0;
};
struct Down {
    static constexpr int direction = -1;
};
struct Up {
    static constexpr int direction = 1;
};

namespace scaled_detail {

// Whether x, a double near a result whose exact error is err (exact value
// = x + err), must move one step in the direction of R.
template <class R>
inline bool must_step(double err)
{
    return R::direction > 0 ? err > 0 : R::direction < 0 ? err < 0 : false;
}

template <class R>
inline double step(double x)
{
    return std::nextafter(x, R::direction > 0 ? std::numeric_limits<double>::infinity()
                                              : -std::numeric_limits<double>::infinity());
}

// a b - p exactly, for p = a b rounded to nearest, a and b of magnitude in
// [1, 2) (nothing underflows): Dekker's product from Veltkamp's splits.
inline double product_error(double a, double b, double p)
{
    constexpr double split = 134217729.0;  // 2^27 + 1
    const double ca = split * a, ah = ca - (ca - a), al = a - ah;
    const double cb = split * b, bh = cb - (cb - b), bl = b - bh;
    return ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// 2^k for k in [-1022, 1023], exactly.
inline double power_of_two(int64_t k)
{
    const uint64_t bits = static_cast<uint64_t>(k + 1023) << 52;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}

// The one normalisation: m 2^e for any double m and e within +-2^61, in
// the form above.  Exact: frexp and the doubling only move the exponent.
inline Scaled normalized(double m, int64_t e)
{
    if (m == 0)
        return {m, scaled_zero_exponent};
    if (!std::isfinite(m))
        return {m, scaled_special_exponent};
    const double a = std::fabs(m);
    if (a >= 1 && a < 2)
        return {m, e};
    if (a >= 2 && a < 4)  // a product's or a sum's mantissa, often
        return {m * 0.5, e + 1};
    if (a >= 0.5 && a < 1)  // a quotient's, often
        return {m * 2, e - 1};
    int k;
    const double f = std::frexp(m, &k);  // |f| in [0.5, 1)
    return {2 * f, e + k - 1};
}

// A double, exactly (subnormals, extremes, infinities, NaN and the sign of
// zero kept): a normal double's fraction under the exponent of 1, by its
// bits, as products of a table's values read each value.
inline Scaled scaled(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int64_t biased = static_cast<int64_t>((bits >> 52) & 0x7FF);
    if (biased == 0 || biased == 0x7FF)
        return normalized(v, 0);  // zeros, subnormals, infinities and NaN
    bits = (bits & ~(uint64_t{0x7FF} << 52)) | (uint64_t{1023} << 52);
    double m;
    std::memcpy(&m, &bits, sizeof m);
    return {m, biased - 1023};
}

// a 2^k, exactly, for k and the result's exponent within +-2^61.
inline Scaled times_power_of_two(const Scaled &a, int64_t k)
{
    return a.m == 0 || !std::isfinite(a.m) ? a : Scaled{a.m, a.e + k};
}

inline Scaled negated(const Scaled &a) { return {-a.m, a.e}; }

// a b, rounded once in the direction of R: the mantissas' product lies in
// [1, 4) and never underflows, so binary64 rounds it as if its exponent had
// no bounds; halving it back into [1, 2) is exact.  Error: at most 2^-53
// relatively to nearest (half an ulp), below 2^-52 relatively towards
// -inf or +inf, and then on the side asked for.  Zeros, infinities and NaN
// as binary64 gives them: inf 0 is a NaN, a zero's sign the product of the
// signs.
template <class R = Nearest>
inline Scaled times(const Scaled &a, const Scaled &b)
{
    double m = a.m * b.m;
    const double size = std::fabs(m);
    if (__builtin_expect(!(size >= 1 && size < 4), 0))
        return normalized(m, 0);  // 0, infinite or NaN: where a side is
    if (R::direction != 0 && scaled_detail::must_step<R>(scaled_detail::product_error(a.m, b.m, m)))
        m = scaled_detail::step<R>(m);
    int64_t e = a.e + b.e;
    if (std::fabs(m) >= 2) {
        m *= 0.5;
        ++e;
    }
    return {m, e};
}

// a / b, b not 0, rounded once in the direction of R: the mantissas'
// quotient lies in (0.5, 2) and never underflows.  Error as for times.
// The exact remainder a.m - b.m q decides a directed step: b.m q = p + err
// exactly (Dekker), a.m - p is exact (Sterbenz: p is within an ulp of
// a.m), and (a.m - p) - err rounds to a number of the remainder's sign.
template <class R = Nearest>
inline Scaled divided(const Scaled &a, const Scaled &b)
{
    double m = a.m / b.m;  // 0, infinite or NaN only where a side is
    if (m == 0 || !std::isfinite(m))
        return normalized(m, 0);
    if (R::direction != 0) {
        const double err = scaled_detail::product_error(b.m, m, b.m * m);
        const double remainder = (a.m - b.m * m) - err;  // of the sign of a.m - b.m q
        // The exact quotient is q + remainder / b.m.
        if (scaled_detail::must_step<R>(b.m > 0 ? remainder : -remainder))
            m = scaled_detail::step<R>(m);
    }
    int64_t e = a.e - b.e;
    if (m < 1 && m > -1) {
        m *= 2;
        --e;
    }
    return {m, e};
}

// x^n for x not negative, by squaring from 1: each product rounded once
// in the direction of R, at most 2 log2 n of them.  The exact power of
// each partial result's errors compounds, (1 + d)^2 through a square, so
// that x^n comes out as x^n (1 + d_1) ... (1 + d_{n-1}) with each
// |d_i| < 2^-52 (2^-53 to nearest): within (1 + 2^-52)^(n-1) - 1, about
// (n - 1) 2^-52, relatively; towards -inf or +inf every factor is on the
// side asked for, since products of numbers not negative are monotone.
// x^0 is 1 (0^0 too); the exponent n log2 x within +-2^61, the caller's.
template <class R = Nearest>
inline Scaled power(Scaled x, uint64_t n)
{
    Scaled r = scaled_one;
    while (n > 0) {
        if (n & 1)
            r = times<R>(r, x);
        n >>= 1;
        if (n > 0)
            x = times<R>(x, x);
    }
    return r;
}

// a (1 + f), f a double of magnitude below 1/2, rounded once to nearest:
// within 2^-53 of the exact product relatively; for widening a bound by a
// margin.
inline Scaled widened(const Scaled &a, double f)
{
    if (a.m == 0 || !std::isfinite(a.m))
        return a;
    double m = a.m * (1 + f);  // |m| in (0.5, 4) for |f| < 1/2
    int64_t e = a.e;
    if (std::fabs(m) >= 2) {
        m *= 0.5;
        ++e;
    } else if (std::fabs(m) < 1) {
        m *= 2;
        --e;
    }
    return {m, e};
}

// a + b, the smaller exponent's mantissa lined up exactly and the sum
// rounded once in the direction of R.  Where the exponents differ by at
// most 60, b.m 2^-gap is a normal double, exact, and binary64's sum of the
// two is the sum rounded once (a cancellation is exact, by Sterbenz).
// Beyond, the smaller lies below 2^-59 of the larger's mantissa, under a
// quarter of its least ulp (2^-53 just below 1 once normalised): the
// larger is the nearest, and a directed result steps from it where the
// smaller points that way.  Error: at most 2^-53 relatively to nearest,
// below 2^-52 towards -inf or +inf.  Zeros as binary64 adds them (+0 for
// x + -x), infinities and NaN likewise.
// a + b for doubles a, b whose sum is finite, rounded once in the
// direction of R: TwoSum's error (a + b) - s is exact in round-to-nearest,
// subnormals included, and says where the exact sum lies beside s.
template <class R = Nearest>
inline double rounded_sum(double a, double b)
{
    const double s = a + b;
    if (R::direction != 0) {
        const double back = s - a;
        const double err = (a - (s - back)) + (b - back);  // TwoSum: exact
        if (scaled_detail::must_step<R>(err))
            return scaled_detail::step<R>(s);
    }
    return s;
}

template <class R = Nearest>
inline Scaled plus(const Scaled &a, const Scaled &b)
{
    if (a.m == 0 || b.m == 0 || !std::isfinite(a.m) || !std::isfinite(b.m)) {
        if (b.m == 0 && std::isfinite(a.m) && a.m != 0)
            return a;
        if (a.m == 0 && std::isfinite(b.m) && b.m != 0)
            return b;
        return normalized(a.m + b.m, 0);
    }
    const Scaled &hi = a.e >= b.e ? a : b, &lo = a.e >= b.e ? b : a;
    const int64_t gap = hi.e - lo.e;
    if (gap > 60) {
        if (R::direction != 0 && scaled_detail::must_step<R>(lo.m))
            return normalized(scaled_detail::step<R>(hi.m), hi.e);
        return hi;
    }
    const double aligned = lo.m * scaled_detail::power_of_two(-gap);  // exact: at least 2^-60
    return normalized(rounded_sum<R>(hi.m, aligned), hi.e);
}

// max(a - b, 0) for finite a, b not negative: a - b rounded once in the
// direction of R, as plus rounds it, and +0 where that is not above 0;
// for the width of a bracket whose bounds may have crossed.  A rounded
// difference has the sign of the exact one (a cancellation is exact, and
// a difference not 0 of mantissas lined up within 2^60 is a normal
// double), so the result is +0 exactly where a <= b, and otherwise plus's,
// with its error: 2^-53 relatively to nearest, below 2^-52 towards -inf
// or +inf.
template <class R = Nearest>
inline Scaled minus_at_least_zero(const Scaled &a, const Scaled &b)
{
    const Scaled d = plus<R>(a, negated(b));
    return d.m > 0 ? d : scaled_zero;
}

// Whether a >= b, for numbers not negative (nor NaN): the order of
// magnitudes, by exponent first.  Exact.
inline bool at_least(const Scaled &a, const Scaled &b) { return a.e != b.e ? a.e > b.e : a.m >= b.m; }

// Whether a < b, for any numbers but NaN (false beside a NaN, as binary64
// compares).  Exact; -0 and +0 are equal.
inline bool less(const Scaled &a, const Scaled &b)
{
    if (std::isnan(a.m) || std::isnan(b.m))
        return false;
    const bool a_negative = a.m < 0, b_negative = b.m < 0;
    if (a_negative != b_negative)
        return a_negative;
    if (a.e != b.e)
        return a_negative ? a.e > b.e : a.e < b.e;
    return a.m < b.m;
}

// Where a number lies against binary64's range, as to_double reports it.
enum class DoubleRange {
    within,     // a normal double, 0, an infinity or NaN from the same
    overflow,   // finite, but beyond the largest double
    underflow,  // not 0, but below 2^-1022: fewer than 53 bits kept, or none
};

// a as a double rounded in the direction of R: exact where a is a normal
// double's value; among the subnormals rounded once (to nearest, or to the
// neighbour below or above); 0 of a's sign, or the least subnormal of its
// sign where R points away from 0, below that; beyond the largest double
// an infinity of its sign, or the largest double of its sign where R
// points towards 0.  *range, where given, says which.
template <class R = Nearest>
inline double to_double(const Scaled &a, DoubleRange *range = nullptr)
{
    using scaled_detail::power_of_two;
    if (range)
        *range = DoubleRange::within;
    if (a.m == 0 || !std::isfinite(a.m))
        return a.m;
    const bool negative = a.m < 0;
    if (a.e > 1023) {
        if (range)
            *range = DoubleRange::overflow;
        // Towards 0 only where R points that way from a's side.
        if ((R::direction > 0 && negative) || (R::direction < 0 && !negative))
            return negative ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
        return a.m * power_of_two(1023) * 2;  // an infinity of a's sign
    }
    if (a.e >= -1022)
        return a.m * power_of_two(a.e);  // exact
    if (range)
        *range = DoubleRange::underflow;
    if (a.e < -1022 - 60) {
        // |a| < 2^-1081, below half the least subnormal: 0 to nearest.
        if ((R::direction > 0 && !negative) || (R::direction < 0 && negative))
            return negative ? -std::numeric_limits<double>::denorm_min() : std::numeric_limits<double>::denorm_min();
        return a.m * 0.0;
    }
    // Scaled by exact steps, so that the one rounding is the last
    // multiplication's; scaling its result back up is exact and tells
    // which way it went.
    const double t = a.m * power_of_two(a.e + 60);
    const double r = t * power_of_two(-60);
    if (R::direction != 0 && scaled_detail::must_step<R>(t - r * power_of_two(60)))
        return scaled_detail::step<R>(r);
    return r;
}

// log2 |a|: e + log2_of(m), log2_of within a few units of 2^-52 of log2 m
// in [0, 1), so within a few units of 2^-52 absolutely, plus the rounding
// of the sum, 2^-53 relatively; exact where m is 1.  -inf for 0, +inf for
// an infinity, NaN for NaN.  Only binary64 operations: the same bits on
// every machine.
inline double log2_of(const Scaled &a)
{
    if (a.m == 0)
        return -std::numeric_limits<double>::infinity();
    if (!std::isfinite(a.m))
        return std::fabs(a.m);
    return static_cast<double>(a.e) + log2_of(std::fabs(a.m));
}

// ln |a| = log2 |a| ln 2: log2_of's error times ln 2, plus two roundings
// of 2^-53 relatively (ln 2 to binary64, and the product).
inline double log_of(const Scaled &a)
{
    return log2_of(a) * 0.6931471805599453;  // ln 2, to binary64
}

// Whether a number read from bytes is one the products of a table's values
// can be: not negative, finite, normalised, with an exponent within 2^53
// (2^31 levels of at most 1074 places each), so that products and
// quotients of such numbers cannot overflow the exponent.
inline bool within_products(const Scaled &a)
{
    constexpr int64_t most_exponent = int64_t{1} << 53;
    return a.m >= 1 && a.m < 2 && a.e >= -most_exponent && a.e <= most_exponent;
}

}

#endif
