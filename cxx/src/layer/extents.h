// Checks that a walk over the module's arrays reads nothing outside them.
#ifndef TARVOLO_CXX_EXTENTS_H
#define TARVOLO_CXX_EXTENTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvolo::detail {

// The extents a walk from `level` depends on.  offsets has an entry for
// every level.  Throws input_error, naming the argument and the level at
// fault, unless every level the walk can scan (from `level` up to and
// including the first one without items) has its items within values and
// weights, and bounds has an entry per level where the walk starts above
// the last level.
void check_walk_extents(const std::vector<int32_t> &counts, const int32_t *offsets,
                        int32_t level, std::size_t nvalues, std::size_t nweights,
                        std::size_t nbounds);

// nlevels as an int32: at least 1, and nlevels + 1 representable.
int32_t checked_nlevels(std::size_t levels, const char *what);

}

#endif
