// What certified bounds read of a table and a threshold: log2 brackets of values, each level's items as scores, the thresholds as brackets of scores.
#ifndef TARVOLO_CXX_BOUNDS_GRID_H
#define TARVOLO_CXX_BOUNDS_GRID_H

#include <cstdint>
#include <vector>

#include "layer/event.h"
#include "layer/scaled.h"
#include "tarvolo/scores.hpp"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail::bounds {

// A mass read from a double not negative, exactly: -0 as +0, so that the
// bounds' zero has one form.
inline Scaled scaled_mass(double x) { return x == 0 ? scaled_zero : scaled(x); }

// lo <= log2 x <= hi for x > 0 (a double or a Scaled), exactly where x is a
// power of two.  log2_of errs by less than 2^-48 on a mantissa and the
// addition of the exponent by half an ulp of the result; the margin
// 2^-46 (1 + |y|) covers both, and the rounding of y -/+ margin itself.
struct LogBracket {
    double lo, hi;
};
LogBracket log2_bracket(const Scaled &x);
LogBracket log2_bracket(double x);

// A combination's score is the sum of its items' scores z: log2 of the
// value for the upper tail and -log2 for the lower, so that in both tails
// a combination passes where its score is at least the threshold's.  A
// value 0 has the score -inf (upper: it fails every threshold) or +inf
// (lower: it passes every one); those items are `sure`.
struct Item {
    double z_lo, z_hi;  // the bracket of the score, for finite scores
    double w_lo, w_hi;  // the weight times 2^scale of its level, rounded down and up
};
struct Level {
    std::vector<Item> finite;  // in the table's order: scores monotone
    double sure_lo = 0, sure_hi = 0;  // summed weights of the items of infinite score, scaled
    int64_t scale = 0;                // weights times 2^scale: their sum within [1/4, 1/2]
};
struct Scored {
    std::vector<Level> levels;
    bool lower_tail;     // infinite scores pass (lower) or fail (upper)
    int64_t scale = 0;   // the sum of the levels' scales
    Scaled total_lo = scaled_one, total_hi = scaled_one;  // the exact sum of all weight products, unscaled, bracketed
};
// Throws input_error, naming the level and the item's value, for a weight
// that is negative, infinite or NaN.
Scored scored(const LevelTable &table, Tail tail);

// An item as a level gives it: its score's bracket (unread where sure),
// its weight (finite, at least 0), and whether its score is infinite.
struct ScoredItem {
    double z_lo, z_hi;
    double weight;
    bool sure;
};
// Appends a level of these items, in order (their scores monotone), to
// out: its weights scaled, its sums taken into out's total and scale.
void add_level(Scored &out, const std::vector<ScoredItem> &items);

// A threshold as scores: every combination of score >= hi passes, and none
// of score < lo does.  kind says where the event decides without the grid.
struct ScoreThreshold {
    enum Kind { nan, nothing, everything, grid } kind;
    double lo, hi;  // may be +-inf
};
ScoreThreshold score_threshold(const LevelTable &table, const Threshold &threshold, const Event &event);

// For a threshold that the grid decides: [lo, hi] brackets the exact
// products at which the event changes, so that a combination of exact
// product X passes surely where X >= hi (upper tail) or X <= lo (lower),
// and fails surely where X < lo (upper) or X > hi (lower).
struct ProductBracket {
    Scaled lo = scaled_zero, hi = scaled_zero;
};
ProductBracket product_bracket(const LevelTable &table, const Threshold &threshold, const Event &event);

// A score table's items as scores (bounds/score_grid.cpp): each level's
// items of positive weight, each its exact offset D from the level's least
// score in the frame's units 2^least_bit, times 2^-shift, bracketed where
// that is not a double; shift >= 0 brings the largest offset below 2^10,
// within the grid's range.  Upper tail: z = D 2^-shift; lower: z =
// -D 2^-shift.  A combination's exact sum is the frame's minimum plus its
// offsets' sum, so that comparing offsets compares sums.  No score is
// infinite: lower_tail is false (no sure items).  For a table whose frame
// has weights (no level without an item of positive weight).
Scored scored(const ScoreTable &table, Tail tail, int &shift);
// A threshold of a score table as scores on the table's grid: the least
// offset sum that passes (upper tail) or the greatest (lower), found
// exactly with atol, then bracketed times 2^-shift.
ScoreThreshold score_threshold(const ScoreTable &table, int shift, double threshold, Tail tail, double atol);

}

#endif
