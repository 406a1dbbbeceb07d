// Exact sums of doubles and of products of two doubles, in fixed point over the whole range of such products.
#include <cmath>
#include <cstring>
#include <limits>

#include "tarvolo/tarvolo.hpp"

namespace tarvolo {

namespace {

using u128 = unsigned __int128;

constexpr int64_t digit = int64_t{1} << 32;
// A limb takes at most two additions below 2^32 per term; carries are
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

ExactSum::ExactSum() { std::memset(limb_, 0, sizeof limb_); }

void ExactSum::add_scaled(uint64_t hi, uint64_t lo, int exponent, bool negative)
{
    if ((hi | lo) == 0)
        return;
    if (++pending_ >= terms_between_carries)
        carry();
    // The integer's bits land from bit `shift` of limb k on.
    const int position = exponent - least_bit;
    const std::size_t k = static_cast<std::size_t>(position / 32);
    const int shift = position % 32;
    const uint32_t digits[4] = {static_cast<uint32_t>(lo), static_cast<uint32_t>(lo >> 32),
                                static_cast<uint32_t>(hi), static_cast<uint32_t>(hi >> 32)};
    for (std::size_t i = 0; i < 4; ++i) {
        if (digits[i] == 0)
            continue;
        const uint64_t t = static_cast<uint64_t>(digits[i]) << shift;
        const int64_t low = static_cast<int64_t>(t & 0xFFFFFFFFu), high = static_cast<int64_t>(t >> 32);
        if (negative) {
            limb_[k + i] -= low;
            limb_[k + i + 1] -= high;
        } else {
            limb_[k + i] += low;
            limb_[k + i + 1] += high;
        }
    }
}

void ExactSum::carry()
{
    for (std::size_t k = 0; k + 1 < limbs; ++k) {
        // Floor division by 2^32 leaves each limb in [0, 2^32).
        const int64_t c = limb_[k] >= 0 ? limb_[k] / digit : -((-limb_[k] + digit - 1) / digit);
        limb_[k] -= c * digit;
        limb_[k + 1] += c;
    }
    pending_ = 0;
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
        add(a * b);  // NaN for infinity times 0, as binary64 has it
        return;
    }
    const Split x = split(a), y = split(b);
    const u128 p = static_cast<u128>(x.m) * y.m;
    add_scaled(static_cast<uint64_t>(p >> 64), static_cast<uint64_t>(p), x.e + y.e,
               x.negative != y.negative);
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
    add_product(a, lo);
}

void ExactSum::add(const ExactSum &other)
{
    ExactSum o = other;
    o.carry();
    carry();
    for (std::size_t k = 0; k < limbs; ++k)
        limb_[k] += o.limb_[k];
    pending_ = 2;
    nan_ = nan_ || o.nan_;
    plus_infinity_ = plus_infinity_ || o.plus_infinity_;
    minus_infinity_ = minus_infinity_ || o.minus_infinity_;
}

double ExactSum::value() const
{
    const double inf = std::numeric_limits<double>::infinity();
    if (nan_ || (plus_infinity_ && minus_infinity_))
        return std::numeric_limits<double>::quiet_NaN();
    if (plus_infinity_)
        return inf;
    if (minus_infinity_)
        return -inf;
    ExactSum n = *this;
    n.carry();
    // The number is negative when its top limb is; its magnitude then
    // comes from negating every limb and carrying again.
    const bool negative = n.limb_[limbs - 1] < 0;
    if (negative) {
        for (int64_t &l : n.limb_)
            l = -l;
        n.carry();
    }
    std::size_t top = limbs;
    while (top > 0 && n.limb_[top - 1] == 0)
        --top;
    if (top == 0)
        return 0.0;
    // Every limb is now in [0, 2^32) but the top one, which is at most
    // a few bits wider; bit(i) reads the magnitude's bit i (from least_bit).
    const auto bit = [&n](int64_t i) -> uint64_t {
        if (i < 0)
            return 0;
        const std::size_t k = static_cast<std::size_t>(i / 32);
        return k < limbs ? (static_cast<uint64_t>(n.limb_[k]) >> (i % 32)) & 1 : 0;
    };
    const int64_t leading = 32 * static_cast<int64_t>(top - 1) + 63 -
                            __builtin_clzll(static_cast<uint64_t>(n.limb_[top - 1]));
    // Keep 53 bits from the leading one, but none below 2^-1074.
    const int64_t keep_from = std::max<int64_t>(leading - 52, -1074 - least_bit);
    uint64_t q = 0;
    for (int64_t i = leading; i >= keep_from; --i)
        q = (q << 1) | bit(i);
    bool below = false;
    for (std::size_t k = 0; k < limbs && 32 * static_cast<int64_t>(k) < keep_from - 1; ++k) {
        const int64_t first = 32 * static_cast<int64_t>(k);
        const int64_t end = std::min<int64_t>(first + 32, keep_from - 1);
        const uint64_t mask = end - first >= 32 ? 0xFFFFFFFFu : (uint64_t{1} << (end - first)) - 1;
        below = below || (static_cast<uint64_t>(n.limb_[k]) & mask) != 0;
    }
    // Round to nearest, ties to even.
    const uint64_t half = bit(keep_from - 1);
    if (half && (below || (q & 1)))
        ++q;
    const int64_t exponent = keep_from + least_bit;
    double v;
    if (q == 0)
        v = 0;
    else if (exponent + 64 - __builtin_clzll(q) > 1024)
        v = inf;
    else
        v = std::ldexp(static_cast<double>(q), static_cast<int>(exponent));
    return negative ? -v : v;
}

std::vector<unsigned char> ExactSum::to_bytes() const
{
    ExactSum n = *this;
    n.carry();
    std::vector<unsigned char> out;
    const auto word = [&out](uint64_t w) {
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<unsigned char>(w >> (8 * i)));
    };
    word(0x74617276736d3031u);  // "10msvrat": the image's tag and version
    word(static_cast<uint64_t>(n.nan_) | static_cast<uint64_t>(n.plus_infinity_) << 1 |
         static_cast<uint64_t>(n.minus_infinity_) << 2);
    for (int64_t l : n.limb_)
        word(static_cast<uint64_t>(l));
    return out;
}

ExactSum ExactSum::from_bytes(const unsigned char *bytes, std::size_t size)
{
    if (size != 8 * (limbs + 2))
        throw input_error("an exact sum's image has " + std::to_string(8 * (limbs + 2)) +
                          " bytes, not " + std::to_string(size));
    const auto word = [bytes](std::size_t i) {
        uint64_t w = 0;
        for (int b = 7; b >= 0; --b)
            w = (w << 8) | bytes[8 * i + static_cast<std::size_t>(b)];
        return w;
    };
    if (word(0) != 0x74617276736d3031u || word(1) > 7)
        throw input_error("these bytes are not the image of an exact sum");
    ExactSum s;
    s.nan_ = word(1) & 1;
    s.plus_infinity_ = word(1) & 2;
    s.minus_infinity_ = word(1) & 4;
    for (std::size_t k = 0; k < limbs; ++k) {
        const int64_t l = static_cast<int64_t>(word(k + 2));
        // Carried images only: limbs in [0, 2^32), the top one small.
        if (k + 1 < limbs ? (l < 0 || l >= digit) : (l < -digit || l >= digit))
            throw input_error("these bytes are not the image of an exact sum");
        s.limb_[k] = l;
    }
    return s;
}

}
