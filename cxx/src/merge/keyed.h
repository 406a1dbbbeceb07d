// Merge's exact products as exponents: over a basis of pairwise coprime odd numbers and 2, each product one integer key.
#ifndef TARVOLO_CXX_MERGE_KEYED_H
#define TARVOLO_CXX_MERGE_KEYED_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "layer/exact_product.h"
#include "merge/states.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// Exact products of a table whose values are finite and above 0, each
// m 2^e with m odd: the odd parts factor over a basis b_1..b_r of
// pairwise coprime odd numbers (found by splitting off common divisors,
// as 6 = 2 3 and 15 = 3 5 make {3, 5}), so that a product is
// 2^E_0 b_1^E_1 ... b_r^E_r with exponents of its own, and two products
// are equal exactly where their exponents are (a prime of b_j divides no
// other b_i).  After a level, each exponent less the sum of the levels'
// least exponents so far is a digit in [0, radix_j); the digits in mixed
// radix make the key.  A child's key is its parent's plus its item's
// delta, so that the children of one item are ordered as their parents
// and the merge of streams works on keys as on walk products.  Keys are
// ordered as integers, not as products: the last states are put in order
// of their products only where the thresholds cut them.
//
// A state takes 24 bytes: its weight's mantissa, its exponent and sign in
// one word (2e + negative; a mantissa of 0 is the weight 0 where the
// exponent is weight_zero_exponent, else an infinity (e = 0) or a NaN
// (e = 1)), and a key below 2^32.
struct KeyedState {
    uint64_t hi, lo;
    uint32_t exponent_sign;
    uint32_t key;

    Weight weight() const
    {
        const int32_t e = static_cast<int32_t>(exponent_sign) >> 1;  // arithmetic: exponents of both signs
        const uint32_t negative = exponent_sign & 1;
        if ((hi | lo) == 0 && e != weight_zero_exponent)
            return {0, 0, 0, (e == 1 ? weight_nan : weight_infinite) | negative};
        return {hi, lo, e, negative};
    }
    void set(const Weight &w)
    {
        hi = w.hi;
        lo = w.lo;
        const int32_t e = (w.flags & weight_special) ? ((w.flags & weight_nan) ? 1 : 0) : w.e;
        exponent_sign = (static_cast<uint32_t>(e) << 1) | (w.flags & weight_negative);
    }
};

struct KeyedLevel {
    States<KeyedState> states;
    std::size_t size() const { return states.size(); }
};

constexpr std::size_t keyed_state_bytes = sizeof(KeyedState);

class ProductKeys {
public:
    // None where a value is 0 or not finite, the basis has more than
    // most_basis numbers, or the digits do not fit in 32 bits.
    static std::optional<ProductKeys> of(const LevelTable &table);
    static constexpr std::size_t most_basis = 16;

    // Each item's delta at a level, in the level's item order.
    const std::vector<uint64_t> &deltas(int32_t level) const { return deltas_[static_cast<std::size_t>(level)]; }
    // After the last level: a key's product exactly, and log2 of it
    // within log2_margin of the exact log2.  Products are made in runs,
    // each from the last where no odd exponent falls (keys in increasing
    // order mostly step up), anew where one falls or none was made.
    struct Run {
        bool made = false;
        std::array<int64_t, most_basis + 1> exponents{};
        ExactProduct p;
    };
    const ExactProduct &product(uint64_t key, Run &run) const;
    double log2(uint64_t key) const;
    double log2_margin(uint64_t key) const;

private:
    // Exponents of a last state's product: [0] of 2, [j] of basis_[j - 1].
    using Exponents = std::array<int64_t, most_basis + 1>;
    void exponents(uint64_t key, Exponents &e) const;
    // p times 2^e_0 b_1^e_1 ... (the e_j for j above 0 not negative).
    void multiply(ExactProduct &p, const Exponents &e) const;
    std::vector<uint64_t> basis_;
    std::vector<double> logs_;       // log2 of each basis number, roughly
    std::vector<uint64_t> radix_;    // of each digit, [0] that of 2
    std::vector<uint64_t> stride_;   // of each digit
    std::vector<int64_t> lowest_;    // each exponent's least sum over all levels
    std::vector<std::vector<uint64_t>> deltas_;
};

}

#endif
