// The walk as a method: plans of each threshold's walk, their tasks on the runner or in batches, folded into the module's bits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "layer/estimate.h"
#include "layer/jobs.h"
#include "layer/log2.h"
#include "layer/method.h"
#include "layer/table_internals.h"
#include "layer/tree.h"
#include "layer/single_precision.h"
#include "layer/tuning.h"
#include "layer/walk_size.h"
#include "layer/walk_tree.h"
#include "walk/walk_plan.h"

namespace tarvolo::detail {

namespace {

// Every task of every threshold's walk, in walk order.
struct WalkTasks {
    std::vector<WalkPlan> plans;
    std::vector<std::size_t> walk;  // per task: its threshold
    std::vector<Task> tasks;
    // Per task: the estimate by which it is walked in steps, or null.
    std::vector<const Estimate *> steps;
    double expected_leaves = 0;
};

// Polls `jobs` (if given) between the thresholds' plans.
WalkTasks walk_tasks(const LevelTable &table, const std::vector<double> &thresholds, unsigned parallelism,
                     double least_leaves_per_task, Jobs *jobs = nullptr)
{
    WalkTasks out;
    for (double t : thresholds) {
        if (jobs && !jobs->poll())
            jobs->throw_if_stopped();
        out.plans.emplace_back(table, t, parallelism, least_leaves_per_task);
    }
    for (std::size_t w = 0; w < out.plans.size(); ++w) {
        const std::vector<Task> &tasks = out.plans[w].tasks();
        for (std::size_t k = 0; k < tasks.size(); ++k) {
            out.walk.push_back(w);
            out.tasks.push_back(tasks[k]);
            out.steps.push_back(out.plans[w].steps(k));
        }
        out.expected_leaves += out.plans[w].expected_leaves();
    }
    return out;
}

std::vector<double> folded(const WalkTasks &w, const std::vector<double> &results)
{
    std::vector<double> sums;
    std::size_t first = 0;
    for (const WalkPlan &plan : w.plans) {
        sums.push_back(plan.fold(results.data() + first, plan.tasks().size()));
        first += plan.tasks().size();
    }
    return sums;
}

// Tasks on the runner's threads, the results in their order: the module's
// walks cannot stop on the way, so the calling thread runs them only while
// it works alone, and reports.  Those with an estimate in `steps` are
// walked in steps.
std::vector<double> run_on_threads(const LevelTable &table, const std::vector<double> &thresholds,
                                   const std::vector<std::size_t> &walk, const std::vector<Task> &tasks,
                                   const std::vector<const Estimate *> &steps, bool alone_first, Jobs &jobs)
{
    jobs.set_total(tasks.size());
    std::vector<double> results(tasks.size());
    jobs.run(
        tasks.size(),
        [&](std::size_t k, std::size_t) {
            const double t = thresholds[walk[k]];
            results[k] = steps[k] ? run_in_steps(table, t, tasks[k], *steps[k], jobs) : run_task(table, t, tasks[k]);
            jobs.advance(1);
        },
        Jobs::Kind::blind, alone_first);
    jobs.finish();
    return results;
}

// What a plan in batches keeps: the walks, and which tasks each batch holds.
class WalkBatches : public MethodPlan {
public:
    WalkBatches(WalkTasks tasks, std::vector<std::vector<std::size_t>> members)
        : tasks_(std::move(tasks)), members_(std::move(members))
    {
    }

    std::vector<double> fold(std::vector<ByteReader> &results) const override
    {
        std::vector<double> all(tasks_.tasks.size());
        for (std::size_t b = 0; b < results.size(); ++b) {
            ByteReader &in = results[b];
            result_count(in, members_[b].size(), 8);
            for (std::size_t k : members_[b])
                all[k] = in.number();
            in.end();
        }
        return folded(tasks_, all);
    }

private:
    WalkTasks tasks_;
    std::vector<std::vector<std::size_t>> members_;
};

// The walk's tree, walked whole: no node is taken at once.
struct CountedTree : WalkTree {
    using WalkTree::WalkTree;
    static bool all_pass(const Node &) { return false; }
};

// Each threshold's walk as one call, as prodrecfunction makes it.
std::vector<double> single_calls(const LevelTable &table, const std::vector<double> &thresholds, const Options &options)
{
    std::vector<double> sums;
    for (double t : thresholds)
        sums.push_back(run_task(table, t, {0, 1.0, 1.0}));
    if (options.progress)
        options.progress(thresholds.size(), thresholds.size());
    return sums;
}

// The walk's thresholds: doubles, for the single comparison.
std::vector<double> values_of(const std::vector<Threshold> &thresholds)
{
    std::vector<double> values;
    for (const Threshold &t : thresholds)
        values.push_back(t.value);
    return values;
}

}

std::optional<std::vector<double>> walk_sums_if_few(const LevelTable &table, const std::vector<Threshold> &given,
                                                    const Options &options, std::size_t most)
{
    const std::vector<double> thresholds = values_of(given);
    std::size_t leaves = 0;
    for (double t : thresholds) {
        const CountedTree tree(table, t);
        depth_first(tree, CountedTree::Node{0, 1.0, 1.0}, table.nlevels(),
                    [&](const CountedTree::Node &, int32_t, const CountedTree::Node &) { return ++leaves <= most; },
                    nullptr);
        if (leaves > most)
            return std::nullopt;
    }
    return single_calls(table, thresholds, options);
}

std::vector<double> walk_sums(const LevelTable &table, const std::vector<Threshold> &given, const Options &options,
                              Runner &runner)
{
    const std::vector<double> thresholds = values_of(given);
    // A walk too small to split.
    if (options.least_leaves_per_task > 0 && at_most_nodes(table, options.least_leaves_per_task))
        return single_calls(table, thresholds, options);
    // The plans report a total of 0, and stop when asked.
    Jobs &jobs = runner.jobs();
    const WalkTasks w =
        walk_tasks(table, thresholds, thread_count(options.threads), options.least_leaves_per_task, &jobs);
    // Walks expected to be short (none expected at all, too) may end within
    // a millisecond, sooner than threads would start and gain.
    const bool short_walks = w.expected_leaves < tuning::few_leaves && options.least_leaves_per_task > 0;
    return folded(w, run_on_threads(table, thresholds, w.walk, w.tasks, w.steps, short_walks, jobs));
}

PlannedSum plan_walk(const LevelTable &table, const std::vector<Threshold> &given, const Options &options,
                     const Workers &workers, Jobs &)
{
    const std::vector<double> thresholds = values_of(given);
    WalkTasks w = walk_tasks(table, thresholds, plan_parallelism(workers), options.least_leaves_per_task);
    const std::size_t n = batch_count(w.tasks.size(), w.expected_leaves, workers);
    // Task k goes into batch k mod n: a sorted table's large tasks come
    // first in walk order, and so spread over all batches.
    std::vector<std::vector<std::size_t>> members(n);
    for (std::size_t k = 0; k < w.tasks.size(); ++k)
        members[k % n].push_back(k);
    PlannedSum out;
    for (const auto &m : members) {        ByteWriter bytes;
        bytes.word(thresholds.size());
        for (double t : thresholds)
            bytes.number(t);
        bytes.word(m.size());
        for (std::size_t k : m) {
            bytes.word(w.walk[k]);
            bytes.signed_word(w.tasks[k].level);
            bytes.number(w.tasks[k].valueprod);
            bytes.number(w.tasks[k].weightprod);
        }
        out.batches.push_back({bytes.take(), m.size()});
    }
    out.method = std::make_shared<WalkBatches>(std::move(w), std::move(members));
    return out;
}

std::vector<unsigned char> run_walk_batch(const BatchSite &site, ByteReader &in, const Options &, Jobs &jobs)
{
    const LevelTable &table = site.table;
    std::vector<double> thresholds(in.count(8));
    for (double &t : thresholds)
        t = in.number();
    const std::size_t count = in.count(32);
    std::vector<std::size_t> walk(count);
    std::vector<Task> tasks(count);
    for (std::size_t k = 0; k < count; ++k) {
        walk[k] = static_cast<std::size_t>(in.word());
        const int64_t level = in.signed_word();
        if (walk[k] >= thresholds.size() || level < INT32_MIN || level > INT32_MAX)
            in.fail("a task names no threshold or level of the batch's table");
        tasks[k] = {static_cast<int32_t>(level), in.number(), in.number()};
        // Checked before any task runs.
        check_task_level(table, tasks[k].level);
    }
    in.end();
    // The tasks that may be long by the counts are told by an estimate of
    // their threshold's, made once for the batch.
    std::vector<std::unique_ptr<Estimate>> estimates(thresholds.size());
    std::vector<const Estimate *> steps(count, nullptr);
    for (std::size_t k = 0; k < count; ++k) {
        if (!may_take_steps(table, tasks[k]))
            continue;
        std::unique_ptr<Estimate> &e = estimates[walk[k]];
        if (!e) {
            const Boundary b = boundary_of(thresholds[walk[k]]);
            e = std::make_unique<Estimate>(table, b.kind == Boundary::everything ? -INFINITY : log2_of(b.least));
        }
        if (takes_steps(*e, tasks[k]))
            steps[k] = e.get();
    }
    const std::vector<double> results = run_on_threads(table, thresholds, walk, tasks, steps, false, jobs);
    ByteWriter out;
    out.word(results.size());
    for (double r : results)
        out.number(r);
    return out.take();
}

}
