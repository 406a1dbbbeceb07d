// Meet's plan: for each threshold a split and a list, shared where they can be, and the upper walk's tasks against it.
#include "meet/meet_plan.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "layer/estimate.h"
#include "layer/log2.h"
#include "layer/memory.h"
#include "layer/table_internals.h"
#include "layer/tree.h"
#include "layer/walk_size.h"
#include "layer/walk_tree.h"
#include "layer/warnings.h"
#include "meet/upper_walk.h"

namespace tarvolo::detail {

namespace {

// The upper walk's top, expanded with the event's own tree into about
// `wanted` tasks where it can, none deeper than the split (nor, splitting
// at nlevels, than the last level), the largest expected first.  A node
// through which every combination passes is not expanded: its task takes
// it whole.
template <typename Tree>
std::vector<UpperNode> expand_upper(const LevelTable &table, const Tree &tree, const Threshold &threshold,
                                    int32_t split, std::size_t wanted)
{
    // A task at the split starts on the lower half itself. A split of nlevels leaves no level
    // there to start on, so 5 levels split at 5 give tasks down to level 4, and split at 3 down to
    // level 3.
    const int32_t deepest = std::min(split, table.nlevels() - 1);
    const Boundary b = boundary_of(threshold.value);
    // Only a boundary with a least passing value narrows the estimate. Otherwise minus infinity
    // makes every leaf count, whatever its value.
    const Estimate estimate(table, b.kind == Boundary::from ? log2_of(b.least) : -INFINITY);
    const ExpansionLimits limits = {static_cast<double>(wanted), dominant_share(static_cast<double>(wanted)), INFINITY,
                                    tuning::most_meet_tasks};
    const std::vector<int32_t> &counts = table.counts();
    return expand(
               tree, upper_root(), limits,
               [&](const UpperNode &t) {
                   // The plain product can underflow to 0 while the scaled one is still above it.
                   // Its exponent then stands in for the logarithm, less than 1 too low as the
                   // mantissa lies in [1, 2).
                   const double log2_value = t.value.m != 0 && t.valueprod == 0 ? static_cast<double>(t.value.e) : log2_of(t.valueprod);
                   return estimate.leaves_below(static_cast<std::size_t>(t.level), log2_value);
               },
               [&](const UpperNode &t) {
                   // An empty level has no children to make tasks of, so a node there stays whole.
                   return t.level < deepest && counts[static_cast<std::size_t>(t.level)] > 0 && !tree.all_pass(t);
               },
               [&](const UpperNode &t) { return counts[static_cast<std::size_t>(t.level)] <= 0; })
        .tasks;
}

// Picks the tree that matches the comparison and tail, since a node may be taken whole only by the
// rule the walk itself will apply.
std::vector<UpperNode> upper_tasks(const LevelTable &table, const ListParams &params, const Threshold &threshold,
                                   std::size_t wanted)
{
    const Event event = {params.tail, params.comparison};
    const Passing p = passing(threshold, event);
    // With everything passing, the list covers all levels from 0 and nothing is left to split
    // above it.
    if (params.everything)
        return {upper_root()};
    // Comparing exactly, no task lies below the levels its path numbers.
    if (event.comparison == Comparison::exact)
        return expand_upper(table, ExactTree(table, params.split, event.tail, params.bound), threshold,
                            path_levels(table, params.split), wanted);
    if (event.tail == Tail::upper)
        return expand_upper(table, SingleUpperTree(table, threshold.value), threshold, params.split, wanted);
    return expand_upper(table, SingleLowerTree(table, p.bound), threshold, params.split, wanted);
}

}

bool few_nodes_only(const LevelTable &table, const MeetLimits &limits)
{
    return limits.meet_few_nodes && at_most_nodes(table, tuning::few_nodes);
}

std::string bytes_of(std::size_t n) { return std::to_string(n) + " bytes"; }

MeetPlan plan(const LevelTable &table, const std::vector<Threshold> &thresholds, const Event &event,
              unsigned parallelism, std::size_t memory_limit, bool few, Jobs *jobs, std::string cause)
{
    MeetPlan p;
    p.thresholds = thresholds;
    p.event = event;
    // From here on the resolved limit counts, not the argument, which may be 0.
    p.list_limit = list_limit(memory_limit);
    // The machine's wording ends in a comma because moved_splits continues the sentence with
    // "moves meet's split".
    if (cause.empty())
        cause = memory_limit ? "the memory limit of " + bytes_of(p.list_limit)
                             : "this machine's room for lists, " + bytes_of(p.list_limit) +
                                   " (its memory or address-space limit), less than the " +
                                   bytes_of(default_list_bytes) + " that meet takes without a memory limit,";
    // Runs parallel to thresholds. An entry is empty where nothing can pass or the table has an
    // empty level.
    const std::vector<std::optional<ListParams>> chosen = lists_for(table, thresholds, event, p.list_limit, few, jobs);
    if (p.list_limit != default_list_bytes) {
        // Planning again at the default size shows which splits the limit moved. Both plans leave
        // the same entries empty, as that depends on table and threshold alone, so moved_splits
        // can compare them one by one.
        const auto moved =
            moved_splits(thresholds, chosen, lists_for(table, thresholds, event, default_list_bytes, few, jobs), cause);
        p.warnings.insert(p.warnings.end(), moved.begin(), moved.end());
    }
    const int32_t n = table.nlevels();
    for (std::size_t k = 0; k < thresholds.size(); ++k) {
        // The threshold stays in p.thresholds without a task, so that k still indexes it.
        if (!chosen[k])
            continue;
        const ListParams &params = *chosen[k];
        // Thresholds of one split share a list where they can: that of the
        // loosest bound.
        std::size_t list = 0;
        while (list < p.lists.size() && !shares_list(p.lists[list], params))
            ++list;
        if (list == p.lists.size())
            p.lists.push_back(params);
        else if (!params.everything) {
            // Loosened in place, so the list index held by earlier tasks stays valid.
            Scaled &bound = p.lists[list].bound;
            // For the upper tail the lower bound is the looser: a list at 8 joined by a threshold
            // at 4 drops to 4 and still holds all that 8 needs. For the lower tail 4 joined by 8
            // rises to 8.
            if (event.tail == Tail::upper ? at_least(bound, params.bound) : at_least(params.bound, bound))
                bound = params.bound;
        }
        const std::size_t wanted = pieces_for(combinations_of(table, 0, std::min(params.split, n - 1)),
                                              std::max(parallelism, 1u), tuning::upper_tasks_per_thread);
        // Tasks are cut by the threshold's own parameters, not the shared list's looser bound.
        // Appending them threshold by threshold keeps each one's tasks adjacent, which task_units
        // relies on.
        for (const UpperNode &task : upper_tasks(table, params, thresholds[k], wanted))
            p.tasks.push_back({k, list, task});
    }
    return p;
}

std::size_t task_units(const std::vector<MeetTask> &tasks, unsigned threads)
{
    std::size_t units = tasks.size();
    // A new threshold is seen where the index changes from the task before. Five tasks of
    // thresholds 0, 0, 0, 2, 2 on 4 threads make 5 + 2 * 5 = 15 units; a threshold without tasks
    // adds none.
    for (std::size_t k = 0; k < tasks.size(); ++k)
        if (k == 0 || tasks[k].threshold != tasks[k - 1].threshold)
            units += std::size_t{threads} + 1;
    return units;
}

}
