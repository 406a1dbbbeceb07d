// A plan of one walk: the top of the walk tree expanded into subtree tasks, and the fold that adds their results as the walk does.
#include "layer/log2.h"
#include "walk/walk_plan.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "layer/estimate.h"
#include "layer/single_precision.h"
#include "layer/table_internals.h"
#include "layer/tuning.h"
#include "layer/walk_size.h"
#include "tarvolo.h"

namespace tarvolo::detail {

WalkPlan::WalkPlan(const LevelTable &table, double threshold, unsigned parallelism, double least_leaves_per_task)
    : threshold_(threshold)
{
    // No combination of a built table passes a NaN threshold; its sum is
    // the NaN, where 0 would read as a sum over combinations that failed.
    if (table.built() && std::isnan(threshold)) {
        nan_sum_ = true;
        return;
    }
    const Task root = {0, 1.0, 1.0};
    // A walk with few nodes is one task, whatever its threshold.
    if (least_leaves_per_task > 0 && at_most_nodes(table, least_leaves_per_task)) {
        expected_leaves_ = least_leaves_per_task;
        expansion_.nodes.push_back({0, 0, 0});
        expansion_.tasks.push_back(root);
        return;
    }
    const Boundary b = boundary_of(threshold);
    const Estimate estimate(table, b.kind == Boundary::everything ? -INFINITY : log2_of(b.least));
    expected_leaves_ = b.kind == Boundary::nothing ? 0 : estimate.leaves_below(0, 0.0);
    const double parallel = std::max(parallelism, 1u);
    const double wanted = least_leaves_per_task > 0
                              ? std::min(tuning::walk_tasks_per_thread * parallel, expected_leaves_ / least_leaves_per_task)
                              : tuning::walk_tasks_per_thread * parallel;
    // No task is to hold more than a share of the work that the threads
    // can balance (a sixteenth of a thread's share when the walk is large),
    // nor so much that it would keep a cancelled walk waiting.
    const ExpansionLimits limits = {wanted, dominant_share(wanted), tuning::most_leaves_per_task, tuning::most_walk_tasks};
    const int32_t last = table.nlevels() - 1;
    const std::vector<int32_t> &counts = table.counts();
    const WalkTree tree(table, threshold);
    expansion_ = expand(
        tree, root, limits,
        [&](const Task &t) {
            return b.kind == Boundary::nothing ? 0.0 : estimate.leaves_below(static_cast<std::size_t>(t.level), log2_of(t.valueprod));
        },
        [&](const Task &t) { return t.level != last && counts[static_cast<std::size_t>(t.level)] > 0; },
        // A node whose level has no items gives +0.0 without a task, as recfun does.
        [&](const Task &t) { return counts[static_cast<std::size_t>(t.level)] <= 0; });
}

double WalkPlan::fold(const double *results, std::size_t count) const
{
    if (count != tasks().size())
        throw std::invalid_argument("a plan of " + std::to_string(tasks().size()) + " tasks cannot fold " +
                                    std::to_string(count) + " results");
    if (nan_sum_)
        return threshold_;
    // Children come after their parents, so from the last node back every
    // node's children are done before it: each sum from +0.0 in item order,
    // complete before it enters its parent's, as in the walk.
    const auto &nodes = expansion_.nodes;
    std::vector<double> sums(nodes.size());
    for (std::size_t k = nodes.size(); k-- > 0;) {
        const auto &node = nodes[k];
        if (node.task >= 0) {
            sums[k] = results[node.task];
            continue;
        }
        double s = 0.0;
        for (int32_t c = 0; c < node.children; ++c)
            s = s + sums[static_cast<std::size_t>(node.first_child + c)];
        sums[k] = s;
    }
    return sums[0];
}

double run_task(const LevelTable &table, double threshold, const Task &task)
{
    const int32_t n = table.nlevels();
    check_task_level(table, task.level);
    return ::recfun(task.level, task.valueprod, task.weightprod, &threshold, table.values().data(),
                    table.weights().data(), &n, table.counts().data(), table.offsets().data(),
                    table.bounds().data());
}

}
