// Certified bounds on sums, for thresholds that are doubles or exact products of doubles.
#ifndef TARVOLO_CXX_BOUNDS_BOUNDS_H
#define TARVOLO_CXX_BOUNDS_BOUNDS_H

#include <vector>

#include "layer/event.h"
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

}

#endif
