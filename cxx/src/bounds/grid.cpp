// What certified bounds read of a table and a threshold: log2 brackets of values, each level's items as scores, the thresholds as brackets of scores.
#include "bounds/grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "layer/log2.h"
#include "layer/text.h"

namespace tarvolo::detail::bounds {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// w 2^k rounded in the direction of R, for finite w >= 0: exact unless it
// lands among the subnormals, where to_double rounds it once.
template <class R>
double weight_times_power_of_two(double w, int64_t k)
{
    return to_double<R>(times_power_of_two(scaled_mass(w), k));
}

}

LogBracket log2_bracket(const Scaled &x)
{
    if (x.m == 1)
        return {static_cast<double>(x.e), static_cast<double>(x.e)};
    // log2_of(m) for m in (1, 2): z = (m - 1)/(m + 1) carries three
    // roundings, the series' terms and sums some 20 more relative to a sum
    // below 1/2, the constant and its product two: below 28 2^-53 < 2^-48
    // in all.  Adding e rounds by half an ulp of y, below 2^-53 |y|.
    const double y = static_cast<double>(x.e) + log2_of(x.m);
    const double margin = 0x1p-46 * (1 + std::fabs(y));
    return {y - margin, y + margin};
}

LogBracket log2_bracket(double x) { return log2_bracket(scaled_mass(x)); }

void add_level(Scored &out, const std::vector<ScoredItem> &items)
{
    Level level;
    Scaled sum_lo = scaled_zero, sum_hi = scaled_zero;
    for (const ScoredItem &it : items) {
        sum_lo = plus<Down>(sum_lo, scaled_mass(it.weight));
        sum_hi = plus<Up>(sum_hi, scaled_mass(it.weight));
    }
    out.total_lo = times<Down>(out.total_lo, sum_lo);
    out.total_hi = times<Up>(out.total_hi, sum_hi);
    // The sum is below 2^(e+1), so that 2^-(e+2) brings it within
    // [1/4, 1/2]; directed roundings of the weights stay within it but
    // for steps of an ulp, below 1 whatever the count.
    level.scale = sum_hi.m == 0 ? 0 : -(sum_hi.e + 2);
    for (const ScoredItem &it : items) {
        if (it.weight == 0)
            continue;
        const double lo = weight_times_power_of_two<Down>(it.weight, level.scale),
                     hi = weight_times_power_of_two<Up>(it.weight, level.scale);
        if (it.sure) {
            level.sure_lo = rounded_sum<Down>(level.sure_lo, lo);
            level.sure_hi = rounded_sum<Up>(level.sure_hi, hi);
            continue;
        }
        level.finite.push_back({it.z_lo, it.z_hi, lo, hi});
    }
    out.scale += level.scale;
    out.levels.push_back(std::move(level));
}

Scored scored(const LevelTable &table, Tail tail)
{
    Scored out;
    out.lower_tail = tail == Tail::lower;
    const auto &counts = table.counts();
    const auto &offsets = table.offsets();
    const auto &values = table.values();
    const auto &weights = table.weights();
    std::vector<ScoredItem> items;
    for (std::size_t l = 0; l < counts.size(); ++l) {
        items.clear();
        const std::size_t first = static_cast<std::size_t>(offsets[l]);
        for (std::size_t i = 0; i < static_cast<std::size_t>(counts[l]); ++i) {
            const double v = values[first + i], w = weights[first + i];
            // Named by its value: the table holds each level sorted by
            // value, so that its place there need not be the caller's.
            if (std::isnan(w) || std::isinf(w) || w < 0)
                throw input_error(std::string("certified bounds need weights that are finite and not negative: "
                                              "the weight of the item of value ") +
                                      number(v) + " is " +
                                      (std::isnan(w) ? "NaN" : std::isinf(w) ? "infinite" : "negative (" + number(w) + ")"),
                                  l);
            ScoredItem item{0, 0, w, v == 0};
            if (w != 0 && v != 0) {
                const LogBracket b = log2_bracket(v);
                item.z_lo = out.lower_tail ? -b.hi : b.lo;
                item.z_hi = out.lower_tail ? -b.lo : b.hi;
            }
            items.push_back(item);
        }
        add_level(out, items);
    }
    return out;
}

namespace {

// Bracket of log2 of [lo, hi] (0 giving -inf).
LogBracket log2_of_range(const Scaled &lo, const Scaled &hi)
{
    return {lo.m == 0 ? -infinity : log2_bracket(lo).lo, hi.m == 0 ? -infinity : log2_bracket(hi).hi};
}

// E: how far above or below its exact product X a walk product P can be
// through the steps that land among the subnormals, where rounding errs
// by up to 2^-1075 absolutely.  With u = 2^-53 and M_i the level maxima,
// fl(y) lies within y (1 +- u) +- 2^-1075, so after the n - 1 rounded steps
// (the first, 1 v_0, is exact)
//   X (1 - u)^(n-1) - E <= P <= X (1 + u)^(n-1) + E,
//   E = 2^-1075 (1 + u)^(n-1) sum_{j=1}^{n-1} prod_{i>j} M_i.
Scaled underflow_slack(const LevelTable &table)
{
    const auto &counts = table.counts();
    const auto &offsets = table.offsets();
    const std::size_t n = counts.size();
    Scaled suffix = scaled_one, sum = scaled_zero;
    for (std::size_t j = n; j-- > 1;) {
        sum = plus<Up>(sum, suffix);
        const double largest = counts[j] > 0 ? table.values()[static_cast<std::size_t>(offsets[j])] : 0;
        suffix = times<Up>(suffix, scaled_mass(largest));
    }
    const Scaled growth = scaled_mass(1 + static_cast<double>(n) * 0x1p-52);  // >= (1 + u)^(n-1)
    return times_power_of_two(times<Up>(sum, growth), -1075);
}

}

ProductBracket product_bracket(const LevelTable &table, const Threshold &threshold, const Event &event)
{
    const Passing p = passing(threshold, event);
    ProductBracket x;
    if (event.comparison == Comparison::exact) {
        if (threshold.exact) {
            double m;
            int64_t e;
            threshold.exact->normalized(m, e);  // m within half an ulp of the exact mantissa
            if (!threshold.exact->is_zero()) {
                // Exactly m 2^e where the product has 53 bits or fewer (a
                // power of two keeps its exact logarithm); else an ulp
                // either way.
                ExactProduct back = ExactProduct::of(m);
                for (int64_t left = e; left != 0;) {
                    const int64_t s = std::max<int64_t>(-1000, std::min<int64_t>(1000, left));
                    back.times(std::ldexp(1.0, static_cast<int>(s)));
                    left -= s;
                }
                const bool exact = back.compare(*threshold.exact) == 0;
                x.lo = exact ? normalized(m, e) : normalized(scaled_detail::step<Down>(m), e);
                x.hi = exact ? normalized(m, e) : normalized(scaled_detail::step<Up>(m), e);
            }
        } else {
            x.lo = x.hi = scaled_mass(p.bound);
        }
        return x;
    }
    // The walk product P against the bound b: with n levels, from the
    // relation above, P >= b where X (1 - u)^(n-1) - E >= b, and P >= b
    // only where X (1 + u)^(n-1) + E >= b; for the lower tail the same
    // with <=.  (1 - u)^-(n-1) <= 1 + n 2^-52 and (1 + u)^-(n-1) >= 1 - n 2^-53.
    const double n = static_cast<double>(table.nlevels());
    const Scaled b = scaled_mass(p.bound), e = underflow_slack(table);
    x.hi = times<Up>(plus<Up>(b, e), scaled_mass(1 + n * 0x1p-52));
    x.lo = less(e, b) ? times<Down>(minus_at_least_zero<Down>(b, e), scaled_mass(1 - n * 0x1p-53)) : scaled_zero;
    return x;
}

ScoreThreshold score_threshold(const LevelTable &table, const Threshold &threshold, const Event &event)
{
    const Passing p = passing(threshold, event);
    if (std::isnan(threshold.value))
        return {ScoreThreshold::nan, 0, 0};
    if (p.kind == Passing::nothing)
        return {ScoreThreshold::nothing, 0, 0};
    if (p.kind == Passing::everything)
        return {ScoreThreshold::everything, 0, 0};
    const ProductBracket x = product_bracket(table, threshold, event);
    const LogBracket lo = log2_of_range(x.lo, x.lo), hi = log2_of_range(x.hi, x.hi);
    if (event.tail == Tail::upper)
        return {ScoreThreshold::grid, lo.lo, hi.hi};
    // Lower tail: pass where -log2 X >= -log2 x_lo surely, and only where
    // -log2 X >= -log2 x_hi.
    return {ScoreThreshold::grid, -hi.hi, -lo.lo};
}

}
