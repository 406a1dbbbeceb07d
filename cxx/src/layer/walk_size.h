// Walks small enough to run as one call: known from the counts alone.
#ifndef TARVOLO_CXX_WALK_SIZE_H
#define TARVOLO_CXX_WALK_SIZE_H

#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// Whether a walk of the table can have at most `most` nodes, whatever its
// threshold: the counts' running products, up to the first level without
// items, add up to no more.
inline bool at_most_nodes(const LevelTable &table, double most)
{
    double level_nodes = 1, nodes = 0;
    for (int32_t count : table.counts()) {
        if (count <= 0)
            break;
        level_nodes *= count;
        nodes += level_nodes;
        if (nodes > most)
            return false;
    }
    return true;
}

}

#endif
