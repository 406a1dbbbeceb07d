// Merge's states: distinct partial products, walk products or exact ones, each with the summed weight of its paths.
#ifndef TARVOLO_CXX_MERGE_STATES_H
#define TARVOLO_CXX_MERGE_STATES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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
};
Items items_of(const LevelTable &table, int32_t level);

// Vectors of states that a resize leaves as they are, to be written next,
// rather than filled with zeros first on the calling thread.
template <class T>
struct Unfilled : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Unfilled<U>;
    };
    Unfilled() = default;
    template <class U>
    Unfilled(const Unfilled<U> &) noexcept
    {
    }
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

// A product on its own, as children are formed before they are merged.
struct ExactKey {
    double near = 0;
    bool big = false;
    ExactProduct exact;  // the product where big
};

// The product of a state times v, exactly; v finite and not negative.
ExactKey exact_child(const ExactLevel &level, std::size_t s, double v);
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
