// Plans of one walk: the top of the walk tree expanded into subtree tasks, and their fold.
#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <utility>

#include "tarvolo.h"
#include "table_internals.h"
#include "tarvolo/tarvolo.hpp"
#include "walk_size.h"
#include "warnings.h"

namespace tarvolo {

namespace {

// Tasks a plan may hold: a few dozen bytes each, whatever the table.
constexpr std::size_t most_tasks = 1 << 15;
// Expected leaves of a task above which it is split further in any case,
// so that a task lasts well under a second and a cancelled walk ends soon.
constexpr double most_leaves_per_task = 1 << 25;

// The single-precision test, as the module makes it.
inline bool passes(double lhs, float threshold) { return static_cast<float>(lhs) >= threshold; }

// Where the work of a walk lies, roughly: the number of leaves a subtree
// is expected to have.  Below value product q at level l, the leaves are
// the combinations of levels l .. last whose log2 deficits from the level
// maxima add up to at most h = log2(q * product of those maxima /
// threshold).  counts_[l][b] holds that number for h up to (b + 1) widths,
// by a convolution of each level's spread of deficits from the last level
// up.  The estimate only orders the expansion; the plan is exact whatever
// it says.
class WorkEstimate {
public:
    static constexpr std::size_t bins = 64;

    WorkEstimate(const LevelTable &table, const std::vector<double> &log2_largest,
                 const std::vector<std::size_t> &spread_first,
                 const std::vector<double> &spread_deficit,
                 const std::vector<double> &spread_weight, double threshold)
        : n_(table.counts().size()), log2_largest_below_(n_ + 1, 0.0)
    {
        const float t = static_cast<float>(threshold);
        nothing_passes_ = std::isnan(t);
        everything_passes_ = t <= 0;
        log2_threshold_ = std::log2(static_cast<double>(t));
        for (std::size_t l = n_; l-- > 0;)
            log2_largest_below_[l] = log2_largest_below_[l + 1] + log2_largest[l];
        const double budget = log2_largest_below_[0] - log2_threshold_;
        width_ = budget > 0 && budget < std::numeric_limits<double>::infinity() ? budget / bins : 1;
        counts_.assign(n_ + 1, std::vector<double>(bins, 0.0));
        counts_[n_].assign(bins, 1.0);
        for (std::size_t l = n_; l-- > 0;) {
            const std::vector<double> &below = counts_[l + 1];
            std::vector<double> &here = counts_[l];
            for (std::size_t p = spread_first[l]; p < spread_first[l + 1]; ++p) {
                const double shift = everything_passes_ ? 0 : std::floor(spread_deficit[p] / width_);
                if (!(shift < bins))
                    continue;
                const std::size_t s = static_cast<std::size_t>(shift);
                for (std::size_t b = s; b < bins; ++b)
                    here[b] = std::min(here[b] + spread_weight[p] * below[b - s], most_leaves);
            }
        }
    }

    // The leaves expected below value product q at `level`.
    double leaves(std::size_t level, double q) const
    {
        if (nothing_passes_)
            return 0;
        if (everything_passes_)
            return counts_[level][bins - 1];
        const double h = std::log2(q) + log2_largest_below_[level] - log2_threshold_;
        if (!(h >= 0))
            return 0;
        const double b = std::floor(h / width_);
        return counts_[level][b < bins ? static_cast<std::size_t>(b) : bins - 1];
    }

private:
    // Counts are kept where their sums over a plan stay finite.
    static constexpr double most_leaves = 0x1p900;
    std::size_t n_;
    std::vector<double> log2_largest_below_;  // log2 of the product of the maxima of l .. last
    std::vector<std::vector<double>> counts_;
    double width_;
    bool everything_passes_, nothing_passes_;
    double log2_threshold_;
};

}

Plan::Plan(const LevelTable &table, double threshold, unsigned parallelism,
           double least_leaves_per_task)
    : threshold_(threshold), warnings_(detail::precision_warnings(table, {threshold}))
{
    // No combination of a built table passes a NaN threshold; its sum is
    // the NaN, where 0 would read as a sum over combinations that failed.
    if (table.built() && std::isnan(threshold)) {
        nan_sum_ = true;
        return;
    }
    const std::vector<int32_t> &counts = table.counts();
    const int32_t last = table.nlevels() - 1;
    // A walk with few nodes is one task, whatever its threshold.
    if (least_leaves_per_task > 0 && detail::at_most_nodes(table, least_leaves_per_task)) {
        expected_leaves_ = least_leaves_per_task;
        nodes_.push_back({0, 0, 0});
        tasks_.push_back({0, 1.0, 1.0});
        return;
    }

    using detail::TableInternals;
    const WorkEstimate estimate(table, TableInternals::log2_largest(table),
                                TableInternals::spread_first(table),
                                TableInternals::spread_deficit(table),
                                TableInternals::spread_weight(table), threshold);
    expected_leaves_ = estimate.leaves(0, 1.0);
    const double parallel = std::max(parallelism, 1u);
    const double wanted = least_leaves_per_task > 0
                              ? std::min(64 * parallel, expected_leaves_ / least_leaves_per_task)
                              : 64 * parallel;
    // Expansion stops once there are `wanted` tasks and no task is expected
    // to hold more than a share of the work that the threads can balance
    // (a sixteenth of a thread's share when the walk is large), nor so
    // much that it would keep a cancelled walk waiting.
    const double dominant_share = 4 / std::max(wanted, 4.0);

    // Nodes not yet expanded wait with their products; the queue holds the
    // expandable ones by expected work.
    struct Pending {
        int32_t level;
        double valueprod, weightprod;
    };
    std::vector<Pending> pending = {{0, 1.0, 1.0}};
    // task -2 marks a node not expanded (yet), -1 one that is.
    const int32_t unexpanded_node = -2;
    nodes_.push_back({0, 0, unexpanded_node});
    std::priority_queue<std::pair<double, std::size_t>> queue;
    double total = 0;  // expected leaves of all unexpanded nodes
    const auto consider = [&](std::size_t node) {
        const Pending &p = pending[node];
        if (p.level == last || counts[static_cast<std::size_t>(p.level)] <= 0)
            return;
        const double work = estimate.leaves(static_cast<std::size_t>(p.level), p.valueprod);
        queue.push({work, node});
        total += work;
    };
    if (wanted >= 2)
        consider(0);

    const float t = static_cast<float>(threshold);
    std::size_t unexpanded = 1;
    while (!queue.empty()) {
        const auto [work, node] = queue.top();
        const Pending p = pending[node];
        const std::size_t level = static_cast<std::size_t>(p.level);
        const int32_t count = counts[level];
        if (unexpanded >= wanted && work <= dominant_share * total && work <= most_leaves_per_task)
            break;
        if (unexpanded + static_cast<std::size_t>(count) > most_tasks)
            break;
        queue.pop();
        total -= work;
        // The node's scan, exactly as the module makes it: the bound test
        // of each item in order, up to the first that fails.
        const std::size_t offset = static_cast<std::size_t>(table.offsets()[level]);
        const double *values = table.values().data() + offset;
        const double *weights = table.weights().data() + offset;
        const double bound = table.bounds()[level + 1];
        const int32_t first_child = static_cast<int32_t>(nodes_.size());
        int32_t children = 0;
        for (int32_t i = 0; i < count; ++i) {
            const double q = p.valueprod * values[i];
            if (!passes(q * bound, t))
                break;
            pending.push_back({p.level + 1, q, weights[i] * p.weightprod});
            nodes_.push_back({0, 0, unexpanded_node});
            ++children;
        }
        nodes_[node] = {first_child, children, -1};
        unexpanded += static_cast<std::size_t>(children);
        --unexpanded;
        for (int32_t c = 0; c < children; ++c)
            consider(static_cast<std::size_t>(first_child + c));
    }

    // Tasks in walk order: the unexpanded nodes, depth first.  A node whose
    // level has no items gives +0.0 without a task, as recfun does.
    std::vector<std::size_t> stack = {0};
    while (!stack.empty()) {
        const std::size_t k = stack.back();
        stack.pop_back();
        Node &node = nodes_[k];
        if (node.task == -1) {
            for (int32_t c = node.children; c-- > 0;)
                stack.push_back(static_cast<std::size_t>(node.first_child + c));
            continue;
        }
        const Pending &p = pending[k];
        if (counts[static_cast<std::size_t>(p.level)] <= 0) {
            node = {0, 0, -1};
            continue;
        }
        node = {0, 0, static_cast<int32_t>(tasks_.size())};
        tasks_.push_back({p.level, p.valueprod, p.weightprod});
    }
}

double Plan::fold(const std::vector<double> &results) const
{
    return fold(results.data(), results.size());
}

double Plan::fold(const double *results, std::size_t count) const
{
    if (count != tasks_.size())
        throw std::invalid_argument("a plan of " + std::to_string(tasks_.size()) +
                                    " tasks cannot fold " + std::to_string(count) + " results");
    if (nan_sum_)
        return threshold_;
    // Children come after their parents, so from the last node back every
    // node's children are done before it: each sum from +0.0 in item order,
    // complete before it enters its parent's, as in the walk.
    std::vector<double> sums(nodes_.size());
    for (std::size_t k = nodes_.size(); k-- > 0;) {
        const Node &node = nodes_[k];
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
    detail::check_task_level(table, task);
    return ::recfun(task.level, task.valueprod, task.weightprod, &threshold,
                    table.values().data(), table.weights().data(), &n, table.counts().data(),
                    table.offsets().data(), table.bounds().data());
}

std::vector<double> run_tasks(const LevelTable &table, double threshold, const Task *tasks,
                              std::size_t count)
{
    std::vector<double> results(count);
    for (std::size_t k = 0; k < count; ++k)
        results[k] = run_task(table, threshold, tasks[k]);
    return results;
}

}
