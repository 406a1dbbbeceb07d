// Merge's states: distinct partial products, walk products or exact ones, each with the summed weight of its paths.
#ifndef TARVOLO_CXX_MERGE_STATES_H
#define TARVOLO_CXX_MERGE_STATES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "layer/event.h"
#include "layer/exact_product.h"
#include "merge/weight.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// A level's items as merge takes them: values non-increasing, -0.0 as +0.0
// (its products are zeros that pass and fail as +0.0 does), weights as
// factors.  Where every weight of the level is one finite double other
// than 0, the parents' weights are summed first and multiplied once.
struct Items {
    std::vector<double> values;
    std::vector<Factor> factors;
    bool equal_weights = false;
    Factor common;
    // Keyed exact products (merge/keyed.h): each item's delta; else empty.
    std::vector<uint64_t> deltas;
};
Items items_of(const LevelTable &table, int32_t level);

// Memory for arrays of states: large ones in huge pages where the system
// gives them (a level's streams read its parents at several places at
// once, each through a translation of its own, and each new page is a
// fault), others as operator new gives them.
void *state_memory(std::size_t bytes);
void free_state_memory(void *p, std::size_t bytes);

// Vectors of states that a resize leaves as they are, to be written next,
// rather than filled with zeros first on the calling thread.
template <class T>
struct Unfilled {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = Unfilled<U>;
    };
    Unfilled() = default;
    template <class U>
    Unfilled(const Unfilled<U> &) noexcept
    {
    }
    T *allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T *>(state_memory(n * sizeof(T)));
    }
    void deallocate(T *p, std::size_t n) { free_state_memory(p, n * sizeof(T)); }
    template <class U, class... Args>
    void construct(U *p, Args &&...args)
    {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    void construct(U *p)
    {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U>
    bool operator==(const Unfilled<U> &) const
    {
        return true;
    }
    template <class U>
    bool operator!=(const Unfilled<U> &) const
    {
        return false;
    }
};
template <class T>
using States = std::vector<T, Unfilled<T>>;

// The walk's products: after each level, the walk's product (level by
// level from 1.0 in binary64, rounded to nearest), never -0.0, and the
// summed weight of the paths that form it.  States are kept sorted by
// product, each product once.
struct WalkState {
    double key;
    Weight w;
};

struct WalkLevel {
    States<WalkState> states;
    std::size_t size() const { return states.size(); }
};

// A non-negative double's bits, which order as the double does.
inline uint64_t key_bits(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
inline double key_of_bits(uint64_t b)
{
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Exact products: the nearest double, and where that is not the product
// itself, the product in the level's list of big ones.  A product that a
// double holds is always kept as the double, so that two states are equal
// exactly where their doubles are and neither is big, or both are big and
// equal.  Ordered by nearest double, then exactly.
constexpr uint32_t no_big = 0xFFFFFFFFu;

struct ExactState {
    double near;
    uint32_t big;
    Weight w;
};

struct ExactLevel {
    States<ExactState> states;
    std::vector<ExactProduct> bigs;
    std::size_t size() const { return states.size(); }
};

// A product on its own, as children are formed before they are merged:
// the product itself only where no double holds it.
struct ExactKey {
    double near = 0;
    std::optional<ExactProduct> big;
};

// x = m 2^e with m odd, for finite x > 0.
inline void odd_split(double x, uint64_t &m, int64_t &e)
{
    const uint64_t bits = key_bits(x);
    const int64_t biased = static_cast<int64_t>(bits >> 52);
    m = bits & ((uint64_t{1} << 52) - 1);
    e = biased ? biased - 1075 : -1074;
    if (biased)
        m |= uint64_t{1} << 52;
    const int zeros = __builtin_ctzll(m);
    m >>= zeros;
    e += zeros;
}

// An item's value as odd part and exponent, split once for all its
// children.
struct OddValue {
    uint64_t m = 0;
    int64_t e = 0;
    bool zero = true;
};
inline OddValue odd_value(double v)
{
    OddValue o;
    o.zero = v == 0;
    if (!o.zero)
        odd_split(v, o.m, o.e);
    return o;
}

// The product of a state and v (finite, not negative) where a double
// holds it: the state's product a double, and 0 or their odd parts'
// product below 2^53, its last bit at 2^-1074 or above and the whole below
// 2^1024.  The rounded product is then the product itself.
inline bool double_child(const ExactState &p, double v, const OddValue &odd, double &product)
{
    if (p.big != no_big)
        return false;
    if (odd.zero || p.near == 0) {
        product = 0;
        return true;
    }
    uint64_t mx;
    int64_t ex;
    odd_split(p.near, mx, ex);
    const u128 m = static_cast<u128>(mx) * odd.m;
    if (m >> 53)
        return false;
    const int64_t e = ex + odd.e;
    const int64_t length = 64 - __builtin_clzll(static_cast<uint64_t>(m));
    if (e < -1074 || e + length > 1024)
        return false;
    product = p.near * v;
    return true;
}

// The product of a state times v, exactly; v finite and not negative.
ExactKey exact_child(const ExactLevel &level, std::size_t s, double v);
// The same where double_child does not hold it.
ExactKey big_child(const ExactLevel &level, std::size_t s, double v);
// -1, 0 or 1 as a is below, equal to or above b.
int compare(const ExactKey &a, const ExactKey &b);
// The same of a level's state and a key.
ExactKey key_of(const ExactLevel &level, std::size_t s);
// The state's product exactly.
ExactProduct exact_of(const ExactLevel &level, std::size_t s);
// The state's product against a threshold, as ExactProduct::compare does.
int compare(const ExactLevel &level, std::size_t s, const Threshold &t);

// Bytes a state takes, for the budget of states: an exact one adds its
// big product's limbs.
constexpr std::size_t walk_state_bytes = sizeof(WalkState);
constexpr std::size_t exact_state_bytes = sizeof(ExactState);
inline std::size_t big_bytes(const ExactProduct &p) { return sizeof(ExactProduct) + 16 + 4 * p.limbs(); }

}

#endif
