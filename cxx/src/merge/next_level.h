// One level of merge: every surviving state times every item, merged in product order where equal, in pieces on the runner.
#ifndef TARVOLO_CXX_MERGE_NEXT_LEVEL_H
#define TARVOLO_CXX_MERGE_NEXT_LEVEL_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "layer/jobs.h"
#include "merge/states.h"
#include "merge/survival.h"

namespace tarvolo::detail {

// Thrown where a level's states would take more bytes than the budget:
// the level being formed, counted from 0, the states of the one before
// it, and the bytes of each.
class over_budget : public std::exception {
public:
    over_budget(int32_t level, std::size_t parents, std::size_t state_bytes)
        : level_(level), parents_(parents), state_bytes_(state_bytes)
    {
    }
    int32_t level() const { return level_; }
    std::size_t parents() const { return parents_; }
    // Bytes a state takes (an exact one's big product aside).
    std::size_t state_bytes() const { return state_bytes_; }
    const char *what() const noexcept override { return "merge's states exceed their budget"; }

private:
    int32_t level_;
    std::size_t parents_, state_bytes_;
};

// What one level leaves for the next to reuse: its pieces' arrays, and an
// array of states to join them into (the parents before), so that memory
// already touched is written again rather than new pages faulted in.
// Its share of states to children tells how much room the next level's
// pieces will want.
template <class Level>
struct Spare {
    std::vector<Level> pieces;
    Level joined;
    double share = 1;
};

// The states after level `level` from those before it, sorted, each
// product once.  A state's children by item i are its product times the
// item's value, rounded (walk products) or exact, with its weight times
// the item's; those that survive are merged in the order (product, item,
// parent), equal products' weights added in that order.  That order is
// the same however the work is cut, so the states have the same bits on
// any number of threads.  The parents' states and twice the children's
// (merged in pieces, then joined) take at most `budget` bytes, or
// over_budget is thrown; on cancellation, `cancelled`.  Each level
// advances the runner's progress by units_per_level.
template <class Level>
Level next_level(const Level &parents, const Items &items, int32_t level, const Survival &survival, Jobs &jobs,
                 std::size_t budget, Spare<Level> &spare);

constexpr std::size_t units_per_level = 64;

}

#endif
