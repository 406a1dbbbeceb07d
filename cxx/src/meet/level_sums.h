// Sums over every combination of a run of levels: the levels' exact sums of weights, multiplied in double-double with an exponent of their own.
#ifndef TARVOLO_CXX_MEET_LEVEL_SUMS_H
#define TARVOLO_CXX_MEET_LEVEL_SUMS_H

#include <cstdint>
#include <vector>

#include "layer/exact_sum.h"
#include "meet/double_double.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// A sum rounded once to a double-double: hi the nearest double, lo the
// nearest to what is left (0 beside an infinite or NaN hi), within 2^-106
// of the sum relatively where both are normal.
DoubleDouble double_double(ExactSum sum);
// The same with an exponent of its own, which neither overflows nor
// underflows.
ScaledDoubleDouble scaled_double_double(ExactSum sum);

// The sum of the weight products of every combination of levels first ..
// end-1, the product of the levels' sums: each level summed exactly, the
// product carried level by level from the first in double-double with an
// exponent of its own, the four partial products of each step added
// exactly, then rounded to a double-double.  Each level's sum and each
// step round once, by at most 2^-105 relatively.  1 for no levels.
ScaledDoubleDouble product_of_level_sums(const LevelTable &table, int32_t first, int32_t end);

// For each level l, and nlevels: the same for levels l .. last, carried
// from the last level up (each from the one below it, so that all take
// one pass), as the sums below a node at level l.
std::vector<ScaledDoubleDouble> sums_below(const LevelTable &table);

}

#endif
