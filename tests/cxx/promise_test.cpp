// A built table sums exactly the qualifying combinations, whatever the threshold: against brute force.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <tarvolo/tarvolo.hpp>

#include "brute_force.h"
#include "random_tables.h"
#include "tables.h"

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
        const double want = qualifying_sum(t, threshold);
        const double got = tarvolo::prodsum(t, threshold);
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
    EXPECT_EQ(tarvolo::prodsum(naive, threshold), 0.0) << "the fault the margin guards against";
}

}
