// The automatic choice of a method: the walk, meet or merge, from the layer's cost estimates alone.
#ifndef TARVOLO_CXX_AUTOMATIC_H
#define TARVOLO_CXX_AUTOMATIC_H

#include <optional>
#include <vector>

#include "layer/event.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

struct Choice {
    Method method;
    // The estimated cost of the walk or meet chosen, in nanoseconds on one
    // core; 0 where merge was chosen.
    double cost;
    // The sums, where choosing gave them: merge's where trying it ended
    // within its budget, the walk's where counting its few leaves showed
    // one call a threshold to be the quickest.
    std::optional<std::vector<double>> sums;
};

// What Method::automatic stands for on this table, these thresholds and
// options.tail and options.comparison.  A raw table is walked (no other
// method sums one), and so is a built table of few nodes, or whose walks
// reach few leaves, where the walk answers the event.  Otherwise the cheaper by estimate of the walk (where
// it answers) and meet; where that one costs enough, merge is tried first
// within a budget of states that grows as the square root of that cost (within
// options.merge_state_bytes and tuning::most_merge_trial_bytes), and chosen, with its sums, where it ends
// within it.  Nothing here depends on the machine, the thread count or timing:
// the same table, thresholds and options choose the same method, and so
// give the same bits, everywhere.  The trial reports progress as planning
// (0 of 0), which can cancel it.  Thresholds and options as the call
// front gives them to a method (layer/front.h).
Choice choose_method(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options);

}

#endif
