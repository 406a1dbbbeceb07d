// Counts of combinations of a run of levels, and how many pieces to cut work over them into.
#ifndef TARVOLO_CXX_MEET_COMBINATIONS_H
#define TARVOLO_CXX_MEET_COMBINATIONS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "layer/tuning.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// The number of combinations of levels first .. end-1, as a double.
inline double combinations_of(const LevelTable &table, int32_t first, int32_t end)
{
    double c = 1;
    for (int32_t l = first; l < end; ++l)
        c *= table.counts()[static_cast<std::size_t>(l)];
    return c;
}

// How many pieces to cut work over `combinations` into for `threads`
// threads: enough for them to share it, none so small that its set-up
// costs more than it does.
inline std::size_t pieces_for(double combinations, unsigned threads, std::size_t per_thread)
{
    const double most = static_cast<double>(per_thread) * threads;
    return static_cast<std::size_t>(std::max(1.0, std::min(most, combinations / tuning::least_piece)));
}

}

#endif
