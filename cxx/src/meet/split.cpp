// Where meet splits a table for each threshold: the cheaper of a balanced split and the last level, within the memory for its list.
#include "layer/log2.h"
#include "meet/split.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "layer/estimate.h"
#include "layer/single_precision.h"
#include "layer/tuning.h"

namespace tarvolo::detail {

namespace {

// The split whose upper and lower levels have the most even numbers of
// combinations; the later one where two are as even.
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

// A rough cost of meeting at a split, from the estimated sizes of both
// halves (see tuning::cost_listed).
double meeting_cost(const Estimate &sizes, int32_t split, int32_t nlevels)
{
    const double upper = sizes.above(static_cast<std::size_t>(split));
    const double lower = sizes.below(static_cast<std::size_t>(split));
    return (split + 1 == nlevels ? tuning::cost_listed_sorted : tuning::cost_listed) * lower +
           tuning::cost_upper_node * upper;
}

// Which lists fit the memory, as far as counted: a list holds fewer
// combinations the higher its boundary, so the boundaries that fit at a
// split lie above those that do not, and a count answers for every
// boundary beyond it.
class Fits {
public:
    Fits(const LevelTable &table, std::size_t memory_limit, Jobs *jobs)
        : table_(table), most_(memory_limit / list_bytes(1)), jobs_(jobs),
          fit_from_(static_cast<std::size_t>(table.nlevels()), std::numeric_limits<double>::infinity()),
          unfit_to_(static_cast<std::size_t>(table.nlevels()), -std::numeric_limits<double>::infinity())
    {
    }

    bool operator()(const ListParams &params)
    {
        const std::size_t s = static_cast<std::size_t>(params.split);
        if (combinations_of(table_, params.split, table_.nlevels()) <= static_cast<double>(most_) ||
            params.boundary >= fit_from_[s])
            return true;
        if (params.boundary <= unfit_to_[s])
            return false;
        const bool fits = count_listed(table_, params, most_, jobs_) <= most_;
        if (fits)
            fit_from_[s] = params.boundary;
        else
            unfit_to_[s] = params.boundary;
        return fits;
    }

private:
    const LevelTable &table_;
    const std::size_t most_;
    Jobs *jobs_;
    std::vector<double> fit_from_, unfit_to_;
};

// The split for a threshold whose passing products start at `least`: the
// cheaper of the balanced one and the last level, moved down towards the
// last level where a list does not fit the table or the memory, and
// nlevels (every leaf summed on its own) where not even that one fits.
int32_t split_for(const LevelTable &table, double least, int32_t balanced, Fits &fits)
{
    const int32_t n = table.nlevels();
    int32_t first = n == 1 ? 0 : n - 1;
    if (n > 1 && balanced < n - 1 && combinations_of(table, 0, n) > tuning::small_table) {
        const Estimate sizes(table, log2_of(least));
        if (meeting_cost(sizes, balanced, n) < meeting_cost(sizes, n - 1, n))
            first = balanced;
    }
    for (int32_t s = first; s < n; ++s) {
        const ListParams params = {s, false, least};
        if (!unfit_split(table, params) && fits(params))
            return s;
    }
    return n;
}

}

std::vector<std::optional<ListParams>> lists_for(const LevelTable &table, const std::vector<double> &thresholds,
                                                 std::size_t memory_limit, bool few, Jobs *jobs)
{
    const int32_t n = table.nlevels();
    const bool empty_level = std::any_of(table.counts().begin(), table.counts().end(), [](int32_t c) { return c <= 0; });
    const int32_t balanced = n == 1 ? 0 : balanced_split(table);
    Fits fits(table, memory_limit, jobs);
    std::vector<std::optional<ListParams>> out;
    for (double threshold : thresholds) {
        const Boundary b = boundary_of(threshold);
        if (b.kind == Boundary::nothing || empty_level) {
            out.emplace_back();
            continue;
        }
        if (few) {
            out.push_back(ListParams{n, false, b.kind == Boundary::from ? b.least : 0.0});
            continue;
        }
        // Where everything passes, the sum is the product of the levels'
        // sums: one list of every level, and one task above it.
        out.push_back(b.kind == Boundary::everything ? ListParams{0, true, 0}
                                                     : ListParams{split_for(table, b.least, balanced, fits), false, b.least});
        if (jobs)
            jobs->throw_if_stopped();
    }
    return out;
}

std::vector<Warning> moved_splits(const std::vector<double> &thresholds,
                                  const std::vector<std::optional<ListParams>> &chosen,
                                  const std::vector<std::optional<ListParams>> &by_default, const std::string &cause)
{
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        if (!chosen[k] || chosen[k]->split == by_default[k]->split)
            continue;
        const int32_t from = by_default[k]->split, to = chosen[k]->split;
        char threshold[32];
        std::snprintf(threshold, sizeof threshold, "%.17g", thresholds[k]);
        return {{Warning::Kind::memory,
                 cause + " moves meet's split for the threshold " + threshold + " from level " +
                     std::to_string(from) + " to level " + std::to_string(to) + ": " +
                     (to > from ? "more levels are walked and fewer listed, which can be far slower"
                                : "fewer levels are walked and more listed") +
                     ", and the sums are added in another order than on every machine without a memory "
                     "limit, so that their last bits may differ"}};
    }
    return {};
}

}
