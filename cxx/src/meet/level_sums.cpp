// Sums over every combination of a run of levels: the levels' exact sums of weights, multiplied in double-double with an exponent of their own.
#include "meet/level_sums.h"

#include <cmath>

namespace tarvolo::detail {

namespace {

// sum 2^-e as hi + lo: hi the nearest double, lo the nearest to what it
// leaves.  The subtraction of hi is exact, so lo is rounded once.
DoubleDouble rounded(ExactSum &sum, int64_t e)
{
    const double hi = sum.value_times_power_of_two(-e);
    if (hi == 0 || !std::isfinite(hi))
        return {hi, 0.0};
    sum.add_scaled_product(-hi, 1.0, 0.0, e);
    return {hi, sum.value_times_power_of_two(-e)};
}

ScaledDoubleDouble level_sum(const LevelTable &table, std::size_t l)
{
    ExactSum level;
    const std::size_t first = static_cast<std::size_t>(table.offsets()[l]);
    for (int32_t i = 0; i < table.counts()[l]; ++i)
        level.add(table.weights()[first + static_cast<std::size_t>(i)]);
    return scaled_double_double(level);
}

// x times y, their four partial products added exactly and rounded once.
ScaledDoubleDouble times(const ScaledDoubleDouble &x, const ScaledDoubleDouble &y)
{
    ExactSum product;
    product.add_product(x.d.hi, y.d.hi, y.d.lo);
    if (x.d.lo != 0)
        product.add_product(x.d.lo, y.d.hi, y.d.lo);
    ScaledDoubleDouble r = scaled_double_double(product);
    if (r.d.hi != 0 && std::isfinite(r.d.hi))
        r.e += x.e + y.e;
    return r;
}

constexpr ScaledDoubleDouble one = {{1.0, 0.0}, 0};

}

DoubleDouble double_double(ExactSum sum) { return rounded(sum, 0); }

ScaledDoubleDouble scaled_double_double(ExactSum sum)
{
    const int64_t e = sum.exponent();
    const DoubleDouble d = rounded(sum, e);
    return d.hi == 0 || !std::isfinite(d.hi) ? ScaledDoubleDouble{d, 0} : ScaledDoubleDouble{d, e};
}

ScaledDoubleDouble product_of_level_sums(const LevelTable &table, int32_t first, int32_t end)
{
    ScaledDoubleDouble total = one;
    for (int32_t l = first; l < end; ++l)
        total = times(total, level_sum(table, static_cast<std::size_t>(l)));
    return total;
}

std::vector<ScaledDoubleDouble> sums_below(const LevelTable &table)
{
    const std::size_t n = table.counts().size();
    std::vector<ScaledDoubleDouble> below(n + 1, one);
    for (std::size_t l = n; l-- > 0;)
        below[l] = times(level_sum(table, l), below[l + 1]);
    return below;
}

}
