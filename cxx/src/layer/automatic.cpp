// The automatic choice of a method: the walk, meet or merge, from the layer's cost estimates alone.
#include "layer/automatic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "layer/estimate.h"
#include "layer/front.h"
#include "layer/log2.h"
#include "layer/method.h"
#include "layer/tuning.h"
#include "layer/walk_size.h"
#include "meet/split.h"

namespace tarvolo::detail {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// Up to tuning::cost_samples thresholds spread evenly over their order,
// and how many thresholds each stands for.  For each, log2 of its bound
// (-inf where everything passes), where meet decides near-ties one by
// one, and log2 of the least product the estimate counts: the bound for
// the upper tail, -inf for the lower, whose combinations are all counted
// (its bound is not the estimate's).  Thresholds that pass nothing cost
// nothing.
struct Sample {
    double log2_bound, log2_least;
    bool operator<(const Sample &o) const { return log2_bound < o.log2_bound; }
};

struct Samples {
    std::vector<Sample> at;
    double each = 0;
};

Samples samples_of(const std::vector<Threshold> &thresholds, const Event &event)
{
    std::vector<Sample> all;
    for (const Threshold &t : thresholds) {
        const Passing p = passing(t, event);
        if (p.kind == Passing::nothing)
            continue;
        const double log2_bound = p.kind == Passing::everything ? -infinity
                                  : t.exact && event.comparison == Comparison::exact ? t.exact->log2()
                                                                                      : log2_of(p.bound);
        all.push_back({log2_bound, event.tail == Tail::lower ? -infinity : log2_bound});
    }
    Samples out;
    if (all.empty())
        return out;
    std::sort(all.begin(), all.end());
    const std::size_t m = all.size(), count = std::min(m, tuning::cost_samples);
    for (std::size_t j = 0; j < count; ++j)
        out.at.push_back(all[count == 1 ? 0 : j * (m - 1) / (count - 1)]);
    out.each = static_cast<double>(m) / static_cast<double>(count);
    return out;
}

// The estimated costs of the walk (infinite where it does not answer the
// event) and of meet, in nanoseconds on one core.  Where meet is the
// cheaper, the combinations it decides one by one at each sample, tied or
// nearly tied with the threshold, are counted in: on levels of few
// distinct values they can be most of its work, and grow as fast as the
// walk's.
struct Costs {
    double walk, meet;
};

Costs costs_of(const LevelTable &table, const std::vector<Threshold> &thresholds, const Event &event, bool walk_answers)
{
    const Samples samples = samples_of(thresholds, event);
    const int32_t n = table.nlevels();
    const bool empty_level = std::any_of(table.counts().begin(), table.counts().end(), [](int32_t c) { return c <= 0; });
    const int32_t balanced = n <= 1 ? 0 : balanced_split(table);
    double leaves = 0, parents = 0, meet = 0;
    for (const Sample &sample : samples.at) {
        if (empty_level)
            break;
        const Estimate sizes(table, sample.log2_least);
        leaves += sizes.leaves_below(0, 0);
        parents += sizes.above(static_cast<std::size_t>(n - 1));
        // Everything that passes the upper tail is summed as the levels' sums.
        meet += sample.log2_least == -infinity && event.tail == Tail::upper ? tuning::cost_upper_node * n
                                                                             : meet_cost(table, sizes, balanced);
    }
    const double walk = tuning::cost_walk_call +
                        samples.each * (tuning::cost_walk_leaf * leaves + tuning::cost_walk_parent * parents);
    Costs costs = {walk_answers ? walk : infinity, tuning::cost_meet_call + samples.each * meet};
    if (costs.meet < costs.walk && !empty_level) {
        double decided = 0;
        for (const Sample &sample : samples.at)
            decided += near_ties(table, sample.log2_bound, tuning::most_near_tie_steps);
        costs.meet += samples.each * tuning::cost_decided * decided;
    }
    return costs;
}

}

Choice choose_method(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options)
{
    const Event event = event_of(options);
    const bool walk_answers = (row_of(Method::walk).events & event_bit(event)) != 0;
    if (!table.built() || (walk_answers && at_most_nodes(table, tuning::few_nodes)))
        return {Method::walk, 0, std::nullopt};
    if (walk_answers)
        if (auto sums = walk_sums_if_few(table, thresholds, options, tuning::few_walk_leaves))
            return {Method::walk, 0, std::move(sums)};
    const Costs costs = costs_of(table, thresholds, event, walk_answers);
    // On a tie the walk, whose bits are the module's.
    const Choice exact = costs.walk <= costs.meet ? Choice{Method::walk, costs.walk, std::nullopt}
                                                  : Choice{Method::meet, costs.meet, std::nullopt};
    if (exact.cost < tuning::least_cost_to_try_merge)
        return exact;
    const double most = static_cast<double>(std::min(
        options.merge_state_bytes ? options.merge_state_bytes : default_list_bytes, tuning::most_merge_trial_bytes));
    const auto budget =
        static_cast<std::size_t>(std::min(most, tuning::merge_trial_bytes_per_root_ns * std::sqrt(exact.cost)));
    // The trial is a call of merge of its own, which reports as planning.
    Options trial = options;
    if (options.progress)
        trial.progress = [&](std::size_t, std::size_t) { return options.progress(0, 0); };
    // Merge that this process has no memory for is as merge over its
    // budget: only tried, it gives way to the estimate's candidate, which
    // moves its own work within the memory there is.
    std::optional<std::vector<double>> sums;
    try {
        sums = merge_trial(table, thresholds, trial, budget);
    } catch (const std::bad_alloc &) {
    }
    if (!sums)
        return exact;
    return {Method::merge, 0, std::move(sums)};
}

}
