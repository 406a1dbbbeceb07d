// Certified bounds on sums, for thresholds that are doubles or exact products of doubles.
#ifndef TARVOLO_CXX_BOUNDS_BOUNDS_H
#define TARVOLO_CXX_BOUNDS_BOUNDS_H

#include <vector>

#include "layer/event.h"
#include "tarvolo/scores.hpp"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

class Jobs;

// prodsum_bounds for thresholds of the internal kind: an exact product of
// doubles (a combined p-value's observed product) is compared exactly.
// Called by the call front (layer/front.h), which has refused raw tables
// and rtol outside (0, 1), issued the event's warnings, taken NaN
// thresholds out and set the rounding mode; on its runner.
Bounds prodsum_bounds(const LevelTable &table, const std::vector<Threshold> &thresholds, double rtol,
                      const Options &options, Jobs &jobs);

// prodsum_bounds for a score table, its thresholds doubles: the same
// refinement on the grid of its exact offsets (bounds/score_grid.cpp),
// the bounds as doubles or, with score_options.log, as natural logarithms.
// Called by the call front, which has refused rtol outside (0, 1),
// Comparison::single and a bad atol, taken NaN thresholds out and set the
// rounding mode; on its runner.
Bounds prodsum_bounds(const ScoreTable &table, const std::vector<double> &thresholds, double rtol,
                      const Options &options, const ScoreOptions &score_options, Jobs &jobs);

}

#endif
