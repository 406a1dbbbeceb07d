// What meet in the middle is made of: boundaries, scaled products, double-doubles and the lower list's data.
#ifndef TARVOLO_CXX_MEET_CORE_H
#define TARVOLO_CXX_MEET_CORE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// What the single-precision test against a threshold passes, for the
// value products of a built table (finite and not negative): nothing (a
// NaN threshold), everything (a threshold that rounds to 0 or below), or
// the products from `least` on.  The test rounds each side to binary32 on
// its own, and rounding is monotone, so the products that pass are those
// at or above the least double whose binary32 rounding reaches the
// threshold's.  In round-to-nearest, as meet computes.
struct Boundary {
    enum Kind { nothing, everything, from } kind;
    double least;
};
Boundary boundary_of(double threshold);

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

// a / b for positive a and b: one rounding.
inline Scaled divided(const Scaled &a, const Scaled &b)
{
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

// A weight product m 2^e kept apart from its exponent, so that products of
// many levels' weights neither overflow nor underflow on the way: m is 0,
// an infinity, a NaN or of magnitude in [1, 2).  A product rounds m once,
// as binary64 rounds a product whose exponent has room, so that in range
// it is the binary64 product itself.
struct ScaledWeight {
    double m;
    int64_t e;
};

// w exactly.
inline ScaledWeight scaled_weight(double w)
{
    if (w == 0 || !std::isfinite(w))
        return {w, 0};
    int e;
    const double f = std::frexp(w, &e);  // |f| in [0.5, 1): exact
    return {2 * f, static_cast<int64_t>(e) - 1};
}

inline ScaledWeight times(const ScaledWeight &a, const ScaledWeight &b)
{
    double m = a.m * b.m;  // |m| in [1, 4), 0, infinite or NaN: one rounding
    if (m == 0 || !std::isfinite(m))
        return {m, 0};
    int64_t e = a.e + b.e;
    if (m >= 2 || m <= -2) {
        m *= 0.5;
        ++e;
    }
    return {m, e};
}

// 2^k for k in [-1022, 1023].
inline double power_of_two(int64_t k)
{
    const uint64_t bits = static_cast<uint64_t>(k + 1023) << 52;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// w 2^-shift, rounded to nearest: exact unless it lands among the
// subnormals (or overflows).  Scaled by exact steps, so that the one
// rounding is binary64's own multiplication's.
inline double scaled_down(const ScaledWeight &w, int64_t shift)
{
    if (w.m == 0 || !std::isfinite(w.m))
        return w.m;
    const int64_t e = w.e - shift;
    if (e > 1023)
        return w.m * power_of_two(1023) * 2;  // beyond the largest double
    if (e >= -1022)
        return w.m * power_of_two(e);
    if (e < -1022 - 60)
        return w.m * 0.0;  // below half the least subnormal: 0 of its sign
    return w.m * power_of_two(e + 60) * power_of_two(-60);
}

// A double-double hi + lo, |lo| at most half an ulp of hi; lo is 0 beside
// an infinite or NaN hi.
struct DoubleDouble {
    double hi = 0, lo = 0;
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

// An array of trivially copyable items that is not cleared when it is
// made: a list's own memory, written before it is read.
template <typename T>
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::size_t n) : items_(new T[n]), size_(n) {}
    std::size_t size() const { return size_; }
    T *data() { return items_.get(); }
    const T *data() const { return items_.get(); }
    T &operator[](std::size_t i) { return items_[i]; }
    const T &operator[](std::size_t i) const { return items_[i]; }
    // Keeps the first n items, and the memory.
    void shrink(std::size_t n) { size_ = n < size_ ? n : size_; }
    void swap(Buffer &other)
    {
        items_.swap(other.items_);
        std::swap(size_, other.size_);
    }

private:
    std::unique_ptr<T[]> items_;
    std::size_t size_ = 0;
};

// One lower combination: its value product as a sort key, where it lies
// (item i of lower level j adds i times the level's stride), and its
// weight product.  Keys order value products: the exponent above the
// list's least, then the mantissa's fraction bits.
struct LowerEntry {
    uint64_t key;
    uint64_t path;
    double weight;
};

// Keys descending, paths ascending among equal keys: a total order, so
// that every sort gives the same list.
inline bool before(const LowerEntry &a, const LowerEntry &b)
{
    return a.key != b.key ? a.key > b.key : a.path < b.path;
}

// Exponents a key can hold above the list's least.
constexpr int64_t key_exponents = 4095;

}

namespace tarvolo {

struct LowerList::Data {
    ListParams params;
    int32_t nlevels = 0;
    // The lower levels (split .. last), copied from the table: the items
    // every window check reads, and what a task's table must match.
    std::vector<int32_t> counts;
    std::vector<std::size_t> offsets;       // into values and weights, per lower level
    std::vector<double> values, weights;
    std::vector<uint64_t> strides;          // per lower level
    // Positive keys hold exponents from key_floor on.
    int64_t key_floor = 0;
    // Sorted by detail::before; prefix[k] is the sum of the first k weights.
    // keys[k] is entries[k].key, apart, for the searches.
    detail::Buffer<detail::LowerEntry> entries;
    detail::Buffer<uint64_t> keys;
    detail::Buffer<detail::DoubleDouble> prefix;
    // Each entry's weight and the prefix sums are the weight products times
    // 2^-weight_scale (see weight_scale()), so that no prefix sum overflows
    // and as few products as can be underflow.
    int64_t weight_scale = 0;
    // For a list of everything: the sum of every lower weight product,
    // (total.hi + total.lo) 2^total_exponent.
    detail::DoubleDouble total;
    int64_t total_exponent = 0;

    uint64_t key(const detail::Scaled &q) const
    {
        uint64_t bits;
        std::memcpy(&bits, &q.m, sizeof bits);
        return static_cast<uint64_t>(q.e - key_floor + 1) << 52 | (bits & ((uint64_t{1} << 52) - 1));
    }
    // The key of q, or one below or above every entry's where q lies
    // outside the exponents of the list.
    uint64_t clamped_key(const detail::Scaled &q) const
    {
        if (q.e < key_floor)
            return 0;
        if (q.e - key_floor + 1 > detail::key_exponents)
            return std::numeric_limits<uint64_t>::max();
        return key(q);
    }
};

}

#endif
