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

// Whether a table's walk has few enough nodes, whatever the threshold, that
// meet sums its leaves one by one at a split of nlevels, with no list and
// no thread to set up; not where options.meet_few_nodes is off, which plans
// every table as a large one.
bool few_nodes_only(const LevelTable &table, const MeetLimits &limits)
{
    return limits.meet_few_nodes && at_most_nodes(table, tuning::few_nodes);
}

// One task of a meet: the upper walk below one node, for one threshold,
// against one list.
struct MeetTask {
    std::size_t threshold;
    std::size_t list;
    UpperNode task;
};

// A meet planned: the lists its thresholds need, and the tasks, threshold
// by threshold, each threshold's in walk order.
struct MeetPlan {
    std::vector<Threshold> thresholds;
    Event event;
    std::vector<ListParams> lists;
    std::vector<MeetTask> tasks;
    std::vector<Warning> warnings;
    std::size_t list_limit = 0;
};

std::string bytes_of(std::size_t n) { return std::to_string(n) + " bytes"; }

// The upper walk's top, expanded with the event's own tree into about
// `wanted` tasks where it can, none deeper than the split (nor, splitting
// at nlevels, than the last level), the largest expected first.  A node
// through which every combination passes is not expanded: its task takes
// it whole.
template <typename Tree>
std::vector<UpperNode> expand_upper(const LevelTable &table, const Tree &tree, const Threshold &threshold,
                                    int32_t split, std::size_t wanted)
{
    const int32_t deepest = std::min(split, table.nlevels() - 1);
    const Boundary b = boundary_of(threshold.value);
    const Estimate estimate(table, b.kind == Boundary::from ? log2_of(b.least) : -INFINITY);
    const ExpansionLimits limits = {static_cast<double>(wanted), dominant_share(static_cast<double>(wanted)), INFINITY,
                                    tuning::most_meet_tasks};
    const std::vector<int32_t> &counts = table.counts();
    return expand(
               tree, upper_root(), limits,
               [&](const UpperNode &t) {
                   const double log2_value = t.value.m != 0 && t.valueprod == 0 ? static_cast<double>(t.value.e) : log2_of(t.valueprod);
                   return estimate.leaves_below(static_cast<std::size_t>(t.level), log2_value);
               },
               [&](const UpperNode &t) {
                   return t.level < deepest && counts[static_cast<std::size_t>(t.level)] > 0 && !tree.all_pass(t);
               },
               [&](const UpperNode &t) { return counts[static_cast<std::size_t>(t.level)] <= 0; })
        .tasks;
}

std::vector<UpperNode> upper_tasks(const LevelTable &table, const ListParams &params, const Threshold &threshold,
                                   std::size_t wanted)
{
    const Event event = {params.tail, params.comparison};
    const Passing p = passing(threshold, event);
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

// The plan for lists of at most `memory_limit` bytes (0: the default size,
// or less where this machine cannot hold it), its parts cut for
// `parallelism` threads, polling `jobs` (if given) while lists are counted.
MeetPlan plan(const LevelTable &table, const std::vector<Threshold> &thresholds, const Event &event,
              unsigned parallelism, std::size_t memory_limit, bool few, Jobs *jobs, std::string cause = "")
{
    MeetPlan p;
    p.thresholds = thresholds;
    p.event = event;
    p.list_limit = list_limit(memory_limit);
    if (cause.empty())
        cause = memory_limit ? "the memory limit of " + bytes_of(p.list_limit)
                             : "this machine's room for lists, " + bytes_of(p.list_limit) +
                                   " (its memory or address-space limit), less than the " +
                                   bytes_of(default_list_bytes) + " that meet takes without a memory limit,";
    const std::vector<std::optional<ListParams>> chosen = lists_for(table, thresholds, event, p.list_limit, few, jobs);
    if (p.list_limit != default_list_bytes) {
        const auto moved =
            moved_splits(thresholds, chosen, lists_for(table, thresholds, event, default_list_bytes, few, jobs), cause);
        p.warnings.insert(p.warnings.end(), moved.begin(), moved.end());
    }
    const int32_t n = table.nlevels();
    for (std::size_t k = 0; k < thresholds.size(); ++k) {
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
            Scaled &bound = p.lists[list].bound;
            if (event.tail == Tail::upper ? at_least(bound, params.bound) : at_least(params.bound, bound))
                bound = params.bound;
        }
        const std::size_t wanted = pieces_for(combinations_of(table, 0, std::min(params.split, n - 1)),
                                              std::max(parallelism, 1u), tuning::upper_tasks_per_thread);
        for (const UpperNode &task : upper_tasks(table, params, thresholds[k], wanted))
            p.tasks.push_back({k, list, task});
    }
    return p;
}

// That a list a worker keeps is the one of its table and parameters.
void check_list(const LevelTable &table, const LowerList &list)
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
}

// That a list of `params` serves the threshold: checked against the
// parameters alone, before the list is built.
void check_serves(const LevelTable &table, const ListParams &params, const Threshold &threshold, const Event &event)
{
    const Passing p = passing(threshold, event);
    // A split at nlevels lists nothing, and serves every threshold.
    if (p.kind == Passing::nothing || params.split == table.nlevels())
        return;
    // A list with a core serves the thresholds of its own bound alone; one
    // without (the upper tail's by the single-precision test), those of
    // its bound or a tighter one.
    const auto within = [&](const Scaled &bound) {
        const Scaled &b = params.bound;
        return takes_sure_parts_whole(event.tail, event.comparison) ? bound.m == b.m && bound.e == b.e
                                                                    : at_least(bound, b);
    };
    const bool serves = params.tail == event.tail && params.comparison == event.comparison &&
                        (p.kind == Passing::everything) == params.everything &&
                        (p.kind != Passing::beyond || within(list_bound(threshold, p, event)));
    if (!serves)
        throw input_error("the list does not hold every lower combination that can pass this threshold");
}

void check_meet_task(const LevelTable &table, const ListParams &params, const UpperNode &task)
{
    check_task_level(table, task.level);
    if (task.level > std::min(params.split, table.nlevels() - 1))
        throw input_error("a meet task at level " + std::to_string(task.level) +
                          " lies below the list's split at level " + std::to_string(params.split));
    if (task.value.m != 0 && !within_products(task.value))
        throw input_error("a meet task's product is no product of values");
    if (params.comparison == Comparison::exact && task.level > path_levels(table, params.split))
        throw input_error("a meet task at level " + std::to_string(task.level) +
                          " lies below the levels whose combinations its path numbers");
}

// Tasks of one threshold against its list on the jobs' threads: their sum.
ExactSum sum_tasks(const LevelTable &table, const LowerList &list, const Threshold &threshold,
                   const std::vector<UpperNode> &tasks, Jobs &jobs)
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
        jobs.advance(1);
    });
    ExactSum sum;
    for (const auto &w : walks)
        if (w)
            sum.add(w->sum());
    return sum;
}

// The sum of a threshold that every combination passes: the product of
// the levels' sums, as a list of everything holds it, taken by the root.
ExactSum everything_sum(const LevelTable &table)
{
    const ScaledDoubleDouble total = product_of_level_sums(table, 0, table.nlevels());
    ExactSum sum;
    sum.add_scaled_product(upper_root().weightprod, total.d.hi, total.d.lo, total.e);
    return sum;
}

// Progress units that tasks count on `threads` threads: one a task, and
// for each threshold's tasks one a slot of sum_tasks, whose last chunks
// are looked up after the tasks.
std::size_t task_units(const std::vector<MeetTask> &tasks, unsigned threads)
{
    std::size_t units = tasks.size();
    for (std::size_t k = 0; k < tasks.size(); ++k)
        if (k == 0 || tasks[k].threshold != tasks[k - 1].threshold)
            units += std::size_t{threads} + 1;
    return units;
}

// A table of few nodes, met at nlevels as its plan meets it: each
// threshold's leaves summed one by one on the calling thread, with no
// plan, list or thread to set up; a threshold that every combination
// passes, as the product of the levels' sums.
std::vector<double> few_leaves(const LevelTable &table, const std::vector<Threshold> &thresholds, const Event &event,
                               const Options &options)
{
    std::vector<double> sums;
    for (const Threshold &threshold : thresholds) {
        if (passing(threshold, event).kind == Passing::everything)
            sums.push_back(everything_sum(table).value());
        else
            sums.push_back(leaf_sum(table, threshold, event).value());
    }
    if (options.progress)
        options.progress(thresholds.size(), thresholds.size());
    return sums;
}

// Thresholds' sums from their exact sums, each rounded once.
std::vector<double> rounded(const std::vector<ExactSum> &sums)
{
    std::vector<double> out;
    for (const ExactSum &sum : sums)
        out.push_back(sum.value());
    return out;
}

void write_threshold(ByteWriter &out, const Threshold &t)
{
    out.number(t.value);
    out.word(t.exact ? 1 : 0);
    if (t.exact)
        t.exact->write(out);
}

Threshold read_threshold(ByteReader &in)
{
    Threshold t{in.number(), nullptr};
    const uint64_t exact = in.word();
    if (exact > 1)
        in.fail("a threshold is neither a double nor an exact product");
    if (exact)
        t.exact = std::make_shared<const ExactProduct>(ExactProduct::read(in));
    return t;
}

void write_params(ByteWriter &out, const ListParams &params)
{
    out.signed_word(params.split);
    out.word(params.everything ? 1 : 0);
    write_event(out, {params.tail, params.comparison});
    out.number(params.bound.m);
    out.signed_word(params.bound.e);
}

ListParams read_params(ByteReader &in, const LevelTable &table)
{
    ListParams params;
    const int64_t split = in.signed_word();
    if (split < 0 || split > table.nlevels())
        in.fail("its split is not a level of its table");
    params.split = static_cast<int32_t>(split);
    const uint64_t everything = in.word();
    if (everything > 1)
        in.fail("its list's kind is unknown");
    params.everything = everything != 0;
    const Event event = read_event(in);
    params.tail = event.tail;
    params.comparison = event.comparison;
    params.bound.m = in.number();
    params.bound.e = in.signed_word();
    if (!(params.bound.m == 0 || (params.bound.m >= 1 && params.bound.m < 2)))
        in.fail("its list's bound is not a scaled number");
    return params;
}

// What a plan in batches keeps: the thresholds, and which each batch holds.
class MeetBatches : public MethodPlan {
public:
    MeetBatches(std::vector<Threshold> thresholds, std::vector<std::size_t> threshold_of)
        : thresholds_(std::move(thresholds)), threshold_of_(std::move(threshold_of))
    {
    }

    std::vector<double> fold(std::vector<ByteReader> &results) const override
    {
        std::vector<ExactSum> sums(thresholds_.size());
        for (std::size_t b = 0; b < results.size(); ++b) {
            ByteReader &in = results[b];
            const std::size_t size = in.count(1);
            sums[threshold_of_[b]].add(ExactSum::from_bytes(in.take(size), size));
            in.end();
        }
        return rounded(sums);
    }

private:
    std::vector<Threshold> thresholds_;
    std::vector<std::size_t> threshold_of_;
};

}

// The lists a Worker keeps: the most recent few, each built by the first
// batch that needs it while the others that need it wait.
class ListCache : public Kept {
public:
    std::shared_ptr<const LowerList> find(const LevelTable &table, const ListParams &params, std::size_t limit,
                                          Jobs &jobs)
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
            jobs.restart(list_units(table, params, jobs.threads()));
            slot->list = std::make_shared<const LowerList>(build_list(
                table, params, limit, jobs, [&](std::size_t bytes) { make_room(*slot, bytes, limit); }));
            std::lock_guard<std::mutex> kept(mutex_);
            slot->built = slot->list;
        }
        return slot->list;
    }

private:
    struct Slot;
    // Lets go of the lists kept longest unused, but `building`'s, until
    // those kept and `bytes` more fit in `limit`: the lists a worker keeps
    // take no more than the limit of the list it builds.  A list that a
    // batch still runs against is freed once that batch ends.
    void make_room(const Slot &building, std::size_t bytes, std::size_t limit)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t kept = 0;
        for (const auto &entry : slots_)
            if (entry.second.get() != &building && entry.second->built)
                kept += entry.second->built->bytes();
        for (std::size_t k = slots_.size(); k-- > 0 && kept > 0 && kept + bytes > limit;) {
            const Slot &slot = *slots_[k].second;
            if (&slot == &building || !slot.built)
                continue;
            kept -= slot.built->bytes();
            slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }

    struct Slot {
        std::mutex mutex;
        std::shared_ptr<const LowerList> list;  // under `mutex`
        std::shared_ptr<const LowerList> built;  // the same once built, under the cache's mutex
    };
    std::mutex mutex_;
    std::vector<std::pair<ListParams, std::shared_ptr<Slot>>> slots_;  // the most recently used first
};

std::shared_ptr<Kept> new_list_cache() { return std::make_shared<ListCache>(); }

namespace {

// A plan's exact sums on the jobs' threads, one list at a time: each list
// built, the upper walks of every threshold that it serves run against it,
// and the list let go before the next is built, so that the lists together
// take no more than the largest.  The sums are exact, so their order of
// thresholds changes no bits.
std::vector<ExactSum> sums_of_plan(const LevelTable &table, const MeetPlan &p, Jobs &jobs)
{
    std::vector<ExactSum> sums(p.thresholds.size());
    for (std::size_t list = 0; list < p.lists.size(); ++list) {
        const LowerList lower = build_list(table, p.lists[list], p.list_limit, jobs);
        for (std::size_t first = 0; first < p.tasks.size();) {
            std::size_t end = first;
            while (end < p.tasks.size() && p.tasks[end].threshold == p.tasks[first].threshold)
                ++end;
            const MeetTask &t = p.tasks[first];
            if (t.list == list) {
                std::vector<UpperNode> tasks;
                for (std::size_t k = first; k < end; ++k)
                    tasks.push_back(p.tasks[k].task);
                sums[t.threshold] = sum_tasks(table, lower, p.thresholds[t.threshold], tasks, jobs);
            }
            first = end;
        }
    }
    return sums;
}

}

std::vector<double> meet_sums(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options,
                              Runner &runner)
{
    const Event event = event_of(options);
    const bool few = few_nodes_only(table, options);
    if (few)
        return few_leaves(table, thresholds, event, options);
    Jobs &jobs = runner.jobs();
    const unsigned threads = jobs.threads();
    std::size_t limit = options.meet_list_bytes;
    MeetPlan p = plan(table, thresholds, event, threads, limit, few, &jobs);
    std::vector<std::string> issued;
    // A list that this process cannot allocate moves the split as a list
    // over the limit does, with a limit just below it, and the sums start
    // over by the new plan.
    for (;;) {
        std::size_t units = task_units(p.tasks, threads);
        for (const ListParams &params : p.lists)
            units += list_units(table, params, threads);
        jobs.restart(units);
        // Each warning once, before the work it concerns: a plan made
        // again repeats the first one's.
        for (const Warning &w : p.warnings)
            if (std::find(issued.begin(), issued.end(), w.message) == issued.end()) {
                issued.push_back(w.message);
                issue(options, {w});
            }
        try {
            std::vector<ExactSum> sums = sums_of_plan(table, p, jobs);
            jobs.finish();
            return rounded(sums);
        } catch (const unallocated_list &e) {
            limit = std::min(p.list_limit, e.bytes() - 1);
            p = plan(table, thresholds, event, threads, limit, few, &jobs,
                     "this process's room for lists, less than the " + bytes_of(e.bytes()) +
                         " it could not allocate for one,");
        }
    }
}

PlannedSum plan_meet(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options,
                     const Workers &workers, Jobs &jobs)
{
    const MeetPlan p = plan(table, thresholds, event_of(options), plan_parallelism(workers), options.meet_list_bytes,
                            few_nodes_only(table, options), &jobs);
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
        const std::size_t n = batch_count(end - first, 0, workers);
        for (std::size_t b = 0; b < n; ++b) {
            ByteWriter bytes;
            write_threshold(bytes, thresholds[t.threshold]);
            write_params(bytes, p.lists[t.list]);
            bytes.word(p.list_limit);
            const std::size_t count = (end - first - b + n - 1) / n;
            bytes.word(count);
            for (std::size_t k = first + b; k < end; k += n) {
                const UpperNode &task = p.tasks[k].task;
                bytes.signed_word(task.level);
                bytes.number(task.valueprod);
                bytes.number(task.value.m);
                bytes.signed_word(task.value.e);
                bytes.number(task.weightprod);
                bytes.word(task.path);
            }
            out.batches.push_back({bytes.take(), count});
            threshold_of.push_back(t.threshold);
        }
        first = end;
    }
    out.method = std::make_shared<MeetBatches>(thresholds, std::move(threshold_of));
    return out;
}

std::vector<unsigned char> run_meet_batch(const BatchSite &site, ByteReader &in, const Options &, Jobs &jobs)
{
    const LevelTable &table = site.table;
    ListCache &lists = static_cast<ListCache &>(*site.kept);
    const std::size_t memory_limit = site.memory_limit;
    const Threshold threshold = read_threshold(in);
    const ListParams params = read_params(in, table);
    // The list within the batch's limit and the worker's own: the list
    // is the same whatever the limit, which only decides whether it is
    // built at all.
    const std::size_t limit = std::min(static_cast<std::size_t>(std::min<uint64_t>(in.word(), SIZE_MAX)),
                                       list_limit(memory_limit));
    const std::size_t count = in.count(48);
    std::vector<UpperNode> tasks(count);
    for (UpperNode &task : tasks) {
        const int64_t level = in.signed_word();
        if (level < INT32_MIN || level > INT32_MAX)
            in.fail("a task names no level of its table");
        task.level = static_cast<int32_t>(level);
        task.valueprod = in.number();
        task.value.m = in.number();
        task.value.e = in.signed_word();
        task.weightprod = in.number();
        task.path = in.word();
    }
    in.end();
    // Everything the batch asks for, against the table, before the list is
    // built.
    if (const char *why = unfit_split(table, params))
        throw input_error(std::string("this list does not fit the table: ") + why);
    check_serves(table, params, threshold, {params.tail, params.comparison});
    for (const UpperNode &task : tasks)
        check_meet_task(table, params, task);
    const std::shared_ptr<const LowerList> list = lists.find(table, params, limit, jobs);
    check_list(table, *list);
    jobs.restart(count + jobs.threads() + 1);
    const ExactSum sum = sum_tasks(table, *list, threshold, tasks, jobs);
    jobs.finish();
    ByteWriter out;
    const std::vector<unsigned char> image = sum.to_bytes();
    out.word(image.size());
    out.append(image);
    return out.take();
}

}
