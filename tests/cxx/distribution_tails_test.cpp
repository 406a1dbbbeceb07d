// A distribution's probabilities, tails and moments against exact rationals, on weights across binary64's whole range and far below it in logarithms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "exact.h"
#include "random_tables.h"
#include "tarvolo/scores.hpp"
#include "tarvolo/tarvolo.hpp"

namespace {

using tarvolo::DistributionMoments;
using tarvolo::DistributionTails;
using tarvolo::Doubles;

constexpr double inf = std::numeric_limits<double>::infinity();

Doubles view(const std::vector<double> &v) { return {v.data(), v.size()}; }

// Weights that a distribution may hold: zeros of both signs, subnormals,
// the extremes, and ordinary numbers, spread over a chosen few binades or
// over the whole range.
double drawn_weight(Draw &d, bool whole_range)
{
    switch (d.below(10)) {
    case 0:
        return d.chance(50) ? 0.0 : -0.0;
    case 1:
        return std::ldexp(1.0 + d.unit(), -1074 + static_cast<int>(d.below(60)));  // subnormal or just above
    case 2:
        return d.chance(50) ? std::numeric_limits<double>::max() : std::numeric_limits<double>::denorm_min();
    default:
        return std::ldexp(1.0 + d.unit(), whole_range ? static_cast<int>(d.below(2040)) - 1020
                                                      : static_cast<int>(d.below(40)) - 20);
    }
}

// |computed - num / total| <= units 2^-53 num / total, exactly: computed
// total and num are exact sums of products of two doubles (the computed
// value times each weight, and 1 times each), compared as rationals.
bool within(double computed, const std::vector<double> &w, std::size_t first, std::size_t end, double units)
{
    Exact scaled_total(2), num(2);
    for (std::size_t j = 0; j < w.size(); ++j) {
        scaled_total = scaled_total + Exact::product(2, {computed, w[j]});
        if (j >= first && j < end)
            num = num + Exact::product(2, {1.0, w[j]});
    }
    const Exact error = scaled_total - num;
    return error.at_most_times_two_to(num.times(static_cast<uint32_t>(std::ceil(units))), 53);
}

TEST(DistributionTails, EachTailWithinItsBoundOfTheExactQuotient)
{
    Draw d(61);
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = 1 + d.below(round < 200 ? 8 : 40);
        std::vector<double> w(n);
        for (double &x : w)
            x = drawn_weight(d, round % 2 == 1);
        const DistributionTails t = tarvolo::distribution_tails(view(w));
        bool positive = false;
        for (double x : w)
            positive = positive || x > 0;
        if (!positive)
            continue;
        ASSERT_EQ(t.cdf.back(), 1.0) << round;
        ASSERT_EQ(t.sf.back(), 0.0) << round;
        ASSERT_EQ(t.log_cdf.back(), 0.0) << round;
        ASSERT_FALSE(std::signbit(t.log_cdf.back())) << round;
        for (std::size_t i = 0; i < n; ++i) {
            // The bound of the header: the tail's k - 1 roundings, the
            // total's n - 1, the quotient's and the double's (below
            // binary64's normal range the double is checked by its
            // logarithm below).
            const std::string where = "round " + std::to_string(round) + ", point " + std::to_string(i);
            const double bound = static_cast<double>(i) + static_cast<double>(n - 1) + 2.01;
            const double upper_bound = static_cast<double>(n - 1 - i) + static_cast<double>(n - 1) + 2.01;
            if (t.cdf[i] >= 0x1p-1022) {
                EXPECT_TRUE(within(t.cdf[i], w, 0, i + 1, bound)) << where << ": cdf " << t.cdf[i];
            }
            if (t.sf[i] >= 0x1p-1022) {
                EXPECT_TRUE(within(t.sf[i], w, i + 1, n, upper_bound)) << where << ": sf " << t.sf[i];
            }
            if (t.pmf[i] >= 0x1p-1022) {
                EXPECT_TRUE(within(t.pmf[i], w, i, i + 1, n + 1.01)) << where << ": pmf " << t.pmf[i];
            }
            // Monotone tails, and logarithms that agree with the values
            // where these are normal doubles.
            if (i > 0) {
                EXPECT_LE(t.cdf[i - 1], t.cdf[i]) << where;
                EXPECT_GE(t.sf[i - 1], t.sf[i]) << where;
            }
            for (const auto &[value, log] : {std::pair{t.pmf[i], t.log_pmf[i]}, std::pair{t.cdf[i], t.log_cdf[i]},
                                               std::pair{t.sf[i], t.log_sf[i]}}) {
                // Above 1/2 a logarithm comes from the other tail, whose
                // roundings are its own: both within (2n + 2) 2^-53.
                if (value >= 0x1p-1022)
                    EXPECT_NEAR(log, std::log(value), 1e-15 * std::fabs(std::log(value)) + (2.0 * n + 4) * 0x1p-53)
                        << where;
                else if (value == 0)
                    EXPECT_TRUE(log == -inf || log < -700) << where;  // 0, or below binary64's range
                else
                    EXPECT_LT(log, -700) << where;
            }
        }
    }
}

TEST(DistributionTails, TinyTailsInLogarithmsFarBelowBinary64)
{
    // Three points: two of weight e^-20000 below one of weight 1, shifted
    // by -50000 as a whole: the probabilities are those of the unshifted
    // weights, and the lower tails e^-20000 and 2 e^-20000 come out in
    // logarithms though no double holds them; the upper tail above 1/2
    // takes its logarithm from the lower one.
    for (const double shift : {0.0, -50000.0, 30000.0}) {
        const std::vector<double> logs = {-20000 + shift, -20000 + shift, shift};
        const DistributionTails t = tarvolo::distribution_tails(view(logs), true);
        const double tol = 1e-15 * 50000;
        EXPECT_NEAR(t.log_total, shift, tol);
        EXPECT_NEAR(t.log_cdf[0], -20000, tol);
        EXPECT_NEAR(t.log_cdf[1], -20000 + std::log(2.0), tol);
        EXPECT_EQ(t.log_cdf[2], 0.0);
        EXPECT_NEAR(t.log_pmf[2], 0.0, 1e-300);
        EXPECT_NEAR(t.log_sf[0], 0.0, 1e-300);
        EXPECT_EQ(t.log_sf[2], -inf);
        // The same weights the other way up: the upper tails tiny.
        const std::vector<double> reversed = {shift, -20000 + shift, -20000 + shift};
        const DistributionTails r = tarvolo::distribution_tails(view(reversed), true);
        EXPECT_NEAR(r.log_sf[0], -20000 + std::log(2.0), tol);
        EXPECT_NEAR(r.log_sf[1], -20000, tol);
        EXPECT_NEAR(r.log_pmf[1], -20000, tol);
        EXPECT_EQ(r.sf[0], 0.0);
        EXPECT_EQ(r.cdf[0], 1.0);
        EXPECT_EQ(t.cdf[0], 0.0);
        EXPECT_EQ(t.cdf[2], 1.0);
        EXPECT_EQ(t.sf[0], 1.0);  // 1 - 2e^-20000 rounds to 1
    }
    // log P(X > x_0) = ln(1 - p) for a tiny p = 2^-60: -p, which ln of the
    // rounded 1 - p would give as 0.
    const std::vector<double> w = {0x1p-60, 1 - 0x1p-60};
    const DistributionTails t = tarvolo::distribution_tails(view(w));
    EXPECT_DOUBLE_EQ(t.log_sf[0], -0x1p-60);
    EXPECT_DOUBLE_EQ(t.log_pmf[1], -0x1p-60);
    EXPECT_DOUBLE_EQ(t.log_cdf[0], std::log(0x1p-60));
}

TEST(DistributionTails, LogarithmsAgreeWithTheWeightsTheyStandFor)
{
    Draw d(62);
    for (int round = 0; round < 100; ++round) {
        const std::size_t n = 1 + d.below(30);
        std::vector<double> w(n), logs(n);
        for (std::size_t i = 0; i < n; ++i) {
            w[i] = d.chance(10) ? 0.0 : std::ldexp(1.0 + d.unit(), static_cast<int>(d.below(200)) - 100);
            logs[i] = std::log(w[i]);
        }
        w[0] = 1;  // a positive total
        logs[0] = 0;
        const DistributionTails a = tarvolo::distribution_tails(view(w)), b = tarvolo::distribution_tails(view(logs), true);
        // ln's rounding of each weight (|ln w| below 70, 2^-53 of it) and
        // the exponentials' few units: within 1e-13 relatively.
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(a.cdf[i], b.cdf[i], 1e-13 * a.cdf[i]) << round << " " << i;
            EXPECT_NEAR(a.sf[i], b.sf[i], 1e-13 * a.sf[i]) << round << " " << i;
            EXPECT_NEAR(a.pmf[i], b.pmf[i], 1e-13 * a.pmf[i]) << round << " " << i;
        }
    }
}

TEST(DistributionTails, NoProbabilitiesWithoutAPositiveFiniteTotal)
{
    std::vector<std::string> warnings;
    const auto warn = [&](const tarvolo::Warning &w) {
        EXPECT_EQ(w.kind, tarvolo::Warning::Kind::precision);
        warnings.push_back(w.message);
    };
    const struct {
        std::vector<double> weights;
        bool log;
        const char *total;
    } cases[] = {
        {{0.0, -0.0}, false, "0"},
        {{1.0, inf}, false, "infinity"},
        {{-inf, -inf}, true, "0"},
        {{0.0, inf}, true, "infinity"},
    };
    for (const auto &c : cases) {
        warnings.clear();
        const DistributionTails t = tarvolo::distribution_tails(view(c.weights), c.log, warn);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(std::string("add up to ") + c.total), std::string::npos) << warnings[0];
        for (const std::vector<double> *v : {&t.pmf, &t.cdf, &t.sf, &t.log_pmf, &t.log_cdf, &t.log_sf}) {
            ASSERT_EQ(v->size(), c.weights.size());
            for (double x : *v)
                EXPECT_TRUE(std::isnan(x));
        }
        const DistributionMoments m = tarvolo::distribution_moments(view({1.0, 2.0}), view(c.weights), c.log);
        EXPECT_TRUE(std::isnan(m.mean) && std::isnan(m.var));
    }
    // No points: nothing to warn of.
    warnings.clear();
    const DistributionTails empty = tarvolo::distribution_tails(Doubles{}, false, warn);
    EXPECT_TRUE(warnings.empty() && empty.cdf.empty() && empty.total == 0 && empty.log_total == -inf);
}

TEST(DistributionTails, RefusesWhatNoDistributionHolds)
{
    const std::vector<double> one = {1.0};
    const struct {
        std::vector<double> support, weights;
        bool log;
        const char *message;
    } cases[] = {
        {{1, 2}, {0.5, std::nan("")}, false, "weights[1]: the weight is NaN"},
        {{1, 2}, {0.5, -0.25}, false, "weights[1]: the weight -0.25 is negative"},
        {{1}, {std::nan("")}, true, "weights[0]: the weight is NaN"},
        {{1}, {1e300}, true, "weights[0]: the logarithm 1.0000000000000001e+300 lies beyond +-2^52"},
        {{1, 2}, {0.5}, false, "the support has 2 points but the weights 1"},
        {{std::nan("")}, {1}, false, "support[0]: the point is NaN"},
    };
    for (const auto &c : cases) {
        try {
            tarvolo::distribution_moments(view(c.support), view(c.weights), c.log);
            ADD_FAILURE() << c.message;
        } catch (const tarvolo::input_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        if (c.support.size() == c.weights.size() && !std::isnan(c.support[0])) {
            EXPECT_THROW(tarvolo::distribution_tails(view(c.weights), c.log), tarvolo::input_error) << c.message;
        }
    }
}

TEST(DistributionMoments, MeanAndVarianceAgainstExactSums)
{
    // Points and weights small dyadic numbers, so that the exact mean and
    // variance are known rationals: the mean within 3 units of 2^-53, the
    // variance within 6 plus the square of the mean's error.
    Draw d(63);
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = 1 + d.below(12);
        std::vector<double> x(n), w(n), logs(n);
        long double total = 0, first = 0;
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = static_cast<double>(static_cast<int>(d.below(2001)) - 1000) / 8;
            w[i] = static_cast<double>(1 + d.below(64));
            total += w[i];
            first += static_cast<long double>(w[i]) * x[i];
        }
        const long double mean = first / total;
        long double second = 0;
        for (std::size_t i = 0; i < n; ++i)
            second += w[i] * (x[i] - mean) * (x[i] - mean);
        const long double var = second / total;
        const DistributionMoments m = tarvolo::distribution_moments(view(x), view(w));
        EXPECT_NEAR(m.mean, static_cast<double>(mean), 4e-16 * std::fabs(static_cast<double>(mean)) + 1e-300) << round;
        EXPECT_NEAR(m.var, static_cast<double>(var), 1e-15 * static_cast<double>(var) + 1e-300) << round;
        // The same weights far below binary64 in logarithms: the same
        // moments, within the exponentials' and ln's roundings.
        for (std::size_t i = 0; i < n; ++i)
            logs[i] = std::log(w[i]) - 1e5;
        const DistributionMoments l = tarvolo::distribution_moments(view(x), view(logs), true);
        EXPECT_NEAR(l.mean, m.mean, 1e-10 * (std::fabs(m.mean) + 1000)) << round;
        EXPECT_NEAR(l.var, m.var, 1e-10 * (m.var + 1e6)) << round;
    }
    // Points at binary64's extremes: no square overflows on the way.
    const std::vector<double> big = {-1e300, 1e300}, halves = {1, 1};
    const DistributionMoments m = tarvolo::distribution_moments(view(big), view(halves));
    EXPECT_EQ(m.mean, 0.0);
    EXPECT_EQ(m.var, inf);  // 1e600 lies beyond binary64
    // Score sums beyond binary64 are infinite points.
    const std::vector<double> infinite = {1, inf}, both = {-inf, inf};
    const DistributionMoments beyond = tarvolo::distribution_moments(view(infinite), view(halves));
    EXPECT_TRUE(beyond.mean == inf && beyond.var == inf);
    const DistributionMoments neither = tarvolo::distribution_moments(view(both), view(halves));
    EXPECT_TRUE(std::isnan(neither.mean) && std::isnan(neither.var));
    const std::vector<double> near = {1e150, 3e150};
    EXPECT_DOUBLE_EQ(tarvolo::distribution_moments(view(near), view(halves)).var, 1e300);
}

TEST(DistributionTails, ScoreAndLevelDistributionsTakeTheirOwnWeights)
{
    const tarvolo::ScoreTable coins = tarvolo::ScoreTable::build(std::vector<std::vector<double>>(3, {0, 1}),
                                                                 std::vector<std::vector<double>>(3, {0.5, 0.5}));
    tarvolo::ScoreOptions logs;
    logs.log = true;
    const tarvolo::ScoreDistribution d = tarvolo::distribution(coins), l = tarvolo::distribution(coins, {}, logs);
    const DistributionTails a = tarvolo::distribution_tails(d), b = tarvolo::distribution_tails(l);
    EXPECT_EQ(a.cdf, (std::vector<double>{0.125, 0.5, 0.875, 1}));
    EXPECT_EQ(a.sf, (std::vector<double>{0.875, 0.5, 0.125, 0}));
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(b.cdf[i], a.cdf[i], 1e-15);
    EXPECT_EQ(tarvolo::distribution_moments(d).mean, 1.5);
    EXPECT_EQ(tarvolo::distribution_moments(d).var, 0.75);
    EXPECT_NEAR(tarvolo::distribution_moments(l).var, 0.75, 1e-15);
    const tarvolo::LevelTable dice = tarvolo::LevelTable::build(std::vector<std::vector<double>>(2, {1, 2}),
                                                                std::vector<std::vector<double>>(2, {1, 3}));
    const tarvolo::Distribution p = tarvolo::distribution(dice);
    EXPECT_EQ(tarvolo::distribution_tails(p).pmf, (std::vector<double>{1.0 / 16, 6.0 / 16, 9.0 / 16}));
    EXPECT_EQ(tarvolo::distribution_moments(p).mean, (1 + 2 * 6 + 4 * 9) / 16.0);
}

}

namespace {

// Recorded bits: the tails of weights given as logarithms (the exponential
// and logarithm of the layer's own, no C library's) and as doubles, the
// same on every machine; the Windows build reproduces them under Wine.
TEST(DistributionTails, RecordedBits)
{
    std::vector<double> logs, doubles;
    for (int i = 0; i < 40; ++i) {
        logs.push_back(-0.37 * i * i + 1.5 * i - 700);
        doubles.push_back(std::ldexp(1.0 + i / 41.0, -3 * i));
    }
    const DistributionTails a = tarvolo::distribution_tails(view(logs), true);
    const DistributionTails b = tarvolo::distribution_tails(view(doubles));
    const DistributionMoments m = tarvolo::distribution_moments(view(doubles), view(logs), true);
    const double got[] = {a.log_total, a.pmf[3],   a.log_cdf[0], a.log_sf[20], a.cdf[7], a.log_pmf[39],
                          b.total,     b.sf[1],    b.log_sf[38], b.cdf[0],     m.mean,   m.var};
    const double recorded[] = {-0x1.5cb61d16229d2p+9, 0x1.f5638162b7556p-3,  -0x1.49e2e9dd62daep+1,
                               -0x1.0c7e95d261e0dp+7, 0x1.ffffea3f397bap-1,  -0x1.fad8e48c0cb13p+8,
                               0x1.2597415ead8e1p+0,  0x1.0c71c71c71c73p-6,  -0x1.424460b8ca9d5p+6,
                               0x1.be71c71c71c72p-1,  0x1.cc1c9c0f87afbp-4,  0x1.13ba42d8c9154p-4};
    static_assert(std::size(got) == std::size(recorded), "one recorded number for each");
    for (std::size_t k = 0; k < std::size(got); ++k)
        EXPECT_EQ(got[k], recorded[k]) << k << ": " << std::hexfloat << got[k];
}

}
