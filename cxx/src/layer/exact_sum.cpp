// Exact sums of doubles and of products of two doubles, in fixed point over the whole range of such products.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "layer/exact_sum.h"
#include "layer/bytes.h"


namespace tarvolo::detail {

namespace {

using u128 = unsigned __int128;

constexpr int64_t digit = int64_t{1} << 32;
// A limb takes at most two digits below 2^32 per term; carries are
// resolved well before any limb could leave int64's range.
constexpr uint32_t terms_between_carries = 1u << 29;

// x = m 2^e with m an integer below 2^53, for finite x.
struct Split {
    uint64_t m;
    int e;
    bool negative;
};

Split split(double x)
{
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t m = bits & ((uint64_t{1} << 52) - 1);
    int e;
    if (biased == 0) {
        e = -1074;
    } else {
        m |= uint64_t{1} << 52;
        e = biased - 1075;
    }
    return {m, e, (bits >> 63) != 0};
}

}

// Sums touch few limbs: they are cleared as the number reaches them.
ExactSum::ExactSum() = default;

void ExactSum::cover(std::size_t first, std::size_t end)
{
    if (low_ == high_) {
        std::fill(limb_ + first, limb_ + end, 0);
        low_ = first;
        high_ = end;
        return;
    }
    if (first < low_) {
        std::fill(limb_ + first, limb_ + low_, 0);
        low_ = first;
    }
    if (end > high_) {
        std::fill(limb_ + high_, limb_ + end, 0);
        high_ = end;
    }
}

inline __attribute__((always_inline)) void ExactSum::add_scaled(uint64_t hi, uint64_t lo, int exponent,
                                                                 bool negative)
{
    if ((hi | lo) == 0)
        return;
    if (__builtin_expect(++pending_ >= terms_between_carries, 0))
        carry();
    // The integer's bits land from bit `shift` of limb k on: the low word
    // over limbs k .. k+2, the high one (below 2^42) over k+2 .. k+4.
    const int position = exponent - least_bit;
    const std::size_t k = static_cast<std::size_t>(position / 32);
    const int shift = position % 32;
    if (__builtin_expect(k < low_ || k + 5 > high_, 0))
        cover(k, k + 5);
    const u128 a = static_cast<u128>(lo) << shift, b = static_cast<u128>(hi) << shift;
    const int64_t d0 = static_cast<int64_t>(static_cast<uint32_t>(a));
    const int64_t d1 = static_cast<int64_t>(static_cast<uint32_t>(a >> 32));
    const int64_t d2 = static_cast<int64_t>(static_cast<uint32_t>(a >> 64)) + static_cast<int64_t>(static_cast<uint32_t>(b));
    const int64_t d3 = static_cast<int64_t>(static_cast<uint32_t>(b >> 32));
    const int64_t d4 = static_cast<int64_t>(static_cast<uint32_t>(b >> 64));
    int64_t *l = limb_ + k;
    const int64_t sign = negative ? -1 : 1;
    l[0] += sign * d0;
    l[1] += sign * d1;
    l[2] += sign * d2;
    l[3] += sign * d3;
    l[4] += sign * d4;
}

void ExactSum::carry()
{
    pending_ = 0;
    if (low_ == high_)
        return;
    for (std::size_t k = low_;; ++k) {
        if (k + 1 == high_) {
            // The highest limb takes what lies above 2^32 only where the
            // number has room above it.
            if (k + 1 == limbs || (limb_[k] >= 0 && limb_[k] < digit))
                break;
            cover(low_, k + 2);
        }
        // Floor division by 2^32 leaves each limb in [0, 2^32).
        const int64_t c = limb_[k] >= 0 ? limb_[k] / digit : -((-limb_[k] + digit - 1) / digit);
        limb_[k] -= c * digit;
        limb_[k + 1] += c;
    }
}

void ExactSum::add(double x)
{
    if (!std::isfinite(x)) {
        nan_ = nan_ || std::isnan(x);
        plus_infinity_ = plus_infinity_ || x == std::numeric_limits<double>::infinity();
        minus_infinity_ = minus_infinity_ || x == -std::numeric_limits<double>::infinity();
        return;
    }
    const Split s = split(x);
    add_scaled(0, s.m, s.e, s.negative);
}

void ExactSum::add_product(double a, double b)
{
    if (!std::isfinite(a) || !std::isfinite(b)) {
        add(a * b);  // infinite or NaN: NaN for infinity times 0, as binary64 has it
        return;
    }
    add_product_in_range(a, b, 0);
}

void ExactSum::add_product_in_range(double a, double b, int64_t k)
{
    uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    const uint64_t ex = (x >> 52) & 0x7FF, ey = (y >> 52) & 0x7FF;
    // A normal double is (2^52 + fraction) 2^(biased - 1075), a subnormal
    // one fraction 2^-1074.
    constexpr uint64_t fraction = (uint64_t{1} << 52) - 1;
    const uint64_t mx = (x & fraction) | (uint64_t{ex != 0} << 52);
    const uint64_t my = (y & fraction) | (uint64_t{ey != 0} << 52);
    const bool negative = ((x ^ y) >> 63) != 0;
    u128 p = static_cast<u128>(mx) * my;
    if (p == 0)
        return;
    int64_t exponent = static_cast<int64_t>(ex + (ex == 0)) + static_cast<int64_t>(ey + (ey == 0)) - 2 * 1075 + k;
    // The integer's 106 bits land on limbs k .. k+4 from its position: a
    // term that reaches past the top limb is beyond 2^2048, far beyond
    // binary64's range; bits below the least are dropped.
    constexpr int64_t last_position = 32 * static_cast<int64_t>(limbs - 5) + 31;
    if (exponent - least_bit > last_position) {
        add(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
        return;
    }
    if (exponent < least_bit) {
        const int64_t drop = least_bit - exponent;
        if (drop >= 128)
            return;
        p >>= drop;
        exponent = least_bit;
    }
    add_scaled(static_cast<uint64_t>(p >> 64), static_cast<uint64_t>(p), static_cast<int>(exponent), negative);
}

void ExactSum::add_product(double a, double hi, double lo)
{
    // Where a or hi is not finite, lo carries nothing (it is 0 beside an
    // infinite or NaN hi): binary64's a * hi says all.
    if (!std::isfinite(a) || !std::isfinite(hi)) {
        add(a * hi);
        return;
    }
    add_product(a, hi);
    if (lo != 0)
        add_product(a, lo);
}

void ExactSum::add_scaled_product(double a, double hi, double lo, int64_t power_of_two)
{
    if (!std::isfinite(a) || !std::isfinite(hi)) {
        add(a * hi);
        return;
    }
    add_product_in_range(a, hi, power_of_two);
    if (lo != 0)
        add_product_in_range(a, lo, power_of_two);
}

void ExactSum::add(const ExactSum &other)
{
    nan_ = nan_ || other.nan_;
    plus_infinity_ = plus_infinity_ || other.plus_infinity_;
    minus_infinity_ = minus_infinity_ || other.minus_infinity_;
    if (other.low_ == other.high_)
        return;
    // Limbs grow by at most two digits a term: the other's terms count as
    // this one's, with one more for its carried part.
    if (static_cast<uint64_t>(pending_) + other.pending_ + 1 >= terms_between_carries) {
        ExactSum o = other;
        o.carry();
        carry();
        add(o);
        return;
    }
    cover(other.low_, other.high_);
    for (std::size_t k = other.low_; k < other.high_; ++k)
        limb_[k] += other.limb_[k];
    pending_ += other.pending_ + 1;
}

ExactSum ExactSum::magnitude(bool &negative, std::size_t &top) const
{
    ExactSum n = *this;
    n.carry();
    negative = false;
    top = n.low_;
    if (n.low_ == n.high_)
        return n;
    // The number is negative when its highest limb is; its magnitude then
    // comes from negating every limb and carrying again.
    negative = n.limb_[n.high_ - 1] < 0;
    if (negative) {
        for (std::size_t k = n.low_; k < n.high_; ++k)
            n.limb_[k] = -n.limb_[k];
        n.carry();
    }
    top = n.high_;
    while (top > n.low_ && n.limb_[top - 1] == 0)
        --top;
    return n;
}

int64_t ExactSum::exponent() const
{
    bool negative;
    std::size_t top;
    const ExactSum n = magnitude(negative, top);
    if (nan_ || plus_infinity_ || minus_infinity_ || top == n.low_)
        return 0;
    return 32 * static_cast<int64_t>(top - 1) + 63 - __builtin_clzll(static_cast<uint64_t>(n.limb_[top - 1])) +
           least_bit;
}

double ExactSum::value_times_power_of_two(int64_t k) const
{
    const double inf = std::numeric_limits<double>::infinity();
    if (nan_ || (plus_infinity_ && minus_infinity_))
        return std::numeric_limits<double>::quiet_NaN();
    if (plus_infinity_)
        return inf;
    if (minus_infinity_)
        return -inf;
    bool negative;
    std::size_t top;
    const ExactSum n = magnitude(negative, top);
    if (top == n.low_)
        return 0.0;
    // Every limb is now in [0, 2^32) but the top one, which is at most
    // a few bits wider; bit(i) reads the magnitude's bit i (from least_bit).
    const auto bit = [&n, top](int64_t i) -> uint64_t {
        if (i < 0)
            return 0;
        const std::size_t at = static_cast<std::size_t>(i / 32);
        return at >= n.low_ && at < top ? (static_cast<uint64_t>(n.limb_[at]) >> (i % 32)) & 1 : 0;
    };
    const int64_t leading = 32 * static_cast<int64_t>(top - 1) + 63 -
                            __builtin_clzll(static_cast<uint64_t>(n.limb_[top - 1]));
    // The magnitude times 2^k: bit i stands for 2^(i + least_bit + k).
    // Keep 53 bits from the leading one, but none below 2^-1074.
    const int64_t keep_from = std::max<int64_t>(leading - 52, -1074 - least_bit - k);
    if (keep_from > leading + 1)
        return negative ? -0.0 : 0.0;  // below half the least subnormal
    uint64_t q = 0;
    for (int64_t i = leading; i >= keep_from; --i)
        q = (q << 1) | bit(i);
    bool below = false;
    for (std::size_t at = n.low_; at < top && 32 * static_cast<int64_t>(at) < keep_from - 1; ++at) {
        const int64_t first = 32 * static_cast<int64_t>(at);
        const int64_t end = std::min<int64_t>(first + 32, keep_from - 1);
        const uint64_t mask = end - first >= 32 ? 0xFFFFFFFFu : (uint64_t{1} << (end - first)) - 1;
        below = below || (static_cast<uint64_t>(n.limb_[at]) & mask) != 0;
    }
    // Round to nearest, ties to even.
    const uint64_t half = bit(keep_from - 1);
    if (half && (below || (q & 1)))
        ++q;
    const int64_t exponent = keep_from + least_bit + k;
    double v;
    if (q == 0)
        v = 0;
    else if (exponent + 64 - __builtin_clzll(q) > 1024)
        v = inf;
    else
        v = std::ldexp(static_cast<double>(q), static_cast<int>(exponent));  // exact: q has at most 53 bits
    return negative ? -v : v;
}

std::vector<unsigned char> ExactSum::to_bytes() const
{
    ExactSum n = *this;
    n.carry();
    ByteWriter out;
    out.word(image_tag);
    out.word(static_cast<uint64_t>(n.nan_) | static_cast<uint64_t>(n.plus_infinity_) << 1 |
             static_cast<uint64_t>(n.minus_infinity_) << 2);
    for (std::size_t k = 0; k < limbs; ++k)
        out.word(k >= n.low_ && k < n.high_ ? static_cast<uint64_t>(n.limb_[k]) : 0);
    return out.take();
}

ExactSum ExactSum::from_bytes(const unsigned char *bytes, std::size_t size)
{
    ByteReader in(bytes, size, "the image of an exact sum");
    in.expect(image_tag);
    const uint64_t flags = in.word();
    if (flags > 7)
        in.fail("its flags are unknown");
    ExactSum s;
    s.nan_ = flags & 1;
    s.plus_infinity_ = flags & 2;
    s.minus_infinity_ = flags & 4;
    for (std::size_t k = 0; k < limbs; ++k) {
        const int64_t l = in.signed_word();
        // Carried images only: limbs in [0, 2^32), the top one small.
        if (k + 1 < limbs ? (l < 0 || l >= digit) : (l < -digit || l >= digit))
            in.fail("a limb is out of range");
        s.limb_[k] = l;
    }
    in.end();
    s.low_ = 0;
    s.high_ = limbs;
    return s;
}

}
