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
#include "scores/frame.h"

namespace tarvolo {

namespace detail {

namespace {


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

// ln x rounded down (Down) or up (Up), for x >= 0: -inf for 0.  For x =
// m 2^e, m in [1, 2): log2_of(m) errs by less than 28 2^-53 < 2^-48 (and
// is exact, 0, for m = 1), t = e + log2_of(m) rounds by 2^-53 |t|, ln 2 =
// c (1 + d) for its double c, |d| <= 2^-53, and v = fl(t c) by 2^-53 |v|:
// ln x lies within 0.7 2^-48 + 3 2^-53 |v| (1 + 2^-50) of v.  The margin
// 2^-48 + 2^-51 |v| covers that and the rounding of v -/+ margin.
template <class R>
double log_bound(const Scaled &x)
{
    if (x.m == 0)
        return -infinity;
    const double t = static_cast<double>(x.e) + log2_of(x.m);
    const double v = t * 0.6931471805599453;  // ln 2, to binary64
    const double margin = (x.m == 1 ? 0 : 0x1p-48) + 0x1p-51 * std::fabs(v);
    return R::direction > 0 ? v + margin : v - margin;
}

// See Refinement::far_below.
constexpr int far_below_total = 1400;

// Why the refinement of the grid ended: every bound met, the memory or
// step limit, the finest grid, bounds that stopped narrowing, or a pass
// this process had no memory for.
enum class Ended { met, limit, finest, stalled, unallocated };

// What the refinement certifies, for each threshold: lower <= S <= upper
// for the exact sum S, unscaled (NaN thresholds aside), and why it ended,
// with the limits it ran under.
struct Refinement {
    std::vector<Scaled> lower, upper;
    std::vector<char> nan;
    // The upper bound below 2^-far_below_total of the total of all weight
    // products: a pass's bins hold masses within about 2^-1674 of the
    // largest of them (from near 2^600 down to 2^-1074), and those of a sum
    // so far below the total may lie below that in the levels it takes.
    std::vector<char> far_below;
    Ended ended = Ended::met;
    std::size_t memory = 0;
    bool machine_room = false;
    uint64_t step_limit = 0;
};

// 1 - lo / hi, roughly, for hi > 0.
double relative_gap(const Scaled &lo, const Scaled &hi)
{
    if (hi.m == 0)
        return 0;
    if (lo.m == 0)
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
// one; a sum far below the total may be lost to the bins' range.  In
// logarithms (log) no sum is beyond what the bounds hold.
void warn_unmet(const Bounds &out, bool log, const std::vector<double> &thresholds, double rtol,
                const Refinement &refinement, const Options &options)
{
    const Ended ended = refinement.ended;
    const std::size_t memory = refinement.memory;
    const bool machine_room = refinement.machine_room;
    const uint64_t step_limit = refinement.step_limit;
    std::size_t beyond = 0, tiny = 0, fine = 0, far = 0, stopped = 0, widest_at = 0;
    double widest = 0;
    for (std::size_t i = 0; i < out.lower.size(); ++i) {
        if (out.converged[i] || std::isnan(out.upper[i]))
            continue;
        if (!log && out.upper[i] == infinity) {
            ++beyond;
        } else if (!log && out.upper[i] < 0x1p-1022 && rtol * out.upper[i] < 0x1p-1073) {
            ++tiny;
        } else if (rtol < 0x1p-50) {
            ++fine;
        } else if (refinement.far_below[i]) {
            ++far;
        } else {
            // 1 - lower / upper, for the message alone.
            const double gap = log ? -std::expm1(out.lower[i] - out.upper[i]) : (out.upper[i] - out.lower[i]) / out.upper[i];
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
    if (far)
        options.warning({Warning::Kind::convergence,
                         "the bounds of " + std::to_string(far) + " of " + std::to_string(out.lower.size()) +
                             " thresholds are not within rtol " + number(rtol) + " of each other: their sums lie "
                             "below 2^-" + std::to_string(far_below_total) + " of the total of all weight products, "
                             "and the grid's bins, which hold masses within about 2^-1670 of the largest among "
                             "them, lose what such a sum takes through the levels; the bounds hold, apart"});
    if (!stopped)
        return;
    const std::string head = "the bounds of " + std::to_string(stopped) + " of " + std::to_string(out.lower.size()) +
                             " thresholds are not within rtol " + number(rtol) + " of each other (widest: " +
                             number(widest) + " of the upper bound, at threshold " +
                             number(thresholds[widest_at]) + "): ";
    if (ended == Ended::stalled)
        options.warning({Warning::Kind::convergence,
                         head + "they stopped narrowing as the grid of log2 values was refined (by less than "
                                "2^-10 of their width at each of the last " +
                             std::to_string(tuning::unnarrowed_passes) +
                             " halvings of its step): products that tie the threshold, or lie very close to it, "
                             "stay between the bounds; a larger rtol converges"});
    else if (ended == Ended::finest)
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

// How often to halve the step for the next pass: once, while the steps
// left hold the next two passes (each about twice the last, window and
// steps); where they do not, as often as the steps and bins left allow at
// once, so that a step limit is spent on the finest pass it holds rather
// than on those between.  From the last pass and the limits alone.
int halvings(const bounds::PassResult &last, uint64_t steps_left, std::size_t most_bins, int most)
{
    const double steps = static_cast<double>(last.steps), left = static_cast<double>(steps_left);
    if (6 * steps <= left)
        return 1;
    int h = 1;
    while (h < most && std::ldexp(steps, h + 1) <= left &&
           std::ldexp(static_cast<double>(last.most_bins), h + 1) <= static_cast<double>(most_bins))
        ++h;
    return h;
}

}

namespace {

// The grid refined for the thresholds' score brackets until their bounds
// meet within rtol, or a limit, the finest grid or bounds that stopped
// narrowing (where `stalls`: the exact comparison's ties) end it.
Refinement refine(const bounds::Scored &scored, const std::vector<bounds::ScoreThreshold> &thresholds, double rtol,
                  bool stalls, const Options &options, Jobs &jobs)
{
    const std::size_t count = thresholds.size();
    Refinement out;
    out.lower.assign(count, scaled_zero);
    out.upper.assign(count, scaled_zero);
    out.nan.assign(count, 0);
    out.far_below.assign(count, 0);
    // Thresholds the event decides without a grid, and the others' score brackets.
    std::vector<std::size_t> on_grid;
    std::vector<double> lo_score(count), hi_score(count);
    for (std::size_t i = 0; i < count; ++i) {
        const bounds::ScoreThreshold &s = thresholds[i];
        switch (s.kind) {
        case bounds::ScoreThreshold::nan:
            out.nan[i] = 1;
            break;
        case bounds::ScoreThreshold::nothing:
            break;
        case bounds::ScoreThreshold::everything:
            out.lower[i] = scored.total_lo;
            out.upper[i] = scored.total_hi;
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
    // The best bounds so far, in the levels' scaled units, and for each
    // threshold how many passes in a row have left them as wide.
    std::vector<Scaled> best_lo(g, scaled_zero), best_hi(g, scaled_zero);
    std::vector<char> have(g, 0);
    std::vector<int> unnarrowed(g, 0);
    const int finest = finest_grid(n);
    // Without a limit, the default on every machine that holds it.
    const std::size_t memory = list_limit(options.bounds_window_bytes);
    bool unallocated = false;
    const std::size_t most_bins = std::max<std::size_t>(memory / (2 * sizeof(double)), 1);
    uint64_t steps_left = options.step_limit ? options.step_limit : std::numeric_limits<uint64_t>::max();
    const double log2_share = log2_of(tuning::bound_drop_share) - log2_of(static_cast<double>(n)) - 1;
    // Nothing that sets a pass depends on rtol: its grid, its allowance
    // and whether it runs at all follow from the passes before it alone,
    // so that the passes of a tighter rtol are those of a looser one and
    // more, and its bracket (their intersection) lies within the looser
    // one's.  rtol decides only when to stop.
    std::size_t passes = 0;
    int k = 0;
    Ended ended = Ended::met;
    for (;;) {
        jobs.set_total(n * (passes + 1));
        // Each pass may leave out, at each level, a share of the next
        // gap: half the gap so far (each halving of the step about halves
        // it), but at most 2^-7 of an estimate of the sum (the midpoint of
        // the logs of the best bounds, or 2^-64 of the upper one while the
        // lower is 0), so that a bracket still wide drops no mass that
        // its lower bound needs; 2^-64 of the upper bound where they have
        // met.
        std::vector<double> allowance(g, -infinity);
        for (std::size_t j = 0; j < g && passes > 0; ++j) {
            if (best_hi[j].m == 0)
                continue;
            const Scaled gap = minus_at_least_zero<Up>(best_hi[j], best_lo[j]);
            const double estimate = best_lo[j].m == 0 ? log2_of(best_hi[j]) - 64
                                                      : (log2_of(best_lo[j]) + log2_of(best_hi[j])) / 2;
            const double next_gap = gap.m == 0 ? log2_of(best_hi[j]) - 64 : log2_of(gap) - 1;
            allowance[j] = std::min(next_gap, estimate - 7) + log2_share;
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
            const Scaled before = have[j] ? minus_at_least_zero<Up>(best_hi[j], best_lo[j]) : scaled_zero;
            if (!have[j] || less(best_lo[j], result.lower[j]))
                best_lo[j] = result.lower[j];
            if (!have[j] || less(result.upper[j], best_hi[j]))
                best_hi[j] = result.upper[j];
            // Narrowed: by at least 2^-10 of the width before.
            const Scaled after = minus_at_least_zero<Up>(best_hi[j], best_lo[j]);
            const bool narrowed = !have[j] || less(after, times<Down>(before, bounds::scaled_mass(1 - 0x1p-10)));
            unnarrowed[j] = narrowed ? 0 : unnarrowed[j] + 1;
            have[j] = 1;
        }
        // Done where every threshold's bounds meet within rtol, or, for
        // the exact comparison, where those that do not have stopped
        // narrowing on a fine grid: products that tie the threshold stay
        // between the bounds on every grid, and lone products that lie
        // closer to it than a step keep it so for as many halvings as that
        // takes.  The single comparison's ties lie some 2^-24 of the
        // threshold from the walk's bound, which grids of about 2^-26
        // tell apart: those run on.
        bool met = true, stalled = true;
        for (std::size_t j = 0; j < g; ++j) {
            if (relative_gap(best_lo[j], best_hi[j]) / rtol <= 1)
                continue;
            met = false;
            stalled = stalled && unnarrowed[j] >= tuning::unnarrowed_passes;
        }
        if (met)
            break;
        if (stalls && stalled && result.most_bins >= tuning::least_bins_to_stall) {
            ended = Ended::stalled;
            break;
        }
        if (k >= finest) {
            ended = Ended::finest;
            break;
        }
        k += halvings(result, steps_left, most_bins, finest - k);
    }
    for (std::size_t x = 0; x < g; ++x) {
        const std::size_t i = on_grid[x];
        if (!have[x]) {
            out.upper[i] = scored.total_hi;
            continue;
        }
        out.lower[i] = times_power_of_two(best_lo[x], -scored.scale);
        const Scaled upper = times_power_of_two(best_hi[x], -scored.scale);
        out.upper[i] = less(scored.total_hi, upper) ? scored.total_hi : upper;
        out.far_below[i] = less(times_power_of_two(out.upper[i], far_below_total), scored.total_lo);
    }
    jobs.finish();
    out.ended = unallocated ? Ended::unallocated : ended;
    out.memory = memory;
    out.machine_room = !options.bounds_window_bytes && memory != default_list_bytes;
    out.step_limit = options.step_limit;
    return out;
}

// The refinement's bounds as doubles, rounded outwards (doubles' range
// ends where a sum beyond it has the upper bound +inf), or as their
// natural logarithms, rounded outwards too; converged where they are
// within rtol: as doubles, finite and upper - lower <= rtol upper; in
// logarithms, the bounds themselves so.
Bounds reported(const Refinement &r, const std::vector<double> &thresholds, double rtol, bool log)
{
    Bounds out;
    for (std::size_t i = 0; i < thresholds.size(); ++i) {
        if (r.nan[i]) {
            out.lower.push_back(thresholds[i]);
            out.upper.push_back(thresholds[i]);
            out.converged.push_back(1);
        } else if (log) {
            out.lower.push_back(log_bound<Down>(r.lower[i]));
            out.upper.push_back(log_bound<Up>(r.upper[i]));
            const Scaled gap = minus_at_least_zero<Up>(r.upper[i], r.lower[i]);
            out.converged.push_back(!less(times<Down>(bounds::scaled_mass(rtol), r.upper[i]), gap));
        } else {
            out.lower.push_back(to_double<Down>(r.lower[i]));
            out.upper.push_back(to_double<Up>(r.upper[i]));
            out.converged.push_back(within(out.lower.back(), out.upper.back(), rtol));
        }
    }
    return out;
}

}

Bounds prodsum_bounds(const LevelTable &table, const std::vector<Threshold> &thresholds, double rtol,
                      const Options &options, Jobs &jobs)
{
    const Event event = event_of(options);
    const bounds::Scored scored = bounds::scored(table, event.tail);
    std::vector<bounds::ScoreThreshold> brackets;
    std::vector<double> values;
    for (const Threshold &t : thresholds) {
        brackets.push_back(bounds::score_threshold(table, t, event));
        values.push_back(t.value);
    }
    const Refinement r = refine(scored, brackets, rtol, event.comparison == Comparison::exact, options, jobs);
    const Bounds out = reported(r, values, rtol, false);
    warn_unmet(out, false, values, rtol, r, options);
    return out;
}

Bounds prodsum_bounds(const ScoreTable &table, const std::vector<double> &thresholds, double rtol,
                      const Options &options, const ScoreOptions &score_options, Jobs &jobs)
{
    const Tail tail = options.tail;
    Refinement r;
    if (ScoreFrameAccess::frame(table).no_weight) {
        // Some level has no item of positive weight: every sum is 0.
        for (double t : thresholds) {
            r.lower.push_back(scaled_zero);
            r.upper.push_back(scaled_zero);
            r.nan.push_back(std::isnan(t));
            r.far_below.push_back(0);
        }
        jobs.finish();
    } else {
        int shift = 0;
        const bounds::Scored scored = bounds::scored(table, tail, shift);
        std::vector<bounds::ScoreThreshold> brackets;
        for (double t : thresholds)
            brackets.push_back(bounds::score_threshold(table, shift, t, tail, score_options.atol));
        // Sums are compared exactly: ties stay between the bounds on grids
        // too coarse for the offsets, as they do for exact products.
        r = refine(scored, brackets, rtol, true, options, jobs);
    }
    const Bounds out = reported(r, thresholds, rtol, score_options.log);
    warn_unmet(out, score_options.log, thresholds, rtol, r, options);
    return out;
}

}

}
