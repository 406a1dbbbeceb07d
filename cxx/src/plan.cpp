// Plans of one walk: the top of the walk tree expanded into subtree tasks, and their fold.
#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <utility>

#include "tarvolo.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo {

namespace {

// Tasks a plan may hold: a few dozen bytes each, whatever the table.
constexpr std::size_t most_tasks = 1 << 15;
// Expected leaves per task below which splitting a walk further costs more
// than it gains; a walk expected to have fewer is one task.
constexpr double least_leaves_per_task = 4096;

// The single-precision test, as the module makes it.
inline bool passes(double lhs, float threshold) { return static_cast<float>(lhs) >= threshold; }

// Where the work of a walk lies, roughly: log2 of the number of leaves a
// subtree is expected to have.  Each level's positive values are taken as
// spread evenly in log2 between its smallest and largest one, so that the
// leaves below a value product q are the combinations whose log2 deficits
// from the level maxima add up to at most h = log2(q * product of maxima /
// threshold): a simplex of side h, cut off at every combination.  The
// estimate only orders the expansion; the plan is exact whatever it says.
class WorkEstimate {
public:
    WorkEstimate(const std::vector<int32_t> &counts, const std::vector<double> &log2_largest,
                 const std::vector<double> &log2_smallest, double threshold)
        : n_(counts.size()), suffix_(n_ + 1)
    {
        const float t = static_cast<float>(threshold);
        everything_passes_ = t <= 0;
        nothing_passes_ = std::isnan(t);
        log2_threshold_ = std::log2(static_cast<double>(t));
        // From the last level up: sums over levels l .. last.
        for (std::size_t l = n_; l-- > 0;) {
            Suffix s = suffix_[l + 1];
            const double count = std::max(counts[l], 0);
            const double range = log2_largest[l] - log2_smallest[l];
            s.log2_all += std::log2(count);
            s.log2_largest += log2_largest[l];
            if (range > 1e-3) {
                s.spread_levels += 1;
                s.log2_density += std::log2(count / range);
                s.log2_spread_all += std::log2(count);
            }
            suffix_[l] = s;
        }
    }

    // log2 of the leaves expected below value product q at `level`.
    double log2_leaves(std::size_t level, double q) const
    {
        const Suffix &s = suffix_[level];
        if (nothing_passes_ || !(s.log2_all > -std::numeric_limits<double>::infinity()))
            return 0;
        if (everything_passes_)
            return std::min(s.log2_all, log2_most);
        const double h = std::log2(q) + s.log2_largest - log2_threshold_;
        if (!(h > 0))
            return 0;
        if (s.spread_levels == 0)
            return std::min(s.log2_all, log2_most);
        const double m = s.spread_levels;
        const double simplex = s.log2_density + m * std::log2(h) - std::lgamma(m + 1) / std::log(2.0);
        return std::min(s.log2_all - s.log2_spread_all + std::min(s.log2_spread_all, simplex),
                        log2_most);
    }

private:
    // Estimates are kept where their sums over a plan stay finite.
    static constexpr double log2_most = 900;
    struct Suffix {
        double log2_all = 0;         // log2 of the combinations
        double log2_largest = 0;     // log2 of the product of the maxima
        double spread_levels = 0;    // levels whose values are not all alike
        double log2_density = 0;     // log2 of prod(count / log2 range) over those
        double log2_spread_all = 0;  // log2 of their combinations
    };
    std::size_t n_;
    std::vector<Suffix> suffix_;
    bool everything_passes_, nothing_passes_;
    double log2_threshold_;
};

}

Plan::Plan(const LevelTable &table, double threshold, unsigned parallelism)
    : threshold_(threshold)
{
    const std::vector<int32_t> &counts = table.counts();
    const int32_t last = table.nlevels() - 1;
    const WorkEstimate estimate(counts, table.log2_largest_, table.log2_smallest_, threshold);
    const double log2_root = estimate.log2_leaves(0, 1.0);
    const double parallel = std::max(parallelism, 1u);
    const double wanted = std::min(64 * parallel, std::exp2(log2_root) / least_leaves_per_task);
    // Expansion stops once there are `wanted` tasks and no task is expected
    // to hold more than a share of the work that the threads can balance.
    const double dominant_share = 1.0 / std::max(16 * parallel, 256.0);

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
        const double work = std::exp2(estimate.log2_leaves(static_cast<std::size_t>(p.level), p.valueprod));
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
        if (unexpanded >= wanted && work <= dominant_share * total)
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
    // Only the levels a walk can reach have had their items' extents checked.
    if (task.level < 0 || task.level > table.reachable_level_)
        throw input_error("no walk of this table reaches a task at this level",
                          static_cast<std::size_t>(static_cast<uint32_t>(task.level)));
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
