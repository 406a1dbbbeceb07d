// Certified bounds of score tables: containment of the exact rational sum on hostile tables, exact grids that meet, ties that cannot, and tails far below binary64 in logarithms.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <tarvolo/scores.hpp>

#include "exact.h"
#include "score_tables.h"

namespace {

using namespace score_tables;
using tarvolo::ScoreTable;
using tarvolo::Tail;

const double nan = std::numeric_limits<double>::quiet_NaN();

tarvolo::Options bounds_options(Tail tail)
{
    tarvolo::Options o;
    o.method = tarvolo::Method::merge;  // not read by the bounds; set for the tests' own sums
    o.tail = tail;
    o.comparison = tarvolo::Comparison::exact;
    o.threads = 1;
    return o;
}

// The exact sum of the weights of the groups whose sum passes s.
Exact exact_tail(const std::vector<Group> &groups, int factors, double s, Tail tail, double atol)
{
    Exact sum(factors);
    for (const Group &g : groups) {
        bool passes;
        if (std::isinf(s))
            passes = (s < 0) == (tail == Tail::upper);
        else if (tail == Tail::upper)
            passes = sign(g.sum - Exact::of(1, s) + Exact::of(1, atol)) >= 0;
        else
            passes = sign(g.sum - Exact::of(1, s) - Exact::of(1, atol)) <= 0;
        if (passes)
            sum = sum + g.weight;
    }
    return sum;
}

// lower <= S <= upper, exactly.
::testing::AssertionResult contains(double lower, double upper, const Exact &s, int factors)
{
    if (!(lower <= upper))
        return ::testing::AssertionFailure() << "lower " << lower << " above upper " << upper;
    if (!Exact::of(factors, lower).at_most_times_two_to(s, 0))
        return ::testing::AssertionFailure() << "lower " << lower << " above the exact sum " << s.approximate();
    if (upper != inf && !s.at_most_times_two_to(Exact::of(factors, upper), 0))
        return ::testing::AssertionFailure() << "upper " << upper << " below the exact sum " << s.approximate();
    return ::testing::AssertionSuccess();
}

// The thresholds worth asking of a table: each sum's nearest double and
// its neighbours, halfway between sums, the extremes, zeros of both signs
// and a NaN.
std::vector<double> thresholds_of(const std::vector<Group> &groups)
{
    std::vector<double> t = {inf, -inf, 0.0, -0.0, DBL_MAX, -DBL_MAX, 4.9e-324, -4.9e-324, nan};
    const std::size_t every = std::max<std::size_t>(1, groups.size() / 12);
    for (std::size_t i = 0; i < groups.size(); i += every) {
        const double s = groups[i].sum.approximate();
        if (!std::isfinite(s))
            continue;
        for (double x : {s, std::nextafter(s, inf), std::nextafter(s, -inf)})
            if (std::isfinite(x))
                t.push_back(x);
        if (i + 1 < groups.size()) {
            const double m = s / 2 + groups[i + 1].sum.approximate() / 2;
            if (std::isfinite(m))
                t.push_back(m);
        }
    }
    return t;
}

// The bounds' logarithms are those of the doubles' bounds of the same
// call, to their roundings: the same certificate, rounded outwards
// either way.
void expect_logs_match(const tarvolo::Bounds &b, const tarvolo::Bounds &logs, std::size_t i, const std::string &what)
{
    for (auto [x, lx, down] : {std::tuple{b.lower[i], logs.lower[i], true}, std::tuple{b.upper[i], logs.upper[i], false}}) {
        if (x == 0) {
            // The doubles' bound rounded down to 0 from below the least
            // subnormal, or the sum is 0.
            EXPECT_LT(lx, -744.4) << what;
        } else if (x >= DBL_MIN && x < DBL_MAX) {
            // The log of the double, outwards of the logarithm's own
            // rounding, within 2^-46 relative of it.
            const double l = std::log(x), slack = 0x1p-44 * (1 + std::fabs(l));
            EXPECT_NEAR(lx, l, slack) << what;
            if (down) {
                EXPECT_LE(lx, l + 0x1p-52 * (1 + std::fabs(l))) << what;
            } else {
                EXPECT_GE(lx, l - 0x1p-52 * (1 + std::fabs(l))) << what;
            }
        }
    }
    if (b.converged[i] && b.upper[i] >= DBL_MIN) {
        EXPECT_TRUE(logs.converged[i]) << what;
    }
}

// ---------------------------------------------------------------------------
// What is refused, and NaN
// ---------------------------------------------------------------------------

TEST(ScoreBounds, RefusesWhatTheyCannotBound)
{
    const ScoreTable t = ScoreTable::build(Levels{{0, 1}}, Levels{{1, 1}});
    const auto refused = [&t](double rtol, tarvolo::Options o, tarvolo::ScoreOptions s, const char *fragment) {
        try {
            tarvolo::prodsum_bounds(t, {0.5}, rtol, o, s);
            ADD_FAILURE() << fragment;
        } catch (const tarvolo::input_error &e) {
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
    };
    const tarvolo::Options o = bounds_options(Tail::upper);
    for (double rtol : {0.0, 1.0, -1e-3, nan, inf})
        refused(rtol, o, {}, "rtol");
    tarvolo::Options single = o;
    single.comparison = tarvolo::Comparison::single;
    refused(1e-6, single, {}, "compare sums exactly");
    for (double atol : {-1e-300, -inf, inf, nan})
        refused(1e-6, o, {atol, false}, "atol");
    // A NaN threshold gives NaN bounds, in doubles and in logarithms, and
    // leaves the others as they are alone.
    for (bool log : {false, true}) {
        const tarvolo::Bounds b = tarvolo::prodsum_bounds(t, {nan, 0.5, nan}, 1e-6, o, {0, log});
        const tarvolo::Bounds alone = tarvolo::prodsum_bounds(t, {0.5}, 1e-6, o, {0, log});
        EXPECT_TRUE(std::isnan(b.lower[0]) && std::isnan(b.upper[0]) && std::isnan(b.lower[2]));
        EXPECT_EQ(b.lower[1], alone.lower[0]);
        EXPECT_EQ(b.upper[1], alone.upper[0]);
        EXPECT_LE(b.lower[1], log ? 0.0 : 1.0);
        EXPECT_GE(b.upper[1], log ? 0.0 : 1.0);
        EXPECT_TRUE(b.converged[1]);
    }
}

// ---------------------------------------------------------------------------
// Hostile tables against brute force
// ---------------------------------------------------------------------------

TEST(ScoreBounds, ContainTheExactSumOnHostileTables)
{
    // Scores of both signs, zeros of both signs, subnormal ones, DBL_MAX
    // beside 2^-1073 and steps from 2^-1074 to 2^600; weights of zero, the
    // extremes and the masses' frame boundaries; every tail, tolerances
    // from 0 to 1e300, thresholds at, beside and between the sums.
    Generator g(20270105);
    std::mt19937_64 rng(7);
    const double rtols[] = {1e-6, 0.1, 0.9, 1e-12};
    for (int n = 0; n < 300; ++n) {
        Levels scores, weights;
        g.table(scores, weights);
        const ScoreTable t = ScoreTable::build(scores, weights);
        const std::vector<Group> groups = brute_force(scores, weights);
        const int factors = static_cast<int>(scores.size());
        const std::vector<double> ts = thresholds_of(groups);
        for (Tail tail : {Tail::upper, Tail::lower}) {
            const double atol = n % 4 == 0 ? 0.0 : n % 4 == 1 ? 4.9e-324 : n % 4 == 2 ? 0.5 : 1e300;
            const double rtol = rtols[rng() % 4];
            const std::string what = "table " + std::to_string(n) + " tail " + std::to_string(static_cast<int>(tail)) +
                                     " atol " + std::to_string(atol) + " rtol " + std::to_string(rtol);
            // Windows of up to 2^16 bins: near ties, which most of these
            // tables have, stop there, within the bounds that hold.
            tarvolo::Options o = bounds_options(tail);
            o.bounds_window_bytes = std::size_t{1} << 20;
            const tarvolo::Bounds b = tarvolo::prodsum_bounds(t, ts, rtol, o, {atol, false});
            const tarvolo::Bounds logs = tarvolo::prodsum_bounds(t, ts, rtol, o, {atol, true});
            ASSERT_EQ(b.lower.size(), ts.size());
            for (std::size_t i = 0; i < ts.size(); ++i) {
                if (std::isnan(ts[i])) {
                    EXPECT_TRUE(std::isnan(b.lower[i]) && std::isnan(b.upper[i]) && std::isnan(logs.upper[i])) << what;
                    continue;
                }
                const Exact s = exact_tail(groups, factors, ts[i], tail, atol);
                EXPECT_TRUE(contains(b.lower[i], b.upper[i], s, factors)) << what << " threshold " << ts[i];
                if (b.converged[i]) {
                    EXPECT_LE(b.upper[i] - b.lower[i], rtol * b.upper[i]) << what << " threshold " << ts[i];
                }
                expect_logs_match(b, logs, i, what + " threshold " + std::to_string(ts[i]));
            }
            // Alone, a threshold's bounds hold too (its own allowances).
            const std::size_t i = rng() % ts.size();
            if (!std::isnan(ts[i])) {
                const tarvolo::Bounds one = tarvolo::prodsum_bounds(t, {ts[i]}, rtol, o, {atol, false});
                EXPECT_TRUE(contains(one.lower[0], one.upper[0], exact_tail(groups, factors, ts[i], tail, atol), factors))
                    << what << " threshold " << ts[i] << " alone";
            }
        }
        if (HasFatalFailure())
            return;
    }
}

TEST(ScoreBounds, ScoresOfEveryMagnitudeTogether)
{
    // Huge, tiny and subnormal scores of both signs in one table, beside
    // ties of the exact sums with the thresholds: a level's offsets span
    // 2^-1074 to 2^1024 and more.
    const Levels scores = {{0, 1e300, -1e300}, {0, 1e-300, 4.9e-324}, {-0.0, 0.1, DBL_MAX}, {-DBL_MAX, 0.2, 0x1p-1073}};
    const Levels weights = {{0.5, 0.25, 0.25}, {1e-300, 1, 0x1p-1074}, {1, 1e300, 0.5}, {0.25, 0.5, 0.75}};
    const ScoreTable t = ScoreTable::build(scores, weights);
    const std::vector<Group> groups = brute_force(scores, weights);
    const std::vector<double> ts = thresholds_of(groups);
    for (Tail tail : {Tail::upper, Tail::lower})
        for (double atol : {0.0, 1e-300, 1e300}) {
            const tarvolo::Bounds b = tarvolo::prodsum_bounds(t, ts, 1e-6, bounds_options(tail), {atol, false});
            for (std::size_t i = 0; i < ts.size(); ++i) {
                if (!std::isnan(ts[i])) {
                    EXPECT_TRUE(contains(b.lower[i], b.upper[i], exact_tail(groups, 4, ts[i], tail, atol), 4))
                        << "threshold " << ts[i] << " tail " << static_cast<int>(tail) << " atol " << atol;
                }
            }
        }
}

// ---------------------------------------------------------------------------
// Exact grids meet; sums closer than the finest grid do not, and say so
// ---------------------------------------------------------------------------

TEST(ScoreBounds, TiesOnAnExactGridMeet)
{
    // 20 dice: every offset is an integer below 16, exact on the first
    // grid, so that the ties at each threshold are counted by both bounds
    // and they meet within their roundings.  P(S >= 70) = 0.5 + P(S = 70) / 2.
    const Levels scores(20, {1, 2, 3, 4, 5, 6}), weights(20, std::vector<double>(6, 1.0 / 6));
    const ScoreTable t = ScoreTable::build(scores, weights);
    const std::vector<uint64_t> count = twenty_dice_counts();
    const Exact face = Exact::product(20, std::vector<double>(20, 1.0 / 6));
    std::vector<double> ts;
    for (int s = 19; s <= 121; ++s)
        ts.push_back(s);
    for (Tail tail : {Tail::upper, Tail::lower}) {
        for (double atol : {0.0, 0.5}) {
            const tarvolo::Bounds b = tarvolo::prodsum_bounds(t, ts, 1e-12, bounds_options(tail), {atol, false});
            for (std::size_t i = 0; i < ts.size(); ++i) {
                Exact s(20);
                for (int v = 20; v <= 120; ++v) {
                    const bool passes = tail == Tail::upper ? v >= ts[i] - atol : v <= ts[i] + atol;
                    const uint64_t c = count[static_cast<std::size_t>(v)];
                    if (passes)
                        s = s + face.times(static_cast<uint32_t>(c >> 32)).times(65536).times(65536) +
                            face.times(static_cast<uint32_t>(c));
                }
                EXPECT_TRUE(contains(b.lower[i], b.upper[i], s, 20)) << ts[i];
                EXPECT_TRUE(b.converged[i]) << ts[i];
            }
        }
    }
}

TEST(ScoreBounds, SumsCloserThanTheFinestGridWarn)
{
    // 0.1 + 0.2 exactly lies 2^-55 above 0.3, some 2^-53 of the levels'
    // spread: no grid the table allows tells them apart, so that the
    // bounds hold, do not meet, and warn, long before the memory limit.
    // Likewise 1e300 + 1e-300 beside 1e300.
    struct Case {
        Levels scores, weights;
        double threshold;
        Tail tail;
        double sum;  // the exact sum of the combinations that pass
    } cases[] = {
        {{{0, 0.1}, {0, 0.2}}, {{0.5, 0.5}, {0.75, 0.25}}, 0.3, Tail::upper, 0.125},
        {{{0, 0.1}, {0, 0.2}}, {{0.5, 0.5}, {0.75, 0.25}}, 0.3, Tail::lower, 0.875},
        {{{0, 1e300}, {0, 1e-300}}, {{0.5, 0.5}, {0.5, 0.5}}, 1e300, Tail::lower, 0.75},
    };
    for (const Case &c : cases) {
        const ScoreTable t = ScoreTable::build(c.scores, c.weights);
        tarvolo::Options o = bounds_options(c.tail);
        std::vector<tarvolo::Warning> warnings;
        o.warning = [&warnings](const tarvolo::Warning &w) { warnings.push_back(w); };
        const tarvolo::Bounds b = tarvolo::prodsum_bounds(t, {c.threshold}, 1e-6, o);
        EXPECT_LE(b.lower[0], c.sum);
        EXPECT_GE(b.upper[0], c.sum);
        EXPECT_FALSE(b.converged[0]);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].kind, tarvolo::Warning::Kind::convergence) << warnings[0].message;
        // A tolerance that takes the near tie in meets at once.
        warnings.clear();
        const tarvolo::Bounds loose = tarvolo::prodsum_bounds(t, {c.threshold}, 1e-6, o, {1e-6 * c.threshold, false});
        EXPECT_TRUE(loose.converged[0]);
        EXPECT_TRUE(warnings.empty());
    }
}

// ---------------------------------------------------------------------------
// Weights far past binary64, in logarithms
// ---------------------------------------------------------------------------

TEST(ScoreBounds, PoissonBinomialTailsFarBelowBinary64InLogarithms)
{
    // Tails of 1000 trials, p_i in (0, 0.01): upper tails from K = 100 on,
    // about 1e-93 to 1e-436, and the same as lower tails of the trials
    // flipped; then every weight times 2^-1000, which takes the sums below
    // 1e-300000.  Merge's logarithm lies within its bound of the exact sum,
    // (N + m) 2^-53 relatively (N = 2n items, m states of the tail), and
    // log_of's few units of 2^-52 absolutely and 3 of 2^-53 relatively; the
    // bounds hold the exact sum, so that they meet merge's interval, and
    // meet within rtol.
    const std::size_t n = 1000;
    std::mt19937_64 rng(11);
    Levels scores(n, {0, 1}), weights, flipped, tiny;
    for (std::size_t i = 0; i < n; ++i) {
        const double p = 0.01 * (static_cast<double>(rng() >> 11) * 0x1p-53 + 1e-3);
        weights.push_back({1 - p, p});
        flipped.push_back({p, 1 - p});
        tiny.push_back({std::ldexp(1 - p, -1000), std::ldexp(p, -1000)});
    }
    struct Case {
        const Levels *weights;
        Tail tail;
        std::vector<double> thresholds;
    } cases[] = {{&weights, Tail::upper, {100, 200, 300, 1}},
                 {&flipped, Tail::lower, {900, 800, 700, 999}},
                 {&tiny, Tail::upper, {300, 0, 50}}};
    for (const Case &c : cases) {
        const ScoreTable t = ScoreTable::build(scores, *c.weights);
        tarvolo::Options o = bounds_options(c.tail);
        o.threads = 2;
        const std::vector<double> merged = tarvolo::prodsum(t, c.thresholds, o, {0, true});
        for (double rtol : {1e-9, 0.5}) {
            const tarvolo::Bounds b = tarvolo::prodsum_bounds(t, c.thresholds, rtol, o, {0, true});
            for (std::size_t i = 0; i < c.thresholds.size(); ++i) {
                const double k = c.thresholds[i];
                const double m = c.tail == Tail::upper ? static_cast<double>(n) - k + 1 : k + 1;
                const double bound = (2.0 * static_cast<double>(n) + m + 1) * 0x1p-53 + 8 * 0x1p-52 +
                                     3 * 0x1p-53 * std::fabs(merged[i]);
                const std::string what = "threshold " + std::to_string(k) + " rtol " + std::to_string(rtol);
                EXPECT_LE(b.lower[i], merged[i] + bound) << what;
                EXPECT_GE(b.upper[i], merged[i] - bound) << what;
                EXPECT_TRUE(b.converged[i]) << what;
                EXPECT_LE(b.upper[i] - b.lower[i], 2 * rtol) << what;
            }
            // The deepest: about 1e-436, or 2^-10^6 times that.
            EXPECT_LT(b.upper[c.weights == &tiny ? 0 : 2], c.weights == &tiny ? -693147 : -1000);
        }
    }
}

TEST(ScoreBounds, TailsBeyondTheBinsRangeHoldAndWarn)
{
    // P(K >= 700) of the same 1000 trials, about 1e-1397, lies more than
    // 2^-1600 below the masses of the sums its combinations pass through:
    // the grid's bins, which hold masses within some 2^-1670 of the
    // largest, lose it.  The bounds still hold it, apart, and say why.
    const std::size_t n = 1000;
    std::mt19937_64 rng(11);
    Levels scores(n, {0, 1}), weights;
    for (std::size_t i = 0; i < n; ++i) {
        const double p = 0.01 * (static_cast<double>(rng() >> 11) * 0x1p-53 + 1e-3);
        weights.push_back({1 - p, p});
    }
    const ScoreTable t = ScoreTable::build(scores, weights);
    tarvolo::Options o = bounds_options(Tail::upper);
    std::vector<tarvolo::Warning> warnings;
    o.warning = [&warnings](const tarvolo::Warning &w) { warnings.push_back(w); };
    const double merged = tarvolo::prodsum(t, std::vector<double>{700}, o, {0, true})[0];
    const tarvolo::Bounds b = tarvolo::prodsum_bounds(t, {700}, 1e-6, o, {0, true});
    EXPECT_LE(b.lower[0], merged);
    EXPECT_GE(b.upper[0], merged + 1e-9);
    EXPECT_FALSE(b.converged[0]);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].kind, tarvolo::Warning::Kind::convergence);
    EXPECT_NE(warnings[0].message.find("of the total of all weight products"), std::string::npos) << warnings[0].message;
}

TEST(ScoreBounds, SameBitsOnAnyNumberOfThreads)
{
    Generator g(99);
    Levels scores, weights;
    for (int l = 0; l < 40; ++l) {
        scores.push_back({g.uniform(), 0.5 + g.uniform(), -g.uniform()});
        weights.push_back({g.uniform(), 1.0, 1e-300});
    }
    const ScoreTable t = ScoreTable::build(scores, weights);
    const std::vector<double> ts = {0.0, 1.0, 5.0, 12.5, 20.0, -3.0};
    tarvolo::Options o = bounds_options(Tail::upper);
    const tarvolo::Bounds one = tarvolo::prodsum_bounds(t, ts, 1e-9, o);
    for (unsigned threads : {2u, 8u}) {
        o.threads = threads;
        const tarvolo::Bounds b = tarvolo::prodsum_bounds(t, ts, 1e-9, o);
        EXPECT_EQ(std::memcmp(b.lower.data(), one.lower.data(), ts.size() * sizeof(double)), 0) << threads;
        EXPECT_EQ(std::memcmp(b.upper.data(), one.upper.data(), ts.size() * sizeof(double)), 0) << threads;
    }
}

}
