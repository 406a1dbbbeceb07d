// Meet in the middle as a method: its sums here, its batches planned and run, each threshold's upper walks against its list, summed exactly.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "layer/exact_sum.h"
#include "layer/jobs.h"
#include "layer/memory.h"
#include "layer/method.h"
#include "layer/event.h"
#include "layer/warnings.h"
#include "meet/list_cache.h"
#include "meet/lower_list.h"
#include "meet/meet_plan.h"
#include "meet/meet_wire.h"
#include "meet/upper_walk.h"

namespace tarvolo::detail {

namespace {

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
            for (std::size_t k = first + b; k < end; k += n)
                write_task(bytes, p.tasks[k].task);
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
    for (UpperNode &task : tasks)
        task = read_task(in);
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
