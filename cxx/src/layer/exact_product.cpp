// Exact products of doubles: non-negative dyadic numbers of any length, compared exactly.
#include "layer/exact_product.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "layer/log2.h"

namespace tarvolo::detail {

namespace {

// v = m 2^e for finite v > 0, m an integer below 2^53.
void split(double v, uint64_t &m, int64_t &e)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int64_t biased = static_cast<int64_t>((bits >> 52) & 0x7FF);
    m = bits & ((uint64_t{1} << 52) - 1);
    // A subnormal has no implicit leading bit and shares the exponent of biased 1, where 1 - 1075
    // = -1074. For 1.0, biased is 1023, so m = 2^52 and e = -52.
    if (biased == 0) {
        e = -1074;
    } else {
        m |= uint64_t{1} << 52;
        e = biased - 1075;
    }
}

int bit_length(uint32_t x) { return x ? 32 - __builtin_clz(x) : 0; }

}

ExactProduct ExactProduct::of(double v)
{
    ExactProduct p;
    p.times(v);
    return p;
}

// Gives each number a single form, with no zero limb on top, m odd, and zero as no limbs with
// exponent 0. operator== compares limbs and exponent directly and so relies on it. For example, 12
// with exponent 0 becomes 3 with exponent 2.
void ExactProduct::normalize()
{
    while (!limbs_.empty() && limbs_.back() == 0)
        limbs_.pop_back();
    if (limbs_.empty()) {
        exponent_ = 0;
        return;
    }
    // m odd: whole zero limbs and then zero bits move into the exponent.
    std::size_t zero_limbs = 0;
    while (limbs_[zero_limbs] == 0)
        ++zero_limbs;
    if (zero_limbs > 0) {
        limbs_.erase(limbs_.begin(), limbs_.begin() + static_cast<std::ptrdiff_t>(zero_limbs));
        exponent_ += 32 * static_cast<int64_t>(zero_limbs);
    }
    const int shift = __builtin_ctz(limbs_[0]);
    // A shift of 0 must be left out, since next << 32 is undefined for a 32-bit value.
    if (shift > 0) {
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            const uint32_t next = i + 1 < limbs_.size() ? limbs_[i + 1] : 0;
            limbs_[i] = (limbs_[i] >> shift) | (next << (32 - shift));
        }
        if (limbs_.back() == 0)
            limbs_.pop_back();
        exponent_ += shift;
    }
}

void ExactProduct::times(double v)
{
    if (is_zero())
        return;
    // This catches -0.0 as well; split() takes only values above 0.
    if (v == 0) {
        limbs_.clear();
        exponent_ = 0;
        return;
    }
    uint64_t m;
    int64_t e;
    split(v, m, e);
    const uint64_t lo = m & 0xFFFFFFFFu, hi = m >> 32;
    // A factor adds at most 53 bits, so two more limbs hold the product and the carry loop below
    // stays inside `out`.
    std::vector<uint32_t> out(limbs_.size() + 2, 0);
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
        uint64_t carry = 0;
        const uint64_t d = limbs_[i];
        for (std::size_t j = 0; j < 2; ++j) {
            // This cannot overflow: (2^32 - 1)^2 + 2 (2^32 - 1) is exactly 2^64 - 1.
            const uint64_t t = d * (j == 0 ? lo : hi) + out[i + j] + carry;
            out[i + j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        for (std::size_t k = i + 2; carry; ++k) {
            const uint64_t t = static_cast<uint64_t>(out[k]) + carry;
            out[k] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
    }
    limbs_.swap(out);
    exponent_ += e;
    normalize();
}

int64_t ExactProduct::bits() const
{
    return limbs_.empty() ? 0 : 32 * static_cast<int64_t>(limbs_.size() - 1) + bit_length(limbs_.back());
}

int ExactProduct::compare(const ExactProduct &other) const
{
    // Zero has to be settled first: its bits() and exponent are both 0, which would place it above
    // 1/4, whose sum is 1 - 2 = -1.
    if (is_zero() || other.is_zero())
        return is_zero() ? (other.is_zero() ? 0 : -1) : 1;
    // The leading bit's place decides, then the bits from the top.
    const int64_t top = bits() + exponent_, other_top = other.bits() + other.exponent_;
    if (top != other_top)
        return top < other_top ? -1 : 1;
    // 32 bits at a time from the leading one down: chunk k of a number is
    // its bits from bits() - 32 (k + 1) to bits() - 32 k (0s below its end).
    const auto chunk = [](const ExactProduct &p, int64_t k) -> uint32_t {
        const int64_t low = p.bits() - 32 * (k + 1);  // may be negative
        const auto limb = [&p](int64_t i) -> uint64_t {
            return i >= 0 && i < static_cast<int64_t>(p.limbs_.size()) ? p.limbs_[static_cast<std::size_t>(i)] : 0;
        };
        // Division truncates towards zero, so a negative low needs its own floor. For m = 1, low
        // is -31, at is -1 and shift is 1, which gives 0x80000000: the leading bit at the chunk's
        // top.
        const int64_t at = low >= 0 ? low / 32 : (low - 31) / 32;
        const int shift = static_cast<int>(low - 32 * at);
        const uint64_t two = limb(at) | (limb(at + 1) << 32);
        return static_cast<uint32_t>(two >> shift);
    };
    const int64_t chunks = (std::max(bits(), other.bits()) + 31) / 32;
    for (int64_t k = 0; k < chunks; ++k) {
        const uint32_t x = chunk(*this, k), y = chunk(other, k);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

int ExactProduct::compare(double t) const
{
    // Negative values and +inf are answered here because of() takes only finite values that are
    // not negative.
    if (t < 0)
        return 1;
    if (t == std::numeric_limits<double>::infinity())
        return -1;
    return compare(of(t));
}

void ExactProduct::normalized(double &mantissa, int64_t &exponent) const
{
    if (is_zero()) {
        mantissa = 0;
        exponent = 0;
        return;
    }
    // The leading 64 bits, and whether any below them is set.
    const int64_t n = bits();
    uint64_t top = 0;
    bool sticky = false;
    for (int64_t i = n - 1, taken = 0; i >= 0; --i, ++taken) {
        const uint64_t b = (limbs_[static_cast<std::size_t>(i / 32)] >> (i % 32)) & 1u;
        if (taken < 64)
            top = (top << 1) | b;
        else if (b) {
            sticky = true;
            break;
        }
    }
    // Puts the leading bit at bit 63 for short numbers too, so that the low 11 bits are always the
    // part rounded away and 0x400 is exactly half.
    if (n < 64)
        top <<= 64 - n;
    // Round the 64 bits to 53, to nearest, ties to even.
    uint64_t m = top >> 11;
    const uint64_t rest = top & 0x7FF;
    if (rest > 0x400 || (rest == 0x400 && (sticky || (m & 1))))
        ++m;
    int64_t e = exponent_ + n - 1;
    // Rounding up 53 set bits gives 2^53, which is halved to keep the mantissa below 2.
    if (m == uint64_t{1} << 53) {
        m >>= 1;
        ++e;
    }
    mantissa = std::ldexp(static_cast<double>(m), -52);  // exact, in [1, 2)
    exponent = e;
}

double ExactProduct::nearest() const
{
    if (is_zero())
        return 0;
    double m;
    int64_t e;
    normalized(m, e);
    // e is taken after rounding, so a number just under 2^1024 that rounds up to it gives
    // infinity.
    if (e > 1023)
        return std::numeric_limits<double>::infinity();
    if (e >= -1022)
        return std::ldexp(m, static_cast<int>(e));
    // Among the subnormals: round the exact number again, to its multiple
    // of 2^-1074 (rounding m first could round twice).
    const int64_t n = bits();
    const int64_t shift = -1074 - exponent_;  // bits of m below 2^-1074
    // Here the number is below 2^-1075, half the least subnormal. With shift equal to n it may
    // still round up, so that case goes on.
    if (shift >= n + 1)
        return 0;
    const auto bit_at = [&](int64_t i) -> uint32_t {
        return i < 0 ? 0 : (limbs_[static_cast<std::size_t>(i / 32)] >> (i % 32)) & 1u;
    };
    uint64_t q = 0;
    for (int64_t i = n - 1; i >= shift; --i)
        q = (q << 1) | bit_at(i);
    bool below = false;
    for (int64_t i = shift - 2; i >= 0 && !below; --i)
        below = bit_at(i) != 0;
    // For 2^-1075 itself, shift is 1, q is 0 and the half bit is set with nothing below it: a tie,
    // which goes to the even 0. Any set bit further down would make q 1.
    if (bit_at(shift - 1) && (below || (q & 1)))
        ++q;
    return std::ldexp(static_cast<double>(q), -1074);
}

double ExactProduct::log2() const
{
    if (is_zero())
        return -std::numeric_limits<double>::infinity();
    double m;
    int64_t e;
    normalized(m, e);
    // The exponent is added apart from the mantissa, so numbers far outside double's range still
    // have a finite log2.
    return static_cast<double>(e) + log2_of(m);
}

void ExactProduct::write(ByteWriter &out) const
{
    out.signed_word(exponent_);
    out.word(limbs_.size());
    // Limbs go two to a word, with zeros above an odd last one: three limbs take two words after
    // the exponent and the count.
    for (std::size_t i = 0; i < limbs_.size(); i += 2)
        out.word(static_cast<uint64_t>(limbs_[i]) |
                 (i + 1 < limbs_.size() ? static_cast<uint64_t>(limbs_[i + 1]) << 32 : 0));
}

ExactProduct ExactProduct::read(ByteReader &in)
{
    ExactProduct p;
    p.exponent_ = in.signed_word();
    // Beyond the exponent of any product of doubles a table can hold (2^31
    // levels of at most 1074 places each), and so far within int64 that
    // adding a bit length or another exponent to it cannot overflow.
    constexpr int64_t most_exponent = int64_t{1} << 53;
    if (p.exponent_ < -most_exponent || p.exponent_ > most_exponent)
        in.fail("an exact product's exponent lies beyond that of any product");
    const std::size_t n = in.count(4);
    p.limbs_.assign(n, 0);
    for (std::size_t i = 0; i < n; i += 2) {
        const uint64_t w = in.word();
        p.limbs_[i] = static_cast<uint32_t>(w);
        if (i + 1 < n)
            p.limbs_[i + 1] = static_cast<uint32_t>(w >> 32);
    }
    const ExactProduct q = p;
    p.normalize();
    if (!(p == q))
        in.fail("an exact product is not in its normal form");
    return p;
}

}
