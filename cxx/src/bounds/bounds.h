// Certified bounds on sums, for thresholds that are doubles or exact products of doubles.
#ifndef TARVOLO_CXX_BOUNDS_BOUNDS_H
#define TARVOLO_CXX_BOUNDS_BOUNDS_H

#include <vector>

#include "layer/event.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// prodsum_bounds for thresholds of the internal kind: an exact product of
// doubles (a combined p-value's observed product) is compared exactly.
Bounds prodsum_bounds(const LevelTable &table, const std::vector<Threshold> &thresholds, double rtol,
                      const Options &options);

}

#endif
