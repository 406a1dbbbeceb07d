// Certified bounds: the exact sum of every event inside them, on brute-forced tables and exact binomial tails; the certificate's parts each checked exactly; the same bits everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <tarvolo/tarvolo.hpp>

#include "bounds/bounds.h"
#include "layer/front.h"
#include "layer/scaled.h"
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

tarvolo::Options event_options(Tail tail, Comparison comparison, unsigned threads = 0, bool limited = true)
{
    tarvolo::Options o;
    o.tail = tail;
    o.comparison = comparison;
    o.threads = threads;
    if (!limited)
        return o;
    // Brute-forced tables spread their scores over thousands of units of
    // log2: fine grids would take far more bins than they need.
    o.memory_limit = std::size_t{1} << 22;
    o.step_limit = uint64_t{1} << 24;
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
    if (b.upper[j] != inf) {
        EXPECT_TRUE(s.at_most_times_two_to(Exact::of(n, b.upper[j]), 0))
            << what << ": upper " << b.upper[j] << " below the exact sum " << s.approximate();
    }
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

// The sorted items of a built table, as it holds them.
Case sorted_case(const Levels &v, const Levels &w)
{
    LevelTable t = LevelTable::build(v, w);
    Levels sv(v.size()), sw(v.size());
    for (std::size_t l = 0; l < v.size(); ++l) {
        const auto first = static_cast<std::size_t>(t.offsets()[l]);
        for (std::size_t i = 0; i < static_cast<std::size_t>(t.counts()[l]); ++i) {
            sv[l].push_back(t.values()[first + i]);
            sw[l].push_back(t.weights()[first + i]);
        }
    }
    return {sv, sw, t};
}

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
            return sorted_case(v, w);
        } catch (const tarvolo::input_error &) {
        }
    }
}

// The calls a test makes of `count` thresholds, as their indices: all at
// once, then `alone` of them drawn one by one, each in a call of its own
// (a threshold alone lets the bounds drop bins that another's sum keeps).
std::vector<std::vector<std::size_t>> threshold_calls(std::size_t count, int alone, std::mt19937_64 &rng)
{
    std::vector<std::vector<std::size_t>> calls(1);
    for (std::size_t j = 0; j < count; ++j)
        calls[0].push_back(j);
    for (int x = 0; x < alone; ++x)
        calls.push_back({std::uniform_int_distribution<std::size_t>(0, count - 1)(rng)});
    return calls;
}

// The thresholds of one call.
std::vector<Threshold> thresholds_at(const std::vector<Threshold> &ts, const std::vector<std::size_t> &call)
{
    std::vector<Threshold> some;
    for (std::size_t j : call)
        some.push_back(ts[j]);
    return some;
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
    return tarvolo::detail::certified_bounds(t, ts, rtol, o);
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

// Binomial tails: N levels of values 2 and 1 with weights 1/4 and 3/4,
// whose scores are on every grid.  The product is 2^k for k twos, and the
// exact sum at 2^j is sum over k of C(N, k) 3^(N - k) / 4^N for k >= j
// (upper) or k <= j (lower).  The bounds must hold it and meet within
// their rounding bound.
TEST(Bounds, BinomialTailsOfUpTo1000TrialsAreExactAndTight)
{
    for (int N : {1, 7, 100, 1000}) {
        Levels values(static_cast<std::size_t>(N), {2.0, 1.0}), weights(static_cast<std::size_t>(N), {0.25, 0.75});
        const LevelTable t = LevelTable::build(values, weights);
        // C(N, k) 3^(N - k) for every k, by the recurrence row by row.
        std::vector<Exact> row(1, Exact::of(1, 1.0));
        for (int n = 0; n < N; ++n) {
            std::vector<Exact> next(row.size() + 1, Exact(1));
            for (std::size_t k = 0; k < row.size(); ++k) {
                next[k] = next[k] + row[k].times(3);
                next[k + 1] = next[k + 1] + row[k];
            }
            row = next;
        }
        std::vector<int> js = {0, 1, N / 4, N / 2, N - 1, N};
        for (Tail tail : tails) {
            for (Comparison comparison : comparisons) {
                std::vector<double> ts;
                std::vector<int> at;
                for (int j : js) {
                    if (j < 0 || j > N || (comparison == Comparison::single && j > 120))
                        continue;
                    ts.push_back(std::ldexp(1.0, j));
                    at.push_back(j);
                }
                const tarvolo::Bounds b = tarvolo::prodsum_bounds(t, ts, 1e-9, event_options(tail, comparison));
                for (std::size_t x = 0; x < ts.size(); ++x) {
                    Exact s(1);
                    for (int k = 0; k <= N; ++k)
                        if (tail == Tail::upper ? k >= at[x] : k <= at[x])
                            s = s + row[static_cast<std::size_t>(k)];
                    const std::string what = "N " + std::to_string(N) + " " + event_name(tail, comparison) +
                                             " at 2^" + std::to_string(at[x]);
                    EXPECT_TRUE(Exact::of(1, b.lower[x]).at_most_times_two_to(s, 2 * N)) << what;
                    EXPECT_TRUE(s.at_most_times_two_to(Exact::of(1, b.upper[x]), -2 * N)) << what;
                    // Below binary64's normal range the doubles cannot meet.
                    if (b.upper[x] < 1e-290)
                        continue;
                    // The rounding bound: some 3N + 64 roundings a chain.
                    const double tol = (3.0 * N + 64) * 0x1p-51;
                    EXPECT_LE(b.upper[x] - b.lower[x], tol * b.upper[x]) << what << ": " << b.lower[x] << " "
                                                                         << b.upper[x];
                    EXPECT_TRUE(b.converged[x]) << what;
                }
            }
        }
    }
}

// 2^-j as an exact product of doubles, for thresholds below binary64's range.
Threshold two_to_minus(int j)
{
    ExactProduct p;
    for (int left = j; left > 0; left -= std::min(left, 1000))
        p.times(std::ldexp(1.0, -std::min(left, 1000)));
    return {p.nearest(), std::make_shared<const ExactProduct>(p)};
}

// Tables whose bins are dropped, against an exact distribution: values
// powers of two far apart (the grid is exact, the window wide), zeros in
// some levels, dyadic weights; the exact sum by dynamic programming over
// the exponents.  Both tails, so that bins go at both ends.
TEST(Bounds, DroppedBinsAreCoveredByTheirSlack)
{
    const int N = 40;
    Levels values, weights;
    std::mt19937_64 rng(7);
    for (int l = 0; l < N; ++l) {
        // Values 3/4 times powers of two: off every grid, so that the
        // grid is refined and bins dropped, while the exponents alone
        // decide.
        if (l % 7 == 3) {
            values.push_back({0.75, 0.75 * 0x1p-40, 0.0});
            weights.push_back({0.5, 0.375, 0.125});
        } else {
            const int e = std::uniform_int_distribution<int>(200, 300)(rng);
            values.push_back({0.75, 0.75 * 0x1p-3, 0.75 * std::ldexp(1.0, -e)});
            weights.push_back({0.5, 0.25, 0.25});
        }
    }
    const LevelTable t = LevelTable::build(values, weights);
    // dist[e]: 8^N times the weight of the combinations of positive
    // product 2^-e; zero: of those with a zero.
    std::vector<Exact> dist(1, Exact::of(1, 1.0));
    Exact zero(1);
    for (int l = 0; l < N; ++l) {
        std::vector<Exact> next(dist.size() + 301, Exact(1));
        zero = zero.times(8);
        for (std::size_t e = 0; e < dist.size(); ++e) {
            for (std::size_t i = 0; i < values[static_cast<std::size_t>(l)].size(); ++i) {
                const double v = values[static_cast<std::size_t>(l)][i];
                const uint32_t w = static_cast<uint32_t>(weights[static_cast<std::size_t>(l)][i] * 8);
                if (v == 0) {
                    zero = zero + dist[e].times(w);
                    continue;
                }
                int x;
                std::frexp(v / 0.75, &x);
                next[e + static_cast<std::size_t>(1 - x)] = next[e + static_cast<std::size_t>(1 - x)] + dist[e].times(w);
            }
        }
        while (!next.empty() && next.back().approximate() == 0)
            next.pop_back();
        dist = next;
    }
    for (Tail tail : tails) {
        std::vector<Threshold> ts;
        std::vector<int> at;
        for (int j : {30, 300, 1500, 3000, 6000}) {
            // 0.75^N 2^-j 1.25: above the products of exponent
            // sum j, which pass the lower tail and fail the upper.  (At the
            // ties themselves the bounds hold but cannot meet: no bracket
            // of an irrational logarithm tells equality.)
            ExactProduct p = *two_to_minus(j).exact;
            for (int l = 0; l < N; ++l)
                p.times(0.75);
            p.times(1.25);
            ts.push_back({p.nearest(), std::make_shared<const ExactProduct>(p)});
            at.push_back(j);
        }
        for (double rtol : {1e-2, 1e-6}) {
            const tarvolo::Bounds b = bounds_of(t, ts, rtol, event_options(tail, Comparison::exact, 0, false));
            for (std::size_t x = 0; x < ts.size(); ++x) {
                Exact s(1);
                for (std::size_t e = 0; e < dist.size(); ++e)
                    if (tail == Tail::upper ? static_cast<int>(e) < at[x] : static_cast<int>(e) >= at[x])
                        s = s + dist[e];
                if (tail == Tail::lower)
                    s = s + zero;
                const std::string what = std::string(tail == Tail::upper ? "upper" : "lower") + " at 2^-" +
                                         std::to_string(at[x]) + ", rtol " + std::to_string(rtol);
                EXPECT_TRUE(Exact::of(1, b.lower[x]).at_most_times_two_to(s, 3 * N)) << what << " " << b.lower[x];
                EXPECT_TRUE(s.at_most_times_two_to(Exact::of(1, b.upper[x]), -3 * N)) << what << " " << b.upper[x];
                EXPECT_TRUE(b.converged[x]) << what;
                EXPECT_LE(b.upper[x] - b.lower[x], rtol * b.upper[x]) << what;
            }
        }
    }
}

// A sum whose only combination lies among the subnormals of the bins'
// scale: the weights of the others are 2^600 times larger, so that its
// bins round to 0, and only the count of such roundings bounds it.
TEST(Bounds, SumsAmongTheSubnormalsOfTheBinsAreBounded)
{
    const LevelTable t = LevelTable::build(Levels(3, {1.0, 0.5}), Levels(3, {0x1p300, 0x1p-300}));
    for (Comparison comparison : comparisons) {
        const tarvolo::Bounds b =
            tarvolo::prodsum_bounds(t, {0.125, 0.25}, 1e-6, event_options(Tail::lower, comparison, 0, false));
        EXPECT_LE(b.lower[0], 0x1p-900);
        EXPECT_GE(b.upper[0], 0x1p-900);
        EXPECT_LE(b.lower[1], 0x1p-900 + 3 * 0x1p-300);
        EXPECT_GE(b.upper[1], 0x1p-900 + 3 * 0x1p-300);
    }
}

// An exact threshold whose mantissa rounds to a power of two, just above
// or below products of powers of two: only its ulp steps keep them apart.
TEST(Bounds, ExactThresholdsBesideGridPoints)
{
    const LevelTable t = LevelTable::build(Levels(10, {1.0, 0.5}), Levels(10, {0.5, 0.5}));
    ExactProduct below = ExactProduct::of(0x1p-5);
    below.times(1 + 0x1p-31);
    below.times(1 - 0x1p-31);  // 2^-5 (1 - 2^-62)
    const std::vector<Threshold> ts = {{below.nearest(), std::make_shared<const ExactProduct>(below)}};
    // Lower tail: products at most 2^-5 (1 - 2^-62) are those of 6 halves
    // or more: (C(10,6) + ... + C(10,10)) / 2^10 = 386 / 1024.
    const tarvolo::Bounds b = bounds_of(t, ts, 1e-9, event_options(Tail::lower, Comparison::exact, 0, false));
    EXPECT_LE(b.lower[0], 386.0 / 1024);
    EXPECT_GE(b.upper[0], 386.0 / 1024);
    const tarvolo::Bounds u = bounds_of(t, ts, 1e-9, event_options(Tail::upper, Comparison::exact, 0, false));
    // Upper tail: at least 2^-5 (1 - 2^-62): 5 halves or fewer, 638 / 1024.
    EXPECT_LE(u.lower[0], 638.0 / 1024);
    EXPECT_GE(u.upper[0], 638.0 / 1024);
}

// Sign tests, each a level of the p-values P(X >= k) of a Binomial(m, 1/2)
// count and their null probabilities: the tables users bring.
LevelTable sign_tests(int count, unsigned seed)
{
    std::mt19937_64 rng(seed);
    Levels values, weights;
    for (int l = 0; l < count; ++l) {
        const int m = std::uniform_int_distribution<int>(3, 10)(rng);
        std::vector<double> choose(static_cast<std::size_t>(m) + 1, 1);
        for (int k = 1; k <= m; ++k)
            choose[static_cast<std::size_t>(k)] = choose[static_cast<std::size_t>(k) - 1] * (m - k + 1) / k;
        std::vector<double> v, w;
        for (int k = 0; k <= m; ++k) {
            double tail = 0;
            for (int j = k; j <= m; ++j)
                tail += choose[static_cast<std::size_t>(j)];
            v.push_back(std::ldexp(tail, -m));
            w.push_back(std::ldexp(choose[static_cast<std::size_t>(k)], -m));
        }
        values.push_back(v);
        weights.push_back(w);
    }
    return LevelTable::build(values, weights);
}

TEST(Bounds, NarrowerAsRtolFalls)
{
    const LevelTable t = sign_tests(40, 3);
    for (Tail tail : tails) {
        const std::vector<double> ts = {1e-20, 1e-12, 1e-6};
        double last[3] = {inf, inf, inf};
        // Three decades: a fourth costs ten times the three, and a
        // minute and more under the thread sanitizer on two cores.
        for (double rtol : {1e-1, 1e-2, 1e-3}) {
            const tarvolo::Bounds b =
                tarvolo::prodsum_bounds(t, ts, rtol, event_options(tail, Comparison::exact, 0, false));
            for (std::size_t j = 0; j < ts.size(); ++j) {
                const double width = b.upper[j] - b.lower[j];
                EXPECT_TRUE(b.converged[j]) << rtol;
                EXPECT_LE(width, rtol * b.upper[j]) << rtol;
                EXPECT_LE(width, last[j]) << rtol;
                EXPECT_GT(b.lower[j], 0);
                last[j] = width;
            }
        }
    }
}

TEST(Bounds, SameBitsOnAnyNumberOfThreads)
{
    const LevelTable t = sign_tests(30, 5);
    std::vector<double> ts;
    for (int i = 0; i < 8; ++i)
        ts.push_back(std::pow(10.0, -1 - i));
    for (Tail tail : tails) {
        for (Comparison comparison : comparisons) {
            const tarvolo::Bounds one =
                tarvolo::prodsum_bounds(t, ts, 1e-2, event_options(tail, comparison, 1, false));
            for (unsigned threads : {2u, 8u}) {
                const tarvolo::Bounds b =
                    tarvolo::prodsum_bounds(t, ts, 1e-2, event_options(tail, comparison, threads, false));
                for (std::size_t j = 0; j < ts.size(); ++j) {
                    EXPECT_EQ(std::memcmp(&one.lower[j], &b.lower[j], sizeof(double)), 0) << threads;
                    EXPECT_EQ(std::memcmp(&one.upper[j], &b.upper[j], sizeof(double)), 0) << threads;
                    EXPECT_EQ(one.converged[j], b.converged[j]);
                }
            }
            // And one threshold alone has the bits it has among others.
            const tarvolo::Bounds alone =
                tarvolo::prodsum_bounds(t, {ts[7]}, 1e-2, event_options(tail, comparison, 3, false));
            EXPECT_LE(alone.lower[0], alone.upper[0]);
        }
    }
}

TEST(Bounds, RefusesWhatTheyCannotBound)
{
    const LevelTable t = LevelTable::build(Levels{{1, 0.5}}, Levels{{0.5, 0.5}});
    for (double rtol : {0.0, -1.0, 1.0, 2.0, nan, inf})
        EXPECT_THROW(tarvolo::prodsum_bounds(t, {0.5}, rtol), tarvolo::input_error) << rtol;
    const LevelTable raw = LevelTable::raw({2}, {1, 0.5}, {0.5, 0.5}, {1});
    EXPECT_THROW(tarvolo::prodsum_bounds(raw, {0.5}), tarvolo::input_error);
    // The bad weight named by its level and its item's value: the table
    // holds the level sorted, so that the item's place there is not the
    // caller's (here the caller's first item is the table's last).
    for (double w : {-1.0, -0x1p-1074, nan, inf}) {
        const LevelTable bad = LevelTable::build(Levels{{1, 0.5}, {0.125, 1, 0.25}}, Levels{{0.5, 0.5}, {w, 0.25, 0.5}});
        try {
            tarvolo::prodsum_bounds(bad, {0.5}, 1e-6, event_options(Tail::upper, Comparison::exact));
            FAIL() << "weight " << w << " accepted";
        } catch (const tarvolo::input_error &e) {
            EXPECT_EQ(e.level(), 1u);
            EXPECT_EQ(e.item(), tarvolo::input_error::npos);
            EXPECT_NE(std::string(e.what()).find("the item of value 0.125 is"), std::string::npos) << e.what();
        }
    }
    // NaN thresholds give NaN; the others their bounds, -0.0 weights as 0.
    const LevelTable z = LevelTable::build(Levels{{1, 0.5}}, Levels{{-0.0, 0.5}});
    const tarvolo::Bounds b = tarvolo::prodsum_bounds(z, {nan, 0.5, 2.0});
    EXPECT_TRUE(std::isnan(b.lower[0]) && std::isnan(b.upper[0]));
    EXPECT_LE(b.lower[1], 0.5);
    EXPECT_GE(b.upper[1], 0.5);
    EXPECT_LE(b.upper[1] - b.lower[1], 1e-14);
    EXPECT_EQ(b.lower[2], 0.0);
    EXPECT_LE(b.upper[2], 1e-300);
    EXPECT_TRUE(tarvolo::prodsum_bounds(z, {}).lower.empty());
}

// The certificate's parts on their own, exactly.

// 2^a <= x^(2^q) for x a double, exactly: a <= log2 x on the grid of
// step 2^-q.
bool grid_below(int64_t a, double x, int q)
{
    ExactProduct p;
    for (int i = 0; i < (1 << q); ++i)
        p.times(x);
    ExactProduct two;
    int64_t left = a;
    while (left != 0) {
        const int64_t s = std::max<int64_t>(-1000, std::min<int64_t>(1000, left));
        two.times(std::ldexp(1.0, static_cast<int>(s)));
        left -= s;
    }
    return two.compare(p) <= 0;
}

TEST(Bounds, LogBracketsHoldTheLogOfEveryValue)
{
    // Values nearest to 2^(j / 2^q), where log2_of lands on a grid point
    // that the exact logarithm misses, and a double either side; powers of
    // two exactly; subnormals and extremes.
    const int q = 5;
    std::vector<double> xs = {0x1p-1074, 3 * 0x1p-1074, 0x1p-1022, DBL_MAX, 1.0, 0.5, 2.0, 0x1p1023};
    for (int j = -40000; j <= 32000; j += 997)
        for (double x : {std::exp2(j / 32.0)})
            for (double y : {x, std::nextafter(x, 0.0), std::nextafter(x, inf)})
                if (y > 0 && y < inf)
                    xs.push_back(y);
    for (int j = 1; j < 64; ++j) {
        const double x = std::exp2(j / 32.0);
        xs.push_back(x);
        xs.push_back(std::nextafter(x, 0.0));
        xs.push_back(std::nextafter(x, inf));
    }
    for (double x : xs) {
        const tarvolo::detail::bounds::LogBracket b = tarvolo::detail::bounds::log2_bracket(x);
        const int64_t lo = static_cast<int64_t>(std::floor(std::ldexp(b.lo, q)));
        const int64_t hi = static_cast<int64_t>(std::ceil(std::ldexp(b.hi, q)));
        EXPECT_TRUE(grid_below(lo, x, q)) << x;
        // x^(2^q) <= 2^hi: the reciprocal's exponent, checked as above with 1/x's product.
        ExactProduct p;
        for (int i = 0; i < (1 << q); ++i)
            p.times(x);
        ExactProduct two;
        int64_t left = hi;
        while (left != 0) {
            const int64_t s = std::max<int64_t>(-1000, std::min<int64_t>(1000, left));
            two.times(std::ldexp(1.0, static_cast<int>(s)));
            left -= s;
        }
        EXPECT_LE(p.compare(two), 0) << x;
        int unused;
        if (std::frexp(x, &unused) == 0.5) {
            EXPECT_EQ(b.lo, b.hi) << x;
        }
    }
}

ExactProduct exact_of(const tarvolo::detail::Scaled &b)
{
    ExactProduct p = ExactProduct::of(b.m);
    if (b.m == 0)
        return p;
    int64_t left = b.e;
    while (left != 0) {
        const int64_t s = std::max<int64_t>(-1000, std::min<int64_t>(1000, left));
        p.times(std::ldexp(1.0, static_cast<int>(s)));
        left -= s;
    }
    return p;
}

// For the single comparison, the bracket of products holds the walk's
// decisions: on tables whose walk products round away from the exact ones
// across the bound, and underflow and regrow.
TEST(Bounds, ProductBracketsHoldTheWalksDecisions)
{
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> ulps(-40, 40);
    int across = 0;
    for (int round = 0; round < 400; ++round) {
        const bool underflow = round % 4 == 0;
        Levels values(4), weights(4, {1.0});
        for (std::size_t l = 0; l < 4; ++l) {
            double v = 1 + ulps(rng) * 0x1p-52;
            if (underflow)
                v = l == 0 ? 0x1p-1000 * v : l == 1 ? std::ldexp(v * (1 + 0.25 * ulps(rng) / 40), -70 - std::uniform_int_distribution<int>(0, 8)(rng)) : l == 2 ? std::ldexp(v, 900) : v;
            values[l] = {v};
        }
        const LevelTable t = LevelTable::build(values, weights);
        double p = 1;
        ExactProduct x;
        for (const auto &level : values) {
            p = p * level[0];
            x.times(level[0]);
        }
        const int walk_vs_exact = x.compare(p);
        across += walk_vs_exact != 0;
        for (Tail tail : tails) {
            const tarvolo::detail::Event event{tail, Comparison::single};
            // The bound at the walk product itself, and at the exact one.
            for (double b : {p, x.nearest(), std::nextafter(p, inf), std::nextafter(p, 0.0)}) {
                const Threshold th{b, nullptr};
                const tarvolo::detail::Passing pass = tarvolo::detail::passing(th, event);
                if (pass.kind != tarvolo::detail::Passing::beyond)
                    continue;
                const auto br = tarvolo::detail::bounds::product_bracket(t, th, event);
                const bool passes_walk = tail == Tail::upper ? p >= pass.bound : p <= pass.bound;
                const ExactProduct lo = exact_of(br.lo), hi = exact_of(br.hi);
                if (tail == Tail::upper) {
                    if (passes_walk) {
                        EXPECT_GE(x.compare(lo), 0) << round << " " << p;
                    }
                    if (x.compare(hi) >= 0) {
                        EXPECT_TRUE(passes_walk) << round;
                    }
                } else {
                    if (passes_walk) {
                        EXPECT_LE(x.compare(hi), 0) << round << " " << p;
                    }
                    if (x.compare(lo) <= 0) {
                        EXPECT_TRUE(passes_walk) << round;
                    }
                }
            }
        }
    }
    EXPECT_GT(across, 100);
}

// The same at bounds that the walk product meets exactly: halfway points
// of binary32 (its last bit even), reached by walks that round across
// them, and walks that underflow, round, and regrow.
void expect_bracket_holds(const Levels &values, double threshold, Tail tail)
{
    const LevelTable t = LevelTable::build(values, Levels(values.size(), {1.0}));
    double p = 1;
    ExactProduct x;
    for (const auto &level : values) {
        p = p * level[0];
        x.times(level[0]);
    }
    const tarvolo::detail::Event event{tail, Comparison::single};
    const Threshold th{threshold, nullptr};
    const tarvolo::detail::Passing pass = tarvolo::detail::passing(th, event);
    ASSERT_EQ(pass.kind, tarvolo::detail::Passing::beyond);
    const auto br = tarvolo::detail::bounds::product_bracket(t, th, event);
    const bool passes_walk = tail == Tail::upper ? p >= pass.bound : p <= pass.bound;
    if (tail == Tail::upper) {
        if (passes_walk) {
            EXPECT_GE(x.compare(exact_of(br.lo)), 0) << p << " " << x.nearest();
        }
        if (x.compare(exact_of(br.hi)) >= 0) {
            EXPECT_TRUE(passes_walk);
        }
    } else {
        if (passes_walk) {
            EXPECT_LE(x.compare(exact_of(br.hi)), 0) << p << " " << x.nearest();
        }
        if (x.compare(exact_of(br.lo)) <= 0) {
            EXPECT_TRUE(passes_walk);
        }
    }
}

TEST(Bounds, ProductBracketsHoldAtTheBoundItself)
{
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> ulps(-1000, 1000);
    int met = 0;
    for (int round = 0; round < 4000 && met < 40; ++round) {
        // f a binary32 value of even last bit; H halfway below it (the
        // upper tail's bound) or above it (the lower tail's).
        const float f = static_cast<float>(std::ldexp(1 + 2 * std::uniform_int_distribution<int>(0, 1 << 21)(rng) * 0x1p-23, -3));
        const Tail tail = round % 2 ? Tail::upper : Tail::lower;
        const double H = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, tail == Tail::upper ? 0.0f : 1.0f))) / 2;
        // Seven levels, the walk rounding onto H.
        Levels v(7);
        double rest = 1;
        for (std::size_t l = 1; l < v.size(); ++l) {
            v[l] = {1 + ulps(rng) * 0x1p-52};
            rest = rest * v[l][0];
        }
        v[0] = {H / rest};
        double p = 1;
        ExactProduct x;
        for (const auto &level : v) {
            p = p * level[0];
            x.times(level[0]);
        }
        if (p != H)
            continue;
        // The walk rounded onto H from the side where the exact product fails.
        if (tail == Tail::upper ? x.compare(H) >= 0 : x.compare(H) <= 0)
            continue;
        ++met;
        expect_bracket_holds(v, static_cast<double>(f), tail);
    }
    EXPECT_GE(met, 20);
    // Underflow: 2^-1000 times 1.5 2^-74 is 1.5 2^-1074, a tie that rounds
    // to 2^-1073; times 2^1000 the walk has 2^-73, the exact product 0.75
    // 2^-73.  And 2.5 2^-1074 rounds to 2^-1073 below it.
    expect_bracket_holds({{0x1p-1000}, {1.5 * 0x1p-74}, {0x1p1000}}, 0x1p-73, Tail::upper);
    expect_bracket_holds({{0x1p-1000}, {2.5 * 0x1p-74}, {0x1p1000}}, 0x1p-73, Tail::lower);
}

// Progress reaches its total once, at the end; a cancel ends a long call
// soon, leaving no thread behind.
TEST(Bounds, ProgressAndCancellation)
{
    const LevelTable t = sign_tests(60, 9);
    tarvolo::Options o = event_options(Tail::lower, Comparison::exact, 4, false);
    std::size_t calls = 0, last_done = 0, last_total = 0;
    o.progress_interval_ms = 1;
    o.progress = [&](std::size_t done, std::size_t total) {
        ++calls;
        EXPECT_LE(done, total);
        last_done = done;
        last_total = total;
        return true;
    };
    // A sum of about 0.16, whose bounds take a dozen passes.
    tarvolo::prodsum_bounds(t, {1e-20}, 1e-3, o);
    EXPECT_GT(calls, 1u);
    EXPECT_EQ(last_done, last_total);
    EXPECT_GT(last_total, 0u);

    using Clock = std::chrono::steady_clock;
    const LevelTable big = sign_tests(2000, 9);
    const std::size_t before = settled_threads();
    for (unsigned threads : {1u, 4u}) {
        tarvolo::Options c = event_options(Tail::lower, Comparison::exact, threads, false);
        const auto start = Clock::now();
        Clock::time_point asked;
        c.progress = [&](std::size_t, std::size_t) {
            if (Clock::now() - start < std::chrono::milliseconds(300))
                return true;
            asked = Clock::now();
            return false;
        };
        ExactProduct x;
        for (int i = 0; i < 3; ++i)
            x.times(0x1p-900);
        EXPECT_THROW(tarvolo::detail::certified_bounds(big, {{0.0, std::make_shared<const ExactProduct>(x)}}, 1e-9, c),
                     tarvolo::cancelled);
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(20)) << threads << " threads";
        EXPECT_LE(threads_left_over(before), before);
    }
}

// Limits of memory and steps stop the refinement with bounds that still
// hold, marked as not converged.
TEST(Bounds, LimitsGiveBoundsThatHold)
{
    const LevelTable t = sign_tests(50, 13);
    tarvolo::Options o = event_options(Tail::lower, Comparison::exact, 0, false);
    const tarvolo::Bounds fine = tarvolo::prodsum_bounds(t, {1e-8}, 1e-7, o);
    ASSERT_TRUE(fine.converged[0]);
    for (int which = 0; which < 2; ++which) {
        tarvolo::Options l = o;
        (which == 0 ? l.memory_limit : l.step_limit) = which == 0 ? std::size_t{1} << 16 : uint64_t{1} << 20;
        const tarvolo::Bounds b = tarvolo::prodsum_bounds(t, {1e-8}, 1e-7, l);
        EXPECT_FALSE(b.converged[0]);
        EXPECT_LE(b.lower[0], fine.lower[0]);
        EXPECT_GE(b.upper[0], fine.upper[0]);
        EXPECT_LE(b.lower[0], b.upper[0]);
    }
}

}

namespace {

// Tables on which earlier passes missed the exact sum.
struct Reported {
    Levels values, weights;
    Tail tail;
    double threshold, rtol;
};

TEST(Bounds, ContainTheExactSumOnReportedTables)
{
    const double third = 1.0 / 3;
    const std::vector<Reported> cases = {
        {{{1e200, 1e20, 1.0}, {1e40, 1e100, 1.0}}, {{third, third, third}, {third, third, third}}, Tail::lower, 1e60,
         0.01},
        {{{0.078125, 2.0}, {0.15625, 0.078125}},
         {{0.8448152085152613, 0.15518479148473882}, {0.6622036408813446, 0.3377963591186553}},
         Tail::lower,
         0.012207031249999998,
         0.5},
        {{{1.0}, {1e-300, 1e-30, 1.0}, {1.0, 1.5e-323, 2.225073858507201e-308, 1e-200}},
         {{1e150}, {1.0, 1e-310, 1e-310}, {1e-300, 1e150, 0.0, 1.0}},
         Tail::upper,
         2.2250738585072004e-308,
         0.999},
        {{{1.0, 0.5, 0.25}, {1.0, 0.7, 0.3}, {1.0, 0.5, 0.25}, {1.0, 0.7}, {1.0, 0.05, 1e-06}, {1.0, 0.7, 0.01}},
         {{0.2, 0.3, 0.5}, {0.6, 0.1, 0.3}, {0.25, 0.25, 0.5}, {0.4, 0.6}, {0.7, 0.2, 0.1}, {0.3, 0.3, 0.4}},
         Tail::lower,
         7e-07,
         0.01},
    };
    for (std::size_t x = 0; x < cases.size(); ++x) {
        const Reported &r = cases[x];
        const LevelTable t = LevelTable::build(r.values, r.weights);
        Levels sv(r.values.size()), sw(r.values.size());
        for (std::size_t l = 0; l < r.values.size(); ++l) {
            const auto first = static_cast<std::size_t>(t.offsets()[l]);
            for (std::size_t i = 0; i < static_cast<std::size_t>(t.counts()[l]); ++i) {
                sv[l].push_back(t.values()[first + i]);
                sw[l].push_back(t.weights()[first + i]);
            }
        }
        const std::vector<Threshold> ts = {{r.threshold, nullptr}};
        for (Comparison comparison : comparisons) {
            const auto exact = brute_force(sv, sw, ts, r.tail, comparison);
            const tarvolo::Bounds b = bounds_of(t, ts, r.rtol, event_options(r.tail, comparison));
            const std::string what = "case " + std::to_string(x) + " " + event_name(r.tail, comparison);
            expect_contains(b, 0, exact[0], static_cast<int>(sv.size()), what);
            if (b.converged[0]) {
                EXPECT_LE(b.upper[0] - b.lower[0], r.rtol * b.upper[0]) << what;
            }
        }
    }
}

}

namespace {

// Levels of two or three items drawn from the families on which bounds
// have missed: values over many decades or the whole exponent range,
// often with 1 at the top of each level; weights from a Dirichlet draw,
// or huge and tiny ones mixed.
Case hostile_case(std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> u(0, 1);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    for (;;) {
        const int levels = 1 + pick(6);
        const int values_kind = pick(3), weights_kind = pick(3);
        const bool top_one = pick(3) > 0;
        Levels v(static_cast<std::size_t>(levels)), w(static_cast<std::size_t>(levels));
        for (auto &level : v) {
            const int m = 2 + pick(2);
            for (int i = 0; i < m; ++i) {
                double x;
                if (top_one && i == 0)
                    x = 1.0;
                else if (values_kind == 0)  // decades
                    x = std::pow(10.0, -u(rng) * (top_one ? 320 : 600) + (top_one ? 0 : 300));
                else if (values_kind == 1)  // the whole exponent range
                    x = std::ldexp(1 + u(rng), std::uniform_int_distribution<int>(-1074, top_one ? -1 : 1022)(rng));
                else  // below 1, a few apart
                    x = u(rng) < 0.3 ? std::ldexp(1.0, -pick(4)) : u(rng);
                if (x == 0 || !std::isfinite(x))
                    x = 0x1p-1074;
                level.push_back(x);
            }
        }
        std::gamma_distribution<double> gamma(pick(2) ? 1.0 : 0.1);
        const double extremes[] = {1e150, 1e-310, 0.0, 1.0, 1e-300, 0x1p-1074, 1e300, 0.5};
        for (std::size_t l = 0; l < v.size(); ++l) {
            double total = 0;
            for (std::size_t i = 0; i < v[l].size(); ++i) {
                double x;
                if (weights_kind == 0)
                    total += x = gamma(rng);
                else if (weights_kind == 1)
                    x = extremes[pick(8)];
                else
                    x = u(rng);
                w[l].push_back(x);
            }
            if (weights_kind == 0 && total > 0)
                for (double &x : w[l])
                    x /= total;
        }
        try {
            return sorted_case(v, w);
        } catch (const tarvolo::input_error &) {
        }
    }
}

std::string precise(double x)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", x);
    return text;
}

// rtol drawn from 1e-6 to 0.999, log-uniform, and the ends.
double random_rtol(std::mt19937_64 &rng)
{
    const int k = std::uniform_int_distribution<int>(0, 9)(rng);
    if (k == 0)
        return 0.999;
    if (k == 1)
        return 1e-6;
    return std::pow(10.0, -6 + std::uniform_real_distribution<double>(0, 6)(rng) + std::log10(0.999));
}

TEST(Bounds, ContainTheExactSumOnHostileFamilies)
{
    std::mt19937_64 rng(20270104);
    for (int round = 0; round < 120; ++round) {
        const Case c = hostile_case(rng);
        const int n = static_cast<int>(c.values.size());
        for (Tail tail : tails) {
            for (Comparison comparison : comparisons) {
                const auto ts = thresholds_for(c, rng, comparison == Comparison::exact);
                const auto exact = brute_force(c.values, c.weights, ts, tail, comparison);
                // All thresholds at once, and a few alone: a threshold
                // whose sum is 0 keeps the others' bins from being dropped.
                for (const auto &call : threshold_calls(ts.size(), 3, rng)) {
                    const std::vector<Threshold> some = thresholds_at(ts, call);
                    const double rtol = random_rtol(rng);
                    // Windows beyond the 4096 bins that are always kept, so
                    // that bins are dropped, within a few million steps.
                    tarvolo::Options o = event_options(tail, comparison);
                    o.memory_limit = std::size_t{1} << 20;
                    o.step_limit = uint64_t{1} << 20;
                    o.threads = 1;  // tables this small gain nothing from threads
                    const tarvolo::Bounds b = bounds_of(c.table, some, rtol, o);
                    for (std::size_t x = 0; x < call.size(); ++x) {
                        const std::size_t j = call[x];
                        if (std::isnan(ts[j].value))
                            continue;
                        const std::string what = "round " + std::to_string(round) + " " +
                                                 event_name(tail, comparison) + " rtol " + std::to_string(rtol) +
                                                 " threshold " + precise(ts[j].value);
                        expect_contains(b, x, exact[j], n, what);
                        if (b.converged[x]) {
                            EXPECT_LE(b.upper[x] - b.lower[x], rtol * b.upper[x]) << what;
                        }
                    }
                }
            }
        }
    }
}

// A level of more than 2^12 items, whose errors are carried by a factor
// that grows with the level's size.  Its weights are tiny beside the
// others', so that its products land among the subnormals of the bins.
TEST(Bounds, ContainTheExactSumThroughALevelOfManyItems)
{
    std::mt19937_64 rng(4099);
    std::uniform_real_distribution<double> u(0, 1);
    Levels v = {{1.0, 0.5, 1e-10}, {}, {1.0, 0.25, 1e-100}};
    Levels w = {{0.5, 0.25, 0.25}, {}, {1e200, 1.0, 1e-200}};
    for (int i = 0; i < 5000; ++i) {
        v[1].push_back(i == 0 ? 1.0 : std::pow(10.0, -40 * u(rng)));
        w[1].push_back(i % 3 == 0 ? 1e-300 * u(rng) : u(rng));
    }
    const Case c = sorted_case(v, w);
    std::vector<Threshold> ts;
    for (double x : {1e-120, 1e-100, 1e-60, 1e-30, 1e-12, 1e-3, 0.3, 1.0})
        ts.push_back({x, nullptr});
    for (Tail tail : tails) {
        const auto exact = brute_force(c.values, c.weights, ts, tail, Comparison::exact);
        for (double rtol : {1e-6, 0.1}) {
            const tarvolo::Bounds b = bounds_of(c.table, ts, rtol, event_options(tail, Comparison::exact));
            for (std::size_t j = 0; j < ts.size(); ++j)
                expect_contains(b, j, exact[j], 3, event_name(tail, Comparison::exact) + " at " + std::to_string(ts[j].value));
        }
    }
}

// Sums far below the product of the levels' sums, on grids that are exact
// (every value a power of two): the bounds meet at the first pass, however
// small the share; and sums beyond binary64's range are never
// "converged".
TEST(Bounds, SumsFarBelowTheTotalMeetAndSumsBeyondDoublesDoNot)
{
    for (int n : {170, 250, 400}) {
        const LevelTable t = LevelTable::build(Levels(static_cast<std::size_t>(n), {1.0, 0.5}),
                                               Levels(static_cast<std::size_t>(n), {1.0, 1024.0}));
        std::vector<tarvolo::Warning> warnings;
        tarvolo::Options o = event_options(Tail::upper, Comparison::exact, 0, false);
        o.warning = [&](const tarvolo::Warning &w) { warnings.push_back(w); };
        // At most one factor 0.5: 1 + 1024 n, exactly.
        const tarvolo::Bounds b = tarvolo::prodsum_bounds(t, {0.5}, 1e-9, o);
        const double s = 1 + 1024.0 * n;
        EXPECT_LE(b.lower[0], s) << n;
        EXPECT_GE(b.upper[0], s) << n;
        EXPECT_TRUE(b.converged[0]) << n;
        EXPECT_LE(b.upper[0] - b.lower[0], 1e-9 * s) << n;
        for (const tarvolo::Warning &w : warnings)
            ADD_FAILURE() << n << ": " << w.message;
        // The lower tail at 0.5 is all but one combination: 1025^n - 1,
        // beyond DBL_MAX from 103 levels on.
        warnings.clear();
        o.tail = Tail::lower;
        const tarvolo::Bounds l = tarvolo::prodsum_bounds(t, {0.5, 1.0}, 1e-9, o);
        for (std::size_t j = 0; j < 2; ++j) {
            EXPECT_EQ(l.lower[j], DBL_MAX) << n << " " << j;
            EXPECT_EQ(l.upper[j], inf) << n;
            EXPECT_FALSE(l.converged[j]) << n;
        }
        ASSERT_EQ(warnings.size(), 1u) << n;
        EXPECT_EQ(warnings[0].kind, tarvolo::Warning::Kind::precision);
        EXPECT_NE(warnings[0].message.find("largest double"), std::string::npos) << warnings[0].message;
    }
}

// What the warnings name: an exactly zero sum is [0, 0] and converged; an
// rtol below binary64's precision is named as such, not as a sum below its
// range; a tighter rtol never widens the bracket.
TEST(Bounds, ZeroSumsTinyRtolsAndTighterRtols)
{
    const LevelTable t = LevelTable::build(Levels{{1.0, 0.5}}, Levels{{0.5, 0.5}});
    for (Comparison comparison : comparisons) {
        std::vector<tarvolo::Warning> warnings;
        tarvolo::Options o = event_options(Tail::upper, comparison, 0, false);
        o.warning = [&](const tarvolo::Warning &w) { warnings.push_back(w); };
        const tarvolo::Bounds zero = tarvolo::prodsum_bounds(t, {4.0, 1.5}, 1e-6, o);
        for (std::size_t j = 0; j < 2; ++j) {
            EXPECT_EQ(zero.lower[j], 0.0);
            EXPECT_EQ(zero.upper[j], 0.0);
            EXPECT_TRUE(zero.converged[j]);
        }
        EXPECT_TRUE(warnings.empty());
        const tarvolo::Bounds tiny = tarvolo::prodsum_bounds(t, {0.75}, 1e-320, o);
        EXPECT_LE(tiny.lower[0], 0.5);
        EXPECT_GE(tiny.upper[0], 0.5);
        ASSERT_EQ(warnings.size(), tiny.converged[0] ? 0u : 1u);
        if (!warnings.empty()) {
            EXPECT_NE(warnings[0].message.find("rtol"), std::string::npos) << warnings[0].message;
            EXPECT_EQ(warnings[0].message.find("normal range"), std::string::npos) << warnings[0].message;
        }
    }
    // rtols at binary64's least, where the gap over rtol is +inf: bounds
    // that hold, on grids refined as far as they go.
    const LevelTable coarse = LevelTable::build(Levels(4, {3.0, 1.0, 0.7}), Levels(4, {0.25, 0.5, 0.25}));
    for (double rtol : {1e-320, 0x1p-1074}) {
        std::vector<tarvolo::Warning> warnings;
        tarvolo::Options o = event_options(Tail::upper, Comparison::exact);
        o.warning = [&](const tarvolo::Warning &w) { warnings.push_back(w); };
        const tarvolo::Bounds b = tarvolo::prodsum_bounds(coarse, {2.0}, rtol, o);
        EXPECT_LE(b.lower[0], b.upper[0]);
        EXPECT_FALSE(b.converged[0]);
        ASSERT_FALSE(warnings.empty());
        EXPECT_NE(warnings[0].message.find("below what doubles hold"), std::string::npos) << warnings[0].message;
    }
    // The tables of the guide and of sign tests: widths that never grow as
    // rtol falls, and bounds that meet well below 1e-12 on the first.
    const LevelTable readme = LevelTable::build({{2, 3}, {1, 2}, {1, 4}}, {{0.5, 0.5}, {0.5, 0.5}, {0.75, 0.25}});
    for (Tail tail : tails) {
        double last = inf;
        for (double rtol : {0.1, 1e-4, 1e-8, 1e-12, 1e-14}) {
            const tarvolo::Bounds b =
                tarvolo::prodsum_bounds(readme, {10.0}, rtol, event_options(tail, Comparison::exact, 0, false));
            const double width = b.upper[0] - b.lower[0];
            EXPECT_LE(width, last) << rtol;
            EXPECT_TRUE(b.converged[0]) << rtol;
            last = width;
        }
    }
}

}

namespace {

// The bits of bounds on a few tables, recorded on Linux: every decision
// comes from binary64 operations alone (log2_of, never a C library's
// log2), so that the Windows build under Wine gives the same.  Where a
// change means to move them, the new bits are printed to record.
struct RecordedBounds {
    const char *name;
    Tail tail;
    Comparison comparison;
    double threshold, rtol;
    uint64_t lower, upper;
};

uint64_t bits_of(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

TEST(Bounds, RecordedBitsOnEveryMachine)
{
    const LevelTable signs = sign_tests(30, 5);
    const LevelTable readme = LevelTable::build({{2, 3}, {1, 2}, {1, 4}}, {{0.5, 0.5}, {0.5, 0.5}, {0.75, 0.25}});
    const LevelTable decades =
        LevelTable::build({{1.0, 1e-20, 1e-200}, {1.0, 0.3, 1e-45}, {1.0, 0.7, 0.01}, {1.0, 0.5, 0.25}},
                          {{0.2, 0.5, 0.3}, {0.6, 0.1, 0.3}, {0.25, 0.25, 0.5}, {0.3, 0.3, 0.4}});
    const std::vector<RecordedBounds> recorded = {
        {"signs", Tail::lower, Comparison::exact, 1e-3, 1e-3, 0x3feffc9eb46511ef, 0x3fefffffffd7d761},
        {"signs", Tail::lower, Comparison::exact, 1e-8, 1e-4, 0x3fe3e860323c9d5c, 0x3fe3e8a775497fc5},
        {"signs", Tail::upper, Comparison::single, 1e-3, 1e-2, 0x3ee93035dce6ce0e, 0x3ee958074c2b2a54},
        {"readme", Tail::lower, Comparison::exact, 10, 1e-12, 0x3fe9ffffffffffee, 0x3fea000000000017},
        {"readme", Tail::upper, Comparison::single, 10, 1e-6, 0x3fc7ffffffffffee, 0x3fc8000000000016},
        {"decades", Tail::lower, Comparison::exact, 1e-21, 1e-4, 0x3fe63d70a3d70a2e, 0x3fe63d70a3d70a51},
        {"decades", Tail::upper, Comparison::exact, 3e-47, 1e-3, 0x3fe0a3d70a3d7099, 0x3fe0a3d70a3d70b2},
    };
    for (const RecordedBounds &r : recorded) {
        const LevelTable &t = std::string(r.name) == "signs" ? signs : std::string(r.name) == "readme" ? readme : decades;
        const tarvolo::Bounds b =
            tarvolo::prodsum_bounds(t, {r.threshold}, r.rtol, event_options(r.tail, r.comparison, 2, false));
        char line[160];
        std::snprintf(line, sizeof line, "0x%016llx, 0x%016llx", static_cast<unsigned long long>(bits_of(b.lower[0])),
                      static_cast<unsigned long long>(bits_of(b.upper[0])));
        EXPECT_TRUE(bits_of(b.lower[0]) == r.lower && bits_of(b.upper[0]) == r.upper)
            << r.name << " " << event_name(r.tail, r.comparison) << " at " << r.threshold << ": now " << line;
    }
}

}

namespace {

// A tighter rtol runs the looser one's passes and more, so that its
// bracket lies within the looser one's, under the same memory and step
// limits: on tables with ties (items that repeat, thresholds at the
// combinations' products and beside them) and on the hostile families,
// down a ladder of rtols, each bracket holding the exact sum.
TEST(Bounds, TighterRtolsGiveBracketsWithinLooserOnes)
{
    const double ladder[] = {0.999, 0.5, 0.1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-8, 1e-10, 1e-13};
    std::mt19937_64 rng(1457);
    // Some seven seconds on one core: 48 tables, 4 events, 2 calls, 11
    // rtols each; fewer rounds missed widenings that the old schedule gave.
    for (int round = 0; round < 48; ++round) {
        const bool hostile = round % 2 == 1;
        const Case c = hostile ? hostile_case(rng) : random_case(rng, std::uniform_int_distribution<int>(1, 4)(rng), 4);
        const int n = static_cast<int>(c.values.size());
        for (Tail tail : tails) {
            for (Comparison comparison : comparisons) {
                const auto ts = thresholds_for(c, rng, comparison == Comparison::exact);
                const auto exact = brute_force(c.values, c.weights, ts, tail, comparison);
                // All thresholds at once (the least allowance of them all
                // sets the drops) and one alone.
                for (const auto &call : threshold_calls(ts.size(), 1, rng)) {
                    const std::vector<Threshold> some = thresholds_at(ts, call);
                    tarvolo::Options o = event_options(tail, comparison);
                    o.memory_limit = std::size_t{1} << 20;
                    o.step_limit = uint64_t{1} << 21;
                    o.threads = 1;
                    tarvolo::Bounds looser;
                    double looser_rtol = 0;
                    for (double rtol : ladder) {
                        const tarvolo::Bounds b = bounds_of(c.table, some, rtol, o);
                        for (std::size_t x = 0; x < call.size(); ++x) {
                            const std::size_t j = call[x];
                            if (std::isnan(ts[j].value))
                                continue;
                            const std::string what = "round " + std::to_string(round) + " " +
                                                     event_name(tail, comparison) + " threshold " +
                                                     precise(ts[j].value) + " rtol " + precise(rtol);
                            expect_contains(b, x, exact[j], n, what);
                            if (looser_rtol == 0)
                                continue;
                            EXPECT_GE(b.lower[x], looser.lower[x]) << what << " against " << precise(looser_rtol);
                            EXPECT_LE(b.upper[x], looser.upper[x]) << what << " against " << precise(looser_rtol);
                            if (looser.converged[x] && b.converged[x]) {
                                EXPECT_LE(b.upper[x] - b.lower[x], rtol * b.upper[x]) << what;
                            }
                        }
                        looser = b;
                        looser_rtol = rtol;
                    }
                }
            }
        }
    }
}

}

namespace {

// Ties on tiny tables: a threshold at a combination's exact product, whose
// logarithm is not exact, keeps the bounds of the exact comparison apart
// on every grid.  They stop
// narrowing within a few halvings, and the refinement ends there with a
// warning that says so, long before the default memory limit: within a
// step limit that the windows of that limit would exceed.
TEST(Bounds, TiesOnTinyTablesStopWhereTheBoundsStopNarrowing)
{
    const std::vector<std::pair<Levels, Levels>> tables = {
        {{{1.0, 0.3, 0.7}, {1.0, 0.7, 0.3}}, {{0.2, 0.5, 0.3}, {0.6, 0.1, 0.3}}},
        {{{0.9, 0.1}}, {{0.5, 0.5}}},
        {{{1.0, 1e-200, 0.3}, {0.7, 1e-100}, {1.0, 0.1}}, {{1e150, 0.5, 1e-300}, {0.25, 0.75}, {0.5, 0.5}}},
    };
    int stalled = 0;
    for (std::size_t x = 0; x < tables.size(); ++x) {
        const Case c = sorted_case(tables[x].first, tables[x].second);
        const int n = static_cast<int>(c.values.size());
        // The product of each level's last item, exactly.
        ExactProduct p;
        for (const auto &level : c.values)
            p.times(level.back());
        for (Tail tail : tails) {
            // The single comparison's ties lie some 2^-24 of the threshold
            // from the walk's bound: grids that fine tell them apart, and
            // refinement runs on for them.
            for (Comparison comparison : {Comparison::exact}) {
                const std::vector<Threshold> ts = {{p.nearest(), std::make_shared<const ExactProduct>(p)}};
                const auto exact = brute_force(c.values, c.weights, ts, tail, comparison);
                std::vector<tarvolo::Warning> warnings;
                tarvolo::Options o = event_options(tail, comparison, 1, false);
                o.step_limit = uint64_t{1} << 28;
                o.warning = [&](const tarvolo::Warning &w) { warnings.push_back(w); };
                const tarvolo::Bounds b = bounds_of(c.table, ts, 1e-9, o);
                const std::string what = "table " + std::to_string(x) + " " + event_name(tail, comparison);
                expect_contains(b, 0, exact[0], n, what);
                if (b.converged[0])
                    continue;  // the tie's mass within rtol of the sum
                // Stopped narrowing, or the finest grid where the windows
                // stay small: never a limit.
                ASSERT_EQ(warnings.size(), 1u) << what;
                EXPECT_EQ(warnings[0].kind, tarvolo::Warning::Kind::convergence) << what;
                const std::string &m = warnings[0].message;
                EXPECT_TRUE(m.find("stopped narrowing") != std::string::npos ||
                            m.find("finest grid") != std::string::npos)
                    << what << ": " << m;
                stalled += m.find("stopped narrowing") != std::string::npos;
            }
        }
    }
    EXPECT_GT(stalled, 0);
}

}
