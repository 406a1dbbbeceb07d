// A built table sums exactly the qualifying combinations, whatever the threshold: against brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include <tarvolo/tarvolo.hpp>

#include "brute_force.h"
#include "random_tables.h"
#include "tables.h"
#include "walk_options.h"

namespace {

using tarvolo::LevelTable;
using Levels = std::vector<std::vector<double>>;
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// A value for a level: ties, zeros, values a few ulps apart, huge and tiny
// ones, and binary32 rounding boundaries.
double item_value(Draw &d, const std::vector<double> &level)
{
    switch (d.below(9)) {
    case 0: return level.empty() ? 1.0 : level[d.below(static_cast<uint32_t>(level.size()))];
    case 1: return d.chance(50) ? 0.0 : -0.0;
    case 2: return std::nextafter(1.0, d.chance(50) ? 0.0 : 2.0) * (d.chance(50) ? 1 : 0.5);
    case 3: return std::ldexp(1 + d.unit(), static_cast<int>(d.below(1400)) - 1100);
    case 4: return 0x1p-1074 * (1 + d.below(4));
    case 5: {
        const double v = std::fabs(d.wild());
        return std::isfinite(v) ? v : 1.0;
    }
    default: return d.unit();
    }
}

double item_weight(Draw &d)
{
    switch (d.below(12)) {
    case 0: return 0x1p53 * (d.chance(50) ? 1 : -1);
    case 1: return d.chance(50) ? nan : -inf;
    case 2: return -0.0;
    default: return d.unit() - 0.3;
    }
}

// Thresholds at and around the products that occur: each product, its
// neighbours in binary64, the binary32 value it rounds to and that value's
// neighbours, and the special ones.
std::vector<double> thresholds_for(const LevelTable &t, Draw &d)
{
    std::vector<double> products = {1.0};
    for (std::size_t l = 0; l < t.counts().size(); ++l) {
        std::vector<double> next;
        for (double p : products)
            for (int32_t i = 0; i < t.counts()[l]; ++i)
                next.push_back(p * t.values()[static_cast<std::size_t>(t.offsets()[l] + i)]);
        products = next;
    }
    std::vector<double> out = {nan, inf, -inf, 0.0, -0.0, -1.0, 0x1p-150, 0x1p-149, 0x1.fffffep127, 0x1p128};
    for (int k = 0; k < 4 && !products.empty(); ++k) {
        const double p = products[d.below(static_cast<uint32_t>(products.size()))];
        const float f = static_cast<float>(p);
        for (double x : {p, std::nextafter(p, inf), std::nextafter(p, -inf), static_cast<double>(f),
                         static_cast<double>(std::nextafter(f, INFINITY)),
                         static_cast<double>(std::nextafter(f, -INFINITY))})
            out.push_back(x);
    }
    return out;
}

void expect_promise(const LevelTable &t, const std::vector<double> &thresholds, const std::string &what)
{
    for (double threshold : thresholds) {
        const double want = promised_sum(t, threshold);
        const double got = tarvolo::prodsum(t, threshold, walk_options());
        ASSERT_TRUE(same_result(got, want)) << what << ", threshold " << describe(threshold)
                                            << ": " << describe(got) << " vs " << describe(want);
    }
}

TEST(Promise, RandomTables)
{
    Draw d(11);
    for (int k = 0; k < 3000; ++k) {
        Levels values, weights;
        const uint32_t nlevels = 1 + d.below(4);
        for (uint32_t l = 0; l < nlevels; ++l) {
            values.emplace_back();
            weights.emplace_back();
            const uint32_t count = d.chance(5) ? 0 : 1 + d.below(4);
            for (uint32_t i = 0; i < count; ++i) {
                values.back().push_back(item_value(d, values.back()));
                weights.back().push_back(item_weight(d));
            }
        }
        try {
            const LevelTable t = LevelTable::build(values, weights);
            expect_promise(t, thresholds_for(t, d), "table " + std::to_string(k));
        } catch (const tarvolo::input_error &) {
            // Maxima beyond binary64's range: refused, and so not promised.
        }
    }
}

// The walk's products of the levels' largest values, rounded at each step
// as the walk rounds them; infinite from the first level where they overflow.
std::vector<double> products_of_maxima(const Levels &values)
{
    std::vector<double> out;
    double p = 1.0;
    for (const auto &level : values) {
        p = p * (level.empty() ? 0.0 : *std::max_element(level.begin(), level.end()));
        out.push_back(p);
    }
    return out;
}

// Values whose products overflow at one level and shrink again below it:
// huge values, then small and subnormal ones, then zeros among the last.
// scale_down > 0 scales the huge values down until the walk's products of
// the maxima stay finite, by that many binades to spare.
Levels overflow_then_tiny(Draw &d, int scale_down)
{
    const double huge_a = std::ldexp(1 + d.unit(), 600 + static_cast<int>(d.below(420)));
    const double huge_b = std::ldexp(1 + d.unit(), 1030 - std::ilogb(huge_a) + static_cast<int>(d.below(300)));
    Levels values = {{huge_a, 0x1p-1074 * (1 + d.below(3))},
                     {huge_b, huge_b / 2, 0.0, 2.0, 0.0},
                     {0x1p-1074 * (1 + d.below(8)), std::ldexp(1 + d.unit(), -1000 - static_cast<int>(d.below(60)))},
                     {0x1p-1074, 0.0, d.unit()}};
    if (scale_down > 0) {
        const int excess = std::ilogb(huge_a) + std::ilogb(huge_b) + 2 - 1024 + scale_down;
        for (double &v : values[1])
            v = std::ldexp(v, -excess);
    }
    return values;
}

// Overflow breaks the pruning: 1e200 * 1e300 is +inf in binary64, and stays
// +inf through the subnormal values below until a zero makes it NaN; +inf
// passes a threshold whose binary32 rounding is +inf, where the exact
// product of the maxima that the bounds stand for (tiny) fails.  Such
// tables are refused, naming the level where the products overflow; the
// same tables scaled to stay finite are accepted and keep the promise.
TEST(Promise, ProductsThatOverflowAreRefused)
{
    const Levels values = {{1e200, 5e-324}, {1e300, 1e200, 0.0, 2.0, 0.0}, {5e-324, 1e-300}, {5e-324, 0.0}};
    const Levels weights = {{0.3418790468023656, 0.5530747158555946},
                            {-0.6343181080144762, -0.2535623483180063, -0.36144880812693936,
                             0.996905920235394, -2199023255552.0},
                            {0.8423637313537742, 0.7031027989914194},
                            {0.43753468705017196, 0.888094539843455}};
    try {
        LevelTable::build(values, weights);
        FAIL() << "accepted";
    } catch (const tarvolo::input_error &e) {
        EXPECT_EQ(e.level(), 1u) << e.what();
        EXPECT_NE(std::string(e.what()).find("overflow to infinity"), std::string::npos) << e.what();
    }
    // What the walk gave with the bounds such a table used to get: the
    // combinations through +inf are lost.
    const std::vector<int32_t> counts = {2, 5, 2, 2};
    std::vector<double> flat_values, flat_weights;
    for (std::size_t l = 0; l < values.size(); ++l) {
        std::vector<std::size_t> order(values[l].size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[l][a] > values[l][b]; });
        for (std::size_t i : order) {
            flat_values.push_back(values[l][i]);
            flat_weights.push_back(weights[l][i]);
        }
    }
    const LevelTable lost = LevelTable::raw(counts, flat_values, flat_weights, {4.9e-124, 0x1p-1022, 0x1p-1022, 0x1p-1022});
    EXPECT_EQ(qualifying_sum(lost, inf), -0.20525751845995605);
    EXPECT_EQ(tarvolo::prodsum(lost, inf, walk_options()), 0.0) << "the fault the refusal guards against";

    Draw d(13);
    for (int k = 0; k < 400; ++k) {
        const Levels family = overflow_then_tiny(d, 0);
        Levels ones;
        for (const auto &level : family)
            ones.emplace_back(level.size(), 1.0);
        const std::vector<double> maxima = products_of_maxima(family);
        const std::size_t overflows_at =
            static_cast<std::size_t>(std::find_if(maxima.begin(), maxima.end(), [](double p) { return std::isinf(p); }) -
                                     maxima.begin());
        ASSERT_LT(overflows_at, family.size());
        try {
            LevelTable::build(family, ones);
            ADD_FAILURE() << "table " << k << " accepted";
        } catch (const tarvolo::input_error &e) {
            EXPECT_EQ(e.level(), overflows_at) << e.what();
        }
        // Scaled to stay finite by a binade or more: accepted, and summed
        // over exactly the qualifying combinations, split or not.
        const Levels finite = overflow_then_tiny(d, 1 + static_cast<int>(d.below(4)));
        for (double p : products_of_maxima(finite))
            ASSERT_TRUE(std::isfinite(p));
        Levels distinct;  // powers of two, so that every combination shows in the sum
        int e = 0;
        for (const auto &level : finite) {
            distinct.emplace_back();
            for (std::size_t i = 0; i < level.size(); ++i)
                distinct.back().push_back(std::ldexp(1.0, e++ * (d.chance(50) ? 1 : -1)));
        }
        const LevelTable t = LevelTable::build(finite, distinct);
        std::vector<double> thresholds = {inf, 1e39, FLT_MAX, 0x1p-149, 0.0};
        for (double p : products_of_maxima(finite))
            for (double x : {p, std::nextafter(p, inf), std::nextafter(p, 0.0), static_cast<double>(static_cast<float>(p))})
                thresholds.push_back(x);
        expect_promise(t, thresholds, "scaled table " + std::to_string(k));
        tarvolo::Options split = walk_options();
        split.least_leaves_per_task = 0;
        split.meet_few_nodes = false;  // and meet plans small tables as large ones
        split.threads = 3;
        for (double threshold : thresholds)
            ASSERT_TRUE(same_result(tarvolo::prodsum(t, threshold, split), qualifying_sum(t, threshold)))
                << "split walk, scaled table " << k << ", threshold " << describe(threshold);
    }
}

// Three levels of one item each where the leaf ((a * b) * c) lies within a
// few ulps of a binary32 rounding boundary.  The bound test forms a * B
// with B at least b * c: a bound of (b * c) rounded could land on the
// boundary's other side.
TEST(Promise, ProductsAtBinary32Boundaries)
{
    Draw d(12);
    for (int k = 0; k < 20000; ++k) {
        const double a = 0.5 + d.unit(), b = 0.5 + d.unit();
        const float f = static_cast<float>(a * b * (0.5 + d.unit()));
        // Halfway between f and the next binary32 value up.
        const double boundary = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, INFINITY))) / 2;
        double c = boundary / (a * b);
        for (int s = static_cast<int>(d.below(7)) - 3; s != 0; s += s > 0 ? -1 : 1)
            c = std::nextafter(c, s > 0 ? inf : 0.0);
        const LevelTable t = LevelTable::build({{a}, {b}, {c}}, {{1}, {1}, {1}});
        expect_promise(t, {static_cast<double>(std::nextafter(f, INFINITY)), static_cast<double>(f), boundary},
                       "a " + describe(a) + ", b " + describe(b) + ", c " + describe(c));
    }
}

// A partial product that underflows into binary64's subnormals rounds up
// by a third (0.75 * 2^-1073 is 1.5 * 2^-1074, a tie that goes to 2^-1073),
// and the last level brings it back to 2^-83, well inside binary32's
// range.  A bound of the maxima's product rounded (2^-83) prunes it.
TEST(Promise, UnderflowThenRegrowth)
{
    const Levels values = {{0.75}, {0x1p-1073}, {0x1p990}}, weights = {{2}, {1}, {1}};
    const double threshold = 0.9 * 0x1p-83;
    const LevelTable t = LevelTable::build(values, weights);
    EXPECT_EQ(qualifying_sum(t, threshold), 2.0);
    expect_promise(t, {threshold}, "built");

    const LevelTable naive = LevelTable::raw({1, 1, 1}, {0.75, 0x1p-1073, 0x1p990}, {2, 1, 1},
                                             {0, 0x1p-1073 * 0x1p990, 0x1p990});
    EXPECT_EQ(tarvolo::prodsum(naive, threshold, walk_options()), 0.0) << "the fault the margin guards against";
}

}
