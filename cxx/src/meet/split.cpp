// Where meet splits a table for each threshold: the cheaper of a balanced split and the last level, within the memory for its list.
#include "layer/log2.h"
#include "meet/split.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "layer/estimate.h"
#include "layer/single_precision.h"
#include "layer/text.h"
#include "layer/tuning.h"

namespace tarvolo::detail {

namespace {

// A rough cost of meeting at a split, from the estimated sizes of both
// halves (see tuning::cost_listed).
double meeting_cost(const Estimate &sizes, int32_t split, int32_t nlevels)
{
    const double upper = sizes.above(static_cast<std::size_t>(split));
    const double lower = sizes.below(static_cast<std::size_t>(split));
    return (split + 1 == nlevels ? tuning::cost_listed_sorted : tuning::cost_listed) * lower +
           tuning::cost_upper_node * upper;
}

// Which lists fit the memory, as far as counted.  A list without a core
// holds fewer combinations the tighter its bound (the higher for the upper
// tail), so the bounds that fit at a split lie beyond those that do not,
// and a count answers for every bound beyond it.  A list with a core holds
// those between the core and the list's far end, which move together with
// the bound: each is counted on its own.  One event a call.
class Fits {
public:
    Fits(const LevelTable &table, std::size_t memory_limit, Jobs *jobs)
        : table_(table), most_(memory_limit / list_bytes(1)), jobs_(jobs),
          fit_from_(static_cast<std::size_t>(table.nlevels())), unfit_to_(static_cast<std::size_t>(table.nlevels()))
    {
    }

    bool operator()(const ListParams &params)
    {
        if (combinations_of(table_, params.split, table_.nlevels()) <= static_cast<double>(most_))
            return true;
        if (takes_sure_parts_whole(params.tail, params.comparison))
            return count_listed(table_, params, most_, jobs_) <= most_;
        // The upper tail's: a bound at least another is as tight or tighter.
        const std::size_t s = static_cast<std::size_t>(params.split);
        if (fit_from_[s] && at_least(params.bound, *fit_from_[s]))
            return true;
        if (unfit_to_[s] && at_least(*unfit_to_[s], params.bound))
            return false;
        const bool fits = count_listed(table_, params, most_, jobs_) <= most_;
        if (fits)
            fit_from_[s] = params.bound;
        else
            unfit_to_[s] = params.bound;
        return fits;
    }

private:
    const LevelTable &table_;
    const std::size_t most_;
    Jobs *jobs_;
    std::vector<std::optional<Scaled>> fit_from_, unfit_to_;
};

// The split for a threshold whose passing products start at `least`: the
// cheaper of the balanced one and the last level, moved down towards the
// last level where a list does not fit the table or the memory, and
// nlevels (every leaf summed on its own) where not even that one fits.
// The split for a threshold of the list `kind` (its event and bound): the
// cheaper of the balanced one and the last level, moved down towards the
// last level where a list does not fit the table or the memory, and
// nlevels (every leaf summed on its own) where not even that one fits.
// The costs weigh the combinations that can pass the upper tail's bound;
// for the lower tail, all of them.
int32_t split_for(const LevelTable &table, ListParams kind, int32_t balanced, Fits &fits)
{
    const int32_t n = table.nlevels();
    int32_t first = n == 1 ? 0 : n - 1;
    if (n > 1 && balanced < n - 1 && combinations_of(table, 0, n) > tuning::small_table) {
        const double log2_least = kind.tail == Tail::upper ? static_cast<double>(kind.bound.e) + log2_of(kind.bound.m)
                                                           : -std::numeric_limits<double>::infinity();
        const Estimate sizes(table, log2_least);
        if (meeting_cost(sizes, balanced, n) < meeting_cost(sizes, n - 1, n))
            first = balanced;
    }
    for (int32_t s = first; s < n; ++s) {
        kind.split = s;
        if (!unfit_split(table, kind) && fits(kind))
            return s;
    }
    return n;
}

}

int32_t balanced_split(const LevelTable &table)
{
    const int32_t n = table.nlevels();
    std::vector<double> log_below(static_cast<std::size_t>(n) + 1, 0);
    for (int32_t l = n; l-- > 0;)
        log_below[static_cast<std::size_t>(l)] =
            log_below[static_cast<std::size_t>(l) + 1] + log2_of(std::max(table.counts()[static_cast<std::size_t>(l)], 1));
    int32_t best = n - 1;
    double best_gap = std::numeric_limits<double>::infinity();
    for (int32_t s = n - 1; s >= 1; --s) {
        const double above = log_below[0] - log_below[static_cast<std::size_t>(s)];
        const double gap = std::fabs(above - log_below[static_cast<std::size_t>(s)]);
        if (gap < best_gap) {
            best_gap = gap;
            best = s;
        }
    }
    return best;
}

double meet_cost(const LevelTable &table, const Estimate &sizes, int32_t balanced)
{
    const int32_t n = table.nlevels();
    double cost = meeting_cost(sizes, n - 1, n);
    if (balanced < n - 1)
        cost = std::min(cost, meeting_cost(sizes, balanced, n));
    return cost;
}

Scaled list_bound(const Threshold &threshold, const Passing &passing, const Event &event)
{
    if (event.comparison == Comparison::exact && threshold.exact) {
        double m;
        int64_t e;
        threshold.exact->normalized(m, e);
        return normalized(m, e);
    }
    return scaled(passing.bound);
}

std::vector<std::optional<ListParams>> lists_for(const LevelTable &table, const std::vector<Threshold> &thresholds,
                                                 const Event &event, std::size_t memory_limit, bool few, Jobs *jobs)
{
    const int32_t n = table.nlevels();
    const bool empty_level = std::any_of(table.counts().begin(), table.counts().end(), [](int32_t c) { return c <= 0; });
    const int32_t balanced = n == 1 ? 0 : balanced_split(table);
    Fits fits(table, memory_limit, jobs);
    std::vector<std::optional<ListParams>> out;
    for (const Threshold &threshold : thresholds) {
        const Passing p = passing(threshold, event);
        if (p.kind == Passing::nothing || empty_level) {
            out.emplace_back();
            continue;
        }
        if (p.kind == Passing::everything) {
            // Everything passes: the sum is the product of the levels'
            // sums, one list of every level and one task above it, on a
            // table of few nodes too.
            out.push_back(ListParams{0, true, event.tail, event.comparison, scaled_zero});
            continue;
        }
        const ListParams kind = {n, false, event.tail, event.comparison, list_bound(threshold, p, event)};
        out.push_back(few ? kind : ListParams{split_for(table, kind, balanced, fits), false, event.tail,
                                              event.comparison, kind.bound});
        if (jobs)
            jobs->throw_if_stopped();
    }
    return out;
}

std::vector<Warning> moved_splits(const std::vector<Threshold> &thresholds,
                                  const std::vector<std::optional<ListParams>> &chosen,
                                  const std::vector<std::optional<ListParams>> &by_default, const std::string &cause)
{
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        if (!chosen[k] || chosen[k]->split == by_default[k]->split)
            continue;
        const int32_t from = by_default[k]->split, to = chosen[k]->split;
        return {{Warning::Kind::memory,
                 cause + " moves meet's split for the threshold " + number(thresholds[k].value) + " from level " +
                     std::to_string(from) + " to level " + std::to_string(to) + ": " +
                     (to > from ? "more levels are walked and fewer listed, which can be far slower"
                                : "fewer levels are walked and more listed") +
                     ", and the sums are added in another order than on every machine without a memory "
                     "limit, so that their last bits may differ"}};
    }
    return {};
}

}
