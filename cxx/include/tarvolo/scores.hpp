// Score tables: distributions and tails of sums of independent discrete scores, the sums exact, the weights far past binary64's range.
//
// A score table has one level per factor, each item a score and a weight;
// a combination takes one item of every level, its score is the exact sum
// of its items' scores and its weight the product of their weights.
// prodsum(table, thresholds, options) sums the weights of the combinations
// whose score reaches each threshold (S >= s, or S <= s for the lower
// tail), comparing the exact sums with the threshold; distribution() gives
// every sum with its summed weight.  Weights carry an exponent of their
// own, so that a Poisson-binomial pmf of 10^4 trials, down to 1e-20000, is
// answered in logarithms.  See docs/cxx.md, "Score tables".
#ifndef TARVOLO_SCORES_HPP
#define TARVOLO_SCORES_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tarvolo/tarvolo.hpp"

namespace tarvolo {

namespace detail {
struct ScoreFrame;
struct ScoreFrameAccess;
}

// The items of every level, as given, and the exact frame their sums are
// formed in.  Immutable once made; copies share the frame.
class ScoreTable {
public:
    // scores[l] and weights[l] are level l's items.  Throws input_error,
    // naming the level and the item, for what it refuses: no levels,
    // scores and weights of different lengths, a score that is NaN or
    // infinite, a weight that is NaN, infinite or negative (-0.0 is 0).
    static ScoreTable build(const std::vector<Doubles> &scores, const std::vector<Doubles> &weights);
    static ScoreTable build(const std::vector<std::vector<double>> &scores,
                            const std::vector<std::vector<double>> &weights);

    std::size_t nlevels() const { return offsets_.size() - 1; }
    // Level l's items are scores()[offsets()[l] ..] and weights()[...],
    // in the order given.
    const std::vector<std::size_t> &offsets() const { return offsets_; }
    const std::vector<double> &scores() const { return scores_; }
    const std::vector<double> &weights() const { return weights_; }
    // Whether the sums lie on a lattice: every level's scores of positive
    // weight are its least such score plus integer multiples of one step,
    // found exactly (the greatest common divisor of the differences, in
    // units of the scores' least bit).  Merge then sums the levels as
    // dense arrays over the lattice (polynomial work: a Poisson-binomial of
    // n trials takes n^2 / 2 steps).  lattice_step() is that step rounded
    // to the nearest double (0 where every level has one sum), or NaN
    // where the sums are not on a lattice small enough for dense arrays.
    bool on_lattice() const;
    double lattice_step() const;
    // The number of distinct lattice points the sums span (the dense
    // arrays' length after the last level), 0 off a lattice.
    std::size_t lattice_points() const;

private:
    ScoreTable() = default;
    std::vector<std::size_t> offsets_;
    std::vector<double> scores_, weights_;
    std::shared_ptr<const detail::ScoreFrame> frame_;
    friend struct detail::ScoreFrameAccess;
};

// What score tables take beside Options (whose method, tail, threads,
// progress, progress_interval_ms and memory_limit they read).
struct ScoreOptions {
    // Sums within atol of the threshold count as reaching it: S >= s - atol
    // (upper tail), S <= s + atol (lower), both computed exactly.  Finite,
    // at least 0.
    double atol = 0;
    // Natural logarithms of the sums (and of the distribution's weights)
    // in place of the sums: -inf for 0.  They answer sums far below
    // 1e-308 and above 1e308.
    bool log = false;
};

// The sum of the weights of the combinations whose score S passes each
// threshold: S >= s - atol (Tail::upper) or S <= s + atol (Tail::lower),
// S the exact sum of the scores.  A NaN threshold gives NaN; +inf and -inf
// are thresholds like any other (no finite sum reaches +inf).  Every
// weight product and sum is rounded as binary64 would round it with an
// exponent of unbounded range, so that no weight overflows or underflows
// on the way; the error bound is in docs/cxx.md ("Score tables").  Sums
// that doubles do not hold (past the largest, or below the normal range)
// warn (Warning::Kind::precision, after the work), unless asked for in
// logarithms.  The bits are the same for every thread count and run.
// options.method: merge (equal sums merged level by level: dense arrays
// over a lattice, sorted sums elsewhere), meet (the lower and the upper
// levels merged apart, each threshold's sum from one pass over both: for
// tables off a lattice whose sums rarely repeat), or automatic (merge on
// a lattice, and elsewhere where no level takes more than 2^21 states,
// else meet: the same choice on every machine); options.comparison:
// exact or automatic (score sums are always compared exactly).  Throws
// input_error for the walk, Comparison::single, an atol that is negative
// or not finite, or a table whose states take more than
// options.memory_limit (0: default_list_bytes).
double prodsum(const ScoreTable &table, double threshold, const Options &options = {},
               const ScoreOptions &score_options = {});
std::vector<double> prodsum(const ScoreTable &table, const std::vector<double> &thresholds,
                            const Options &options = {}, const ScoreOptions &score_options = {});

// Certified bounds for a score table, as for a level table (tarvolo.hpp,
// "Certified bounds"): for each threshold, lower[i] <= S <= upper[i], S the
// exact sum of the exact weight products of the combinations whose exact
// score sum passes it (S >= s - atol, or S <= s + atol for Tail::lower),
// converged[i] where upper - lower <= rtol upper.  The grid is one of each
// level's exact offsets from its least score, scaled by a power of two
// (docs/cxx.md, "Bounds of score tables"): scores of any magnitude, but
// items whose offsets lie below about 2^-50 of the largest level's spread
// of offsets stay a grid step wide, so that sums within that of a
// threshold may keep the bounds from meeting (a convergence warning), as
// may a sum below some 2^-1400 of the total of all weight products, whose
// mass the grid's bins cannot hold beside the largest (a warning too).
// With score_options.log, lower and upper are natural logarithms of the
// bounds, rounded outwards (-inf for 0), and converged says the bounds
// themselves are within rtol: tails far below 1e-308 are bracketed.
// Options: tail, comparison (exact or automatic), run control and
// BoundsLimits (or memory_limit); options.method is not read.  A NaN
// threshold gives NaN bounds.  Throws input_error for rtol outside (0, 1),
// Comparison::single, or an atol that is negative or not finite.
Bounds prodsum_bounds(const ScoreTable &table, const std::vector<double> &thresholds, double rtol = 1e-6,
                      const Options &options = {}, const ScoreOptions &score_options = {});

// The method that options.method stands for on a score table and these
// thresholds (for automatic, merge's states tried within their budget).
Method chosen_method(const ScoreTable &table, const std::vector<double> &thresholds, const Options &options = {});

// Every sum that a combination of positive weight gives, ascending and
// each once, with the summed weight of its combinations (their natural
// logarithms where score_options.log), within merge's bound.  A sum is
// exact: scores[i] is the nearest double to sum i (ties to even), and
// parts[parts_first[i] .. parts_first[i + 1]) are doubles, decreasing in
// magnitude, that add up to it exactly (the first of them scores[i]; a
// sum that is a double is its one part; a sum beyond binary64's range has
// one part, its infinite nearest double).  Options: threads, progress,
// memory_limit and warning, as for prodsum.
struct ScoreDistribution {
    std::vector<double> scores, weights;
    std::vector<std::size_t> parts_first;
    std::vector<double> parts;
    bool log = false;
};
ScoreDistribution distribution(const ScoreTable &table, const Options &options = {},
                               const ScoreOptions &score_options = {});

}

#endif
