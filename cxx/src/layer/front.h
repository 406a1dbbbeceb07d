// The call front: the one way into every method and every route, which prepares what each method receives.
//
// Every route (prodsum, chosen_method, Plan, Worker::run, prodsum_bounds,
// distribution, combine_pvalues' sums) enters here.  The front resolves
// the options (the comparison on this table, each method's memory limit),
// refuses what the method cannot take (a raw table, an event it does not
// answer), issues the event's warnings, takes the NaN thresholds of a
// built table out (each gives NaN: no combination passes it, and 0 would
// read as a sum over combinations that failed), sets the rounding mode
// the method's row asks for and makes the call's one runner.  A method
// thus receives only what it can answer.
#ifndef TARVOLO_CXX_FRONT_H
#define TARVOLO_CXX_FRONT_H

#include <optional>
#include <vector>

#include "layer/event.h"
#include "layer/jobs.h"
#include "layer/method.h"
#include "layer/registry.h"
#include "tarvolo/scores.hpp"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// The options with Comparison::automatic made the comparison it stands
// for on this table (exact for a built table, single for a raw one) and
// each method's memory limit that is left 0 taken from memory_limit;
// throws input_error for a limit outside its bounds.
Options resolved(const LevelTable &table, const Options &options);

// f(runner) in the rounding mode of `row`, on one runner for `options`,
// made in that mode where f first asks for it (its workers take the mode
// the runner is made in).
template <typename F>
auto run_as(const MethodRow &row, const Options &options, F &&f)
{
    Runner runner(options);
    if (row.rounds_to_nearest) {
        RoundToNearest nearest;
        return f(runner);
    }
    return f(runner);
}

// The sums of thresholds that may be exact products, by options.method
// (automatic: as chosen_method chooses), options as the caller gave them.
std::vector<double> sums_of(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options);

// The method `options.method` stands for, options resolved, refused where
// it does not answer the event.
Method method_for(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &resolved);

// Merge's sums within a budget of states, or nothing where it gives up
// (see merge_sums_within): the automatic choice's trial, a call of merge
// of its own.
std::optional<std::vector<double>> merge_trial(const LevelTable &table, const std::vector<Threshold> &thresholds,
                                               const Options &options, std::size_t budget);

// The bounds of thresholds that may be exact products, options as the
// caller gave them.
Bounds certified_bounds(const LevelTable &table, const std::vector<Threshold> &thresholds, double rtol, const Options &options);
// The bounds of a score table's thresholds, options as the caller gave them.
Bounds certified_bounds(const ScoreTable &table, const std::vector<double> &thresholds, double rtol,
                        const Options &options, const ScoreOptions &score_options);

// A planned sum for Plan: the method's plan of the thresholds that are
// not NaN, folding into sums for all of them, with the event's warnings
// first; `method` is set to the method planned.
PlannedSum planned_sum(const LevelTable &table, const std::vector<double> &thresholds, const Options &options,
                       const Workers &workers, Method &method);

}

#endif
