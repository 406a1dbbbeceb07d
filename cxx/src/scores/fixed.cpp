// Exact sums of scores in fixed point: conversions, sums, shifts and the nearest double.
#include "scores/fixed.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvolo::detail {

using u128 = unsigned __int128;

Fixed Fixed::of(double x)
{
    Fixed r;
    if (x == 0)
        return r;
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t m = bits & ((uint64_t{1} << 52) - 1);
    if (biased)
        m |= uint64_t{1} << 52;
    const int e = biased ? biased - 1075 : -1074;
    // m 2^e is X = m 2^(e - least_bit), from bit e - least_bit >= 26.
    const int position = e - least_bit;
    const int k = position / 64, shift = position % 64;
    r.w_[k] = m << shift;
    if (shift > 11 && k + 1 < words)
        r.w_[k + 1] = m >> (64 - shift);
    return (bits >> 63) ? -r : r;
}

Fixed Fixed::integer(uint64_t n)
{
    Fixed r;
    r.w_[0] = n;
    return r;
}

Fixed Fixed::operator+(const Fixed &o) const
{
    Fixed r;
    unsigned carry = 0;
    for (int k = 0; k < words; ++k) {
        const u128 t = static_cast<u128>(w_[k]) + o.w_[k] + carry;
        r.w_[k] = static_cast<uint64_t>(t);
        carry = static_cast<unsigned>(t >> 64);
    }
    return r;
}

Fixed Fixed::operator-() const
{
    Fixed r;
    unsigned carry = 1;
    for (int k = 0; k < words; ++k) {
        const u128 t = static_cast<u128>(~w_[k]) + carry;
        r.w_[k] = static_cast<uint64_t>(t);
        carry = static_cast<unsigned>(t >> 64);
    }
    return r;
}

Fixed Fixed::operator-(const Fixed &o) const { return *this + (-o); }

bool Fixed::is_zero() const
{
    for (int k = 0; k < words; ++k)
        if (w_[k])
            return false;
    return true;
}

int Fixed::compare(const Fixed &o) const
{
    if (negative() != o.negative())
        return negative() ? -1 : 1;
    // Of one sign, two's complement orders as unsigned words do.
    for (int k = words; k-- > 0;)
        if (w_[k] != o.w_[k])
            return w_[k] < o.w_[k] ? -1 : 1;
    return 0;
}

Fixed Fixed::floor_shift(int s) const
{
    // An arithmetic shift right rounds towards -infinity.
    Fixed r;
    const uint64_t fill = negative() ? ~uint64_t{0} : 0;
    const int k = s / 64, shift = s % 64;
    for (int i = 0; i < words; ++i) {
        const uint64_t lo = i + k < words ? w_[i + k] : fill;
        const uint64_t hi = i + k + 1 < words ? w_[i + k + 1] : fill;
        r.w_[i] = shift ? (lo >> shift) | (hi << (64 - shift)) : lo;
    }
    return r;
}

Fixed Fixed::shifted_left(int s) const
{
    Fixed r;
    const int k = s / 64, shift = s % 64;
    for (int i = words; i-- > k;) {
        const uint64_t hi = w_[i - k];
        const uint64_t lo = i - k - 1 >= 0 ? w_[i - k - 1] : 0;
        r.w_[i] = shift ? (hi << shift) | (lo >> (64 - shift)) : hi;
    }
    return r;
}

int Fixed::bit_length() const
{
    for (int k = words; k-- > 0;)
        if (w_[k])
            return 64 * k + 64 - __builtin_clzll(w_[k]);
    return 0;
}

double Fixed::nearest() const
{
    if (negative())
        return -(-*this).nearest();
    const int length = bit_length();
    if (length == 0)
        return 0.0;
    // Bits i .. i+63 of X.
    const auto bits_from = [this](int i) -> uint64_t {
        const int k = i / 64, shift = i % 64;
        const uint64_t lo = w_[k] >> shift;
        const uint64_t hi = shift && k + 1 < words ? w_[k + 1] << (64 - shift) : 0;
        return lo | hi;
    };
    // Keep 53 bits from the leading one, none below 2^-1074 (bit 26 of X).
    const int leading = length - 1;
    const int keep_from = std::max(leading - 52, -1074 - least_bit);
    if (keep_from > leading + 1)
        return 0.0;  // below half the least subnormal
    const int kept = leading - keep_from + 1;
    uint64_t q = kept ? bits_from(keep_from) & ((uint64_t{1} << kept) - 1) : 0;
    // The first bit dropped, and whether any below it is set.
    const int half_at = keep_from - 1;
    const bool half = (w_[half_at / 64] >> (half_at % 64)) & 1;
    bool below = (w_[half_at / 64] & ((uint64_t{1} << (half_at % 64)) - 1)) != 0;
    for (int k = 0; k < half_at / 64 && !below; ++k)
        below = w_[k] != 0;
    if (half && (below || (q & 1)))
        ++q;
    const int exponent = keep_from + least_bit;
    if (exponent + 64 - __builtin_clzll(q) > 1024)
        return std::numeric_limits<double>::infinity();
    return std::ldexp(static_cast<double>(q), exponent);  // exact: q below 2^54, a power of two where it reaches 2^53
}

}
