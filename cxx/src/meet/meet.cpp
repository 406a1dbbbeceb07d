// Meet in the middle as a method: planned per threshold, lists built once, upper walks on the runner or in batches, summed exactly.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "layer/log2.h"
#include "layer/estimate.h"
#include "layer/exact_sum.h"
#include "layer/jobs.h"
#include "layer/memory.h"
#include "layer/method.h"
#include "layer/table_internals.h"
#include "layer/tree.h"
#include "layer/walk_size.h"
#include "layer/walk_tree.h"
#include "layer/warnings.h"
#include "meet/lower_list.h"
#include "meet/split.h"
#include "meet/upper_walk.h"

namespace tarvolo::detail {

namespace {

void refuse_raw(const LevelTable &table)
{
    if (!table.built())
        throw input_error("meet in the middle sums built tables only: a raw table carries no promise "
                          "that its levels are sorted and its bounds hold, on which the meet relies");
}

// Whether a table's walk has few enough nodes, whatever the threshold, that
// meet sums its leaves one by one at a split of nlevels, with no list and
// no thread to set up; not where least_leaves_per_task is 0, which plans
// every table as a large one.
bool few_nodes_only(const LevelTable &table, const Options &options)
{
    return options.least_leaves_per_task > 0 && at_most_nodes(table, tuning::few_nodes);
}

// One task of a meet: the upper walk below one node, for one threshold,
// against one list.
struct MeetTask {
    std::size_t threshold;
    std::size_t list;
    WalkTree::Node task;
};

// A meet planned: the lists its thresholds need, and the tasks, threshold
// by threshold, each threshold's in walk order.
struct MeetPlan {
    std::vector<double> thresholds;
    std::vector<ListParams> lists;
    std::vector<MeetTask> tasks;
    std::vector<Warning> warnings;
    std::size_t list_limit = 0;
};

std::string bytes_of(std::size_t n) { return std::to_string(n) + " bytes"; }

// The upper walk's top, expanded with the walk's own tests into about
// `wanted` tasks where it can, none deeper than the split (nor, splitting
// at nlevels, than the last level), the largest expected first.
std::vector<WalkTree::Node> upper_tasks(const LevelTable &table, double threshold, int32_t split, std::size_t wanted)
{
    const int32_t deepest = std::min(split, table.nlevels() - 1);
    const Boundary b = boundary_of(threshold);
    const Estimate estimate(table, b.kind == Boundary::everything ? -INFINITY : log2_of(b.least));
    const ExpansionLimits limits = {static_cast<double>(wanted), dominant_share(static_cast<double>(wanted)), INFINITY,
                                    tuning::most_meet_tasks};
    const std::vector<int32_t> &counts = table.counts();
    return expand(
               WalkTree(table, threshold), {0, 1.0, 1.0}, limits,
               [&](const WalkTree::Node &t) {
                   return estimate.leaves_below(static_cast<std::size_t>(t.level), log2_of(t.valueprod));
               },
               [&](const WalkTree::Node &t) { return t.level < deepest && counts[static_cast<std::size_t>(t.level)] > 0; },
               [&](const WalkTree::Node &t) { return counts[static_cast<std::size_t>(t.level)] <= 0; })
        .tasks;
}

// The plan for lists of at most `memory_limit` bytes (0: the default size,
// or less where this machine cannot hold it), its parts cut for
// `parallelism` threads, polling `jobs` (if given) while lists are counted.
MeetPlan plan(const LevelTable &table, const std::vector<double> &thresholds, unsigned parallelism,
              std::size_t memory_limit, bool few, Jobs *jobs, std::string cause = "")
{
    refuse_raw(table);
    RoundToNearest nearest;
    MeetPlan p;
    p.thresholds = thresholds;
    p.warnings = precision_warnings(table, thresholds);
    p.list_limit = list_limit(memory_limit);
    if (cause.empty())
        cause = memory_limit ? "the memory limit of " + bytes_of(p.list_limit)
                             : "this machine's room for lists, " + bytes_of(p.list_limit) +
                                   " (its memory or address-space limit), less than the " +
                                   bytes_of(default_list_bytes) + " that meet takes without a memory limit,";
    const std::vector<std::optional<ListParams>> chosen = lists_for(table, thresholds, p.list_limit, few, jobs);
    if (p.list_limit != default_list_bytes) {
        const auto moved = moved_splits(thresholds, chosen, lists_for(table, thresholds, default_list_bytes, few, jobs), cause);
        p.warnings.insert(p.warnings.end(), moved.begin(), moved.end());
    }
    const int32_t n = table.nlevels();
    for (std::size_t k = 0; k < thresholds.size(); ++k) {
        if (!chosen[k])
            continue;
        const ListParams &params = *chosen[k];
        // Thresholds of one split share a list: that of the lowest boundary.
        std::size_t list = 0;
        while (list < p.lists.size() &&
               (p.lists[list].split != params.split || p.lists[list].everything != params.everything))
            ++list;
        if (list == p.lists.size())
            p.lists.push_back(params);
        else if (!params.everything)
            p.lists[list].boundary = std::min(p.lists[list].boundary, params.boundary);
        const std::size_t wanted = pieces_for(combinations_of(table, 0, std::min(params.split, n - 1)),
                                              std::max(parallelism, 1u), tuning::upper_tasks_per_thread);
        for (const WalkTree::Node &task : upper_tasks(table, thresholds[k], params.split, wanted))
            p.tasks.push_back({k, list, task});
    }
    return p;
}

// Refuses a list that was not built from this table's lower levels, or a
// threshold that the list does not serve.
void check_list(const LevelTable &table, const LowerList &list, const Boundary &boundary)
{
    const std::size_t split = static_cast<std::size_t>(list.params.split);
    bool same = list.nlevels == table.nlevels() && split <= table.counts().size() &&
                list.counts.size() == table.counts().size() - split;
    for (std::size_t j = 0; same && j < list.counts.size(); ++j) {
        const std::size_t first = static_cast<std::size_t>(table.offsets()[split + j]);
        const std::size_t count = static_cast<std::size_t>(list.counts[j]);
        same = list.counts[j] == table.counts()[split + j] &&
               std::equal(list.values.begin() + static_cast<std::ptrdiff_t>(list.offsets[j]),
                          list.values.begin() + static_cast<std::ptrdiff_t>(list.offsets[j] + count),
                          table.values().begin() + static_cast<std::ptrdiff_t>(first)) &&
               std::equal(list.weights.begin() + static_cast<std::ptrdiff_t>(list.offsets[j]),
                          list.weights.begin() + static_cast<std::ptrdiff_t>(list.offsets[j] + count),
                          table.weights().begin() + static_cast<std::ptrdiff_t>(first));
    }
    if (!same)
        throw input_error("the list was not built from this table");
    // A split at nlevels lists nothing, and serves every threshold.
    if (boundary.kind == Boundary::nothing || list.params.split == table.nlevels())
        return;
    if ((boundary.kind == Boundary::everything) != list.params.everything ||
        (boundary.kind == Boundary::from && boundary.least < list.params.boundary))
        throw input_error("the list does not hold every lower combination that can pass this threshold");
}

void check_meet_task(const LevelTable &table, const LowerList &list, const WalkTree::Node &task)
{
    check_task_level(table, task.level);
    if (task.level > std::min(list.params.split, table.nlevels() - 1))
        throw input_error("a meet task at level " + std::to_string(task.level) +
                          " lies below the list's split at level " + std::to_string(list.params.split));
}

// Tasks of one threshold against its list on the jobs' threads: their sum.
ExactSum sum_tasks(const LevelTable &table, const LowerList &list, double threshold,
                   const std::vector<WalkTree::Node> &tasks, Jobs &jobs)
{
    // A slot for the calling thread and each worker.
    std::vector<std::unique_ptr<UpperWalk>> walks(jobs.threads() + 1);
    jobs.run(tasks.size(), [&](std::size_t k, std::size_t slot) {
        if (!walks[slot])
            walks[slot] = std::make_unique<UpperWalk>(table, list, threshold, jobs.threads(), &jobs);
        walks[slot]->run(tasks[k]);
        jobs.advance(1);
    });
    jobs.run(walks.size(), [&](std::size_t slot, std::size_t) {
        if (walks[slot])
            walks[slot]->flush();
    });
    ExactSum sum;
    for (const auto &w : walks)
        if (w)
            sum.add(w->sum());
    return sum;
}

// A table of few nodes, met at nlevels as its plan meets it: each
// threshold's leaves summed one by one on the calling thread, with no
// plan, list or thread to set up.
std::vector<double> few_leaves(const LevelTable &table, const std::vector<double> &thresholds, const Options &options)
{
    refuse_raw(table);
    issue(options, precision_warnings(table, thresholds));
    RoundToNearest nearest;
    std::vector<double> sums;
    for (double threshold : thresholds)
        sums.push_back(std::isnan(threshold) ? threshold : leaf_sum(table, threshold).value());
    if (options.progress)
        options.progress(thresholds.size(), thresholds.size());
    return sums;
}

// Thresholds' sums from their exact sums: NaN for a NaN threshold, which no
// combination of a built table passes.
std::vector<double> rounded(const std::vector<double> &thresholds, const std::vector<ExactSum> &sums)
{
    std::vector<double> out;
    for (std::size_t k = 0; k < thresholds.size(); ++k)
        out.push_back(std::isnan(thresholds[k]) ? thresholds[k] : sums[k].value());
    return out;
}

// What a plan in batches keeps: the thresholds, and which each batch holds.
class MeetBatches : public MethodPlan {
public:
    MeetBatches(std::vector<double> thresholds, std::vector<std::size_t> threshold_of)
        : thresholds_(std::move(thresholds)), threshold_of_(std::move(threshold_of))
    {
    }

    std::vector<double> fold(const std::vector<std::vector<unsigned char>> &results) const override
    {
        if (results.size() != threshold_of_.size())
            throw input_error("a plan of " + std::to_string(threshold_of_.size()) + " batches cannot fold " +
                              std::to_string(results.size()) + " results");
        std::vector<ExactSum> sums(thresholds_.size());
        for (std::size_t b = 0; b < results.size(); ++b) {
            ByteReader in(results[b].data(), results[b].size(), "the result of a batch of a meet");
            in.expect(result_tag);
            const std::size_t size = in.count(1);
            sums[threshold_of_[b]].add(ExactSum::from_bytes(in.take(size), size));
            in.end();
        }
        return rounded(thresholds_, sums);
    }

private:
    std::vector<double> thresholds_;
    std::vector<std::size_t> threshold_of_;
};

}

// The lists a Worker keeps: the most recent few, each built by the first
// batch that needs it while the others that need it wait.
class ListCache {
public:
    std::shared_ptr<const LowerList> find(const LevelTable &table, const ListParams &params, std::size_t limit,
                                          const Options &options)
    {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = slots_.begin(); it != slots_.end(); ++it)
                if (it->first == params) {
                    slot = it->second;
                    slots_.erase(it);
                    break;
                }
            if (!slot)
                slot = std::make_shared<Slot>();
            slots_.insert(slots_.begin(), {params, slot});
            if (slots_.size() > tuning::lists_kept)
                slots_.pop_back();
        }
        std::lock_guard<std::mutex> lock(slot->mutex);
        if (!slot->list) {
            RoundToNearest nearest;
            Jobs jobs(options, list_units(table, params, thread_count(options.threads)));
            slot->list = std::make_shared<const LowerList>(build_list(table, params, limit, jobs));
            jobs.finish();
        }
        return slot->list;
    }

private:
    struct Slot {
        std::mutex mutex;
        std::shared_ptr<const LowerList> list;
    };
    std::mutex mutex_;
    std::vector<std::pair<ListParams, std::shared_ptr<Slot>>> slots_;  // the most recently used first
};

std::shared_ptr<ListCache> new_list_cache() { return std::make_shared<ListCache>(); }

std::vector<double> meet_sums(const LevelTable &table, const std::vector<double> &thresholds, const Options &options)
{
    const bool few = few_nodes_only(table, options);
    if (few)
        return few_leaves(table, thresholds, options);
    RoundToNearest nearest;
    const unsigned threads = thread_count(options.threads);
    Jobs jobs(options, 0);
    std::size_t limit = options.memory_limit;
    MeetPlan p = plan(table, thresholds, threads, limit, few, &jobs);
    std::vector<LowerList> lists;
    // A list that this process cannot allocate moves the split as a list
    // over the limit does, with a limit just below it.
    for (;;) {
        std::size_t units = p.tasks.size();
        for (const ListParams &params : p.lists)
            units += list_units(table, params, threads);
        jobs.set_total(units);
        try {
            lists.clear();
            for (const ListParams &params : p.lists)
                lists.push_back(build_list(table, params, p.list_limit, jobs));
            break;
        } catch (const unallocated_list &e) {
            lists.clear();
            limit = std::min(p.list_limit, e.bytes() - 1);
            p = plan(table, thresholds, threads, limit, few, &jobs,
                     "this process's room for lists, less than the " + bytes_of(e.bytes()) +
                         " it could not allocate for one,");
        }
    }
    issue(options, p.warnings);
    std::vector<ExactSum> sums(thresholds.size());
    for (std::size_t first = 0; first < p.tasks.size();) {
        std::size_t end = first;
        while (end < p.tasks.size() && p.tasks[end].threshold == p.tasks[first].threshold)
            ++end;
        const MeetTask &t = p.tasks[first];
        std::vector<WalkTree::Node> tasks;
        for (std::size_t k = first; k < end; ++k)
            tasks.push_back(p.tasks[k].task);
        sums[t.threshold] = sum_tasks(table, lists[t.list], thresholds[t.threshold], tasks, jobs);
        first = end;
    }
    jobs.finish();
    return rounded(thresholds, sums);
}

PlannedSum plan_meet(const LevelTable &table, const std::vector<double> &thresholds, const Options &options,
                     const Workers &workers)
{
    const unsigned parallelism = static_cast<unsigned>(
        std::min<std::size_t>(workers.count * std::max(workers.threads, 1u), 1u << 20));
    Jobs jobs(options, 0);
    const MeetPlan p = plan(table, thresholds, parallelism, options.memory_limit, few_nodes_only(table, options), &jobs);
    PlannedSum out;
    out.warnings = p.warnings;
    std::vector<std::size_t> threshold_of;
    // Each threshold's tasks, in walk order, go round-robin into its own
    // batches: its large tasks come first, and so spread over them.
    for (std::size_t first = 0; first < p.tasks.size();) {
        std::size_t end = first;
        while (end < p.tasks.size() && p.tasks[end].threshold == p.tasks[first].threshold)
            ++end;
        const MeetTask &t = p.tasks[first];
        const ListParams &params = p.lists[t.list];
        const std::size_t n = batch_count(end - first, 0, workers);
        for (std::size_t b = 0; b < n; ++b) {
            ByteWriter bytes;
            write_batch_header(bytes, Method::meet, table);
            bytes.number(thresholds[t.threshold]);
            bytes.signed_word(params.split);
            bytes.word(params.everything ? 1 : 0);
            bytes.number(params.boundary);
            bytes.word(p.list_limit);
            const std::size_t count = (end - first - b + n - 1) / n;
            bytes.word(count);
            for (std::size_t k = first + b; k < end; k += n) {
                bytes.signed_word(p.tasks[k].task.level);
                bytes.number(p.tasks[k].task.valueprod);
                bytes.number(p.tasks[k].task.weightprod);
            }
            out.batches.push_back({bytes.take(), count});
            threshold_of.push_back(t.threshold);
        }
        first = end;
    }
    out.method = std::make_shared<MeetBatches>(thresholds, std::move(threshold_of));
    return out;
}

std::vector<unsigned char> run_meet_batch(const LevelTable &table, ListCache &lists, ByteReader &in,
                                          const Options &options)
{
    refuse_raw(table);
    RoundToNearest nearest;
    const double threshold = in.number();
    ListParams params;
    const int64_t split = in.signed_word();
    if (split < 0 || split > table.nlevels())
        in.fail("its split is not a level of its table");
    params.split = static_cast<int32_t>(split);
    params.everything = in.word() != 0;
    params.boundary = in.number();
    const std::size_t limit = static_cast<std::size_t>(in.word());
    const std::size_t count = in.count(24);
    std::vector<WalkTree::Node> tasks(count);
    for (WalkTree::Node &task : tasks) {
        const int64_t level = in.signed_word();
        if (level < INT32_MIN || level > INT32_MAX)
            in.fail("a task names no level of its table");
        task = {static_cast<int32_t>(level), in.number(), in.number()};
    }
    in.end();
    if (const char *why = unfit_split(table, params))
        throw input_error(std::string("this list does not fit the table: ") + why);
    const Boundary boundary = boundary_of(threshold);
    const std::shared_ptr<const LowerList> list = lists.find(table, params, limit, options);
    check_list(table, *list, boundary);
    for (const WalkTree::Node &task : tasks)
        check_meet_task(table, *list, task);
    Jobs jobs(options, count);
    const ExactSum sum = sum_tasks(table, *list, threshold, tasks, jobs);
    jobs.finish();
    ByteWriter out;
    out.word(result_tag);
    const std::vector<unsigned char> image = sum.to_bytes();
    out.word(image.size());
    out.append(image);
    return out.take();
}

}
