// The automatic choice of a method: the chosen method's bits on every thread count and plan, choices that depend on the table alone, and combined p-values bracketed where no exact method fits.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <tarvolo/tarvolo.hpp>

#include "events.h"
#include "tables.h"

namespace {

using tarvolo::Comparison;
using tarvolo::LevelTable;
using tarvolo::Method;
using tarvolo::Tail;
using Levels = std::vector<std::vector<double>>;

// Most values near 0, a few near 1, as users' tables are.
LevelTable skewed(int nlevels, int items, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    Levels values(static_cast<std::size_t>(nlevels)), weights(values.size());
    for (std::size_t l = 0; l < values.size(); ++l)
        for (int i = 0; i < items; ++i) {
            const double x = u(rng);
            values[l].push_back(std::exp(-6 * x * x));
            weights[l].push_back(u(rng));
        }
    return LevelTable::build(values, weights);
}

LevelTable dice(int m)
{
    return LevelTable::build(Levels(static_cast<std::size_t>(m), {1, 2, 3, 4, 5, 6}),
                             Levels(static_cast<std::size_t>(m), std::vector<double>(6, 1.0 / 6)));
}

LevelTable binomial(int trials)
{
    return LevelTable::build(Levels(static_cast<std::size_t>(trials), {2.0, 1.0}),
                             Levels(static_cast<std::size_t>(trials), {0.3, 0.7}));
}

std::vector<double> powers_of_two(int most, int step)
{
    std::vector<double> out;
    for (int k = 0; k <= most; k += step)
        out.push_back(std::ldexp(1.0, k));
    return out;
}

struct Case {
    std::string name;
    LevelTable table;
    std::vector<double> thresholds;
};

// Tables on which each method is the likely choice: walks of few leaves,
// small and mid-sized walks and meets, and tables of few distinct
// products for merge.
std::vector<Case> cases()
{
    return {
        {"tiny", LevelTable::build(Levels{{5, 3, 1}}, Levels{{0.5, 0.25, 0.125}}), {2, 0.5, NAN, 100}},
        {"skewed 20x4", skewed(20, 4, 1), {0.01, 1e-5}},
        {"skewed 6x10", skewed(6, 10, 2), {0.01, 0.001, 0.0}},
        {"skewed 8x12", skewed(8, 12, 3), {1e-3}},
        {"dice 9", dice(9), {1e3, 1e4, 1e5, std::pow(6.0, 9)}},
        {"binomial 300", binomial(300), powers_of_two(300, 7)},
    };
}

// For every event and thread count: the same method, and its bits.
TEST(Automatic, GivesTheChosenMethodsBitsOnEveryThreadCount)
{
    for (const Case &c : cases()) {
        for (const auto &e : all_events) {
            tarvolo::Options o;
            o.method = Method::automatic;
            o.tail = e.tail;
            o.comparison = e.comparison;
            o.threads = 1;
            const Method chosen = tarvolo::chosen_method(c.table, c.thresholds, o);
            if (e.tail != Tail::upper || e.comparison != Comparison::single) {
                EXPECT_NE(chosen, Method::walk) << c.name;
            }
            tarvolo::Options by = o;
            by.method = chosen;
            const std::vector<double> want = tarvolo::prodsum(c.table, c.thresholds, by);
            for (unsigned threads : {1u, 2u, 8u}) {
                o.threads = threads;
                ASSERT_EQ(tarvolo::chosen_method(c.table, c.thresholds, o), chosen) << c.name << ", " << threads;
                const std::vector<double> got = tarvolo::prodsum(c.table, c.thresholds, o);
                for (std::size_t i = 0; i < want.size(); ++i)
                    ASSERT_EQ(bits(got[i]), bits(want[i])) << c.name << ", threshold " << i << ", " << threads;
                // Planned for executors, the same method and bits.
                const tarvolo::Plan plan(c.table, c.thresholds, o, {2, threads, false});
                const tarvolo::Worker worker(c.table);
                std::vector<std::vector<unsigned char>> results;
                for (const tarvolo::Batch &b : plan.batches())
                    results.push_back(worker.run(b.bytes.data(), b.bytes.size(), o));
                const std::vector<double> folded = plan.fold(results);
                for (std::size_t i = 0; i < want.size(); ++i)
                    ASSERT_EQ(bits(folded[i]), bits(want[i])) << c.name << ", threshold " << i << ", planned";
            }
        }
    }
}

// The choices that the estimates make plainly: a raw table is walked; a
// binomial's whole tail merged; a generic skewed table, whose products
// are nearly all distinct, met and never merged; the lower tail never
// walked.
TEST(Automatic, ChoosesFromTheTableAndThresholdsAlone)
{
    tarvolo::Options o;
    o.method = Method::automatic;
    o.tail = Tail::upper;
    o.comparison = Comparison::single;
    const LevelTable raw = LevelTable::raw({2, 1}, {1.0, 0.5, 2.0}, {1, 1, 1}, {2.0, 2.0});
    EXPECT_EQ(tarvolo::chosen_method(raw, {0.5}, o), Method::walk);
    EXPECT_EQ(tarvolo::chosen_method(binomial(1000), powers_of_two(1000, 1), o), Method::merge);
    EXPECT_EQ(tarvolo::chosen_method(skewed(10, 20, 2026), {1e-3}, o), Method::meet);
    EXPECT_EQ(tarvolo::chosen_method(skewed(20, 4, 1), {0.01}, o), Method::walk);
    o.tail = Tail::lower;
    EXPECT_EQ(tarvolo::chosen_method(skewed(3, 8, 4), {0.1}, o), Method::meet);
    EXPECT_THROW(tarvolo::chosen_method(raw, {0.5}, o), tarvolo::input_error);
}

// merge tried and given up on warns no more than the method chosen after
// it; merge chosen warns as merge does.
TEST(Automatic, WarnsOnceWhateverItTries)
{
    for (const Case &c : {Case{"skewed 8x12", skewed(8, 12, 3), {1e-3, 1e-50}},
                          Case{"binomial 300", binomial(300), {1.0, 1e50}}}) {
        std::vector<tarvolo::Warning> warnings;
        tarvolo::Options o;
        o.method = Method::automatic;
        o.tail = Tail::upper;
        o.comparison = Comparison::single;
        o.warning = [&](const tarvolo::Warning &w) { warnings.push_back(w); };
        tarvolo::prodsum(c.table, c.thresholds, o);
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_EQ(warnings[0].kind, tarvolo::Warning::Kind::precision) << c.name;
    }
}

// Products that tie at the threshold are decided one by one by meet, a
// microsecond each, as many as C(n, n/3) of them on n levels of two values;
// merge forms each distinct product once.  The estimate counts them, so
// such tables are merged, in either tail, and the near-ties of values a
// few ulps apart too.
TEST(Automatic, CountsTheTiesThatMeetDecidesOneByOne)
{
    for (const double b : {0.8, 0.8 * (1 + 0x1p-50)}) {
        for (const int n : {18, 24, 30}) {
            const int k = n / 3;
            Levels values(static_cast<std::size_t>(n), {1.0000001, 0.8}), weights(values.size(), {0.9, 0.1});
            for (int l = 0; l < n; l += 2)
                values[static_cast<std::size_t>(l)][1] = b;  // a near-tie on every other level
            const LevelTable t = LevelTable::build(values, weights);
            const double at = std::pow(1.0000001, k) * std::pow(0.8, n - k);
            for (const Tail tail : {Tail::lower, Tail::upper}) {
                tarvolo::Options o;
                o.method = Method::automatic;
                o.tail = tail;
                o.comparison = Comparison::exact;
                EXPECT_EQ(tarvolo::chosen_method(t, {at}, o), Method::merge) << n << " levels, " << b;
                tarvolo::Options merge = o;
                merge.method = Method::merge;
                EXPECT_EQ(bits(tarvolo::prodsum(t, at, o)), bits(tarvolo::prodsum(t, at, merge))) << n << " levels";
            }
        }
    }
    // Distinct products are not ties: a skewed table is met as before.
    tarvolo::Options o;
    o.method = Method::automatic;
    o.tail = Tail::lower;
    o.comparison = Comparison::exact;
    EXPECT_EQ(tarvolo::chosen_method(skewed(3, 8, 4), {0.1}, o), Method::meet);
}

// Whatever merge's trial meets, the choice raises nothing that the method
// it takes would not: three levels of a million distinct values, whose
// states no budget holds, are met (a quarter of a second here; the exact
// comparison's trial, which raised alike, takes seconds before it gives
// up, and minutes under Wine).
TEST(Automatic, RaisesNothingOfTheMethodsItDoesNotTake)
{
    std::vector<double> values(1000000), weights(values.size(), 1e-6);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<double>(i + 1) * 1e-6;
    const LevelTable t = LevelTable::build(Levels(3, values), Levels(3, weights));
    tarvolo::Options o;
    o.method = Method::automatic;
    o.tail = Tail::upper;
    o.comparison = Comparison::single;
    Method chosen = Method::automatic;
    EXPECT_NO_THROW(chosen = tarvolo::chosen_method(t, {0.9}, o));
    EXPECT_NE(chosen, Method::merge);
}

// Built tables answer P(product >= threshold) by default: the automatic
// choice, comparing exactly.  Twenty dice at 5 6^19 + 1: 2.7e-16, where
// the single-precision test, which binary32 rounds the threshold for,
// gives 5.7e-15.  A raw table is walked by the single-precision test by
// default, and refuses the exact comparison asked for.
TEST(Automatic, TheDefaultsOfBuiltAndRawTables)
{
    const LevelTable twenty = dice(20);
    const double at = 5 * std::pow(6.0, 19) + 1;
    // Exactly: the faces' products of at least 5 6^19 + 1 are 6^20 (once)
    // and 5 6^19 (20 times) below it, so one combination in 6^20 passes.
    EXPECT_NE(tarvolo::chosen_method(twenty, {at}), Method::walk);
    const double got = tarvolo::prodsum(twenty, at);
    EXPECT_NEAR(got, std::pow(6.0, -20), 1e-12 * std::pow(6.0, -20));
    tarvolo::Options single;
    single.method = Method::merge;
    single.tail = Tail::upper;
    single.comparison = Comparison::single;
    EXPECT_NEAR(tarvolo::prodsum(twenty, at, single), 21 * std::pow(6.0, -20), 1e-12 * 21 * std::pow(6.0, -20));
    tarvolo::Options exact = single;
    exact.comparison = Comparison::exact;
    exact.method = tarvolo::chosen_method(twenty, {at});
    EXPECT_EQ(bits(got), bits(tarvolo::prodsum(twenty, at, exact)));

    const LevelTable raw = LevelTable::raw({2, 1}, {1.0, 0.5, 2.0}, {0.25, 0.5, 1}, {2.0, 2.0});
    EXPECT_EQ(tarvolo::chosen_method(raw, {0.5}), Method::walk);
    tarvolo::Options walk;
    walk.method = Method::walk;
    walk.tail = Tail::upper;
    walk.comparison = Comparison::single;
    for (const double threshold : {0.5, 1.0, 2.0})
        EXPECT_EQ(bits(tarvolo::prodsum(raw, threshold)), bits(tarvolo::prodsum(raw, threshold, walk))) << threshold;
    tarvolo::Options asked;
    asked.comparison = Comparison::exact;
    EXPECT_THROW(tarvolo::prodsum(raw, 0.5, asked), tarvolo::input_error);
    EXPECT_THROW(tarvolo::chosen_method(raw, {0.5}, asked), tarvolo::input_error);
}

// Sign tests of 5 to 10 observations: attainable upper-tail p-values with
// their null probabilities, observed under an alternative.
void sign_tests(int count, std::vector<double> &observed, std::vector<tarvolo::PvalueLevel> &nulls)
{
    std::mt19937_64 rng(11);
    for (int i = 0; i < count; ++i) {
        const int n = 5 + static_cast<int>(rng() % 6);
        std::vector<double> pmf;
        double c = 1;
        for (int s = 0; s <= n; ++s) {
            pmf.push_back(std::ldexp(c, -n));
            c = c * (n - s) / (s + 1);
        }
        nulls.push_back(tarvolo::pvalue_level({pmf.data(), pmf.size()}, tarvolo::Alternative::greater));
        const std::vector<double> &p = nulls.back().pvalues;
        observed.push_back(p[static_cast<std::size_t>(rng() % p.size())]);
    }
}

// Where no exact method sums the combination soon, bounds bracket it, and
// say so; the p-value is the upper bound, the bounds within 1e-2.
TEST(Pvalues, BracketedWhereNoExactMethodFits)
{
    std::vector<double> observed;
    std::vector<tarvolo::PvalueLevel> nulls;
    sign_tests(60, observed, nulls);
    std::vector<tarvolo::Warning> warnings;
    tarvolo::Options o;
    o.warning = [&](const tarvolo::Warning &w) { warnings.push_back(w); };
    const tarvolo::CombinedPvalue c = tarvolo::combine_pvalues(observed, nulls, o);
    EXPECT_EQ(c.method, "bounds");
    EXPECT_FALSE(c.exact);
    EXPECT_EQ(c.pvalue, c.upper);
    EXPECT_LE(c.lower, c.upper);
    EXPECT_GT(c.lower, 0);
    EXPECT_LE(c.upper - c.lower, 1e-2 * c.upper);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].kind, tarvolo::Warning::Kind::bounds);
    EXPECT_NE(warnings[0].message.find("60 tests"), std::string::npos) << warnings[0].message;
}

}
