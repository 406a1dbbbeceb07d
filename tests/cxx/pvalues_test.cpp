// Attainable p-values of discrete tests, and their combination by the product of p-values, against enumeration.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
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

// The p-values as the definitions give them, summed exactly.
std::vector<double> pvalues_by_definition(const std::vector<double> &pmf, Alternative alternative)
{
    std::vector<double> out;
    for (std::size_t i = 0; i < pmf.size(); ++i) {
        Exact s(1);
        for (std::size_t j = 0; j < pmf.size(); ++j) {
            const bool counted = alternative == Alternative::greater ? j >= i
                                 : alternative == Alternative::less  ? j <= i
                                                                     : pmf[j] <= pmf[i];
            if (counted)
                s = s + Exact::of(1, pmf[j]);
        }
        out.push_back(s.approximate());
    }
    return out;
}

TEST(Pvalues, LevelsAsTheDefinitionsGiveThem)
{
    for (Alternative alternative : {Alternative::greater, Alternative::less, Alternative::two_sided}) {
        for (const auto &pmf : {binomial_pmf(10, 0.5), binomial_pmf(7, 0.3), hypergeometric_pmf(5, 7, 6),
                                std::vector<double>{0.25, 0.0, 0.5, 0.25}}) {
            const tarvolo::PvalueLevel level = tarvolo::pvalue_level({pmf.data(), pmf.size()}, alternative);
            const std::vector<double> want = pvalues_by_definition(pmf, alternative);
            // Distinct and ascending, each outcome's p-value among them with
            // the probabilities of its outcomes summed.
            ASSERT_TRUE(std::is_sorted(level.pvalues.begin(), level.pvalues.end()));
            ASSERT_EQ(std::adjacent_find(level.pvalues.begin(), level.pvalues.end()), level.pvalues.end());
            for (std::size_t v = 0; v < level.pvalues.size(); ++v) {
                Exact probability(1);
                bool found = false;
                for (std::size_t i = 0; i < pmf.size(); ++i)
                    if (want[i] == level.pvalues[v]) {
                        probability = probability + Exact::of(1, pmf[i]);
                        found = true;
                    }
                ASSERT_TRUE(found) << level.pvalues[v];
                ASSERT_EQ(level.probabilities[v], probability.approximate());
            }
        }
    }
    // Symmetric probabilities that are equal as doubles tie in the two-sided test.
    const std::vector<double> fair = binomial_pmf(6, 0.5);
    const tarvolo::PvalueLevel two = tarvolo::pvalue_level({fair.data(), fair.size()}, Alternative::two_sided);
    EXPECT_EQ(two.pvalues.size(), 4u);  // {0, 6}, {1, 5}, {2, 4}, {3}
    EXPECT_EQ(two.pvalues.back(), 1.0);
    // Refusals name the outcome.
    const std::vector<double> bad = {0.5, -0.25, 0.75};
    EXPECT_THROW(tarvolo::pvalue_level({bad.data(), bad.size()}, Alternative::greater), tarvolo::input_error);
    const std::vector<double> none = {0.0, 0.0};
    EXPECT_THROW(tarvolo::pvalue_level({none.data(), none.size()}, Alternative::greater), tarvolo::input_error);
    EXPECT_THROW(tarvolo::pvalue_level({nullptr, 0}, Alternative::greater), tarvolo::input_error);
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

}
