// Products with exponents of their own: a double mantissa in [1, 2) and an int64 exponent, for products of many levels.
#ifndef TARVOLO_CXX_SCALED_H
#define TARVOLO_CXX_SCALED_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tarvolo::detail {

// A positive number m 2^e with m in [1, 2) and an exponent of its own, so
// that products of many levels neither overflow nor underflow: each
// product rounds once, by at most a factor 1 + 2^-53, however large or
// small.  Zero has m = 0 and the least exponent.
struct Scaled {
    double m;
    int64_t e;
};

constexpr Scaled scaled_zero = {0.0, std::numeric_limits<int64_t>::min()};

// v finite and not negative, -0.0 included: exact.  Zeros of both signs
// are zero: the sign bit is no part of the exponent.
inline Scaled scaled(double v)
{
    if (v == 0)
        return scaled_zero;
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int64_t biased = static_cast<int64_t>(bits >> 52);
    if (biased == 0) {
        int e;
        const double f = std::frexp(v, &e);  // subnormal: in [0.5, 1), exact
        return {2 * f, static_cast<int64_t>(e) - 1};
    }
    // The fraction under the exponent of 1.
    bits = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1023} << 52);
    double m;
    std::memcpy(&m, &bits, sizeof m);
    return {m, biased - 1023};
}

inline Scaled times(const Scaled &a, const Scaled &b)
{
    if (a.m == 0 || b.m == 0)
        return scaled_zero;
    double m = a.m * b.m;  // in [1, 4): one rounding
    int64_t e = a.e + b.e;
    if (m >= 2) {
        m *= 0.5;
        ++e;
    }
    return {m, e};
}

// a times (1 + f), f a small double: one rounding.
inline Scaled widened(const Scaled &a, double f)
{
    if (a.m == 0)
        return a;
    double m = a.m * (1 + f);
    int64_t e = a.e;
    if (m >= 2) {
        m *= 0.5;
        ++e;
    } else if (m < 1) {
        m *= 2;
        --e;
    }
    return {m, e};
}

// a / b for b positive and a positive or 0: one rounding.
inline Scaled divided(const Scaled &a, const Scaled &b)
{
    if (a.m == 0)
        return a;
    double m = a.m / b.m;  // in (0.5, 2)
    int64_t e = a.e - b.e;
    if (m < 1) {
        m *= 2;
        --e;
    }
    return {m, e};
}

inline bool at_least(const Scaled &a, const Scaled &b)
{
    return a.e != b.e ? a.e > b.e : a.m >= b.m;
}

}

#endif
