// Upward-rounded products in a 64-bit mantissa with an unbounded exponent.
#include "layer/log2.h"
#include "layer/upper_bound.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarvolo::detail {

namespace {

constexpr uint64_t top_bit = uint64_t{1} << 63;

// Number of leading zero bits of a nonzero mantissa.
int leading_zeros(uint64_t m) { return __builtin_clzll(m); }

}

UpperBound UpperBound::of(double v)
{
    if (v == 0)
        return zero();
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int64_t biased = static_cast<int64_t>(bits >> 52);
    uint64_t m = bits & ((uint64_t{1} << 52) - 1);
    // A normal double is (2^52 + fraction) * 2^(biased - 1075); a
    // subnormal one fraction * 2^-1074.
    int64_t e;
    if (biased == 0) {
        e = -1074;
    } else {
        m |= uint64_t{1} << 52;
        e = biased - 1075;
    }
    const int shift = leading_zeros(m);
    return {m << shift, e - shift};
}

UpperBound UpperBound::one_plus(uint64_t n)
{
    // 2^63 + n * 2^15 over 2^63.
    return {top_bit + (n << 15), -63};
}

UpperBound UpperBound::times(const UpperBound &other) const
{
    if (is_zero() || other.is_zero())
        return zero();
    // The product of two mantissas in [2^63, 2^64) lies in [2^126, 2^128):
    // keep its top 64 bits, rounded up.
    const unsigned __int128 p = static_cast<unsigned __int128>(mantissa_) * other.mantissa_;
    const int drop = (p >> 127) ? 64 : 63;
    uint64_t m = static_cast<uint64_t>(p >> drop);
    const bool inexact = (p & ((static_cast<unsigned __int128>(1) << drop) - 1)) != 0;
    int64_t e = exponent_ + other.exponent_ + drop;
    if (inexact) {
        if (++m == 0) {
            m = top_bit;
            ++e;
        }
    }
    return {m, e};
}

UpperBound UpperBound::times_power_of_two(int64_t k) const
{
    return is_zero() ? *this : UpperBound{mantissa_, exponent_ + k};
}

bool UpperBound::at_least_power_of_two(int64_t k) const
{
    // The number lies in [2^(e + 63), 2^(e + 64)).
    return !is_zero() && exponent_ + 63 >= k;
}

UpperBound UpperBound::smaller(const UpperBound &a, const UpperBound &b)
{
    // Mantissas have their top bit set, so the exponent decides first.
    if (a.is_zero() || b.is_zero())
        return a.is_zero() ? a : b;
    if (a.exponent_ != b.exponent_)
        return a.exponent_ < b.exponent_ ? a : b;
    return a.mantissa_ <= b.mantissa_ ? a : b;
}

UpperBound UpperBound::plus_power_of_two(int64_t k) const
{
    if (is_zero())
        return {top_bit, k - 63};
    // 2^k below the last bit: one more unit in that place covers it.
    if (k < exponent_) {
        if (mantissa_ == ~uint64_t{0})
            return {top_bit, exponent_ + 1};
        return {mantissa_ + 1, exponent_};
    }
    const int64_t shift = k - exponent_;
    // The number is below 2^(exponent_ + 64) <= 2^k: the sum is below 2^(k + 1).
    if (shift >= 64)
        return {top_bit, k + 1 - 63};
    const unsigned __int128 sum =
        static_cast<unsigned __int128>(mantissa_) + (static_cast<unsigned __int128>(1) << shift);
    if (!(sum >> 64))
        return {static_cast<uint64_t>(sum), exponent_};
    // One bit too many: drop the last, rounding up.
    uint64_t m = static_cast<uint64_t>(sum >> 1);
    if (sum & 1) {
        if (++m == 0)
            return {top_bit, exponent_ + 2};
    }
    return {m, exponent_ + 1};
}

UpperBound UpperBound::rounded_to_nearest() const
{
    if (at_least_power_of_two(-1022))
        return times(UpperBound{top_bit + (top_bit >> 53), -63});  // 1 + 2^-53
    return smaller(plus_power_of_two(-1075), times_power_of_two(1));
}

double UpperBound::log2() const
{
    if (is_zero())
        return -std::numeric_limits<double>::infinity();
    return static_cast<double>(exponent_ + 63) +
           log2_of(static_cast<double>(mantissa_ >> 11) * 0x1p-52);
}

double UpperBound::to_double_up() const
{
    if (is_zero())
        return 0.0;
    // 53 bits, rounded up: the number is at most h * 2^(e + 11).
    uint64_t h = mantissa_ >> 11;
    int64_t e = exponent_ + 11;
    if (mantissa_ & 0x7FF) {
        if (++h == uint64_t{1} << 53) {
            h >>= 1;
            ++e;
        }
    }
    // h * 2^e lies in [2^(e + 52), 2^(e + 53)).
    if (e + 53 > 1024)
        return std::numeric_limits<double>::infinity();
    if (e + 52 < -1022)
        return DBL_MIN;
    return std::ldexp(static_cast<double>(h), static_cast<int>(e));
}

}
