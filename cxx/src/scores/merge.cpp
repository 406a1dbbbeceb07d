// Score tables summed level by level with equal sums merged: dense arrays over a lattice, sorted sparse sums elsewhere; tails and the distribution.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "layer/jobs.h"
#include "layer/text.h"
#include "scores/dense.h"
#include "scores/frame.h"
#include "scores/states.h"
#include "scores/tuning.h"
#include "tarvolo/scores.hpp"

namespace tarvolo {

namespace detail {

using u128 = unsigned __int128;

using States = ScoreStates;

// Does not return: the error carries the level's index beside the message, and the budget printed
// is the one in force, the default included.
[[noreturn]] void refuse_memory(std::size_t bytes, std::size_t budget, std::size_t level)
{
    throw input_error("merging the score table would take " + std::to_string(bytes) +
                          " bytes of states at this level, more than the memory limit of " + std::to_string(budget) +
                          " bytes: give a larger memory_limit",
                      level);
}

namespace {

// One sparse level: each item's children, in the order of their parents,
// are sorted; the streams are merged a sum at a time, the children of one
// sum added in item order (each item has at most one parent there).
void sparse_level(const States &now, const ScoreLevel &level, int words, States &next, Jobs &jobs,
                  std::size_t budget, std::size_t level_index)
{
    const std::size_t items = level.size(), parents = now.size();
    // What one state takes in the two vectors: its sum's words and one weight.
    const std::size_t state_bytes = words * sizeof(uint64_t) + sizeof(Scaled);
    next.weights.clear();
    next.sums.clear();
    // head[i] is the parent item i takes next and child[i] that parent's sum plus the item's
    // offset. Parents ascend and the offset is fixed, so each item's stream ascends too. An item
    // whose head has reached parents is spent, and its child is stale and must not be read.
    std::vector<std::size_t> head(items, 0);
    std::vector<uint64_t> child(items * static_cast<std::size_t>(words));
    const auto form = [&](std::size_t i) {
        if (head[i] < parents)
            add_words(&now.sums[head[i] * words], &level.offsets[i * words], &child[i * words], words);
    };
    // Every stream needs its first child in place before the first scan for the least. The
    // starting state is a single parent, so there each stream holds one child.
    for (std::size_t i = 0; i < items; ++i)
        form(i);
    std::vector<uint64_t> least(static_cast<std::size_t>(words));
    // One turn makes one state: find the least child over all streams, then gather all its equals.
    // The new sums therefore come out strictly ascending, which the next level and the binary
    // searches rely on.
    for (std::size_t count = 0;; ++count) {
        std::size_t first = items;
        // The strict comparison keeps the lowest item among equal children, so the gathering loop
        // can start at `first` without missing an equal one before it.
        for (std::size_t i = 0; i < items; ++i)
            if (head[i] < parents && (first == items || compare_words(&child[i * words], &child[first * words], words) < 0))
                first = i;
        if (first == items)
            break;
        // The copy is needed because form(i) overwrites child[first] with its next sum while later
        // items are still to be compared with this one.
        std::copy(&child[first * words], &child[first * words] + words, least.begin());
        Scaled sum = scaled_zero;
        // With parents 0 and 2 and offsets 0 and 2, the streams are 0, 2 and 2, 4. Sum 2 takes
        // parent 2 by item 0 and then parent 0 by item 1, in that order, since another order of
        // additions could round differently.
        for (std::size_t i = first; i < items; ++i) {
            if (head[i] >= parents || compare_words(&child[i * words], least.data(), words) != 0)
                continue;
            sum = plus(sum, times(now.weights[head[i]], level.weights[i]));
            // The head moves only after its parent's weight has been used, and form then reads the
            // new head.
            ++head[i];
            form(i);
        }
        next.weights.push_back(sum);
        next.sums.insert(next.sums.end(), least.begin(), least.end());
        // Count 0 passes the test, so a level polls and checks its memory at its first state, then
        // at intervals. The mask needs states_between_polls to be a power of two.
        if ((count & (score_tuning::states_between_polls - 1)) == 0) {
            // The budget is held against twice the bytes of the states made so far, so a level is
            // refused while it grows and not only once it is complete.
            if (2 * next.size() * state_bytes > budget)
                refuse_memory(2 * next.size() * state_bytes, budget, level_index);
            if (!jobs.poll())
                jobs.throw_if_stopped();
        }
    }
    // Catches the states added since the last check inside the loop.
    if (2 * next.size() * state_bytes > budget)
        refuse_memory(2 * next.size() * state_bytes, budget, level_index);
}

// The first of the sorted sums [first, end) that is at least `bound`
// (or, `after`, above it), for a bound in [0, 2^(64 words)).
std::size_t first_sum(const States &states, std::size_t first, std::size_t end, const Fixed &bound, int words,
                      bool after)
{
    // Only the low `words` words of the bound are compared, as unsigned numbers. A negative or
    // wider bound would be misread, so callers settle those cases first.
    std::vector<uint64_t> b(static_cast<std::size_t>(words));
    for (int i = 0; i < words; ++i)
        b[static_cast<std::size_t>(i)] = bound.word(i);
    // Sums before lo are below the bound (with `after`, at most it) and sums from hi on are not.
    // The result is `end` where no sum qualifies.
    std::size_t lo = first, hi = end;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const int c = compare_words(&states.sums[mid * static_cast<std::size_t>(words)], b.data(), words);
        if (after ? c <= 0 : c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

States merged(const ScoreFrame &frame, const Needed &needed, const Options &options, Jobs &jobs)
{
    States states;
    // With no weight there are no states at all, and a sum over none of them is zero. Going on
    // would break sparse_states, which needs an item in every level.
    if (frame.no_weight)
        return states;
    if (frame.lattice)
        return dense_states(frame, needed, options, jobs);
    // The 0 sets no limit on the number of states, so the result cannot be false and is not looked
    // at.
    sparse_states(frame, 0, frame.levels.size(), needed, 0, options, jobs, states);
    return states;
}

void check_options(const Options &options, const ScoreOptions &score_options)
{
    if (options.method == Method::walk)
        throw input_error("score tables are summed by merging equal sums (Method::merge), by meet in the middle "
                          "(Method::meet) or by the one of them the layer chooses (automatic); the walk is for "
                          "level tables");
    if (options.comparison == Comparison::single)
        throw input_error("score tables compare sums exactly: Comparison::single is for products of level tables");
    // The test for finite also refuses a NaN, which the comparison with 0 would let through.
    if (!std::isfinite(score_options.atol) || score_options.atol < 0)
        throw input_error("atol is " + number(score_options.atol) + "; it must be finite and at least 0");
}

}

// Sum a + b of `words` words each, into out.
std::size_t score_budget(const Options &options)
{
    // A memory_limit of 0 stands for the default.
    return options.memory_limit ? options.memory_limit : default_list_bytes;
}

// Words run from the little end and the carry goes upwards: {2^64 - 1, 0} plus {1, 0} gives {0,
// 1}. A carry out of the last word is dropped, so `words` must be enough for the largest sum. Each
// word is read before it is written, so out may be a or b itself.
void add_words(const uint64_t *a, const uint64_t *b, uint64_t *out, int words)
{
    unsigned carry = 0;
    for (int i = 0; i < words; ++i) {
        const u128 t = static_cast<u128>(a[i]) + b[i] + carry;
        out[i] = static_cast<uint64_t>(t);
        carry = static_cast<unsigned>(t >> 64);
    }
}

// Compares from the most significant word down, as unsigned numbers, giving -1, 0 or 1. It is not
// for negative two's complement values.
int compare_words(const uint64_t *a, const uint64_t *b, int words)
{
    for (int i = words; i-- > 0;)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

// Merges levels [first_level, end_level) into sorted states. False means only that a level passed
// most_states (0 for no limit); true with `out` empty means that no state is needed. Each level
// must have an item. An empty range gives one state of sum 0 and weight one, which meet in the
// middle uses for a missing half.
bool sparse_states(const ScoreFrame &frame, std::size_t first_level, std::size_t end_level, const Needed &needed,
                   std::size_t most_states, const Options &options, Jobs &jobs, ScoreStates &out)
{
    const std::size_t budget = score_budget(options);
    const std::size_t words = static_cast<std::size_t>(frame.words);
    // after[l]: the most the levels from l on add to D.
    const std::size_t n = frame.levels.size();
    // Greatest offsets of 3, 5 and 2 make after {10, 7, 2, 0}. It runs over the whole frame, even
    // where end_level stops earlier.
    std::vector<Fixed> after(n + 1);
    for (std::size_t l = n; l-- > 0;) {
        Fixed most;
        const std::vector<uint64_t> &offsets = frame.levels[l].offsets;
        // Items are in order of score, so the last one's offset is the level's greatest.
        for (std::size_t w = 0; w < words; ++w)
            most.set_word(static_cast<int>(w), offsets[offsets.size() - words + w]);
        after[l] = after[l + 1] + most;
    }
    // Cleared first, so that every early return leaves an empty result.
    out = {};
    // D is never negative, so no state lies at or below a negative bound.
    if (needed.to_active && needed.to.negative())
        return true;
    ScoreStates now, next;
    // The product and the sum of no levels: weight one at D = 0.
    now.weights.assign(1, scaled_one);
    now.sums.assign(words, 0);
    for (std::size_t l = first_level; l < end_level; ++l) {
        sparse_level(now, frame.levels[l], frame.words, next, jobs, budget, l);
        // The size is tested before pruning, so the limit is on what the merge had to build and
        // not on what would be kept of it.
        if (most_states && next.size() > most_states)
            return false;
        // The states some threshold can still take.
        std::size_t first = 0, end = next.size();
        // A state can still reach `from` only if D is at least from less what later levels can
        // add: from 12 with 5 to come keeps D >= 7. A kept state's parents had passed the same
        // test one level earlier, so no part of its weight has been lost.
        if (needed.from_active) {
            const Fixed least = needed.from - after[l + 1];
            // Beyond the largest D no state qualifies. Past this test the bound also fits in the
            // frame's words, as first_sum needs.
            if (least.compare(frame.largest) > 0)
                return true;
            // A negative bound keeps every state, so first stays 0.
            if (!least.negative())
                first = first_sum(next, 0, end, least, frame.words, false);
        }
        // Offsets only add, so a state already above `to` never comes back below it. A bound at or
        // past the largest cuts nothing and is skipped.
        if (needed.to_active && needed.to.compare(frame.largest) < 0)
            end = first_sum(next, first, end, needed.to, frame.words, true);
        // The back is erased before the front: erasing the front first would shift the states and
        // make `end` point at the wrong one. Weights go by state and sums by `words` words a
        // state, and the two must stay in step.
        if (first > 0 || end < next.size()) {
            next.weights.erase(next.weights.begin() + static_cast<std::ptrdiff_t>(end), next.weights.end());
            next.weights.erase(next.weights.begin(), next.weights.begin() + static_cast<std::ptrdiff_t>(first));
            next.sums.erase(next.sums.begin() + static_cast<std::ptrdiff_t>(end * words), next.sums.end());
            next.sums.erase(next.sums.begin(), next.sums.begin() + static_cast<std::ptrdiff_t>(first * words));
        }
        if (next.size() == 0)
            return true;
        jobs.advance(1);
        // The old parents become the next level's output, which sparse_level clears before
        // filling.
        std::swap(now, next);
    }
    out = std::move(now);
    return true;
}

// At most one warning for each kind, and none where its count is 0. The text starts like "3 of 10
// sums", with `what` as its noun.
std::vector<Warning> range_warnings(const RangeCounts &counts, std::size_t count, const char *what)
{
    std::vector<Warning> out;
    const std::string of = " of " + std::to_string(count) + " " + what;
    if (counts.overflow)
        out.push_back({Warning::Kind::precision,
                       std::to_string(counts.overflow) + of + " lie beyond binary64's largest double and are returned "
                                                              "as infinity: ask for their logarithms (ScoreOptions::log)"});
    if (counts.underflow)
        out.push_back({Warning::Kind::precision,
                       std::to_string(counts.underflow) + of + " lie below binary64's normal range and are returned "
                                                               "with fewer bits, or as 0: ask for their logarithms "
                                                               "(ScoreOptions::log)"});
    return out;
}

// Turns a threshold into a whole bound on D, so that later steps compare integers only. `bound` is
// for use where the result is Reach::bounded; there it lies in [1, largest] for the upper tail and
// in [0, largest) for the lower. For a NaN or an infinity it is not set.
Reach reach_of(const ScoreFrame &frame, double threshold, Tail tail, double atol, Fixed &bound)
{
    const bool upper = tail == Tail::upper;
    if (std::isnan(threshold))
        return Reach::nan;
    // The lower tail mirrors the upper: +inf takes every sum and -inf none.
    if (std::isinf(threshold))
        return (threshold > 0) == upper ? Reach::none : Reach::every;  // no sum reaches +inf, every one -inf
    // From Fixed's units to the frame's; not negative, since the frame's least bit is at or above
    // Fixed's.
    const int shift = frame.least_bit - Fixed::least_bit;
    // Upper: D 2^least_bit >= s - atol - minimum, D >= c.  Lower:
    // D 2^least_bit <= s + atol - minimum, D <= f.
    const Fixed t = Fixed::of(threshold), a = Fixed::of(atol);
    // The differences are exact, and only the shift rounds, towards the sums that truly qualify. A
    // difference of 2.5 units gives D >= 3 for the upper tail and D <= 2 for the lower, the same
    // whole D as the unrounded bound.
    bound = upper ? (t - a - frame.minimum).ceil_shift(shift) : (t + a - frame.minimum).floor_shift(shift);
    if (upper) {
        // D is at least 0, so a bound of 0 or less takes them all.
        if (bound.negative() || bound.is_zero())
            return Reach::every;
        return bound.compare(frame.largest) > 0 ? Reach::none : Reach::bounded;
    }
    if (bound.negative())
        return Reach::none;
    return bound.compare(frame.largest) >= 0 ? Reach::every : Reach::bounded;
}

namespace {

// One pruning bound for all thresholds together, the loosest of theirs: upper bounds of 5 and 9
// give from = 5. A NaN threshold asks for no states and does not count.
Needed needed_by(const ScoreFrame &frame, const std::vector<double> &thresholds, Tail tail, double atol)
{
    Needed needed;
    bool every = false, bounded = false;
    Fixed extreme;
    for (double threshold : thresholds) {
        Fixed bound;
        const Reach r = reach_of(frame, threshold, tail, atol, bound);
        every = every || r == Reach::every;
        if (r == Reach::bounded) {
            const bool further = tail == Tail::upper ? bound.compare(extreme) < 0 : bound.compare(extreme) > 0;
            if (!bounded || further)
                extreme = bound;
            bounded = true;
        }
    }
    // A threshold that takes every sum rules out pruning, so both bounds stay inactive.
    if (every)
        return needed;
    // No threshold bounded: none takes any sum but every or none; those
    // that take none need no state.
    if (!bounded)
        extreme = tail == Tail::upper ? frame.largest + Fixed::integer(1) : -Fixed::integer(1);
    if (tail == Tail::upper) {
        needed.from_active = true;
        needed.from = extreme;
    } else {
        needed.to_active = true;
        needed.to = extreme;
    }
    return needed;
}

// The states a threshold's event takes: [index, end) for the upper tail,
// [0, index) for the lower one.
struct Cut {
    // Counted in the states kept after pruning, not in lattice points.
    std::size_t index;
    bool nan;
};

Cut cut_of(const ScoreFrame &frame, const States &states, double threshold, Tail tail, double atol)
{
    const std::size_t end = states.size();
    const bool upper = tail == Tail::upper;
    Fixed bound;
    switch (reach_of(frame, threshold, tail, atol, bound)) {
    case Reach::nan:
        return {0, true};
    case Reach::every:
        return {upper ? 0 : end, false};
    case Reach::none:
        return {upper ? end : 0, false};
    case Reach::bounded:
        break;
    }
    // Pruning may have left nothing, and then the event is empty for either tail.
    if (end == 0)
        return {0, false};
    if (frame.lattice) {
        // Within [0, largest], below 2^127; the states from lattice point
        // states.base on.
        const u128 b = low_128(bound), step = frame.step;
        // There is no dividing by a step of 0; all the states are taken.
        if (step == 0)
            return {upper ? 0 : end, false};
        // Upper rounds up to the first point at or above the bound, and lower goes one past the
        // last point at or below it. With step 4 and bound 10 both give 3: points from 12 on for
        // the upper tail, points 0, 4 and 8 for the lower.
        const std::size_t point = static_cast<std::size_t>(upper ? (b + step - 1) / step : b / step + 1);
        // From lattice points to kept states: point 3 with base 1 is index 2. A point before the
        // base becomes 0 and one past the states becomes end.
        return {std::min(end, point > states.base ? point - states.base : 0), false};
    }
    const int words = frame.words;
    std::vector<uint64_t> b(static_cast<std::size_t>(words));
    for (int i = 0; i < words; ++i)
        b[static_cast<std::size_t>(i)] = bound.word(i);
    // The first state with D >= c (upper) or D > f (lower).
    std::size_t lo = 0, hi = end;
    // A state equal to the bound belongs to the event in both tails, so the upper search stops at
    // it and the lower one goes past it.
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const int c = compare_words(&states.sums[mid * words], b.data(), words);
        if (upper ? c < 0 : c <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return {lo, false};
}

// The method of the call, and merge's states where it is merge: on a
// lattice merge, else for Method::automatic merge where no level takes
// more than score_tuning::automatic_merge_states states (the same choice
// on every machine and thread count), and meet in the middle where one
// would.
Method chosen(const ScoreFrame &frame, const Needed &needed, const Options &options, Jobs &jobs, States &states)
{
    // `states` is left as it was, and the caller must not read it when the answer is meet.
    if (options.method == Method::meet)
        return Method::meet;
    if (options.method == Method::merge || frame.lattice || frame.no_weight) {
        states = merged(frame, needed, options, jobs);
        return Method::merge;
    }
    // The trial is the merge itself, so where it stays within the limit its states are used as
    // they are.
    if (sparse_states(frame, 0, frame.levels.size(), needed, score_tuning::automatic_merge_states, options, jobs, states))
        return Method::merge;
    // The trial may have advanced the progress for some levels, so the count begins again before
    // meet in the middle does its own.
    jobs.restart(frame.levels.size() + 1);
    return Method::meet;
}

// Sums as doubles or logarithms, counting those beyond binary64's range.
struct Reported {
    bool log;
    std::size_t overflow = 0, underflow = 0;
    double operator()(const Scaled &sum)
    {
        // Logarithms skip the range counts, so that no range warning arises from them.
        if (log)
            return log_of(sum);
        DoubleRange range;
        const double v = to_double(sum, &range);
        // The comparisons add 0 or 1.
        overflow += range == DoubleRange::overflow;
        underflow += range == DoubleRange::underflow;
        return v;
    }
    // A precision warning for the sums that doubles do not hold.
    void warn(const Options &options, std::size_t count, const char *what) const
    {
        if (options.warning)
            for (const Warning &w : range_warnings({overflow, underflow}, count, what))
                options.warning(w);
    }
};

// The sum's exact value: minimum + D 2^least_bit.
Fixed sum_of(const ScoreFrame &frame, const States &states, std::size_t i)
{
    Fixed d;
    if (frame.lattice) {
        // A lattice state stores no sum: its place gives D, which takes the two low words.
        const u128 v = static_cast<u128>(states.base + i) * frame.step;
        d.set_word(0, static_cast<uint64_t>(v));
        d.set_word(1, static_cast<uint64_t>(v >> 64));
    } else {
        for (int w = 0; w < frame.words; ++w)
            d.set_word(w, states.sums[i * static_cast<std::size_t>(frame.words) + static_cast<std::size_t>(w)]);
    }
    // D is brought from the frame's units to Fixed's before the exact addition.
    return frame.minimum + d.shifted_left(frame.least_bit - Fixed::least_bit);
}

}

}

// Shared by the prodsum calls. It raises no range warning itself but hands the counts back in
// `range` for its caller to report.
std::vector<double> detail::score_sums(const ScoreTable &table, const std::vector<double> &thresholds,
                                       const Options &options, const ScoreOptions &score_options, RangeCounts &range)
{
    using namespace detail;
    check_options(options, score_options);
    const ScoreFrame &frame = ScoreFrameAccess::frame(table);
    RoundToNearest nearest;
    // One step for each level and one for reading off the results.
    Jobs jobs(options, frame.levels.size() + 1);
    const Needed needed = needed_by(frame, thresholds, options.tail, score_options.atol);
    States states;
    const Method method = chosen(frame, needed, options, jobs, states);
    std::vector<double> result(thresholds.size());
    Reported reported{score_options.log};
    if (method == Method::meet) {
        const std::vector<Scaled> sums = meet_sums(frame, thresholds, options.tail, score_options.atol, options, jobs);
        // A NaN threshold comes back as itself and stays out of the range counts.
        for (std::size_t t = 0; t < thresholds.size(); ++t)
            result[t] = std::isnan(thresholds[t]) ? thresholds[t] : reported(sums[t]);
        jobs.advance(1);
        jobs.finish();
        range = {reported.overflow, reported.underflow};
        return result;
    }
    // Each threshold's sum is its tail's weights added one after another
    // from the far end inwards: one pass over the states for all of them,
    // each sum the running one where its cut is.
    const bool upper = options.tail == Tail::upper;
    // With 10 upper states, cuts at 7 and 4 are distances 3 and 6: the first sum takes states 9, 8
    // and 7, and the second goes on from it with 6, 5 and 4.
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (distance from the far end, threshold)
    for (std::size_t t = 0; t < thresholds.size(); ++t) {
        const Cut c = cut_of(frame, states, thresholds[t], options.tail, score_options.atol);
        if (c.nan)
            result[t] = thresholds[t];
        else
            order.push_back({upper ? states.size() - c.index : c.index, t});
    }
    // By growing distance the running sum never has to give a weight back. Equal distances report
    // the same sum.
    std::sort(order.begin(), order.end());
    Scaled sum = scaled_zero;
    std::size_t taken = 0;
    for (const auto &[count, t] : order) {
        for (; taken < count; ++taken)
            sum = plus(sum, states.weights[upper ? states.size() - 1 - taken : taken]);
        // The threshold's own index puts the result back in the order given.
        result[t] = reported(sum);
    }
    jobs.advance(1);
    jobs.finish();
    range = {reported.overflow, reported.underflow};
    return result;
}

std::vector<double> prodsum(const ScoreTable &table, const std::vector<double> &thresholds, const Options &options,
                            const ScoreOptions &score_options)
{
    detail::RangeCounts range;
    std::vector<double> sums = detail::score_sums(table, thresholds, options, score_options, range);
    if (options.warning)
        for (const Warning &w : detail::range_warnings(range, thresholds.size(), "sums"))
            options.warning(w);
    return sums;
}

// The list has one threshold and so one sum, which makes front() valid.
double prodsum(const ScoreTable &table, double threshold, const Options &options, const ScoreOptions &score_options)
{
    return prodsum(table, std::vector<double>{threshold}, options, score_options).front();
}

Method chosen_method(const ScoreTable &table, const std::vector<double> &thresholds, const Options &options,
                     const ScoreOptions &score_options)
{
    using namespace detail;
    check_options(options, score_options);
    const ScoreFrame &frame = ScoreFrameAccess::frame(table);
    if (options.method != Method::automatic)
        return options.method;
    // To learn the automatic choice the merge is really tried, with its time and memory, and its
    // states are then dropped.
    RoundToNearest nearest;
    Jobs jobs(options, frame.levels.size() + 1);
    States states;
    const Method method =
        chosen(frame, needed_by(frame, thresholds, options.tail, score_options.atol), options, jobs, states);
    jobs.finish();
    return method;
}

ScoreDistribution distribution(const ScoreTable &table, const Options &options, const ScoreOptions &score_options)
{
    using namespace detail;
    check_options(options, score_options);
    const ScoreFrame &frame = ScoreFrameAccess::frame(table);
    RoundToNearest nearest;
    Jobs jobs(options, frame.levels.size() + 1);
    // The distribution needs the states themselves, so it is merged whichever method the options
    // accept, and the empty Needed keeps every state.
    const States states = merged(frame, Needed{}, options, jobs);
    ScoreDistribution d;
    d.log = score_options.log;
    Reported reported{score_options.log};
    // Score i has the parts from parts_first[i] up to parts_first[i + 1], so the list is one
    // longer than the scores.
    d.parts_first.push_back(0);
    // On a lattice of integers whose sums all lie below 2^53, each sum is
    // least + j step in binary64, exactly, and is its one part.
    const double least = frame.minimum.nearest();
    double step = 0;
    if (frame.lattice && frame.step < (u128{1} << 53))
        step = std::ldexp(static_cast<double>(static_cast<uint64_t>(frame.step)), frame.least_bit);
    const double span = std::fabs(least) + static_cast<double>(states.base + states.size()) * step;
    const bool integer_sums = frame.lattice && Fixed::of(least).compare(frame.minimum) == 0 &&
                              least == std::floor(least) && step == std::floor(step) && span < 0x1p53;
    for (std::size_t i = 0; i < states.size(); ++i) {
        // Lattice points that no combination reaches have weight 0, as do products with nothing
        // left; they are no part of the distribution.
        if (states.weights[i].m == 0)
            continue;
        d.weights.push_back(reported(states.weights[i]));
        if (integer_sums) {
            // With least -3 and step 2, point 4 is the sum 5.
            const double sum = least + static_cast<double>(states.base + i) * step;
            d.scores.push_back(sum);
            d.parts.push_back(sum);
            d.parts_first.push_back(d.parts.size());
            continue;
        }
        // The nearest double, then the nearest to what is left, until
        // nothing is: each part takes at least 53 bits of what is left.
        Fixed left = sum_of(frame, states, i);
        d.scores.push_back(left.nearest());
        // The sum 2^60 + 1 gives the parts 2^60 and 1. The body runs before the test, so a sum of
        // 0 still has its one part, 0.
        do {
            const double part = left.nearest();
            d.parts.push_back(part);
            // Fixed::of takes finite numbers only, so the loop must end before the subtraction.
            if (std::isinf(part))
                break;  // a sum beyond binary64's range: its one part is an infinity
            left = left - Fixed::of(part);
        } while (!left.is_zero());
        d.parts_first.push_back(d.parts.size());
    }
    jobs.advance(1);
    jobs.finish();
    // Counted against the weights reported, without the states skipped for weight 0.
    reported.warn(options, d.weights.size(), "weights of the distribution");
    return d;
}

}
