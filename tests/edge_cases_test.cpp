// The documented edge cases of every routine, through each way of finding it.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "tables.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();
const double two53 = 9007199254740992.0;

class EdgeCases : public ::testing::TestWithParam<Lookup> {
protected:
    const Api &api() const { return shared_api(GetParam()); }
};

struct ProductCase {
    const char *name;
    LevelTable table;
    double expected;
};

// bounds[0] is never read; it is filled with NaN to show that.
const std::vector<ProductCase> product_cases = {
    {"one level, stop at the first fail",
     {{3}, {5, 3, 1}, {0.5, 0.25, 0.125}, {}, 2}, 0.75},
    {"first item fails, later ones are not tried",
     {{3}, {1, 5, 3}, {0.5, 0.25, 0.125}, {}, 2}, 0.0},
    {"two levels",
     {{2, 2}, {4, 2, 3, 1}, {0.5, 0.5, 0.25, 0.75}, {nan, 3}, 5}, 0.25},
    {"bound test stops level 0",
     {{2, 2}, {4, 2, 3, 1}, {0.5, 0.5, 0.25, 0.75}, {nan, 1}, 5}, 0.0},
    {"three levels",
     {{2, 2, 2}, {3, 2, 2, 1, 4, 1}, {0.5, 0.5, 0.5, 0.5, 0.25, 0.75}, {nan, 8, 4}, 10}, 0.1875},
    {"value below the threshold that rounds to the same binary32",
     {{1}, {1.0}, {2.0}, {}, 1 + std::ldexp(1.0, -30)}, 2.0},
    {"threshold one binary32 step above the value",
     {{1}, {1.0}, {2.0}, {}, 1 + std::ldexp(1.0, -23)}, 0.0},
    {"-0.0 and a threshold that rounds to +0.0 compare equal",
     {{1}, {-std::ldexp(1.0, -170)}, {3.0}, {}, std::ldexp(1.0, -160)}, 3.0},
    {"NaN threshold fails every test",
     {{3}, {5, 3, 1}, {0.5, 0.25, 0.125}, {}, nan}, 0.0},
    {"-infinity threshold passes negative products",
     {{2}, {1, -3}, {0.5, 0.25}, {}, -inf}, 0.75},
    {"both sides round to +infinity",
     {{1}, {std::ldexp(1.0, 130)}, {1.0}, {}, std::ldexp(1.0, 131)}, 1.0},
    {"zero times an infinite bound is NaN and fails",
     {{1, 1}, {0, 0}, {1, 1}, {nan, inf}, -1}, 0.0},
    {"left-to-right summation order",
     {{3}, {3, 2, 1}, {1.0, two53, -two53}, {}, 0}, 0.0},
    {"sums grouped by call",
     {{2, 2}, {2, 1, 2, 1}, {1, -1, two53, 1}, {nan, 2}, 0.5}, 0.0},
    {"last level without items",
     {{2, 0}, {4, 2}, {0.5, 0.5}, {nan, 1}, 1}, 0.0},
    {"first level with a negative count reads nothing else",
     {{-3, 2}, {}, {}, {}, 1}, 0.0},
    {"middle level without items",
     {{1, 0, 2}, {1, 1, 1}, {1, 1, 1}, {nan, 1, 1}, 0.5}, 0.0},
    {"NaN weight is carried into the sum",
     {{2}, {1, 1}, {nan, 1}, {}, 0.5}, nan},
};

TEST_P(EdgeCases, ProductSum)
{
    for (const ProductCase &c : product_cases) {
        SCOPED_TRACE(c.name);
        const double got = call_prodrecfunction(api(), c.table);
        const double modelled = model_prodrecfunction(c.table);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << describe(got);
        } else {
            EXPECT_EQ(bits(got), bits(c.expected)) << describe(got);
            EXPECT_EQ(bits(modelled), bits(c.expected)) << "model: " << describe(modelled);
        }
        EXPECT_EQ(bits(got), bits(modelled)) << describe(got) << " vs model " << describe(modelled);
    }
}

TEST_P(EdgeCases, DirectRecfun)
{
    const LevelTable two_levels = {{2, 2}, {4, 2, 3, 1}, {0.5, 0.5, 0.25, 0.75}, {nan, 3}, 5};
    const struct {
        const char *name;
        RecfunCall call;
        double expected;
    } cases[] = {
        {"last level with starting products", {two_levels, {0, 2, 4}, 1, 4.0, 0.5}, 0.125},
        {"from level 0", {two_levels, {0, 2, 4}, 0, 1.0, 1.0}, 0.25},
        {"levels that share items", {two_levels, {2, 2, 0}, 0, 1.0, 1.0}, 0.0625},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const double got = call_recfun(api(), c.call);
        EXPECT_EQ(bits(got), bits(c.expected)) << describe(got);
        EXPECT_EQ(bits(got), bits(model_recfun(c.call)));
    }
}

TEST_P(EdgeCases, Cumsum)
{
    const struct {
        std::vector<int32_t> x;
        int32_t count;
        std::vector<int32_t> before, after;
    } cases[] = {
        {{3, 0, 2}, 3, {9, 9, 9, 9}, {0, 3, 3, 5}},
        {{7}, 1, {9, 9}, {0, 7}},
        {{}, 0, {9, 8}, {0, 8}},
        {{}, -4, {9, 8}, {0, 8}},
        {{}, INT_MIN, {9}, {0}},
        {{5, -7, 4}, 3, {9, 9, 9, 9}, {0, 5, -2, 2}},
        {{INT_MAX, 1}, 2, {9, 9, 9}, {0, INT_MAX, INT_MIN}},
        {{INT_MIN, -1}, 2, {9, 9, 9}, {0, INT_MIN, INT_MAX}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "count " << c.count);
        EXPECT_EQ(call_cumsum(api(), c.x, c.count, c.before), c.after);
    }
}

TEST_P(EdgeCases, Sum)
{
    const struct {
        std::vector<double> x;
        int32_t n;
        double expected;
    } cases[] = {
        {{1.5, 2.25, -0.75}, 3, 3.0},
        {{}, 0, 0.0},
        {{}, -2, 0.0},
        {{}, INT_MIN, 0.0},
        {{1.0, 2.0, 4.0}, 2, 3.0},
        {{-0.0}, 1, 0.0},
        {{-1.0, 1.0}, 2, 0.0},
        {{0.1, 0.2, 0.3}, 3, 0x1.3333333333334p-1},
        {{0.3, 0.2, 0.1}, 3, 0x1.3333333333333p-1},
        {{1e16, 1.0, -1e16}, 3, 0.0},
        {{1e16, -1e16, 1.0}, 3, 1.0},
        {{1e308, 1e308}, 2, inf},
        {{1e308, 1e308, -1e308}, 3, inf},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << ", expected " << c.expected);
        const double got = call_sum(api(), c.x, c.n, 5.0);
        EXPECT_EQ(bits(got), bits(c.expected)) << describe(got);
    }
    EXPECT_TRUE(std::isnan(call_sum(api(), {inf, -inf}, 2, 5.0)));
}

// Calls outside the guarantees that are recognised: every array that must
// not be read is null.
TEST_P(EdgeCases, TooFewLevelsGiveNaN)
{
    for (int32_t n : {0, -1, INT_MIN}) {
        double result = 5.0;
        api().prodrecfunction(&result, nullptr, nullptr, nullptr, &n, nullptr, nullptr);
        EXPECT_TRUE(std::isnan(result)) << "nlevels " << n;
    }
}

TEST_P(EdgeCases, LevelOutsideTheTableGivesNaN)
{
    const struct {
        int32_t level, nlevels;
    } cases[] = {{-1, 3}, {3, 3}, {INT_MAX, 3}, {INT_MIN, 3}, {0, 0}, {0, -5}};
    for (const auto &c : cases) {
        const double r = api().recfun(c.level, 1.0, 1.0, nullptr, nullptr, nullptr,
                                      &c.nlevels, nullptr, nullptr, nullptr);
        EXPECT_TRUE(std::isnan(r)) << "level " << c.level << " of " << c.nlevels;
    }
}

TEST_P(EdgeCases, OrdinalsFindTheNamedRoutines)
{
    const Api &named = shared_api(Lookup::by_name);
    EXPECT_EQ(api().cumsum, named.cumsum);
    EXPECT_EQ(api().prodrecfunction, named.prodrecfunction);
    EXPECT_EQ(api().recfun, named.recfun);
    EXPECT_EQ(api().sum, named.sum);
}

INSTANTIATE_TEST_SUITE_P(, EdgeCases, ::testing::ValuesIn(lookups()),
                         [](const auto &info) { return lookup_name(info.param); });

}
