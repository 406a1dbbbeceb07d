// Warnings of built-table sums: thresholds beyond binary32's normal range, and memory that moves meet's split.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include <tarvolo/tarvolo.hpp>

#include "long_walks.h"
#include "walk_options.h"

namespace {

using tarvolo::Comparison;
using tarvolo::LevelTable;
using tarvolo::Method;
using tarvolo::Tail;
using tarvolo::Warning;
using Levels = std::vector<std::vector<double>>;
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

struct Warned {
    std::vector<double> sums;
    std::vector<Warning> warnings;
};

Warned sums_of(const LevelTable &t, const std::vector<double> &thresholds, Method method, std::size_t memory_limit = 0)
{
    Warned out;
    tarvolo::Options options = walk_options();
    options.method = method;
    options.memory_limit = memory_limit;
    options.warning = [&out](const Warning &w) { out.warnings.push_back(w); };
    out.sums = tarvolo::prodsum(t, thresholds, options);
    return out;
}

bool says(const Warning &w, const std::string &text) { return w.message.find(text) != std::string::npos; }

// The single-precision test's sums stay what they are, but say that they
// are not P(product >= threshold).
TEST(Warnings, ThresholdsBeyondSinglePrecisionsRangeWarn)
{
    const LevelTable tiny = LevelTable::build(Levels(3, {1e-20, 1.0}), Levels(3, {0.5, 0.5}));
    const LevelTable huge = LevelTable::build(Levels(3, {1e20, 1.0}), Levels(3, {0.5, 0.5}));
    for (Method method : {Method::walk, Method::meet}) {
        const Warned a = sums_of(tiny, {1e-50}, method), b = sums_of(huge, {1e50}, method);
        EXPECT_EQ(a.sums[0], 1.0);  // every product below 1.4e-45 rounds to 0 in binary32, and passes
        EXPECT_EQ(b.sums[0], 0.5);
        for (const Warned *w : {&a, &b}) {
            ASSERT_EQ(w->warnings.size(), 1u);
            EXPECT_EQ(w->warnings[0].kind, Warning::Kind::precision);
            EXPECT_TRUE(says(w->warnings[0], "outside binary32's normal range (1.1754944e-38 to 3.4028235e+38"))
                << w->warnings[0].message;
            EXPECT_TRUE(says(w->warnings[0], "exact comparison")) << w->warnings[0].message;
        }
        EXPECT_TRUE(says(a.warnings[0], "the threshold 1e-50 lies outside")) << a.warnings[0].message;
        // One warning for all the thresholds of a call, naming the first.
        const Warned many = sums_of(tiny, {1e-3, 1e-50, 2e-40, 1e60}, method);
        ASSERT_EQ(many.warnings.size(), 1u);
        EXPECT_TRUE(says(many.warnings[0], "the thresholds 1e-50 and 2 more lie outside")) << many.warnings[0].message;
        // Ordinary thresholds, and those no product can be on the wrong
        // side of (products are never negative), never warn.
        const Warned ordinary = sums_of(tiny, {1e-3, 0.0, -0.0, inf, -inf, nan, FLT_MIN, FLT_MAX, 1e-30, 1e30, -1e50,
                                               -1e-50, -1.0},
                                        method);
        EXPECT_TRUE(ordinary.warnings.empty()) << ordinary.warnings[0].message;
    }
    // Plans carry the same warnings, for hosts that run them elsewhere.
    tarvolo::Options meet = walk_options();
    meet.method = Method::meet;
    EXPECT_EQ(tarvolo::Plan(tiny, {1e-50}, walk_options(), {}).warnings().size(), 1u);
    EXPECT_TRUE(tarvolo::Plan(tiny, {1e-3}, walk_options(), {}).warnings().empty());
    EXPECT_EQ(tarvolo::Plan(tiny, {1e-3, 1e-50}, meet, {}).warnings().size(), 1u);
    // Raw tables keep the module's test and promise nothing to warn about.
    const LevelTable raw = LevelTable::raw({2}, {1e-20, 1.0}, {0.5, 0.5}, {0.0});
    EXPECT_TRUE(sums_of(raw, {1e-50}, Method::walk).warnings.empty());
}

// A threshold of 0 or a subnormal one, where the table's products reach
// below binary64's normal range, is most likely a product of observed
// values that underflowed: 1000 p-values of 0.25 multiply to 0.0, and
// the lower tail at 0.0 sums only the products that are 0.  The call
// warns, naming combine_pvalues, which compares with the exact product;
// it does not where the products cannot underflow, nor at a normal
// threshold, nor in single precision, whose own warning names subnormal
// thresholds.
TEST(Warnings, ThresholdsThatUnderflowedWarn)
{
    const LevelTable deep = LevelTable::build(Levels(1000, {1.0, 0.25}), Levels(1000, {0.5, 0.5}));
    const LevelTable shallow = LevelTable::build(Levels(10, {1.0, 0.25}), Levels(10, {0.5, 0.5}));
    const auto warnings_of = [](const LevelTable &t, const std::vector<double> &thresholds, Comparison comparison) {
        std::vector<Warning> out;
        tarvolo::Options o;
        o.method = Method::merge;
        o.tail = Tail::lower;
        o.comparison = comparison;
        o.warning = [&out](const Warning &w) { out.push_back(w); };
        tarvolo::prodsum(t, thresholds, o);
        tarvolo::Options planned = o;
        planned.warning = nullptr;
        EXPECT_EQ(tarvolo::Plan(t, thresholds, planned, {}).warnings().size(), out.size());
        return out;
    };
    for (const double t : {0.0, -0.0, 0x1p-1074, 0x1p-1023}) {
        const std::vector<Warning> w = warnings_of(deep, {t}, Comparison::exact);
        ASSERT_EQ(w.size(), 1u) << t;
        EXPECT_EQ(w[0].kind, Warning::Kind::precision);
        EXPECT_TRUE(says(w[0], "below binary64's normal range (2.2250738585072014e-308)")) << w[0].message;
        EXPECT_TRUE(says(w[0], "reach down to about 2^-2000")) << w[0].message;
        EXPECT_TRUE(says(w[0], "combine_pvalues")) << w[0].message;
    }
    const std::vector<Warning> many = warnings_of(deep, {1e-3, 0.0, 0x1p-1074}, Comparison::exact);
    ASSERT_EQ(many.size(), 1u);
    EXPECT_TRUE(says(many[0], "the thresholds 0 and 1 more lie below")) << many[0].message;
    EXPECT_TRUE(warnings_of(deep, {1e-300, 0x1p-1022, -1.0, nan, 0.5}, Comparison::exact).empty());
    EXPECT_TRUE(warnings_of(shallow, {0.0, 0x1p-1074}, Comparison::exact).empty());
    EXPECT_TRUE(warnings_of(deep, {0.0}, Comparison::single).empty());
    const std::vector<Warning> subnormal = warnings_of(deep, {0x1p-1074}, Comparison::single);
    ASSERT_EQ(subnormal.size(), 1u);
    EXPECT_TRUE(says(subnormal[0], "binary32's normal range")) << subnormal[0].message;
    // The bounds warn alike.
    std::vector<Warning> bounded;
    tarvolo::Options o;
    o.tail = Tail::lower;
    o.comparison = Comparison::exact;
    o.warning = [&bounded](const Warning &w) { bounded.push_back(w); };
    tarvolo::prodsum_bounds(deep, {0.0}, 1e-2, o);
    ASSERT_FALSE(bounded.empty());
    EXPECT_TRUE(says(bounded[0], "combine_pvalues")) << bounded[0].message;
}

// A NaN threshold gives NaN from a built table, by every route; the raw
// routines keep the module's +0.0.
TEST(Warnings, NaNThresholdsGiveNaNFromBuiltTables)
{
    const LevelTable t = skewed_table(6, 8);
    const double payload = -std::numeric_limits<double>::quiet_NaN();
    for (Method method : {Method::walk, Method::meet}) {
        const Warned w = sums_of(t, {nan, 1e-2, payload}, method);
        EXPECT_TRUE(std::isnan(w.sums[0]));
        EXPECT_FALSE(std::isnan(w.sums[1]));
        EXPECT_TRUE(std::signbit(w.sums[2])) << "the threshold's own NaN comes back";
    }
    // In batches: none for the NaN, which folds to the NaN.
    for (Method method : {Method::walk, Method::meet}) {
        tarvolo::Options options = walk_options();
        options.method = method;
        const tarvolo::Plan nothing(t, {nan}, options, {});
        EXPECT_TRUE(nothing.batches().empty());
        EXPECT_TRUE(std::isnan(nothing.fold({})[0]));
        const tarvolo::Plan plan(t, {nan, 1e-2}, options, {3, 1, false});
        const tarvolo::Worker worker(t);
        std::vector<std::vector<unsigned char>> results;
        for (const tarvolo::Batch &b : plan.batches())
            results.push_back(worker.run(b.bytes.data(), b.bytes.size()));
        const std::vector<double> sums = plan.fold(results);
        EXPECT_TRUE(std::isnan(sums[0]));
        EXPECT_EQ(sums[1], tarvolo::prodsum(t, 1e-2, options));
    }
    const LevelTable raw = LevelTable::raw({2}, {2.0, 1.0}, {0.5, 0.5}, {0.0});
    EXPECT_EQ(tarvolo::prodsum(raw, nan, walk_options()), 0.0);
}

// Without a memory limit, meet chooses its split as on every machine; a
// limit that moves it says so, and names the threshold and the levels.
TEST(Warnings, MemoryLimitsThatMoveTheSplitWarn)
{
    const LevelTable t = skewed_table(9, 16, 6);
    const Warned by_default = sums_of(t, {2e-3}, Method::meet);
    EXPECT_TRUE(by_default.warnings.empty());
    const Warned same = sums_of(t, {2e-3}, Method::meet, tarvolo::default_list_bytes);
    EXPECT_TRUE(same.warnings.empty());
    EXPECT_EQ(same.sums[0], by_default.sums[0]);
    const Warned small = sums_of(t, {2e-3}, Method::meet, 4800);
    ASSERT_EQ(small.warnings.size(), 1u);
    EXPECT_EQ(small.warnings[0].kind, Warning::Kind::memory);
    EXPECT_TRUE(says(small.warnings[0], "the memory limit of 4800 bytes moves meet's split for the threshold 0.002 from level "))
        << small.warnings[0].message;
    EXPECT_TRUE(says(small.warnings[0], "more levels are walked and fewer listed, which can be far slower"))
        << small.warnings[0].message;
    EXPECT_NEAR(small.sums[0], by_default.sums[0], 1e-12 * by_default.sums[0]);
    tarvolo::Options meet = walk_options();
    meet.method = Method::meet;
    EXPECT_TRUE(tarvolo::Plan(t, {2e-3}, meet, {2, 1, false}).warnings().empty());
    meet.memory_limit = 4800;
    EXPECT_EQ(tarvolo::Plan(t, {2e-3}, meet, {2, 1, false}).warnings().size(), 1u);
}

}
