// Where meet splits a table for each threshold: the cheaper of a balanced split and the last level, within the memory for its list.
#ifndef TARVOLO_CXX_MEET_SPLIT_H
#define TARVOLO_CXX_MEET_SPLIT_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "layer/estimate.h"
#include "layer/event.h"
#include "layer/jobs.h"
#include "meet/lower_list.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// The list each threshold needs with lists of at most `memory_limit`
// bytes: a split for each, or none where no combination can pass.  Where
// `few` (a table of few nodes, summed leaf by leaf), every threshold meets
// at nlevels but one that everything passes, whose list of everything is
// the product of the levels' sums.  Counting lists' sizes polls `jobs` (if given).
std::vector<std::optional<ListParams>> lists_for(const LevelTable &table, const std::vector<Threshold> &thresholds,
                                                 const Event &event, std::size_t memory_limit, bool few, Jobs *jobs);

// The bound a threshold that passes beyond `passing` gives a list: the
// passing side's bound, or comparing exactly the threshold itself.
Scaled list_bound(const Threshold &threshold, const Passing &passing, const Event &event);

// The split whose upper and lower levels have the most even numbers of
// combinations; the later one where two are as even.
int32_t balanced_split(const LevelTable &table);

// meet's rough cost, in nanoseconds on one core, at a threshold whose
// halves `sizes` estimates, at the split it takes without a memory limit:
// the cheaper of `balanced` (balanced_split) and the last level.  For the
// choice of a method.
double meet_cost(const LevelTable &table, const Estimate &sizes, int32_t balanced);

// Where lists of some size move splits away from those of the default
// size: a warning that names the first such threshold and `cause`.
std::vector<Warning> moved_splits(const std::vector<Threshold> &thresholds,
                                  const std::vector<std::optional<ListParams>> &chosen,
                                  const std::vector<std::optional<ListParams>> &by_default, const std::string &cause);

}

#endif
