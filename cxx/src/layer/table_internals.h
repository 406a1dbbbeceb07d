// What the layer's own algorithms read of a level table beyond its arrays.
#ifndef TARVOLO_CXX_TABLE_INTERNALS_H
#define TARVOLO_CXX_TABLE_INTERNALS_H

#include <string>

#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

struct TableInternals {
    // The deepest level a walk from level 0 can reach: the first without
    // items, or the last.  Only those levels have had their extents checked.
    static int32_t reachable_level(const LevelTable &t) { return t.reachable_level_; }
    static const std::vector<double> &log2_largest(const LevelTable &t) { return t.log2_largest_; }
    static const std::vector<std::size_t> &spread_first(const LevelTable &t) { return t.spread_first_; }
    static const std::vector<double> &spread_deficit(const LevelTable &t) { return t.spread_deficit_; }
    static const std::vector<double> &spread_weight(const LevelTable &t) { return t.spread_weight_; }
};

// Throws input_error for a task at a level that no walk of the table reaches.
inline void check_task_level(const LevelTable &table, int32_t level)
{
    if (level < 0 || level > TableInternals::reachable_level(table))
        throw input_error("no walk of this table reaches a task at level " + std::to_string(level));
}

}

#endif
