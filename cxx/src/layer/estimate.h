// The one estimate of where work lies: how many combinations below a node, or at either side of a split, can pass.
#ifndef TARVOLO_CXX_ESTIMATE_H
#define TARVOLO_CXX_ESTIMATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// Each level's values are summarised as the log2 deficits of a few of them
// from the level's maximum (see LevelTable); a combination's product is
// below the product of the maxima by the sum of its items' deficits, so
// those that can reach a least product are those whose deficits fit the
// budget log2(product of the maxima / least).  The budget is cut into
// bins, and each level's spread is convolved with the levels' below, from
// the last level up, and with those above, from the first down.  Rough,
// cheap, and only for ordering and choosing work: every result of the
// layer is exact whatever it says.
class Estimate {
public:
    // log2 of the least product that passes; -inf where everything passes.
    Estimate(const LevelTable &table, double log2_least);

    // The combinations of levels `level` .. last that can pass below a
    // node whose product is 2^log2_product.
    double leaves_below(std::size_t level, double log2_product) const;
    // The most time, in nanoseconds, that the module's walk below such a
    // node can take: its visits, each at most as many as the combinations
    // of the levels down to it (the counts' product) and as the leaves
    // that can pass below the node (every node that passes its bound test
    // has a leaf that passes, but for the bound's margin), at the rates of
    // tuning::walk_node_ns and walk_leaf_ns.  The leaves are counted at
    // each run's least deficit, so that it errs towards more time; where
    // everything passes, zeros too, by the counts alone.
    double most_walk_ns(std::size_t level, double log2_product) const;
    // The combinations of levels 0 .. split-1, and of split .. last, whose
    // deficits fit the budget: the sizes of a meet's halves.
    double above(std::size_t split) const { return above_[split]; }
    double below(std::size_t split) const { return below_[split]; }

    // The same with nothing known of the threshold: by the counts alone.
    static double most_walk_ns(const std::vector<int32_t> &counts, std::size_t level, double leaves);

private:
    std::vector<int32_t> counts_;
    double log2_least_;
    double width_;
    bool everything_;
    std::vector<double> log2_largest_below_;  // log2 of the product of the maxima of l .. last
    std::vector<std::vector<double>> at_most_;  // per level: combinations within b + 1 bins
    std::vector<double> above_, below_;
};

// The combinations whose products lie within a relative 2^-30 or so of
// 2^log2_at: those that meet cannot place from its list and decides one
// by one, where products tie or nearly tie at a threshold (levels of few
// distinct values: dice, binomials).  Each item's log2 is rounded to a
// fixed point of 2^-fraction_bits, so that sums are exact and equal
// products (the same values at other levels) fall on one sum; sums are
// merged level by level, keeping those that the levels below can still
// bring within the levels' roundings of log2_at.  0 where a level's items
// or the merging would take more than `most_steps` steps: then the
// products are too many and too distinct for ties to matter.
double near_ties(const LevelTable &table, double log2_at, std::size_t most_steps);

}

#endif
