// What score tables' methods share: the states after the last level, the sums a threshold takes, the sparse merge of a run of levels.
#ifndef TARVOLO_CXX_SCORES_STATES_H
#define TARVOLO_CXX_SCORES_STATES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "layer/jobs.h"
#include "layer/scaled.h"
#include "scores/fixed.h"
#include "scores/frame.h"

namespace tarvolo::detail {

// States after a run of levels: on a lattice one per point (0 where no
// combination of positive weight gives it), from lattice point `base` on;
// else the distinct sums D, ascending, `words` words each.
struct ScoreStates {
    std::vector<Scaled> weights;
    std::vector<uint64_t> sums;  // sparse only
    std::size_t base = 0;        // dense: the lattice point of weights[0]
    std::size_t size() const { return weights.size(); }
};

// The sums that some threshold of the call can still take: D from `from`
// on (upper tail) or up to `to` (lower), where active; a state that no
// descendant can bring there is dropped, which changes no bit of any sum
// that passes.
struct Needed {
    bool from_active = false, to_active = false;
    Fixed from, to;
};

// Which sums a threshold's event takes: every one, none, or those from
// `bound` on (upper tail) or up to it (lower), bound in [0, largest].
enum class Reach { nan, every, none, bounded };
Reach reach_of(const ScoreFrame &frame, double threshold, Tail tail, double atol, Fixed &bound);

// The most bytes of states a merge may take, and the refusal of more,
// naming the level.
std::size_t score_budget(const Options &options);
[[noreturn]] void refuse_memory(std::size_t bytes, std::size_t budget, std::size_t level);

// Levels [first_level, end_level) merged as sparse sums, nothing pruned
// but what `needed` allows (for every level of the table) and, where
// most_states is not 0, given up (false) once a level has more states.
bool sparse_states(const ScoreFrame &frame, std::size_t first_level, std::size_t end_level, const Needed &needed,
                   std::size_t most_states, const Options &options, Jobs &jobs, ScoreStates &out);

// a + b and the order of a and b, `words` words each, little end first.
void add_words(const uint64_t *a, const uint64_t *b, uint64_t *out, int words);
int compare_words(const uint64_t *a, const uint64_t *b, int words);

// How many of a call's sums doubles do not hold: beyond the largest
// double, and below the normal range.
struct RangeCounts {
    std::size_t overflow = 0, underflow = 0;
};
// The precision warnings of `counts` out of `count` sums (`what`: "sums").
std::vector<Warning> range_warnings(const RangeCounts &counts, std::size_t count, const char *what);

// prodsum's sums, with how many of them doubles do not hold in place of
// the warnings: for the batches of a plan, whose fold warns of them all.
std::vector<double> score_sums(const ScoreTable &table, const std::vector<double> &thresholds,
                               const Options &options, const ScoreOptions &score_options, RangeCounts &range);

// Meet in the middle: for each threshold, the sum over the lower levels'
// states a of a's weight times the summed weights of the upper levels'
// states that a passes with (docs/cxx.md, "Score tables").  NaN
// thresholds give 0 here (the caller gives them the NaN).
std::vector<Scaled> meet_sums(const ScoreFrame &frame, const std::vector<double> &thresholds, Tail tail, double atol,
                              const Options &options, Jobs &jobs);

}

#endif
