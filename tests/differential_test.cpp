// The library against the reference model on random tables, in every rounding mode.
#include <gtest/gtest.h>

#include "random_tables.h"
#include "reference_model.h"

namespace {

// Runs the library and the reference model on the same pseudo-random inputs, and fails where
// same_result tells their results apart. The suite repeats for each mode in rounding_modes(). A
// RoundingScope comes first in each body, before any drawing, so both sides compute under the same
// mode.
class Differential : public ::testing::TestWithParam<RoundingMode> {
protected:
    const Api &api() const { return shared_api(); }

    // prodrecfunction against the model on `count` tables from `make`.
    template <class Make> void compare_tables(uint64_t seed, int count, Make make)
    {
        RoundingScope mode(GetParam().mode);
        Draw d(seed);
        // Each table comes from the same running Draw, so table k depends on the k draws before
        // it: to reach a failing one, replay the seed from table 0.
        for (int k = 0; k < count; ++k) {
            const LevelTable t = make(d);
            const double got = call_prodrecfunction(api(), t);
            const double want = model_prodrecfunction(t);
            ASSERT_TRUE(same_result(got, want)) << "table " << k << ": " << describe(got)
                                                << " vs model " << describe(want);
        }
    }
};

constexpr int tables_per_kind = 1500;

TEST_P(Differential, OrderedTables) { compare_tables(1, tables_per_kind, ordered_table); }

TEST_P(Differential, WildTables) { compare_tables(2, tables_per_kind, wild_table); }

TEST_P(Differential, ManySiblingCalls) { compare_tables(5, 60, many_sibling_table); }

TEST_P(Differential, DirectRecfunCalls)
{
    RoundingScope mode(GetParam().mode);
    Draw d(3);
    for (int k = 0; k < tables_per_kind; ++k) {
        const RecfunCall c = wild_recfun_call(d);
        const double got = call_recfun(api(), c);
        const double want = model_recfun(c);
        ASSERT_TRUE(same_result(got, want)) << "call " << k << " at level " << c.level << ": "
                                         << describe(got) << " vs model " << describe(want);
    }
}

TEST_P(Differential, ArrayRoutines)
{
    RoundingScope mode(GetParam().mode);
    Draw d(4);
    for (int k = 0; k < tables_per_kind; ++k) {
        // The cast precedes the subtraction, so a draw below 4 gives a negative count, not a
        // wrapped unsigned one. The array is then empty, but n is still passed on as negative.
        const int32_t n = static_cast<int32_t>(d.below(40)) - 4;
        std::vector<double> x(static_cast<size_t>(std::max(n, 0)));
        for (double &v : x)
            v = d.wild();
        double want;
        model::sum(x.data(), n, &want);
        const double got = call_sum(api(), x, n, 7.0);
        ASSERT_TRUE(same_result(got, want)) << "sum " << k;

        std::vector<int32_t> counts(x.size());
        // Arbitrary 32-bit counts let the running totals leave int32's range, where both sides
        // must wrap alike.
        for (int32_t &c : counts)
            c = static_cast<int32_t>(d.next());
        // One cell more than the n + 1 that are written: for n = 3 there are five cells, and the
        // last must still hold 9.
        std::vector<int32_t> expected(counts.size() + 2, 9);
        model::cumsum(counts.data(), &n, expected.data());
        ASSERT_EQ(call_cumsum(api(), counts, n, std::vector<int32_t>(counts.size() + 2, 9)), expected)
            << "cumsum " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(, Differential, ::testing::ValuesIn(rounding_modes()),
                         [](const auto &info) { return std::string(info.param.name); });

}
