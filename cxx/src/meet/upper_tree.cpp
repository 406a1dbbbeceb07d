// The trees of meet's upper walks, one per kind of event: the walk's own products for the single comparison, scaled ones for the exact.
#include "meet/upper_tree.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "meet/lower_list.h"

namespace tarvolo::detail {

namespace {

// The walk's product from x through the smallest (or largest) value of
// each level from `level` on, in round-to-nearest: the least (greatest)
// product of the walk below a node of product x there.
double through(const LevelTable &table, std::size_t level, double x, bool largest)
{
    for (std::size_t l = level; l < table.counts().size(); ++l) {
        const int32_t count = table.counts()[l];
        x = x * (count > 0 ? table.values()[static_cast<std::size_t>(table.offsets()[l] + (largest ? 0 : count - 1))]
                           : 0.0);
    }
    return x;
}

double from_bits(uint64_t bits)
{
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Per level, and 1 past the last: the largest x whose chain through the
// smallest (largest) values from that level on stays at or below
// `greatest`, or +inf where every double's does.  The chain is monotone
// in x, and the doubles from 0 up are ordered as their bits.
std::vector<double> cutoffs(const LevelTable &table, double greatest, bool largest)
{
    std::vector<double> cutoff(table.counts().size() + 1, greatest);
    for (std::size_t l = table.counts().size(); l-- > 0;) {
        if (through(table, l, DBL_MAX, largest) <= greatest) {
            cutoff[l] = std::numeric_limits<double>::infinity();
            continue;
        }
        const double most = DBL_MAX;
        uint64_t passes = 0, fails;  // through(from_bits(passes)) <= greatest < through(from_bits(fails))
        std::memcpy(&fails, &most, sizeof fails);
        while (fails - passes > 1) {
            const uint64_t mid = passes + (fails - passes) / 2;
            if (through(table, l, from_bits(mid), largest) <= greatest)
                passes = mid;
            else
                fails = mid;
        }
        cutoff[l] = from_bits(passes);
    }
    return cutoff;
}

}

SingleLowerTree::SingleLowerTree(const LevelTable &table, double greatest)
    : counts_(table.counts()), offsets_(table.offsets()), values_(table.values().data()),
      weights_(table.weights().data()), cutoff_(cutoffs(table, greatest, false)),
      all_pass_from_(cutoffs(table, greatest, true))
{
}

ExactTree::ExactTree(const LevelTable &table, int32_t split, Tail tail, const Scaled &bound)
    : counts_(table.counts()), offsets_(table.offsets()), values_(table.values().data()),
      weights_(table.weights().data()), upper_(tail == Tail::upper), bound_(bound),
      below_(upper_ ? largest_products_below(table) : smallest_products_below(table)),
      all_pass_below_(upper_ ? smallest_products_below(table) : largest_products_below(table)),
      all_pass_at_(may_reach(table, 0, all_pass_below_, bound_, upper_)),
      strides_(static_cast<std::size_t>(detail::path_levels(table, split)), 1)
{
    for (std::size_t l = strides_.size(); l-- > 1;)
        strides_[l - 1] = strides_[l] * static_cast<uint64_t>(counts_[l]);
    // Past the last level the product is the leaf's own, rounded: widened
    // as well, so that a leaf near the threshold is kept for an exact
    // decision.
    below_.back() = widened(below_.back(), upper_ ? 0x1p-30 : -0x1p-30);
}

bool ExactTree::child(const UpperNode &node, int32_t k, UpperNode &out) const
{
    const std::size_t at = item(node, k);
    const std::size_t l = static_cast<std::size_t>(node.level);
    const Scaled value = times(node.value, scaled(values_[at]));
    const Scaled reach = times(value, below_[l + 1]);
    if (upper_ ? !at_least(reach, bound_) : !at_least(bound_, reach))
        return false;
    const uint64_t i = at - static_cast<std::size_t>(offsets_[l]);
    out = {node.level + 1, 0.0, value, weights_[at] * node.weightprod,
           node.path + (l < strides_.size() ? i * strides_[l] : 0)};
    return true;
}

ExactProduct ExactTree::exact(uint64_t path, const std::vector<int32_t> &items_below, int32_t levels) const
{
    ExactProduct p;
    for (std::size_t l = 0; l < static_cast<std::size_t>(levels); ++l) {
        const uint64_t i = l < strides_.size() ? path / strides_[l] % static_cast<uint64_t>(counts_[l])
                                               : static_cast<uint64_t>(items_below[l]);
        p.times(values_[static_cast<std::size_t>(offsets_[l]) + i]);
    }
    return p;
}

int32_t path_levels(const LevelTable &table, int32_t split)
{
    // The levels fit while their number of combinations is below 2^64, so
    // that their strides and their largest path, that number less 1, do.
    unsigned __int128 combinations = 1;
    int32_t l = 0;
    for (; l < split; ++l) {
        combinations *= static_cast<uint64_t>(std::max(table.counts()[static_cast<std::size_t>(l)], 0));
        if (combinations >= static_cast<unsigned __int128>(1) << 64)
            break;
    }
    return l;
}

}
