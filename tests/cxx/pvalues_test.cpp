// Attainable p-values of discrete tests, and their combination by the product of p-values, against enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include <tarvolo/tarvolo.hpp>

#include "exact.h"
#include "layer/exact_product.h"
#include "random_tables.h"
#include "tables.h"

namespace {

using tarvolo::Alternative;

// Binomial(n, p) probabilities, each rounded from its exact value by a
// product of doubles: what a host's pmf looks like.
std::vector<double> binomial_pmf(int n, double p)
{
    std::vector<double> out;
    for (int k = 0; k <= n; ++k) {
        double c = 1;
        for (int j = 0; j < k; ++j)
            c = c * (n - j) / (j + 1);
        out.push_back(c * std::pow(p, k) * std::pow(1 - p, n - k));
    }
    return out;
}

// Hypergeometric: draws of `n` from `good` good and `bad` bad items, the
// count of good ones drawn; Fisher's exact test of a 2 x 2 table.
std::vector<double> hypergeometric_pmf(int good, int bad, int n)
{
    const auto choose = [](int a, int b) {
        double c = 1;
        for (int j = 0; j < b; ++j)
            c = c * (a - j) / (j + 1);
        return c;
    };
    std::vector<double> out;
    for (int k = std::max(0, n - bad); k <= std::min(n, good); ++k)
        out.push_back(choose(good, k) * choose(bad, n - k) / choose(good + bad, n));
    return out;
}

// The p-values as the definitions give them, summed exactly, at most 1:
// two-sided, the outcomes of probability at most pmf[i] (1 + tie_rtol),
// that product rounded as a double.
std::vector<double> pvalues_by_definition(const std::vector<double> &pmf, Alternative alternative, double tie_rtol)
{
    std::vector<double> out;
    for (std::size_t i = 0; i < pmf.size(); ++i) {
        Exact s(1);
        for (std::size_t j = 0; j < pmf.size(); ++j) {
            const bool counted = alternative == Alternative::greater ? j >= i
                                 : alternative == Alternative::less  ? j <= i
                                                                     : pmf[j] <= pmf[i] * (1 + tie_rtol);
            if (counted)
                s = s + Exact::of(1, pmf[j]);
        }
        out.push_back(std::min(s.approximate(), 1.0));
    }
    return out;
}

// A pmf with outcomes k and n - k made unequal in their last bits, as a
// host's computed pmf leaves them: the first half's entries one ulp up,
// the others one down.
std::vector<double> jittered(std::vector<double> pmf)
{
    for (std::size_t i = 0; i < pmf.size(); ++i)
        pmf[i] = std::nextafter(pmf[i], i < pmf.size() / 2 ? 2.0 : 0.0);
    return pmf;
}

// Every entry one ulp down: a pmf whose total falls short of 1.
std::vector<double> lowered(std::vector<double> pmf)
{
    for (double &p : pmf)
        p = std::nextafter(p, 0.0);
    return pmf;
}

// Exactly 1 + 2^-52 in total: p-values that the exact sums take above 1.
const std::vector<double> above_one = {0.5 + 0x1p-53, 0.5 + 0x1p-53};

TEST(Pvalues, LevelsAsTheDefinitionsGiveThem)
{
    for (double tie_rtol : {tarvolo::default_tie_rtol, 0.0, 1e-3}) {
        for (Alternative alternative : {Alternative::greater, Alternative::less, Alternative::two_sided}) {
            for (const auto &pmf :
                 {binomial_pmf(10, 0.5), binomial_pmf(7, 0.3), hypergeometric_pmf(5, 7, 6),
                  hypergeometric_pmf(10, 20, 15), jittered(hypergeometric_pmf(10, 20, 15)), jittered(binomial_pmf(9, 0.5)),
                  std::vector<double>{0.25, 0.0, 0.5, 0.25}, above_one, std::vector<double>{1.0}}) {
                const tarvolo::PvalueLevel level =
                    tarvolo::pvalue_level({pmf.data(), pmf.size()}, alternative, tie_rtol);
                const std::vector<double> want = pvalues_by_definition(pmf, alternative, tie_rtol);
                // Distinct and ascending, at most 1, each outcome's p-value
                // among them with the probabilities of its outcomes summed.
                ASSERT_TRUE(std::is_sorted(level.pvalues.begin(), level.pvalues.end()));
                ASSERT_EQ(std::adjacent_find(level.pvalues.begin(), level.pvalues.end()), level.pvalues.end());
                ASSERT_LE(level.pvalues.back(), 1.0);
                std::size_t outcomes = 0;
                for (std::size_t v = 0; v < level.pvalues.size(); ++v) {
                    Exact probability(1);
                    bool found = false;
                    for (std::size_t i = 0; i < pmf.size(); ++i)
                        if (want[i] == level.pvalues[v]) {
                            probability = probability + Exact::of(1, pmf[i]);
                            found = true;
                            ++outcomes;
                        }
                    ASSERT_TRUE(found) << level.pvalues[v];
                    ASSERT_EQ(level.probabilities[v], probability.approximate());
                }
                ASSERT_EQ(outcomes, pmf.size());
            }
        }
    }
}

// Outcomes meant to be equally likely tie in the two-sided test though
// their probabilities differ in the last bits; compared exactly, they do
// not.
TEST(Pvalues, TwoSidedTiesWithinTheTolerance)
{
    struct Case {
        std::vector<double> pmf;
        std::size_t distinct;  // the symmetric pmf's pairs {k, n - k}, and its mode
    };
    const Case cases[] = {
        {jittered(hypergeometric_pmf(10, 20, 15)), 6},
        {jittered(binomial_pmf(9, 0.5)), 5},
        {jittered(binomial_pmf(6, 0.5)), 4},
    };
    for (const Case &c : cases) {
        const tarvolo::PvalueLevel tied =
            tarvolo::pvalue_level({c.pmf.data(), c.pmf.size()}, Alternative::two_sided, tarvolo::default_tie_rtol);
        EXPECT_EQ(tied.pvalues.size(), c.distinct);
        EXPECT_EQ(tied.pvalues.back(), 1.0);
        const tarvolo::PvalueLevel split =
            tarvolo::pvalue_level({c.pmf.data(), c.pmf.size()}, Alternative::two_sided, 0.0);
        EXPECT_GT(split.pvalues.size(), c.distinct);
    }
}

TEST(Pvalues, PvalueLevelRefusesWhatIsNotAPmf)
{
    const double nan = std::nan("");
    const std::vector<std::vector<double>> refused = {
        {},
        {0.5, -0.25, 0.75},
        {0.5, nan, 0.5},
        {0.5, HUGE_VAL},
        {0.0, 0.0},
        {5, 5},
        {1.0, 1.0},
        {0.5, 0.5 - 0x1p-40},  // 1 - 2^-40: beyond the slack of two outcomes
        {-0.0, 1.0 + 0x1p-48},
    };
    // Each is refused as its probabilities (a pmf of no outcomes: their
    // total), never as the tolerance.
    for (const auto &pmf : refused)
        for (Alternative alternative : {Alternative::greater, Alternative::less, Alternative::two_sided})
            try {
                tarvolo::pvalue_level({pmf.data(), pmf.size()}, alternative, tarvolo::default_tie_rtol);
                ADD_FAILURE() << "taken: " << pmf.size();
            } catch (const tarvolo::input_error &e) {
                EXPECT_EQ(e.kind(), tarvolo::ErrorKind::probability) << e.what();
            }
    // At the slack and within it: 2 outcomes, 2 2^-50 each way.
    for (const std::vector<double> &pmf : {std::vector<double>{0.5, 0.5 + 0x1p-49}, std::vector<double>{0.5, 0.5 - 0x1p-49},
                                           std::vector<double>{-0.0, 1.0}, above_one})
        EXPECT_NO_THROW(tarvolo::pvalue_level({pmf.data(), pmf.size()}, Alternative::greater, tarvolo::default_tie_rtol));
    const std::vector<double> fair = binomial_pmf(4, 0.5);
    for (double tie_rtol : {-1e-7, 1.0, nan, HUGE_VAL})
        try {
            tarvolo::pvalue_level({fair.data(), fair.size()}, Alternative::two_sided, tie_rtol);
            ADD_FAILURE() << "taken: " << tie_rtol;
        } catch (const tarvolo::input_error &e) {
            EXPECT_EQ(e.kind(), tarvolo::ErrorKind::input) << e.what();
            EXPECT_EQ(e.detail().rfind("tie_rtol ", 0), 0u) << e.what();
        }
    try {
        tarvolo::pvalue_level({refused[5].data(), 2}, Alternative::greater, tarvolo::default_tie_rtol);
    } catch (const tarvolo::input_error &e) {
        EXPECT_STREQ(e.what(), "the probabilities add up to 10, not 1: a pmf's may differ from 1 by 8.881784197001252e-16 "
                               "per outcome, here 1.7763568394002505e-15");
    }
}

// Combined p-values against enumeration: every outcome of every test, its
// product of p-values against the observed product exactly, the exact sum
// of the probability products of those at most it.
TEST(Pvalues, CombinedExactlyAgainstEnumeration)
{
    Draw d(70);
    for (int k = 0; k < 60; ++k) {
        std::vector<tarvolo::PvalueLevel> nulls;
        std::vector<double> observed;
        const uint32_t tests = 1 + d.below(5);
        for (uint32_t i = 0; i < tests; ++i) {
            const std::vector<double> pmf = d.chance(50) ? binomial_pmf(2 + static_cast<int>(d.below(8)), 0.2 + 0.6 * d.unit())
                                                          : hypergeometric_pmf(2 + static_cast<int>(d.below(5)), 2 + static_cast<int>(d.below(5)), 3);
            const Alternative a = static_cast<Alternative>(d.below(3));
            nulls.push_back(tarvolo::pvalue_level({pmf.data(), pmf.size()}, a));
            observed.push_back(nulls.back().pvalues[d.below(static_cast<uint32_t>(nulls.back().pvalues.size()))]);
        }
        tarvolo::detail::ExactProduct c;
        for (double p : observed)
            c.times(p);
        // Every combination of the tests' p-values.
        std::vector<std::size_t> at(tests, 0);
        Exact sum(static_cast<int>(tests)), magnitudes(static_cast<int>(tests));
        for (;;) {
            tarvolo::detail::ExactProduct product;
            std::vector<double> probabilities;
            for (uint32_t i = 0; i < tests; ++i) {
                product.times(nulls[i].pvalues[at[i]]);
                probabilities.push_back(nulls[i].probabilities[at[i]]);
            }
            if (product.compare(c) <= 0) {
                sum = sum + Exact::product(static_cast<int>(tests), probabilities);
                magnitudes = magnitudes + Exact::product(static_cast<int>(tests), probabilities);
            }
            uint32_t i = 0;
            while (i < tests && ++at[i] == nulls[i].pvalues.size())
                at[i++] = 0;
            if (i == tests)
                break;
        }
        for (tarvolo::Method method : {tarvolo::Method::automatic, tarvolo::Method::meet}) {
            tarvolo::Options options;
            options.method = method;
            const tarvolo::CombinedPvalue got = tarvolo::combine_pvalues(observed, nulls, options);
            ASSERT_TRUE(got.exact);
            // Within the meet's bound of the exact sum (probabilities of
            // magnitude at most 1: the subnormal term does not arise here).
            const Exact error = Exact::of(static_cast<int>(tests), got.pvalue) - sum;
            ASSERT_TRUE(error.at_most_times_two_to(magnitudes.times(tests + 2), 53))
                << "case " << k << ": " << got.pvalue << " vs about " << sum.approximate();
            EXPECT_EQ(got.lower, got.pvalue);
            EXPECT_EQ(got.upper, got.pvalue);
        }
    }
}


tarvolo::Options with_method(tarvolo::Method method)
{
    tarvolo::Options options;
    options.method = method;
    options.tail = tarvolo::Tail::lower;
    options.comparison = tarvolo::Comparison::exact;
    return options;
}

// An observed p-value as a test function gives it, a few roundings off
// the exact sum of its outcomes, stands for the attainable one: the same
// combined p-value, statistic and all.  One further off is refused, naming
// the test and the nearest attainable p-value.
TEST(Pvalues, ObservedPvaluesMatchedWithinTheTolerance)
{
    const std::vector<double> binomial = binomial_pmf(12, 0.3), fisher = jittered(hypergeometric_pmf(10, 20, 15));
    const std::vector<tarvolo::PvalueLevel> nulls = {
        tarvolo::pvalue_level({binomial.data(), binomial.size()}, Alternative::greater, tarvolo::default_tie_rtol),
        tarvolo::pvalue_level({fisher.data(), fisher.size()}, Alternative::two_sided, tarvolo::default_tie_rtol)};
    const std::vector<double> attainable = {nulls[0].pvalues[3], nulls[1].pvalues[2]};
    for (tarvolo::Method method : {tarvolo::Method::automatic, tarvolo::Method::meet, tarvolo::Method::merge}) {
        const tarvolo::CombinedPvalue want =
            tarvolo::combine_pvalues(attainable, nulls, with_method(method), tarvolo::default_tie_rtol);
        for (double factor : {1 + 9e-8, 1 - 9e-8, 1 + 1e-15, 1 - 1e-15}) {
            const std::vector<double> observed = {attainable[0] * factor, attainable[1] / factor};
            const tarvolo::CombinedPvalue got =
                tarvolo::combine_pvalues(observed, nulls, with_method(method), tarvolo::default_tie_rtol);
            EXPECT_EQ(got.pvalue, want.pvalue) << factor;
            EXPECT_EQ(got.statistic, want.statistic) << factor;
            EXPECT_TRUE(got.exact);
        }
        // Exact comparison: only the attainable doubles themselves.
        const std::vector<double> off = {attainable[0], std::nextafter(attainable[1], 1.0)};
        EXPECT_THROW(tarvolo::combine_pvalues(off, nulls, with_method(method), 0.0), tarvolo::input_error);
    }
    // 1 stands for the largest attainable p-value a rounding below it.
    const std::vector<double> fair = lowered(binomial_pmf(6, 0.5));
    const std::vector<tarvolo::PvalueLevel> one = {
        tarvolo::pvalue_level({fair.data(), fair.size()}, Alternative::less, tarvolo::default_tie_rtol)};
    ASSERT_LT(one[0].pvalues.back(), 1.0);
    EXPECT_EQ(tarvolo::combine_pvalues({1.0}, one, with_method(tarvolo::Method::meet), tarvolo::default_tie_rtol).pvalue,
              tarvolo::combine_pvalues({one[0].pvalues.back()}, one, with_method(tarvolo::Method::meet),
                                       tarvolo::default_tie_rtol)
                  .pvalue);
    const std::vector<double> refused = {attainable[0] * (1 + 2e-7), attainable[1]};
    try {
        tarvolo::combine_pvalues(refused, nulls, with_method(tarvolo::Method::meet), tarvolo::default_tie_rtol);
        ADD_FAILURE() << "taken";
    } catch (const tarvolo::input_error &e) {
        EXPECT_EQ(e.level(), 0u);
        EXPECT_EQ(e.item(), tarvolo::input_error::npos);
        EXPECT_EQ(e.kind(), tarvolo::ErrorKind::observed_pvalue) << e.detail();
        EXPECT_NE(e.detail().find("; the nearest is " + [&] {
            char text[32];
            std::snprintf(text, sizeof text, "%.17g", attainable[0]);
            return std::string(text);
        }()), std::string::npos)
            << e.detail();
    }
}

// Nulls are pmfs over attainable p-values in [0, 1]; the test and the
// entry at fault are named.
TEST(Pvalues, CombineRefusesNullsThatAreNotPmfs)
{
    const double nan = std::nan("");
    using tarvolo::ErrorKind;
    struct Case {
        tarvolo::PvalueLevel null;
        std::size_t item;  // npos where the whole null is at fault
        ErrorKind kind;
    };
    const std::size_t whole = tarvolo::input_error::npos;
    const Case cases[] = {
        {{{0.3, 1}, {-0.5, 1.5}}, 0, ErrorKind::probability},
        {{{0.3, 1}, {0.5, nan}}, 1, ErrorKind::probability},
        {{{0.3, 1}, {0.5, HUGE_VAL}}, 1, ErrorKind::probability},
        {{{-0.5, 1}, {0.5, 0.5}}, 0, ErrorKind::null_pvalue},
        {{{0.3, nan}, {0.5, 0.5}}, 1, ErrorKind::null_pvalue},
        {{{0.3, 1 + 0x1p-52}, {0.5, 0.5}}, 1, ErrorKind::null_pvalue},
        {{{0.3, 1}, {5, 5}}, whole, ErrorKind::probability},
        {{{0.3, 1}, {0.25, 0.25}}, whole, ErrorKind::probability},
        {{{0.3, 1}, {0.5}}, whole, ErrorKind::input},
        {{{}, {}}, whole, ErrorKind::input},
    };
    const tarvolo::PvalueLevel good = {{0.5, 1}, {0.5, 0.5}};
    for (const Case &c : cases) {
        try {
            tarvolo::combine_pvalues({0.5, 0.3}, {good, c.null}, with_method(tarvolo::Method::meet),
                                     tarvolo::default_tie_rtol);
            ADD_FAILURE() << "taken";
        } catch (const tarvolo::input_error &e) {
            EXPECT_EQ(e.level(), 1u) << e.what();
            EXPECT_EQ(e.item(), c.item) << e.what();
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
    }
    for (double p : {-0.5, nan, HUGE_VAL})
        try {
            tarvolo::combine_pvalues({p}, {good}, with_method(tarvolo::Method::meet), tarvolo::default_tie_rtol);
            ADD_FAILURE() << "taken: " << p;
        } catch (const tarvolo::input_error &e) {
            EXPECT_EQ(e.level(), 0u) << e.what();
            EXPECT_EQ(e.kind(), ErrorKind::observed_pvalue) << e.what();
        }
    EXPECT_THROW(tarvolo::combine_pvalues({0.5}, {good}, with_method(tarvolo::Method::meet), -1.0), tarvolo::input_error);
}

}

