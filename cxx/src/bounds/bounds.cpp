// Certified bounds on sums: lower and upper passes on ever finer grids until the bounds meet within rtol, or memory or steps run out.
#include "bounds/bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <string>

#include "bounds/grid.h"
#include "bounds/pass.h"
#include "layer/jobs.h"
#include "layer/log2.h"
#include "layer/memory.h"
#include "layer/text.h"
#include "layer/tuning.h"

namespace tarvolo {

namespace detail {

namespace {

using bounds::Big;
using bounds::Dir;

constexpr double infinity = std::numeric_limits<double>::infinity();

// The finest grid: scores are at most 1075 in magnitude, so a level's
// index is below 1076 2^k and a combination's below n 1076 2^k, which
// must stay below 2^52 for the thresholds' indices (formed from doubles)
// to be exact.
int finest_grid(std::size_t levels)
{
    const double reach = static_cast<double>(levels) * 1076 + 2;
    int k = 40;
    while (k > 0 && std::ldexp(reach, k) >= 0x1p52)
        --k;
    return k;
}

// The index a threshold's score takes on the grid of step 2^-k: the least
// grid score at or above it, clamped to just beyond what any combination
// reaches.
int64_t threshold_index(double score, int k, double least, double most)
{
    const double x = std::ldexp(score, k);
    if (!(x > least - 1))
        return static_cast<int64_t>(least - 1);
    if (!(x < most + 1))
        return static_cast<int64_t>(most + 1);
    return static_cast<int64_t>(std::ceil(x));
}

// Whether doubles lower and upper are bounds within rtol: finite, so that a
// sum beyond binary64's range (upper +inf) never is, and in order.
bool within(double lower, double upper, double rtol)
{
    return upper < infinity && lower <= upper && upper - lower <= rtol * upper;
}

// Why the refinement of the grid ended: every bound met, the memory or
// step limit, the finest grid, or a pass this process had no memory for.
enum class Ended { met, limit, finest, unallocated };

// 1 - lo / hi, roughly, for hi > 0.
double relative_gap(const Big &lo, const Big &hi)
{
    if (hi.is_zero())
        return 0;
    if (lo.is_zero())
        return 1;
    const double ratio = std::ldexp(lo.m / hi.m, static_cast<int>(std::max<int64_t>(-2000, std::min<int64_t>(lo.e - hi.e, 10))));
    return 1 - ratio;
}

// After the work: a warning for each reason that bounds did not come
// within rtol, the arithmetic's before the limits'.  A sum beyond
// binary64's range has the upper bound +inf (and the lower at most
// DBL_MAX); one below its normal range is held only to 2^-1074, outwards;
// an rtol below 2^-50 asks for more than bounds rounded outwards to
// doubles can give, but where the sum is a double or lies within an ulp of
// one.
void warn_unmet(const Bounds &out, const std::vector<Threshold> &thresholds, double rtol, Ended ended,
                std::size_t memory, bool machine_room, uint64_t step_limit, const Options &options)
{
    std::size_t beyond = 0, tiny = 0, fine = 0, stopped = 0, widest_at = 0;
    double widest = 0;
    for (std::size_t i = 0; i < out.lower.size(); ++i) {
        if (out.converged[i] || std::isnan(out.upper[i]))
            continue;
        if (out.upper[i] == infinity) {
            ++beyond;
        } else if (out.upper[i] < 0x1p-1022 && rtol * out.upper[i] < 0x1p-1073) {
            ++tiny;
        } else if (rtol < 0x1p-50) {
            ++fine;
        } else {
            const double gap = (out.upper[i] - out.lower[i]) / out.upper[i];
            if (stopped++ == 0 || gap > widest) {
                widest = gap;
                widest_at = i;
            }
        }
    }
    if (!options.warning)
        return;
    if (beyond)
        options.warning({Warning::Kind::precision,
                         "the sum at " + std::to_string(beyond) + " of " + std::to_string(out.lower.size()) +
                             " thresholds may exceed binary64's largest double: its certified bounds are the "
                             "largest double at most and +inf"});
    if (tiny)
        options.warning({Warning::Kind::precision,
                         "the bounds of a sum below binary64's normal range are certified, but doubles "
                         "cannot hold them within rtol"});
    if (fine)
        options.warning({Warning::Kind::precision,
                         "rtol " + number(rtol) + " is below what doubles hold (2^-50): bounds rounded "
                         "outwards to doubles meet that closely only where the sum is about a double"});
    if (!stopped)
        return;
    const std::string head = "the bounds of " + std::to_string(stopped) + " of " + std::to_string(out.lower.size()) +
                             " thresholds are not within rtol " + number(rtol) + " of each other (widest: " +
                             number(widest) + " of the upper bound, at threshold " +
                             number(thresholds[widest_at].value) + "): ";
    if (ended == Ended::finest)
        options.warning({Warning::Kind::convergence,
                         head + "the finest grid of log2 values that this table allows ended the refinement; "
                                "products that tie the threshold, or lie within about that grid's step of it, "
                                "stay between the bounds; a larger rtol converges"});
    else
        options.warning({Warning::Kind::convergence,
                         head +
                             (ended == Ended::unallocated
                                  ? std::string("this process's memory")
                                  : (machine_room ? "this machine's room (its memory or address-space limit) of "
                                                  : "the memory limit of ") +
                                        std::to_string(memory) + " bytes") +
                             (step_limit ? " or the step limit of " + std::to_string(step_limit) : std::string()) +
                             " ended the refinement of the grid; a larger memory_limit" +
                             (step_limit ? " or step_limit" : "") + ", or a larger rtol, converges"});
}

}

Bounds prodsum_bounds(const LevelTable &table, const std::vector<Threshold> &thresholds, double rtol,
                      const Options &options, Jobs &jobs)
{
    const Event event = event_of(options);
    const bounds::Scored scored = bounds::scored(table, event.tail);
    const std::size_t count = thresholds.size();
    Bounds out;
    out.lower.assign(count, 0);
    out.upper.assign(count, 0);
    out.converged.assign(count, 1);
    // Thresholds the event decides without a grid, and the others' score brackets.
    std::vector<std::size_t> on_grid;
    std::vector<double> lo_score(count), hi_score(count);
    for (std::size_t i = 0; i < count; ++i) {
        const bounds::ScoreThreshold s = bounds::score_threshold(table, thresholds[i], event);
        switch (s.kind) {
        case bounds::ScoreThreshold::nan:
            out.lower[i] = out.upper[i] = thresholds[i].value;
            break;
        case bounds::ScoreThreshold::nothing:
            break;
        case bounds::ScoreThreshold::everything:
            out.lower[i] = bounds::to_double(scored.total_lo, Dir::down);
            out.upper[i] = bounds::to_double(scored.total_hi, Dir::up);
            out.converged[i] = within(out.lower[i], out.upper[i], rtol);
            break;
        case bounds::ScoreThreshold::grid:
            lo_score[i] = s.lo;
            hi_score[i] = s.hi;
            on_grid.push_back(i);
            break;
        }
    }
    if (on_grid.empty()) {
        jobs.finish();
        warn_unmet(out, thresholds, rtol, Ended::met, 0, false, 0, options);
        return out;
    }
    const std::size_t n = scored.levels.size();
    // What any combination's score can reach, for clamping the thresholds.
    double least = 0, most = 0;
    for (const bounds::Level &level : scored.levels) {
        double a = infinity, b = -infinity;
        for (const bounds::Item &it : level.finite) {
            a = std::min(a, it.z_lo);
            b = std::max(b, it.z_hi);
        }
        if (a <= b) {
            least += std::floor(a) - 1;
            most += std::ceil(b) + 1;
        }
    }
    const std::size_t g = on_grid.size();
    // The best bounds so far, in the levels' scaled units.
    std::vector<Big> best_lo(g), best_hi(g);
    std::vector<char> have(g, 0);
    const int finest = finest_grid(n);
    // Without a limit, the default on every machine that holds it.
    const std::size_t memory = list_limit(options.bounds_window_bytes);
    bool unallocated = false;
    const std::size_t most_bins = std::max<std::size_t>(memory / (2 * sizeof(double)), 1);
    uint64_t steps_left = options.step_limit ? options.step_limit : std::numeric_limits<uint64_t>::max();
    const double log2_share = log2_of(tuning::bound_drop_share) - log2_of(static_cast<double>(n)) - 1;
    std::size_t passes = 0;
    int k = 0;
    double last_steps = 0, last_bins = 0;
    bool known = false;
    Ended ended = Ended::met;
    for (;;) {
        jobs.set_total(n * (passes + 1));
        // Each pass may leave out, at each level, a share of rtol times an
        // estimate of the sum: the midpoint of the logs of the best bounds.
        std::vector<double> allowance(g, -infinity);
        if (known) {
            for (std::size_t j = 0; j < g; ++j) {
                if (best_hi[j].is_zero())
                    continue;
                const double est = best_lo[j].is_zero() ? best_hi[j].log2() - 64
                                                        : (best_lo[j].log2() + best_hi[j].log2()) / 2;
                allowance[j] = est + log2_of(rtol) + log2_share;
            }
        }
        // The lower bound decides sure passes by the bracket's top, the
        // upper bound possible ones by its bottom.
        bounds::PassInput in{&scored, k, {}, {}, allowance, most_bins, steps_left};
        for (std::size_t j : on_grid) {
            in.lower.push_back(threshold_index(hi_score[j], k, std::ldexp(least, k), std::ldexp(most, k)));
            in.upper.push_back(threshold_index(lo_score[j], k, std::ldexp(least, k), std::ldexp(most, k)));
        }
        // A pass that this process has no memory for ends the refinement
        // as the limit does, with the best bounds so far; the first has
        // none to give.
        bounds::PassResult result;
        try {
            result = bounds::run_pass(in, jobs);
        } catch (const std::bad_alloc &) {
            if (passes == 0)
                throw;
            unallocated = true;
            break;
        }
        steps_left -= std::min(steps_left, result.steps);
        if (result.stopped) {
            ended = Ended::limit;
            break;
        }
        ++passes;
        for (std::size_t j = 0; j < g; ++j) {
            if (!have[j] || bounds::less(best_lo[j], result.lower[j]))
                best_lo[j] = result.lower[j];
            if (!have[j] || bounds::less(result.upper[j], best_hi[j]))
                best_hi[j] = result.upper[j];
            have[j] = 1;
        }
        known = true;
        // Done where every threshold's bounds meet within rtol; otherwise
        // the grid is halved as often as the widest gap asks (it is about
        // proportional to the step), within memory and steps.
        double widest = 0;
        bool rough = false;
        for (std::size_t j = 0; j < g; ++j) {
            const double gap = relative_gap(best_lo[j], best_hi[j]);
            widest = std::max(widest, gap / rtol);
            rough = rough || gap > 0.5;
        }
        if (widest <= 1)
            break;
        if (k >= finest) {
            ended = Ended::finest;
            break;
        }
        // widest may be +inf (an rtol near 2^-1074): clamped before the
        // conversion, which for a double beyond int's range is undefined.
        const double wanted = std::ceil(log2_of(1.25 * widest));
        int halvings = wanted < tuning::most_halvings ? static_cast<int>(wanted) : tuning::most_halvings;
        halvings = std::max(1, std::min(halvings, rough ? tuning::most_rough_halvings : tuning::most_halvings));
        halvings = std::min(halvings, finest - k);
        last_steps = static_cast<double>(result.steps);
        last_bins = static_cast<double>(result.most_bins);
        while (halvings > 1 && (std::ldexp(last_bins, halvings) > static_cast<double>(most_bins) ||
                                std::ldexp(last_steps, halvings) > static_cast<double>(steps_left)))
            --halvings;
        if (std::ldexp(last_bins, halvings) > 2 * static_cast<double>(most_bins)) {
            ended = Ended::limit;
            break;
        }
        k += halvings;
    }
    for (std::size_t x = 0; x < g; ++x) {
        const std::size_t i = on_grid[x];
        if (!have[x]) {
            out.lower[i] = 0;
            out.upper[i] = bounds::to_double(scored.total_hi, Dir::up);
        } else {
            out.lower[i] = bounds::to_double(best_lo[x].times_power_of_two(-scored.scale), Dir::down);
            out.upper[i] = bounds::to_double(best_hi[x].times_power_of_two(-scored.scale), Dir::up);
            out.upper[i] = std::min(out.upper[i], bounds::to_double(scored.total_hi, Dir::up));
        }
        out.converged[i] = within(out.lower[i], out.upper[i], rtol);
    }
    jobs.finish();
    if (unallocated)
        ended = Ended::unallocated;
    warn_unmet(out, thresholds, rtol, ended, memory, !options.bounds_window_bytes && memory != default_list_bytes,
               options.step_limit, options);
    return out;
}

}

}
