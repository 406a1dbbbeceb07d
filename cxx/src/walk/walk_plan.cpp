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
    const Task root = {0, 1.0, 1.0};
    // A walk with few nodes is one task, whatever its threshold.
    if (least_leaves_per_task > 0 && at_most_nodes(table, least_leaves_per_task)) {
        expected_leaves_ = least_leaves_per_task;
        expansion_.nodes.push_back({0, 0, 0});
        expansion_.tasks.push_back(root);
        return;
    }
    const Boundary b = boundary_of(threshold);
    auto estimate = std::make_shared<const Estimate>(table, b.kind == Boundary::everything ? -INFINITY : log2_of(b.least));
    expected_leaves_ = b.kind == Boundary::nothing ? 0 : estimate->leaves_below(0, 0.0);
    const double parallel = std::max(parallelism, 1u);
    const double wanted = least_leaves_per_task > 0
                              ? std::min(tuning::walk_tasks_per_thread * parallel, expected_leaves_ / least_leaves_per_task)
                              : tuning::walk_tasks_per_thread * parallel;
    // No task is to hold more than a share of the work that the threads
    // can balance (a sixteenth of a thread's share when the walk is large),
    // nor so much that it would keep a cancelled walk waiting.
    const ExpansionLimits limits = {wanted, dominant_share(wanted), tuning::most_task_ns, tuning::most_walk_tasks};
    const int32_t last = table.nlevels() - 1;
    const std::vector<int32_t> &counts = table.counts();
    const WalkTree tree(table, threshold);
    const auto time = [&](const Task &t) {
        return b.kind == Boundary::nothing ? 0.0 : estimate->most_walk_ns(static_cast<std::size_t>(t.level), log2_of(t.valueprod));
    };
    expansion_ = expand(
        tree, root, limits, time,
        [&](const Task &t) { return t.level != last && counts[static_cast<std::size_t>(t.level)] > 0; },
        // A node whose level has no items gives +0.0 without a task, as recfun does.
        [&](const Task &t) { return counts[static_cast<std::size_t>(t.level)] <= 0; });
    // Tasks the plan could not split so far are walked in steps.
    std::vector<char> in_steps(expansion_.tasks.size(), 0);
    bool any = false;
    for (std::size_t k = 0; k < in_steps.size(); ++k)
        any |= in_steps[k] = b.kind != Boundary::nothing && takes_steps(*estimate, expansion_.tasks[k]);
    if (any) {
        in_steps_ = std::move(in_steps);
        estimate_ = std::move(estimate);
    }
}

bool takes_steps(const Estimate &estimate, const Task &task)
{
    return estimate.most_walk_ns(static_cast<std::size_t>(task.level), log2_of(task.valueprod)) > tuning::most_task_ns;
}

bool may_take_steps(const LevelTable &table, const Task &task)
{
    return Estimate::most_walk_ns(table.counts(), static_cast<std::size_t>(task.level), INFINITY) > tuning::most_task_ns;
}

double WalkPlan::fold(const double *results, std::size_t count) const
{
    if (count != tasks().size())
        throw std::invalid_argument("a plan of " + std::to_string(tasks().size()) + " tasks cannot fold " +
                                    std::to_string(count) + " results");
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


double run_in_steps(const LevelTable &table, double threshold, const Task &task, const Estimate &estimate, Jobs &jobs,
                    double most_ns)
{
    check_task_level(table, task.level);
    const std::vector<int32_t> &counts = table.counts();
    const int32_t last = table.nlevels() - 1;
    if (counts[static_cast<std::size_t>(task.level)] <= 0)
        return 0.0;
    const WalkTree tree(table, threshold);
    struct Frame {
        Task node;
        int32_t next, count;
        double sum;  // the children's so far, from +0.0 in item order
    };
    std::vector<Frame> stack = {{task, 0, counts[static_cast<std::size_t>(task.level)], 0.0}};
    std::size_t visits = 0;
    double since_poll_ns = 0;  // the most that the calls since the last poll took
    for (;;) {
        Frame &f = stack.back();
        if (f.next >= f.count) {
            const double sum = f.sum;
            stack.pop_back();
            if (stack.empty())
                return sum;
            stack.back().sum = stack.back().sum + sum;
            continue;
        }
        if ((++visits & tuning::steps_between_polls) == 0 || since_poll_ns >= tuning::most_ns_between_polls) {
            since_poll_ns = 0;
            if (!jobs.poll())
                return 0.0;
        }
        Task child;
        if (!tree.child(f.node, f.next++, child)) {
            f.next = f.count;
            continue;
        }
        if (child.level > last) {
            // A leaf: its weight product, as the module adds it.
            f.sum = f.sum + child.weightprod;
            continue;
        }
        // A child without items gives +0.0, which changes no sum: the
        // module skips it.
        const int32_t count = counts[static_cast<std::size_t>(child.level)];
        if (count <= 0)
            continue;
        const double ns = estimate.most_walk_ns(static_cast<std::size_t>(child.level), log2_of(child.valueprod));
        if (ns <= most_ns) {
            f.sum = f.sum + run_task(table, threshold, child);
            since_poll_ns += ns;
            continue;
        }
        stack.push_back({child, 0, count, 0.0});
    }
}

}
