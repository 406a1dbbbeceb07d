// Score tables by meet in the middle: the lower and the upper levels merged apart, each threshold's sum from one pass over both.
#include <cmath>

#include "scores/states.h"
#include "scores/tuning.h"

namespace tarvolo::detail {

namespace {

// Where to split: the first `split` levels below, the rest above, so that
// the two parts' combinations are as even as they can be (the sums the
// parts merge are at most their combinations).
std::size_t split_of(const ScoreFrame &frame)
{
    const std::size_t n = frame.levels.size();
    std::vector<double> log2_before(n + 1, 0);
    for (std::size_t l = 0; l < n; ++l)
        log2_before[l + 1] = log2_before[l] + std::log2(static_cast<double>(frame.levels[l].size()));
    std::size_t best = n / 2;
    for (std::size_t h = 1; h < n; ++h)
        if (std::fabs(2 * log2_before[h] - log2_before[n]) < std::fabs(2 * log2_before[best] - log2_before[n]))
            best = h;
    return n < 2 ? n : best;
}

}

std::vector<Scaled> meet_sums(const ScoreFrame &frame, const std::vector<double> &thresholds, Tail tail, double atol,
                              const Options &options, Jobs &jobs)
{
    std::vector<Scaled> sums(thresholds.size(), scaled_zero);
    if (frame.no_weight)
        return sums;
    const std::size_t h = split_of(frame), n = frame.levels.size();
    const int words = frame.words;
    const std::size_t w = static_cast<std::size_t>(words);
    ScoreStates lower, upper;
    sparse_states(frame, 0, h, Needed{}, 0, options, jobs, lower);
    sparse_states(frame, h, n, Needed{}, 0, options, jobs, upper);
    // The upper part's weights summed one after another from the far end
    // of the event inwards: from the top for the upper tail (tails[j], the
    // states from j on), from the bottom for the lower (the states below j).
    const bool upper_tail = tail == Tail::upper;
    const std::size_t m = upper.size();
    std::vector<Scaled> tails(m + 1, scaled_zero);
    if (upper_tail)
        for (std::size_t j = m; j-- > 0;)
            tails[j] = plus(tails[j + 1], upper.weights[j]);
    else
        for (std::size_t j = 0; j < m; ++j)
            tails[j + 1] = plus(tails[j], upper.weights[j]);
    // Each threshold alone: its jobs' sums have the same bits on any
    // number of threads.
    jobs.run(thresholds.size(), [&](std::size_t t, std::size_t) {
        Fixed bound;
        const Reach reach = reach_of(frame, thresholds[t], tail, atol, bound);
        if (reach == Reach::nan || reach == Reach::none)
            return;
        std::vector<uint64_t> b(w), pair(w);
        for (int i = 0; i < words; ++i)
            b[static_cast<std::size_t>(i)] = bound.word(i);
        // Lower states a ascending: the upper states a passes with
        // (D_a + D_b >= c, or <= f) start lower, or end lower, as D_a
        // grows: one pointer j moving down for all of them.
        std::size_t j = m;
        Scaled sum = scaled_zero;
        for (std::size_t a = 0; a < lower.size(); ++a) {
            if (reach == Reach::every) {
                j = upper_tail ? 0 : m;
            } else {
                while (j > 0) {
                    add_words(&lower.sums[a * w], &upper.sums[(j - 1) * w], pair.data(), words);
                    const int c = compare_words(pair.data(), b.data(), words);
                    if (upper_tail ? c < 0 : c <= 0)
                        break;
                    --j;
                }
            }
            sum = plus(sum, times(lower.weights[a], tails[j]));
            if ((a & (score_tuning::states_between_polls - 1)) == 0 && !jobs.poll())
                return;
        }
        sums[t] = sum;
    });
    return sums;
}

}
