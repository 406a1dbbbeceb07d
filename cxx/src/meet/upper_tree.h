// The trees of meet's upper walks, one per kind of event: the walk's own products for the single comparison, scaled ones for the exact.
#ifndef TARVOLO_CXX_MEET_UPPER_TREE_H
#define TARVOLO_CXX_MEET_UPPER_TREE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "layer/event.h"
#include "layer/walk_tree.h"
#include "layer/scaled.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// A node of an upper walk at `level`: the walk's value product of the
// items chosen above it (the single comparison), or its product as a
// scaled number that cannot underflow, with where it lies among the upper
// combinations (the exact comparison: item i of level l adds i times the
// level's stride, so that the exact product can be formed again, over the
// levels whose combinations a 64-bit index numbers: see path_levels); and
// the walk's weight product.
struct UpperNode {
    int32_t level;
    double valueprod;
    Scaled value;
    double weightprod;
    uint64_t path;
};

// The walk's own tree for the upper tail by the single-precision test:
// its products and bound tests, in the module's operand order.
class SingleUpperTree {
public:
    using Node = UpperNode;
    SingleUpperTree(const LevelTable &table, double threshold) : walk_(table, threshold) {}
    static int32_t level(const UpperNode &node) { return node.level; }
    int32_t children(const UpperNode &node) const { return walk_.children(as_walk(node)); }
    bool child(const UpperNode &node, int32_t i, UpperNode &out) const
    {
        WalkTree::Node c;
        if (!walk_.child(as_walk(node), i, c))
            return false;
        out = {c.level, c.valueprod, {}, c.weightprod, 0};
        return true;
    }
    // Item i's weight, of the node's level.
    double weight(const UpperNode &node, int32_t i) const { return walk_.weight(as_walk(node), i); }
    // Every node is walked to the split and looked up, so that these sums
    // keep their bits, those of the walk's own nodes and the lists'
    // prefix sums.
    static bool all_pass(const UpperNode &) { return false; }

private:
    static WalkTree::Node as_walk(const UpperNode &node) { return {node.level, node.valueprod, node.weightprod}; }
    WalkTree walk_;
};

// The walk's products for the lower tail by the single-precision test:
// items in reverse, the smallest value first, so that a scan stops at the
// first child whose descendants all fail.  Rounding is monotone and the
// levels are sorted, so the least product of the walk below a node is its
// product through the smallest value of every level below, and the
// greatest its product through the largest: a child fails where its
// product exceeds the cutoff of its level, the largest from which the
// first chain stays at or below the threshold's greatest passing double,
// and every combination through a node passes where its product is at
// most the largest from which the second does (both found once, by
// bisection over the doubles).  These are the walk's own products, so
// both decisions are exact.
class SingleLowerTree {
public:
    using Node = UpperNode;
    SingleLowerTree(const LevelTable &table, double greatest);
    static int32_t level(const UpperNode &node) { return node.level; }
    int32_t children(const UpperNode &node) const
    {
        return node.level < static_cast<int32_t>(counts_.size()) ? counts_[static_cast<std::size_t>(node.level)] : 0;
    }
    bool child(const UpperNode &node, int32_t k, UpperNode &out) const
    {
        const std::size_t l = static_cast<std::size_t>(node.level);
        const std::size_t at = static_cast<std::size_t>(offsets_[l]) + static_cast<std::size_t>(counts_[l] - 1 - k);
        const double q = node.valueprod * values_[at];
        if (!(q <= cutoff_[l + 1]))
            return false;
        out = {node.level + 1, q, {}, weights_[at] * node.weightprod, 0};
        return true;
    }
    double weight(const UpperNode &node, int32_t k) const
    {
        const std::size_t l = static_cast<std::size_t>(node.level);
        return weights_[static_cast<std::size_t>(offsets_[l]) + static_cast<std::size_t>(counts_[l] - 1 - k)];
    }
    bool all_pass(const UpperNode &node) const
    {
        return node.valueprod <= all_pass_from_[static_cast<std::size_t>(node.level)];
    }

private:
    const std::vector<int32_t> &counts_, &offsets_;
    const double *values_, *weights_;
    // Per level, and 1 past the last (the greatest passing double): the
    // cutoffs of the chains through the smallest and the largest values.
    std::vector<double> cutoff_, all_pass_from_;
};

// Scaled products for the exact comparison, either tail: items in order
// for the upper tail (a scan stops at the first child whose largest
// descendant cannot reach the threshold), in reverse for the lower (at the
// first whose smallest exceeds it).  Every combination through a node
// passes where its smallest descendant reaches the threshold (upper tail)
// or its largest stays within it (lower).  The extreme products below a
// level are widened outwards by 2^-30, far beyond the roundings of any
// product, of the node's own and of the threshold's scaled form, so that
// no child is dropped that could pass, and no node taken whole that holds
// a combination that fails.
class ExactTree {
public:
    using Node = UpperNode;
    ExactTree(const LevelTable &table, int32_t split, Tail tail, const Scaled &bound);
    static int32_t level(const UpperNode &node) { return node.level; }
    int32_t children(const UpperNode &node) const
    {
        return node.level < static_cast<int32_t>(counts_.size()) ? counts_[static_cast<std::size_t>(node.level)] : 0;
    }
    bool child(const UpperNode &node, int32_t k, UpperNode &out) const;
    // The place within its level of the item of child k.
    int32_t item_in_level(const UpperNode &node, int32_t k) const
    {
        return upper_ ? k : counts_[static_cast<std::size_t>(node.level)] - 1 - k;
    }
    double weight(const UpperNode &node, int32_t k) const { return weights_[item(node, k)]; }
    bool all_pass(const UpperNode &node) const
    {
        const std::size_t l = static_cast<std::size_t>(node.level);
        if (!all_pass_at_[l])
            return false;
        const Scaled reach = times(node.value, all_pass_below_[l]);
        return upper_ ? at_least(reach, bound_) : at_least(bound_, reach);
    }
    // The levels that a node's path numbers (path_levels of the split).
    int32_t path_levels() const { return static_cast<int32_t>(strides_.size()); }
    // The exact product of the items of an upper path down to `levels`:
    // those of the levels a path numbers from `path`, the others' places
    // within their levels from items_below[l].
    ExactProduct exact(uint64_t path, const std::vector<int32_t> &items_below, int32_t levels) const;

private:
    std::size_t item(const UpperNode &node, int32_t k) const
    {
        const std::size_t l = static_cast<std::size_t>(node.level);
        return static_cast<std::size_t>(offsets_[l]) +
               static_cast<std::size_t>(upper_ ? k : counts_[l] - 1 - k);
    }
    const std::vector<int32_t> &counts_, &offsets_;
    const double *values_, *weights_;
    const bool upper_;
    const Scaled bound_;
    // The extreme products of levels l .. last: the largest (upper tail)
    // or the smallest (lower), and the others; whether some node at level
    // l can pass whole.
    std::vector<Scaled> below_, all_pass_below_;
    std::vector<char> all_pass_at_;
    std::vector<uint64_t> strides_;  // per level that a path numbers
};

// The first levels, up to `split`, whose combinations a path of 64 bits
// numbers: where a table's upper levels have more (100 levels of two
// items), the places of the items below them are kept by the walk itself.
int32_t path_levels(const LevelTable &table, int32_t split);

}

#endif
