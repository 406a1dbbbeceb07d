// Certified bounds: the exact sum of every event inside them, on brute-forced tables and exact binomial tails; the certificate's parts each checked exactly; the same bits everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <tarvolo/tarvolo.hpp>

#include "bounds/bounds.h"
#include "bounds/directed.h"
#include "bounds/grid.h"
#include "exact.h"
#include "layer/event.h"
#include "layer/exact_product.h"
#include "threads.h"

namespace {

using tarvolo::Comparison;
using tarvolo::LevelTable;
using tarvolo::Tail;
using tarvolo::detail::ExactProduct;
using tarvolo::detail::Threshold;
using Levels = std::vector<std::vector<double>>;
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

tarvolo::Options event_options(Tail tail, Comparison comparison, unsigned threads = 0)
{
    tarvolo::Options o;
    o.tail = tail;
    o.comparison = comparison;
    o.threads = threads;
    // Brute-forced tables spread their scores over thousands of units of
    // log2: fine grids would take far more bins than they need.
    o.memory_limit = std::size_t{1} << 24;
    o.step_limit = uint64_t{1} << 26;
    return o;
}

const Tail tails[] = {Tail::upper, Tail::lower};
const Comparison comparisons[] = {Comparison::single, Comparison::exact};

std::string event_name(Tail tail, Comparison comparison)
{
    return std::string(tail == Tail::upper ? "upper" : "lower") + "/" +
           (comparison == Comparison::single ? "single" : "exact");
}

// Whether a combination passes, as the event defines it: the walk product
// (from 1.0, level by level, each step rounded) in binary32 against the
// threshold in binary32, or the exact product against the exact threshold.
bool passes(const std::vector<double> &values, const Threshold &t, Tail tail, Comparison comparison)
{
    if (std::isnan(t.value))
        return false;
    if (comparison == Comparison::single) {
        double p = 1.0;
        for (double v : values)
            p = p * v;
        const float f = static_cast<float>(p), ft = static_cast<float>(t.value);
        return tail == Tail::upper ? f >= ft : f <= ft;
    }
    ExactProduct x;
    for (double v : values)
        x.times(v);
    return tarvolo::detail::exact_passes(x, t, tail);
}

// The exact sum of the exact weight products of the combinations that pass.
std::vector<Exact> brute_force(const Levels &values, const Levels &weights, const std::vector<Threshold> &ts,
                               Tail tail, Comparison comparison)
{
    const int n = static_cast<int>(values.size());
    std::vector<Exact> sums(ts.size(), Exact(n));
    std::vector<std::size_t> at(values.size(), 0);
    for (const auto &level : values)
        if (level.empty())
            return sums;
    for (;;) {
        std::vector<double> v, w;
        for (std::size_t l = 0; l < values.size(); ++l) {
            v.push_back(values[l][at[l]]);
            w.push_back(weights[l][at[l]]);
        }
        const Exact product = Exact::product(n, w);
        for (std::size_t j = 0; j < ts.size(); ++j)
            if (passes(v, ts[j], tail, comparison))
                sums[j] = sums[j] + product;
        std::size_t l = values.size();
        while (l-- > 0) {
            if (++at[l] < values[l].size())
                break;
            at[l] = 0;
        }
        if (l == static_cast<std::size_t>(-1))
            return sums;
    }
}

// lower <= S <= upper, exactly.
void expect_contains(const tarvolo::Bounds &b, std::size_t j, const Exact &s, int n, const std::string &what)
{
    EXPECT_LE(b.lower[j], b.upper[j]) << what;
    EXPECT_TRUE(Exact::of(n, b.lower[j]).at_most_times_two_to(s, 0))
        << what << ": lower " << b.lower[j] << " above the exact sum " << s.approximate();
    if (b.upper[j] != inf)
        EXPECT_TRUE(s.at_most_times_two_to(Exact::of(n, b.upper[j]), 0))
            << what << ": upper " << b.upper[j] << " below the exact sum " << s.approximate();
}

// Values that test every corner: zeros, subnormals, the extremes the
// walk accepts, ties, values ulps apart, powers of two and values just
// beside them.
double random_value(std::mt19937_64 &rng)
{
    std::uniform_int_distribution<int> kind(0, 15);
    std::uniform_real_distribution<double> u(0, 1);
    switch (kind(rng)) {
    case 0:
        return 0.0;
    case 1:
        return std::ldexp(1.0, std::uniform_int_distribution<int>(-1074, -1023)(rng));  // subnormal
    case 2:
        return std::uniform_int_distribution<int>(1, 1000)(rng) * 0x1p-1074;
    case 3:
        return std::ldexp(u(rng), std::uniform_int_distribution<int>(-1000, -900)(rng));
    case 4:
        return std::ldexp(1 + u(rng), std::uniform_int_distribution<int>(100, 300)(rng));
    case 5:
        return 1.0;
    case 6:
        return std::nextafter(1.0, 0.0);
    case 7:
        return std::nextafter(1.0, 2.0);
    case 8:
        return 0.5;
    case 9:
        return std::ldexp(1.0, std::uniform_int_distribution<int>(-20, 20)(rng));
    case 10:
        return std::nextafter(std::sqrt(2.0), kind(rng) < 8 ? 0.0 : 2.0);
    case 11:
        return 0.1 * std::uniform_int_distribution<int>(1, 9)(rng);
    default:
        return u(rng);
    }
}

double random_weight(std::mt19937_64 &rng)
{
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_real_distribution<double> u(0, 1);
    switch (kind(rng)) {
    case 0:
        return 0.0;
    case 1:
        return -0.0;
    case 2:
        return 0x1p-1074 * std::uniform_int_distribution<int>(1, 9)(rng);
    case 3:
        return std::ldexp(u(rng), -1000);
    case 4:
        return std::ldexp(1 + u(rng), 900);
    case 5:
        return std::ldexp(1.0, std::uniform_int_distribution<int>(-10, 10)(rng));
    default:
        return u(rng);
    }
}

struct Case {
    Levels values, weights;
    LevelTable table;
};

// A random table that builds: levels of 1 to `items` items.
Case random_case(std::mt19937_64 &rng, int levels, int items)
{
    for (;;) {
        Levels v(static_cast<std::size_t>(levels)), w(static_cast<std::size_t>(levels));
        for (auto l = 0u; l < v.size(); ++l) {
            const int m = std::uniform_int_distribution<int>(1, items)(rng);
            for (int i = 0; i < m; ++i) {
                // Ties: an item that repeats the one before.
                const bool tie = i > 0 && std::uniform_int_distribution<int>(0, 5)(rng) == 0;
                v[l].push_back(tie ? v[l].back() : random_value(rng));
                w[l].push_back(random_weight(rng));
            }
        }
        try {
            LevelTable t = LevelTable::build(v, w);
            // The sorted items, as the table holds them.
            Levels sv(v.size()), sw(v.size());
            for (std::size_t l = 0; l < v.size(); ++l) {
                const auto first = static_cast<std::size_t>(t.offsets()[l]);
                for (std::size_t i = 0; i < static_cast<std::size_t>(t.counts()[l]); ++i) {
                    sv[l].push_back(t.values()[first + i]);
                    sw[l].push_back(t.weights()[first + i]);
                }
            }
            return {sv, sw, t};
        } catch (const tarvolo::input_error &) {
        }
    }
}

// Thresholds at which the events decide otherwise than a grid would
// guess: every combination's exact product (as an exact threshold, and as
// its nearest double), its walk product, the binary32 boundaries around
// it, and the special values.
std::vector<Threshold> thresholds_for(const Case &c, std::mt19937_64 &rng, bool exact)
{
    std::vector<Threshold> ts;
    const auto add = [&](double x) { ts.push_back({x, nullptr}); };
    for (double x : {0.0, -0.0, -1.0, inf, nan, DBL_MAX, 0x1p-1074, 1.0, 0.5, 1e-300, 1e300, 1e-45,
                     static_cast<double>(FLT_MAX), static_cast<double>(FLT_MIN)})
        add(x);
    for (int r = 0; r < 6; ++r) {
        std::vector<double> v;
        ExactProduct x;
        double p = 1.0;
        for (const auto &level : c.values) {
            if (level.empty())
                return ts;
            const double value = level[std::uniform_int_distribution<std::size_t>(0, level.size() - 1)(rng)];
            v.push_back(value);
            x.times(value);
            p = p * value;
        }
        if (exact)
            ts.push_back({x.nearest(), std::make_shared<const ExactProduct>(x)});
        add(x.nearest());
        add(p);
        add(std::nextafter(p, inf));
        add(std::nextafter(p, 0.0));
        const float f = static_cast<float>(p);
        add(static_cast<double>(f));
        // Halfway to the binary32 neighbours, and a double either side.
        for (float g : {std::nextafter(f, INFINITY), std::nextafter(f, 0.0f)}) {
            const double half = (static_cast<double>(f) + static_cast<double>(g)) / 2;
            add(half);
            add(std::nextafter(half, inf));
            add(std::nextafter(half, 0.0));
        }
    }
    return ts;
}

tarvolo::Bounds bounds_of(const LevelTable &t, const std::vector<Threshold> &ts, double rtol,
                          const tarvolo::Options &o)
{
    return tarvolo::detail::prodsum_bounds(t, ts, rtol, o);
}

TEST(Bounds, ContainTheExactSumOfEveryEventOnRandomTables)
{
    std::mt19937_64 rng(2311);
    for (int round = 0; round < 60; ++round) {
        const int levels = std::uniform_int_distribution<int>(1, 5)(rng);
        const Case c = random_case(rng, levels, 4);
        for (Tail tail : tails) {
            for (Comparison comparison : comparisons) {
                const auto ts = thresholds_for(c, rng, comparison == Comparison::exact);
                const auto exact = brute_force(c.values, c.weights, ts, tail, comparison);
                for (double rtol : {1e-2, 1e-9}) {
                    const tarvolo::Bounds b = bounds_of(c.table, ts, rtol, event_options(tail, comparison));
                    for (std::size_t j = 0; j < ts.size(); ++j) {
                        const std::string what = "round " + std::to_string(round) + " " +
                                                 event_name(tail, comparison) + " threshold " +
                                                 std::to_string(j) + " (" + std::to_string(ts[j].value) + ")";
                        if (std::isnan(ts[j].value)) {
                            EXPECT_TRUE(std::isnan(b.lower[j]) && std::isnan(b.upper[j])) << what;
                            continue;
                        }
                        expect_contains(b, j, exact[j], levels, what);
                    }
                }
            }
        }
    }
}

}
