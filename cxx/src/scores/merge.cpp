// Score tables summed level by level with equal sums merged: dense arrays over a lattice, sorted sparse sums elsewhere; tails and the distribution.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "layer/jobs.h"
#include "layer/text.h"
#include "scores/frame.h"
#include "scores/mass.h"
#include "scores/states.h"
#include "scores/tuning.h"
#include "tarvolo/scores.hpp"

namespace tarvolo {

namespace detail {

namespace {

using u128 = unsigned __int128;

using States = ScoreStates;


[[noreturn]] void refuse_memory(std::size_t bytes, std::size_t budget, std::size_t level)
{
    throw input_error("merging the score table would take " + std::to_string(bytes) +
                          " bytes of states at this level, more than the memory limit of " + std::to_string(budget) +
                          " bytes: give a larger memory_limit",
                      level);
}

// A dense level's points from `start` on, up to the next segment's start,
// share one frame, but for points of weight 0, whose frame is no matter.
struct Segment {
    std::size_t start;
    int32_t frame;
};

// Whether m[0 .. n) are all 0 or within [2^-256, 2^256), in their frame.
// Comparisons only (no rounding), two at a time.
inline bool in_range(const double *m, std::size_t n)
{
    double most = 0, least = mass_detail::top;
    std::size_t j = 0;
#if defined(__SSE2__)
    const __m128d zero = _mm_setzero_pd(), top = _mm_set1_pd(mass_detail::top);
    __m128d hi = zero, lo = top;
    for (; j + 2 <= n; j += 2) {
        const __m128d x = _mm_loadu_pd(m + j);
        hi = _mm_max_pd(hi, x);
        // Zeros count as top, which the least ignores.
        const __m128d is_zero = _mm_cmpeq_pd(x, zero);
        lo = _mm_min_pd(lo, _mm_or_pd(_mm_and_pd(is_zero, top), _mm_andnot_pd(is_zero, x)));
    }
    double h[2], l[2];
    _mm_storeu_pd(h, hi);
    _mm_storeu_pd(l, lo);
    most = std::max(h[0], h[1]);
    least = std::min(l[0], l[1]);
#endif
    for (; j < n; ++j) {
        most = std::max(most, m[j]);
        if (m[j] != 0)
            least = std::min(least, m[j]);
    }
    return most < mass_detail::top && least >= mass_detail::bottom;
}

// Appends a segment where the frame changes.
inline void mark(std::vector<Segment> &segments, std::size_t start, int32_t frame)
{
    if (segments.empty() || segments.back().frame != frame)
        segments.push_back({start, frame});
}

// One dense level: child j is the sum over the level's items i, in order,
// of parent j - step_i times weight i.  j and the parents are lattice
// points: the parents' arrays hold [parent_base, parent_base + parents),
// the children's from child_base on.
struct DenseLevel {
    static constexpr std::size_t block_points = 256;
    const double *parent_m;
    const int32_t *parent_k;
    std::size_t parent_base, parents, child_base;
    const std::vector<Segment> *parent_segments;
    const ScoreLevel *level;
    std::vector<Mass> weights;  // the level's, in frames
    double *out_m;
    int32_t *out_k;
    // Every item's weight in one frame, for the plain runs.
    bool one_weight_frame;
    std::size_t least_step, most_step;

    // Children [first, end), whose parents' frames (but for those of
    // weight 0) are all `frame`: their products and sums are those of
    // plain doubles, which never leave the normal range on the way
    // (products in [2^-512, 2^512), sums of r of them below r 2^512), and
    // each rounds as Scaled's times and plus round it: the same bits
    // (scores/mass.h).  The items' weights share one frame.
    void plain(std::size_t first, std::size_t end, int32_t frame, std::vector<Segment> &segments) const
    {
        double *out = out_m + (first - child_base);
        int32_t *out_frames = out_k + (first - child_base);
        const std::size_t count = end - first;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            const std::size_t s = static_cast<std::size_t>(level->steps[i]) + parent_base;
            // This item's children of parents in the arrays: [lo, hi), n of them.
            const std::size_t lo = std::max(first, s), hi = std::min(end, s + parents);
            const std::size_t n = hi > lo ? hi - lo : 0;
            const double w = weights[i].m;
            if (i == 0) {
                // 0 + t is t: the first term is stored, 0 where it has no parent.
                const std::size_t stored_from = n ? lo - first : count, stored_end = n ? hi - first : count;
                for (std::size_t j = 0; j < stored_from; ++j)
                    out[j] = 0;
                for (std::size_t j = stored_end; j < count; ++j)
                    out[j] = 0;
            }
            if (n == 0)
                continue;
            const double *from = parent_m + (lo - s);
            double *to = out + (lo - first);
            if (i == 0) {
                for (std::size_t j = 0; j < n; ++j)
                    to[j] = from[j] * w;
            } else {
                for (std::size_t j = 0; j < n; ++j)
                    to[j] = to[j] + from[j] * w;
            }
        }
        const int32_t k = frame + weights[0].k;
        for (std::size_t j = 0; j < count; ++j)
            out_frames[j] = k;
        if (in_range(out, count)) {
            mark(segments, first, k);
            return;
        }
        for (std::size_t j = 0; j < count; ++j) {
            const Mass r = settled(out[j], k);
            out[j] = r.m;
            out_frames[j] = r.k;
            if (r.m != 0)
                mark(segments, first + j, r.k);
        }
    }

    // Child j by the numbers' own operations.
    void mixed(std::size_t j, std::vector<Segment> &segments) const
    {
        Scaled sum = scaled_zero;
        for (std::size_t i = 0; i < level->size(); ++i) {
            const std::size_t s = static_cast<std::size_t>(level->steps[i]) + parent_base;
            if (j < s || j - s >= parents || parent_m[j - s] == 0)
                continue;
            sum = plus(sum, times(scaled_of({parent_m[j - s], parent_k[j - s]}), level->weights[i]));
        }
        const Mass r = mass_of(sum);
        out_m[j - child_base] = r.m;
        out_k[j - child_base] = r.k;
        if (r.m != 0)
            mark(segments, j, r.k);
    }

    // Children [first, end) by the parents' segments: the children of one
    // segment's parents alone, [start + most_step, next start +
    // least_step), in plain doubles, and the few between, whose parents
    // lie in two segments, by the numbers' own operations.
    void in_segments(std::size_t first, std::size_t end, std::vector<Segment> &segments) const
    {
        using i64 = int64_t;
        constexpr i64 far = i64{1} << 62;
        const std::vector<Segment> &parts = *parent_segments;
        const i64 least = static_cast<i64>(least_step), most = static_cast<i64>(most_step);
        // The last segment that starts at or before the first parent read.
        const i64 first_parent = static_cast<i64>(first) - most;
        std::size_t r = 0;
        for (std::size_t lo = 0, hi = parts.size(); lo < hi;) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (static_cast<i64>(parts[mid].start) <= first_parent) {
                r = mid;
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        std::size_t done = first;
        for (; r < parts.size(); ++r) {
            const i64 a = r == 0 ? -far : static_cast<i64>(parts[r].start);
            const i64 b = r + 1 < parts.size() ? static_cast<i64>(parts[r + 1].start) : far;
            if (a + most >= static_cast<i64>(end))
                break;
            const i64 lo = std::max<i64>(static_cast<i64>(done), a + most);
            const i64 hi = std::min<i64>(static_cast<i64>(end), b + least);
            if (lo >= hi)
                continue;
            for (; done < static_cast<std::size_t>(lo); ++done)
                mixed(done, segments);
            plain(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi), parts[r].frame, segments);
            done = static_cast<std::size_t>(hi);
        }
        for (; done < end; ++done)
            mixed(done, segments);
    }

    // Items whose weights lie in several frames: each child's terms as
    // plain doubles, with the least and the greatest of their frames; a
    // child whose terms share one frame takes the plain sum, as above, and
    // the others the numbers' own operations.
    void with_frames(std::size_t first, std::size_t end, std::vector<Segment> &segments) const
    {
        constexpr int32_t none_above = std::numeric_limits<int32_t>::max(), none_below = std::numeric_limits<int32_t>::min();
        double sum[block_points];
        int32_t least[block_points], most[block_points];
        const std::size_t count = end - first;
        for (std::size_t j = 0; j < count; ++j) {
            sum[j] = 0;
            least[j] = none_above;
            most[j] = none_below;
        }
        for (std::size_t i = 0; i < weights.size(); ++i) {
            const std::size_t s = static_cast<std::size_t>(level->steps[i]) + parent_base;
            const std::size_t lo = std::max(first, s), hi = std::min(end, s + parents);
            const double w = weights[i].m;
            const int32_t wk = weights[i].k;
            for (std::size_t j = lo; j < hi; ++j) {
                const double m = parent_m[j - s];
                const int32_t k = parent_k[j - s] + wk;
                sum[j - first] = sum[j - first] + m * w;
                least[j - first] = m != 0 && k < least[j - first] ? k : least[j - first];
                most[j - first] = m != 0 && k > most[j - first] ? k : most[j - first];
            }
        }
        for (std::size_t j = 0; j < count; ++j) {
            if (least[j] == most[j]) {
                const Mass r = settled(sum[j], least[j]);
                out_m[first + j - child_base] = r.m;
                out_k[first + j - child_base] = r.k;
                mark(segments, first + j, r.k);
            } else if (least[j] == none_above) {
                out_m[first + j - child_base] = 0;
                out_k[first + j - child_base] = 0;
            } else {
                mixed(first + j, segments);
            }
        }
    }

    void piece(std::size_t first, std::size_t end, std::vector<Segment> &segments) const
    {
        if (one_weight_frame) {
            in_segments(first, end, segments);
            return;
        }
        for (std::size_t b = first; b < end; b += block_points)
            with_frames(b, std::min(end, b + block_points), segments);
    }
};

States dense_states(const ScoreFrame &frame, const Needed &needed, const Options &options, Jobs &jobs)
{
    const std::size_t budget = score_budget(options);
    const std::size_t bytes = 2 * frame.points * (sizeof(double) + sizeof(int32_t));
    if (bytes > budget)
        refuse_memory(bytes, budget, frame.levels.size() - 1);
    if (needed.to_active && needed.to.negative())
        return {};
    // The lattice points that some threshold can still take: from `from`
    // (less the most the levels after can add) up to `to`.
    const u128 step = frame.step;
    const auto point = [step](const Fixed &d, bool up) -> std::size_t {
        // Within [0, largest + 1], below 2^127.
        return step ? static_cast<std::size_t>(up ? (low_128(d) + step - 1) / step : low_128(d) / step) : 0;
    };
    const std::size_t from = needed.from_active ? point(needed.from, true) : 0;
    const std::size_t to = needed.to_active && needed.to.compare(frame.largest) < 0 ? point(needed.to, false) : frame.points - 1;
    std::vector<std::size_t> after(frame.levels.size() + 1, 0);  // the most steps the levels from l on add
    for (std::size_t l = frame.levels.size(); l-- > 0;)
        after[l] = after[l + 1] + static_cast<std::size_t>(frame.levels[l].steps.back());
    // Two levels' points, the parents' and the children's, in turn.
    std::vector<double> now_m, next_m;
    std::vector<int32_t> now_k, next_k;
    now_m.reserve(frame.points);
    now_k.reserve(frame.points);
    next_m.reserve(frame.points);
    next_k.reserve(frame.points);
    now_m.assign(1, 1.0);
    now_k.assign(1, 0);
    std::size_t base = 0;
    std::vector<Segment> now_segments = {{0, 0}}, next_segments;
    std::vector<std::vector<Segment>> piece_segments;
    for (std::size_t l = 0; l < frame.levels.size(); ++l) {
        const ScoreLevel &level = frame.levels[l];
        DenseLevel d;
        d.level = &level;
        for (const Scaled &w : level.weights)
            d.weights.push_back(mass_of(w));
        d.least_step = static_cast<std::size_t>(level.steps.front());
        d.most_step = static_cast<std::size_t>(level.steps.back());
        d.one_weight_frame = std::all_of(d.weights.begin(), d.weights.end(),
                                         [&d](const Mass &w) { return w.k == d.weights[0].k; });
        // The children: those the parents reach, and some threshold can
        // still take.
        const std::size_t first = std::max(base + d.least_step, from > after[l + 1] ? from - after[l + 1] : 0);
        const std::size_t end = std::min(base + now_m.size() + d.most_step, to + 1);
        if (first >= end)
            return {};  // no combination passes any threshold
        const std::size_t n = end - first;
        next_m.resize(n);
        next_k.resize(n);
        d.parent_m = now_m.data();
        d.parent_k = now_k.data();
        d.parent_base = base;
        d.parents = now_m.size();
        d.parent_segments = &now_segments;
        d.child_base = first;
        d.out_m = next_m.data();
        d.out_k = next_k.data();
        constexpr std::size_t per = score_tuning::points_per_piece;
        const std::size_t work = n * level.size() * (d.one_weight_frame ? 1 : score_tuning::work_of_several_frames);
        const std::size_t pieces = work < score_tuning::work_for_threads ? 1 : (n + per - 1) / per;
        next_segments.clear();
        if (pieces == 1) {
            d.piece(first, end, next_segments);  // on the calling thread
            if (!jobs.poll())
                jobs.throw_if_stopped();
        } else {
            piece_segments.resize(pieces);
            jobs.run(pieces, [&d, &piece_segments, first, end](std::size_t p, std::size_t) {
                piece_segments[p].clear();
                d.piece(first + p * per, std::min(end, first + (p + 1) * per), piece_segments[p]);
            });
            for (std::size_t p = 0; p < pieces; ++p)
                for (const Segment &g : piece_segments[p])
                    mark(next_segments, g.start, g.frame);
        }
        // Points before the first of positive weight are 0: the first
        // segment starts with the array.
        if (next_segments.empty())
            next_segments.push_back({first, 0});
        next_segments.front().start = first;
        jobs.advance(1);
        std::swap(now_m, next_m);
        std::swap(now_k, next_k);
        std::swap(now_segments, next_segments);
        base = first;
    }
    States states;
    states.base = base;
    states.weights.reserve(now_m.size());
    for (std::size_t j = 0; j < now_m.size(); ++j)
        states.weights.push_back(scaled_of({now_m[j], now_k[j]}));
    return states;
}

// One sparse level: each item's children, in the order of their parents,
// are sorted; the streams are merged a sum at a time, the children of one
// sum added in item order (each item has at most one parent there).
void sparse_level(const States &now, const ScoreLevel &level, int words, States &next, Jobs &jobs,
                  std::size_t budget, std::size_t level_index)
{
    const std::size_t items = level.size(), parents = now.size();
    const std::size_t state_bytes = words * sizeof(uint64_t) + sizeof(Scaled);
    next.weights.clear();
    next.sums.clear();
    std::vector<std::size_t> head(items, 0);
    std::vector<uint64_t> child(items * static_cast<std::size_t>(words));
    const auto form = [&](std::size_t i) {
        if (head[i] < parents)
            add_words(&now.sums[head[i] * words], &level.offsets[i * words], &child[i * words], words);
    };
    for (std::size_t i = 0; i < items; ++i)
        form(i);
    std::vector<uint64_t> least(static_cast<std::size_t>(words));
    for (std::size_t count = 0;; ++count) {
        std::size_t first = items;
        for (std::size_t i = 0; i < items; ++i)
            if (head[i] < parents && (first == items || compare_words(&child[i * words], &child[first * words], words) < 0))
                first = i;
        if (first == items)
            break;
        std::copy(&child[first * words], &child[first * words] + words, least.begin());
        Scaled sum = scaled_zero;
        for (std::size_t i = first; i < items; ++i) {
            if (head[i] >= parents || compare_words(&child[i * words], least.data(), words) != 0)
                continue;
            sum = plus(sum, times(now.weights[head[i]], level.weights[i]));
            ++head[i];
            form(i);
        }
        next.weights.push_back(sum);
        next.sums.insert(next.sums.end(), least.begin(), least.end());
        if ((count & (score_tuning::states_between_polls - 1)) == 0) {
            if (2 * next.size() * state_bytes > budget)
                refuse_memory(2 * next.size() * state_bytes, budget, level_index);
            if (!jobs.poll())
                jobs.throw_if_stopped();
        }
    }
    if (2 * next.size() * state_bytes > budget)
        refuse_memory(2 * next.size() * state_bytes, budget, level_index);
}

// The first of the sorted sums [first, end) that is at least `bound`
// (or, `after`, above it), for a bound in [0, 2^(64 words)).
std::size_t first_sum(const States &states, std::size_t first, std::size_t end, const Fixed &bound, int words,
                      bool after)
{
    std::vector<uint64_t> b(static_cast<std::size_t>(words));
    for (int i = 0; i < words; ++i)
        b[static_cast<std::size_t>(i)] = bound.word(i);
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
    if (frame.no_weight)
        return states;
    if (frame.lattice)
        return dense_states(frame, needed, options, jobs);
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
    if (!std::isfinite(score_options.atol) || score_options.atol < 0)
        throw input_error("atol is " + number(score_options.atol) + "; it must be finite and at least 0");
}

}

// Sum a + b of `words` words each, into out.
std::size_t score_budget(const Options &options)
{
    return options.memory_limit ? options.memory_limit : default_list_bytes;
}

void add_words(const uint64_t *a, const uint64_t *b, uint64_t *out, int words)
{
    unsigned carry = 0;
    for (int i = 0; i < words; ++i) {
        const u128 t = static_cast<u128>(a[i]) + b[i] + carry;
        out[i] = static_cast<uint64_t>(t);
        carry = static_cast<unsigned>(t >> 64);
    }
}

int compare_words(const uint64_t *a, const uint64_t *b, int words)
{
    for (int i = words; i-- > 0;)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

bool sparse_states(const ScoreFrame &frame, std::size_t first_level, std::size_t end_level, const Needed &needed,
                   std::size_t most_states, const Options &options, Jobs &jobs, ScoreStates &out)
{
    const std::size_t budget = score_budget(options);
    const std::size_t words = static_cast<std::size_t>(frame.words);
    // after[l]: the most the levels from l on add to D.
    const std::size_t n = frame.levels.size();
    std::vector<Fixed> after(n + 1);
    for (std::size_t l = n; l-- > 0;) {
        Fixed most;
        const std::vector<uint64_t> &offsets = frame.levels[l].offsets;
        for (std::size_t w = 0; w < words; ++w)
            most.set_word(static_cast<int>(w), offsets[offsets.size() - words + w]);
        after[l] = after[l + 1] + most;
    }
    out = {};
    if (needed.to_active && needed.to.negative())
        return true;
    ScoreStates now, next;
    now.weights.assign(1, scaled_one);
    now.sums.assign(words, 0);
    for (std::size_t l = first_level; l < end_level; ++l) {
        sparse_level(now, frame.levels[l], frame.words, next, jobs, budget, l);
        if (most_states && next.size() > most_states)
            return false;
        // The states some threshold can still take.
        std::size_t first = 0, end = next.size();
        if (needed.from_active) {
            const Fixed least = needed.from - after[l + 1];
            if (least.compare(frame.largest) > 0)
                return true;
            if (!least.negative())
                first = first_sum(next, 0, end, least, frame.words, false);
        }
        if (needed.to_active && needed.to.compare(frame.largest) < 0)
            end = first_sum(next, first, end, needed.to, frame.words, true);
        if (first > 0 || end < next.size()) {
            next.weights.erase(next.weights.begin() + static_cast<std::ptrdiff_t>(end), next.weights.end());
            next.weights.erase(next.weights.begin(), next.weights.begin() + static_cast<std::ptrdiff_t>(first));
            next.sums.erase(next.sums.begin() + static_cast<std::ptrdiff_t>(end * words), next.sums.end());
            next.sums.erase(next.sums.begin(), next.sums.begin() + static_cast<std::ptrdiff_t>(first * words));
        }
        if (next.size() == 0)
            return true;
        jobs.advance(1);
        std::swap(now, next);
    }
    out = std::move(now);
    return true;
}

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

Reach reach_of(const ScoreFrame &frame, double threshold, Tail tail, double atol, Fixed &bound)
{
    const bool upper = tail == Tail::upper;
    if (std::isnan(threshold))
        return Reach::nan;
    if (std::isinf(threshold))
        return (threshold > 0) == upper ? Reach::none : Reach::every;  // no sum reaches +inf, every one -inf
    const int shift = frame.least_bit - Fixed::least_bit;
    // Upper: D 2^least_bit >= s - atol - minimum, D >= c.  Lower:
    // D 2^least_bit <= s + atol - minimum, D <= f.
    const Fixed t = Fixed::of(threshold), a = Fixed::of(atol);
    bound = upper ? (t - a - frame.minimum).ceil_shift(shift) : (t + a - frame.minimum).floor_shift(shift);
    if (upper) {
        if (bound.negative() || bound.is_zero())
            return Reach::every;
        return bound.compare(frame.largest) > 0 ? Reach::none : Reach::bounded;
    }
    if (bound.negative())
        return Reach::none;
    return bound.compare(frame.largest) >= 0 ? Reach::every : Reach::bounded;
}

namespace {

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
    if (end == 0)
        return {0, false};
    if (frame.lattice) {
        // Within [0, largest], below 2^127; the states from lattice point
        // states.base on.
        const u128 b = low_128(bound), step = frame.step;
        if (step == 0)
            return {upper ? 0 : end, false};
        const std::size_t point = static_cast<std::size_t>(upper ? (b + step - 1) / step : b / step + 1);
        return {std::min(end, point > states.base ? point - states.base : 0), false};
    }
    const int words = frame.words;
    std::vector<uint64_t> b(static_cast<std::size_t>(words));
    for (int i = 0; i < words; ++i)
        b[static_cast<std::size_t>(i)] = bound.word(i);
    // The first state with D >= c (upper) or D > f (lower).
    std::size_t lo = 0, hi = end;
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
    if (options.method == Method::meet)
        return Method::meet;
    if (options.method == Method::merge || frame.lattice || frame.no_weight) {
        states = merged(frame, needed, options, jobs);
        return Method::merge;
    }
    if (sparse_states(frame, 0, frame.levels.size(), needed, score_tuning::automatic_merge_states, options, jobs, states))
        return Method::merge;
    jobs.restart(frame.levels.size() + 1);
    return Method::meet;
}

// Sums as doubles or logarithms, counting those beyond binary64's range.
struct Reported {
    bool log;
    std::size_t overflow = 0, underflow = 0;
    double operator()(const Scaled &sum)
    {
        if (log)
            return log_of(sum);
        DoubleRange range;
        const double v = to_double(sum, &range);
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
        const u128 v = static_cast<u128>(states.base + i) * frame.step;
        d.set_word(0, static_cast<uint64_t>(v));
        d.set_word(1, static_cast<uint64_t>(v >> 64));
    } else {
        for (int w = 0; w < frame.words; ++w)
            d.set_word(w, states.sums[i * static_cast<std::size_t>(frame.words) + static_cast<std::size_t>(w)]);
    }
    return frame.minimum + d.shifted_left(frame.least_bit - Fixed::least_bit);
}

}

}

std::vector<double> detail::score_sums(const ScoreTable &table, const std::vector<double> &thresholds,
                                       const Options &options, const ScoreOptions &score_options, RangeCounts &range)
{
    using namespace detail;
    check_options(options, score_options);
    const ScoreFrame &frame = ScoreFrameAccess::frame(table);
    RoundToNearest nearest;
    Jobs jobs(options, frame.levels.size() + 1);
    const Needed needed = needed_by(frame, thresholds, options.tail, score_options.atol);
    States states;
    const Method method = chosen(frame, needed, options, jobs, states);
    std::vector<double> result(thresholds.size());
    Reported reported{score_options.log};
    if (method == Method::meet) {
        const std::vector<Scaled> sums = meet_sums(frame, thresholds, options.tail, score_options.atol, options, jobs);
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
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (distance from the far end, threshold)
    for (std::size_t t = 0; t < thresholds.size(); ++t) {
        const Cut c = cut_of(frame, states, thresholds[t], options.tail, score_options.atol);
        if (c.nan)
            result[t] = thresholds[t];
        else
            order.push_back({upper ? states.size() - c.index : c.index, t});
    }
    std::sort(order.begin(), order.end());
    Scaled sum = scaled_zero;
    std::size_t taken = 0;
    for (const auto &[count, t] : order) {
        for (; taken < count; ++taken)
            sum = plus(sum, states.weights[upper ? states.size() - 1 - taken : taken]);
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
    const States states = merged(frame, Needed{}, options, jobs);
    ScoreDistribution d;
    d.log = score_options.log;
    Reported reported{score_options.log};
    d.parts_first.push_back(0);
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (states.weights[i].m == 0)
            continue;
        d.weights.push_back(reported(states.weights[i]));
        // The nearest double, then the nearest to what is left, until
        // nothing is: each part takes at least 53 bits of what is left.
        Fixed left = sum_of(frame, states, i);
        d.scores.push_back(left.nearest());
        do {
            const double part = left.nearest();
            d.parts.push_back(part);
            if (std::isinf(part))
                break;  // a sum beyond binary64's range: its one part is an infinity
            left = left - Fixed::of(part);
        } while (!left.is_zero());
        d.parts_first.push_back(d.parts.size());
    }
    jobs.advance(1);
    jobs.finish();
    reported.warn(options, d.weights.size(), "weights of the distribution");
    return d;
}

}
