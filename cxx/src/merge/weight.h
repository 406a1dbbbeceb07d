// Merge's weights: signed 127-bit mantissas with exponents of their own, multiplied and added in integer arithmetic.
#ifndef TARVOLO_CXX_MERGE_WEIGHT_H
#define TARVOLO_CXX_MERGE_WEIGHT_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "layer/exact_sum.h"

namespace tarvolo::detail {

using u128 = unsigned __int128;

// A weight, ±m 2^e: m an integer in [2^126, 2^127), or 0; or an infinity
// or a NaN, carried as binary64 would carry them.  Products and sums round
// m to nearest (ties away from zero), each within 2^-127 of its exact
// value relatively; the exponent has room for any table a machine holds
// (below 2^-(2^29) a weight becomes 0, above 2^(2^29) infinite), so that
// nothing overflows or underflows on the way.  Integer arithmetic alone:
// the same bits on every machine, in every rounding mode.
// Left unset where made without a value, as arrays of states are before
// they are written.  Copied field by field: a compiler's copy of the whole
// in wider words loads a weight just formed as other words than stored
// it, and waits for the stores to retire.
struct Weight {
    uint64_t hi, lo;  // m = hi 2^64 + lo
    int32_t e;
    uint32_t flags;  // weight_negative | weight_infinite | weight_nan

    Weight() = default;
    constexpr Weight(uint64_t h, uint64_t l, int32_t x, uint32_t f) : hi(h), lo(l), e(x), flags(f) {}
    Weight(const Weight &o) : hi(o.hi), lo(o.lo), e(o.e), flags(o.flags) {}
    Weight &operator=(const Weight &o)
    {
        hi = o.hi;
        lo = o.lo;
        e = o.e;
        flags = o.flags;
        return *this;
    }
};

constexpr uint32_t weight_negative = 1, weight_infinite = 2, weight_nan = 4;
constexpr uint32_t weight_special = weight_infinite | weight_nan;
// Exponents of finite weights lie within ±weight_exponent_limit; 0 has the
// least exponent of all, so that it lines up below any other weight.
constexpr int32_t weight_exponent_limit = 1 << 29;
constexpr int32_t weight_zero_exponent = -(1 << 30);
constexpr Weight weight_zero = {0, 0, weight_zero_exponent, 0};

// An item's weight as a factor: ±m 2^e, m in [2^63, 2^64), or m = 0.
struct Factor {
    uint64_t m = 0;
    int32_t e = 0;
    uint32_t flags = 0;
};

namespace weight_detail {

inline u128 mantissa(const Weight &w) { return static_cast<u128>(w.hi) << 64 | w.lo; }

inline Weight finite(u128 m, int64_t e, uint32_t negative)
{
    if (e < -weight_exponent_limit)
        return weight_zero;
    if (e > weight_exponent_limit)
        return {0, 0, 0, weight_infinite | negative};
    return {static_cast<uint64_t>(m >> 64), static_cast<uint64_t>(m), static_cast<int32_t>(e), negative};
}

inline int leading_zeros(u128 x)
{
    const uint64_t hi = static_cast<uint64_t>(x >> 64);
    return hi ? __builtin_clzll(hi) : 64 + __builtin_clzll(static_cast<uint64_t>(x));
}

// A finite double as an integer below 2^53 times 2^e, and its sign.
inline void split(double x, uint64_t &m, int64_t &e, uint32_t &negative)
{
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int64_t biased = static_cast<int64_t>((bits >> 52) & 0x7FF);
    m = bits & ((uint64_t{1} << 52) - 1);
    e = biased ? biased - 1075 : -1074;
    if (biased)
        m |= uint64_t{1} << 52;
    negative = static_cast<uint32_t>(bits >> 63);
}

inline uint32_t special_flags(double x)
{
    return std::isnan(x) ? weight_nan : weight_infinite | (x < 0 ? weight_negative : 0);
}

// What binary64 gives for a product or a sum where a side is infinite or
// NaN: a NaN for infinity times 0 or infinities of both signs added.
inline Weight special_product(uint32_t a, bool a_zero, uint32_t b, bool b_zero)
{
    if (((a | b) & weight_nan) || ((a & weight_infinite) && b_zero) || ((b & weight_infinite) && a_zero))
        return {0, 0, 0, weight_nan};
    return {0, 0, 0, weight_infinite | ((a ^ b) & weight_negative)};
}

inline Weight special_sum(const Weight &a, const Weight &b)
{
    const uint32_t f = a.flags | b.flags;
    if ((f & weight_nan) ||
        ((a.flags & weight_infinite) && (b.flags & weight_infinite) && ((a.flags ^ b.flags) & weight_negative)))
        return {0, 0, 0, weight_nan};
    return (a.flags & weight_infinite) ? a : b;
}

}

inline bool is_zero(const Weight &w) { return (w.hi | w.lo) == 0 && !(w.flags & weight_special); }

// w exactly.
inline Weight weight_of(double w)
{
    if (!std::isfinite(w))
        return {0, 0, 0, weight_detail::special_flags(w)};
    if (w == 0)
        return weight_zero;
    uint64_t m;
    int64_t e;
    uint32_t negative;
    weight_detail::split(w, m, e, negative);
    const int shift = __builtin_clzll(m) + 63;  // the leading bit to bit 126
    return weight_detail::finite(static_cast<u128>(m) << shift, e - shift, negative);
}

// w exactly, as a factor.
inline Factor factor_of(double w)
{
    if (!std::isfinite(w))
        return {0, 0, weight_detail::special_flags(w)};
    if (w == 0)
        return {};
    uint64_t m;
    int64_t e;
    uint32_t negative;
    weight_detail::split(w, m, e, negative);
    const int shift = __builtin_clzll(m);
    return {m << shift, static_cast<int32_t>(e - shift), negative};
}

namespace weight_detail {

// a times f where either is 0, infinite or NaN, where the rounding reached
// 2^127, or where the product leaves the exponents' range: r 2^e the
// product as times() rounded it.
__attribute__((noinline, cold)) inline Weight rare_product(const Weight &a, const Factor &f, u128 r, int64_t e)
{
    if ((a.flags | f.flags) & weight_special)
        return special_product(a.flags, is_zero(a), f.flags, f.m == 0 && !(f.flags & weight_special));
    if (f.m == 0 || a.hi == 0)
        return weight_zero;
    if (r >> 127) {
        r >>= 1;
        ++e;
    }
    return finite(r, e, (a.flags ^ f.flags) & weight_negative);
}

}

// a times f, m rounded once to nearest: within 2^-127 of the exact product
// relatively.
__attribute__((always_inline)) inline Weight times(const Weight &a, const Factor &f)
{
    using namespace weight_detail;
    // m f.m = y 2^64 + x lies in [2^189, 2^191); t, its bits from 2^64 up,
    // in [2^125, 2^127).  Keep 127 bits, the next one rounding half up:
    // from 2^64 on where t reaches 2^126, else from 2^63 on.
    const u128 y = static_cast<u128>(a.hi) * f.m, x = static_cast<u128>(a.lo) * f.m;
    const u128 t = y + (x >> 64);
    const uint64_t below = static_cast<uint64_t>(x);
    const bool narrow = (t >> 126) == 0;
    // Chosen word by word, as in plus().
    const u128 doubled = (t + t) + (below >> 63);
    const uint64_t kept_hi = narrow ? static_cast<uint64_t>(doubled >> 64) : static_cast<uint64_t>(t >> 64);
    const uint64_t kept_lo = narrow ? static_cast<uint64_t>(doubled) : static_cast<uint64_t>(t);
    u128 r = (static_cast<u128>(kept_hi) << 64 | kept_lo) + (narrow ? (below >> 62) & 1 : below >> 63);
    int64_t e = static_cast<int64_t>(a.e) + f.e + 64 - narrow;
    // Zeros, infinities and NaNs, the one rounding that reaches 2^127
    // (halved, exactly), and exponents beyond the range: apart.
    if (__builtin_expect(((a.flags | f.flags) & weight_special) != 0 || f.m == 0 || a.hi == 0 || (r >> 127) != 0 ||
                             static_cast<uint64_t>(e + weight_exponent_limit) >
                                 static_cast<uint64_t>(2 * weight_exponent_limit),
                         0))
        return rare_product(a, f, r, e);
    return {static_cast<uint64_t>(r >> 64), static_cast<uint64_t>(r), static_cast<int32_t>(e),
            (a.flags ^ f.flags) & weight_negative};
}

namespace weight_detail {

// a + b apart from the common case: a side infinite, NaN or 0, signs that
// differ, or one side below the other's last bit.
__attribute__((noinline, cold)) inline Weight rare_sum(const Weight &a, const Weight &b)
{
    if ((a.flags | b.flags) & weight_special)
        return special_sum(a, b);
    const bool swap = a.e < b.e;
    const Weight &x = swap ? b : a, &y = swap ? a : b;
    const u128 xm = mantissa(x), ym = mantissa(y);
    const int64_t d = static_cast<int64_t>(x.e) - y.e;
    const u128 ys = d >= 128 ? 0 : ((ym << 1 >> d) + 1) >> 1;
    if (((x.flags ^ y.flags) & weight_negative) == 0) {
        const u128 r = xm + ys;
        const int carry = static_cast<int>(r >> 127);
        return finite(carry ? (r + 1) >> 1 : r, static_cast<int64_t>(x.e) + carry, x.flags & weight_negative);
    }
    // Opposite signs: the difference is exact once y is lined up.
    u128 r;
    uint32_t negative;
    if (xm >= ys) {
        r = xm - ys;
        negative = x.flags & weight_negative;
    } else {
        r = ys - xm;  // only where d = 0
        negative = y.flags & weight_negative;
    }
    if (r == 0)
        return weight_zero;
    const int shift = leading_zeros(r) - 1;
    return finite(r << shift, static_cast<int64_t>(x.e) - shift, negative);
}

}

// a + b: the smaller lined up to the larger's units and rounded to nearest
// (ties away from zero), and where the sum carries into bit 127 rounded to
// 127 bits again: within 2^-126 (|a| + |b|) of the exact sum.  y 2^-d, y
// lined up, is 2y 2^-d rounded half up in halves: 2y < 2^128.
__attribute__((always_inline)) inline Weight plus(const Weight &a, const Weight &b)
{
    using namespace weight_detail;
    // x the side of the greater exponent (0 has the least), chosen word by
    // word with a mask: a compiler makes a choice of weights by a branch
    // that copies them through memory, loading as one 16-byte word what
    // was stored as two 8-byte ones.
    const bool swap = a.e < b.e;
    const uint64_t mask = uint64_t{0} - swap;
    const uint64_t xh = a.hi ^ ((a.hi ^ b.hi) & mask), xl = a.lo ^ ((a.lo ^ b.lo) & mask);
    const uint64_t yh = b.hi ^ ((a.hi ^ b.hi) & mask), yl = b.lo ^ ((a.lo ^ b.lo) & mask);
    const u128 xm = static_cast<u128>(xh) << 64 | xl, ym = static_cast<u128>(yh) << 64 | yl;
    const int32_t xe = swap ? b.e : a.e;
    const int64_t d = static_cast<int64_t>(xe) - (swap ? a.e : b.e);
    if (__builtin_expect(((a.flags | b.flags) & (weight_special | weight_negative)) != 0 || d >= 128, 0))
        return rare_sum(a, b);
    const u128 r = xm + (((ym << 1 >> d) + 1) >> 1);  // below 2^128
    const bool carry = (r >> 127) != 0;
    const u128 halved = (r + 1) >> 1;
    const int64_t e = static_cast<int64_t>(xe) + carry;
    if (__builtin_expect(e > weight_exponent_limit, 0))
        return {0, 0, 0, weight_infinite};
    const uint64_t hi = carry ? static_cast<uint64_t>(halved >> 64) : static_cast<uint64_t>(r >> 64);
    const uint64_t lo = carry ? static_cast<uint64_t>(halved) : static_cast<uint64_t>(r);
    return {hi, lo, static_cast<int32_t>(e), 0};
}

// The nearest double, ties to even: 0 of its sign below half the least
// subnormal, an infinity of its sign from 2^1024 on.
inline double rounded(const Weight &w)
{
    using namespace weight_detail;
    if (w.flags & weight_nan)
        return std::numeric_limits<double>::quiet_NaN();
    const bool negative = (w.flags & weight_negative) != 0;
    const double inf = std::numeric_limits<double>::infinity();
    if (w.flags & weight_infinite)
        return negative ? -inf : inf;
    if (is_zero(w))
        return 0.0;
    const u128 m = mantissa(w);
    const int64_t leading = static_cast<int64_t>(w.e) + 126;
    if (leading > 1023)
        return negative ? -inf : inf;
    // Keep the bits from 2^keep on: 53 of them, but none below 2^-1074.
    const int64_t keep = leading - 52 > -1074 ? leading - 52 : -1074;
    const int64_t drop = keep - w.e;  // at least 74
    if (drop > 127)
        return negative ? -0.0 : 0.0;  // below half of 2^keep
    uint64_t q = static_cast<uint64_t>(m >> drop);
    const u128 rest = m & ((static_cast<u128>(1) << drop) - 1), half = static_cast<u128>(1) << (drop - 1);
    if (rest > half || (rest == half && (q & 1)))
        ++q;
    if (q == 0)
        return negative ? -0.0 : 0.0;
    if (keep + 64 - __builtin_clzll(q) > 1024)
        return negative ? -inf : inf;
    const double v = std::ldexp(static_cast<double>(q), static_cast<int>(keep));  // exact: q below 2^54
    return negative ? -v : v;
}

// Adds w to an exact sum without rounding: its mantissa in three pieces of
// at most 53 bits, each a double times a power of two.
inline void add_to(ExactSum &sum, const Weight &w)
{
    if (w.flags & weight_special) {
        sum.add(w.flags & weight_nan ? std::numeric_limits<double>::quiet_NaN()
                                     : (w.flags & weight_negative ? -1.0 : 1.0) *
                                           std::numeric_limits<double>::infinity());
        return;
    }
    if (is_zero(w))
        return;
    const u128 m = weight_detail::mantissa(w);
    const double sign = (w.flags & weight_negative) ? -1.0 : 1.0;
    const uint64_t low53 = (uint64_t{1} << 53) - 1;
    const uint64_t pieces[3] = {static_cast<uint64_t>(m >> 74), static_cast<uint64_t>(m >> 21) & low53,
                                static_cast<uint64_t>(m) & ((uint64_t{1} << 21) - 1)};
    const int64_t at[3] = {74, 21, 0};
    for (int k = 0; k < 3; ++k)
        if (pieces[k])
            sum.add_scaled_product(sign, static_cast<double>(pieces[k]), 0.0, w.e + at[k]);
}

}

#endif
