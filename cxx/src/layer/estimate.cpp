// The one estimate of where work lies: how many combinations below a node, or at either side of a split, can pass.
#include "layer/estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "layer/log2.h"
#include "layer/table_internals.h"
#include "layer/tuning.h"

namespace tarvolo::detail {

Estimate::Estimate(const LevelTable &table, double log2_least)
    : counts_(table.counts()), log2_least_(log2_least), everything_(log2_least == -std::numeric_limits<double>::infinity())
{
    using T = TableInternals;
    constexpr std::size_t bins = tuning::estimate_bins;
    const std::size_t n = table.counts().size();
    const std::vector<double> &largest = T::log2_largest(table);
    double budget = -log2_least;
    for (double l : largest)
        budget += l;
    width_ = budget > 0 ? budget / bins : 1;
    log2_largest_below_.assign(n + 1, 0.0);
    for (std::size_t l = n; l-- > 0;)
        log2_largest_below_[l] = log2_largest_below_[l + 1] + largest[l];
    // The combinations of a level and those beside it whose deficits add
    // up to each bin, from those of the levels beside it.
    const auto level_step = [&](const std::vector<double> &h, std::size_t l) {
        std::vector<double> out(bins, 0);
        if (budget < 0)
            return out;
        for (std::size_t p = T::spread_first(table)[l]; p < T::spread_first(table)[l + 1]; ++p) {
            const double shift = std::floor(T::spread_deficit(table)[p] / width_);
            if (!(shift < bins))
                continue;
            for (std::size_t b = 0; b + static_cast<std::size_t>(shift) < bins; ++b)
                out[b + static_cast<std::size_t>(shift)] += h[b] * T::spread_weight(table)[p];
        }
        return out;
    };
    std::vector<double> one(bins, 0);
    one[0] = 1;
    above_.assign(n + 1, 0);
    below_.assign(n + 1, 0);
    at_most_.assign(n + 1, std::vector<double>(bins, 1.0));
    std::vector<double> h = one;
    above_[0] = 1;
    for (std::size_t l = 0; l < n; ++l) {
        h = level_step(h, l);
        for (double c : h)
            above_[l + 1] += c;
    }
    h = one;
    below_[n] = 1;
    for (std::size_t l = n; l-- > 0;) {
        h = level_step(h, l);
        double within = 0;
        for (std::size_t b = 0; b < bins; ++b) {
            below_[l] += h[b];
            within = std::min(within + h[b], tuning::most_counted);
            at_most_[l][b] = within;
        }
    }
}

double near_ties(const LevelTable &table, double log2_at, std::size_t most_steps)
{
    const std::size_t n = table.counts().size();
    if (!std::isfinite(log2_at) || n == 0)
        return 0;
    // Sums of up to n + 1 fixed-point log2s (the threshold's too), each at
    // most 1075 < 2^11 in magnitude, stay within int64.
    int fraction_bits = 40;
    while (fraction_bits >= 20 && std::ldexp(static_cast<double>(n + 1), fraction_bits + 11) >= 0x1p62)
        --fraction_bits;
    if (fraction_bits < 20)
        return 0;
    const auto fixed = [&](double log2) { return static_cast<int64_t>(std::llround(std::ldexp(log2, fraction_bits))); };
    // Each level's distinct positive values as fixed-point log2s, largest
    // first, with their items' count (its values are sorted, so equal ones
    // are neighbours); zeros never come near a positive product.
    std::vector<std::vector<std::pair<int64_t, double>>> levels(n);
    std::size_t steps = 0;
    for (std::size_t l = 0; l < n; ++l) {
        const auto first = static_cast<std::size_t>(table.offsets()[l]);
        const auto count = static_cast<std::size_t>(table.counts()[l]);
        if ((steps += count) > most_steps)
            return 0;
        for (std::size_t i = first; i < first + count; ++i) {
            const double v = table.values()[i];
            if (!(v > 0))
                break;
            const int64_t key = fixed(log2_of(v));
            if (levels[l].empty() || levels[l].back().first != key)
                levels[l].push_back({key, 0});
            levels[l].back().second += 1;
        }
        if (levels[l].empty())
            return 0;
    }
    // Each item's rounding moves a sum by at most half a unit, and products
    // within meet's relative window (some 2^-46) differ in log2 by less
    // than one more.
    const int64_t target = fixed(log2_at), slack = static_cast<int64_t>(n / 2) + 2;
    std::vector<int64_t> most_below(n + 1, 0), least_below(n + 1, 0);
    for (std::size_t l = n; l-- > 0;) {
        most_below[l] = most_below[l + 1] + levels[l].front().first;
        least_below[l] = least_below[l + 1] + levels[l].back().first;
    }
    std::vector<std::pair<int64_t, double>> sums = {{0, 1}}, next;
    for (std::size_t l = 0; l < n && !sums.empty(); ++l) {
        if ((steps += sums.size() * levels[l].size()) > most_steps)
            return 0;
        next.clear();
        for (const auto &s : sums)
            for (const auto &item : levels[l]) {
                const int64_t key = s.first + item.first;
                if (key + most_below[l + 1] >= target - slack && key + least_below[l + 1] <= target + slack)
                    next.push_back({key, s.second * item.second});
            }
        std::sort(next.begin(), next.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        sums.clear();
        for (const auto &s : next) {
            if (!sums.empty() && sums.back().first == s.first)
                sums.back().second = std::min(sums.back().second + s.second, tuning::most_counted);
            else
                sums.push_back({s.first, std::min(s.second, tuning::most_counted)});
        }
    }
    double count = 0;
    for (const auto &s : sums)
        count = std::min(count + s.second, tuning::most_counted);
    return count;
}

double Estimate::leaves_below(std::size_t level, double log2_product) const
{
    const std::vector<double> &at_most = at_most_[level];
    if (everything_)
        return at_most.back();
    const double h = log2_product + log2_largest_below_[level] - log2_least_;
    if (!(h >= 0))
        return 0;
    const double b = std::floor(h / width_);
    // At the root h equals the whole budget, so b comes to about `bins`, one past the end, and the
    // last bin answers.
    return at_most[b < static_cast<double>(at_most.size()) ? static_cast<std::size_t>(b) : at_most.size() - 1];
}


double Estimate::most_walk_ns(std::size_t level, double log2_product) const
{
    // Zeros are not among the spread's points: where everything passes,
    // they pass too.
    return most_walk_ns(counts_, level, everything_ ? INFINITY : leaves_below(level, log2_product));
}

double Estimate::most_walk_ns(const std::vector<int32_t> &counts, std::size_t level, double leaves)
{
    // The node's own scan, then the children of every level below it: at
    // most the counts' running product, and the leaves.  Each node's scan
    // ends with one test that fails, which its visit covers.  No walk gets
    // past a level without items.
    const std::size_t last = counts.size() - 1;
    double nodes = 1, combinations = 1;
    for (std::size_t l = level; l <= last; ++l) {
        if (counts[l] <= 0)
            return nodes * tuning::walk_node_ns;
        combinations *= counts[l];
        if (l == last)
            return nodes * tuning::walk_node_ns + std::min(combinations, leaves) * tuning::walk_leaf_ns;
        if (combinations >= leaves) {
            // Every level from here on holds at most `leaves` nodes.
            std::size_t reached = l;
            while (reached < last && counts[reached + 1] > 0)
                ++reached;
            nodes += leaves * static_cast<double>(std::min(reached, last - 1) - l + 1);
            return nodes * tuning::walk_node_ns + (reached == last ? leaves * tuning::walk_leaf_ns : 0);
        }
        nodes += combinations;
    }
    return nodes * tuning::walk_node_ns;
}

}
