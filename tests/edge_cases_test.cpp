// The documented edge cases of every routine, through each way of finding it.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "edge_case_tables.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();

class EdgeCases : public ::testing::TestWithParam<Lookup> {
protected:
    const Api &api() const { return shared_api(GetParam()); }
};

TEST_P(EdgeCases, ProductSum)
{
    for (const ProductCase &c : product_cases()) {
        SCOPED_TRACE(c.name);
        const double got = call_prodrecfunction(api(), c.table);
        const double modelled = model_prodrecfunction(c.table);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << describe(got);
        } else {
            EXPECT_EQ(bits(got), bits(c.expected)) << describe(got);
            // The model must meet the written result too, so that an error shared by model and
            // library cannot pass unnoticed here.
            EXPECT_EQ(bits(modelled), bits(c.expected)) << "model: " << describe(modelled);
        }
        EXPECT_TRUE(same_result(got, modelled)) << describe(got) << " vs model " << describe(modelled);
    }
}

TEST_P(EdgeCases, DirectRecfun)
{
    for (const RecfunCase &c : recfun_cases()) {
        SCOPED_TRACE(c.name);
        const double got = call_recfun(api(), c.call);
        EXPECT_EQ(bits(got), bits(c.expected)) << describe(got);
        EXPECT_EQ(bits(got), bits(model_recfun(c.call)));
    }
}

TEST_P(EdgeCases, Cumsum)
{
    for (const CumsumCase &c : cumsum_cases()) {
        SCOPED_TRACE(::testing::Message() << "count " << c.count);
        // Compares the whole output array, so a write past the last total shows up as well as a
        // wrong total.
        EXPECT_EQ(call_cumsum(api(), c.x, c.count, c.before), c.after);
    }
}

TEST_P(EdgeCases, Sum)
{
    for (const SumCase &c : sum_cases()) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << ", expected " << c.expected);
        const double got = call_sum(api(), c.x, c.n, 5.0);
        EXPECT_EQ(bits(got), bits(c.expected)) << describe(got);
    }
    // Infinity plus -infinity is a NaN, whose sign and payload are not what matters here, so the
    // bit comparison above would not suit it.
    EXPECT_TRUE(std::isnan(call_sum(api(), {inf, -inf}, 2, 5.0)));
}

// Calls outside the guarantees that are recognised: every array that must
// not be read is null.
TEST_P(EdgeCases, TooFewLevelsGiveNaN)
{
    for (int32_t n : {0, -1, INT_MIN}) {
        // The middle cell starts as an ordinary number, so a NaN found there must have been
        // written by the call. Writing one cell too far either way would change a -1.0.
        double cells[3] = {-1.0, 5.0, -1.0};  // the result between guards
        api().prodrecfunction(&cells[1], nullptr, nullptr, nullptr, &n, nullptr, nullptr);
        EXPECT_TRUE(std::isnan(cells[1])) << "nlevels " << n;
        EXPECT_EQ(cells[0], -1.0);
        EXPECT_EQ(cells[2], -1.0);
    }
}

TEST_P(EdgeCases, LevelOutsideTheTableGivesNaN)
{
    // Valid levels run from 0 to nlevels - 1: level 3 of 3 is the first past the end, and with no
    // levels even level 0 is outside.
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
    // Compares the addresses themselves, which is stricter than equal results. When the parameter
    // is by_name, both sides come from the same kind of lookup, so the other lookups give this
    // test its force.
    const Api &named = shared_api(Lookup::by_name);
    EXPECT_EQ(api().cumsum, named.cumsum);
    EXPECT_EQ(api().prodrecfunction, named.prodrecfunction);
    EXPECT_EQ(api().recfun, named.recfun);
    EXPECT_EQ(api().sum, named.sum);
}

INSTANTIATE_TEST_SUITE_P(, EdgeCases, ::testing::ValuesIn(lookups()),
                         [](const auto &info) { return lookup_name(info.param); });

}
