// Attainable p-values of discrete tests, and their combinations by each of scipy's statistics, against enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include <tarvolo/tarvolo.hpp>

#include "combine/normal.h"
#include "exact.h"
#include "layer/exact_product.h"
#include "layer/exact_sum.h"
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


// --- Every combination against enumeration ----------------------------------

using tarvolo::Combination;

// The statistic's term of a p-value v, as the layer defines it, for the
// combinations that sum terms.
double term_of(Combination c, double v, double w)
{
    switch (c) {
    case Combination::pearson:
        return std::log1p(-v);
    case Combination::mudholkar_george:
        return std::log1p(-v) - std::log(v);
    default:
        return w == 0 ? 0 : w * tarvolo::detail::normal_isf(v);
    }
}

// Whether a combination of p-values `v` is at least as extreme as the
// observed `p`, by the definition: exact sums of the terms (the observed
// one less atol), terms of -inf reaching only an observed -inf; the least
// p-value at most the observed least (or tied with it) for tippett.
bool as_extreme(Combination c, const std::vector<double> &v, const std::vector<double> &p,
                const std::vector<double> &w, double atol, double tie_rtol)
{
    if (c == Combination::tippett) {
        const double t = *std::min_element(p.begin(), p.end());
        for (double x : v)
            if (x <= t || std::fabs(x - t) <= tie_rtol * std::max(x, t))
                return true;
        return false;
    }
    tarvolo::detail::ExactSum observed, difference;
    for (std::size_t i = 0; i < p.size(); ++i)
        observed.add(term_of(c, p[i], w[i]));
    if (observed.value() == -HUGE_VAL)
        return true;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double term = term_of(c, v[i], w[i]);
        if (term == -HUGE_VAL)
            return false;
        difference.add(term);
        difference.add(-term_of(c, p[i], w[i]));
    }
    return difference.value() >= -atol;
}

// The atol the layer takes: statistic_tie_ulps units of 2^-53 of the sum
// over tests of their largest finite term of positive probability.
double atol_of(Combination c, const std::vector<tarvolo::PvalueLevel> &nulls, const std::vector<double> &w,
               double tie_rtol)
{
    if (tie_rtol == 0 || c == Combination::tippett)
        return 0;
    double most = 0;
    for (std::size_t i = 0; i < nulls.size(); ++i) {
        double largest = 0;
        for (std::size_t k = 0; k < nulls[i].pvalues.size(); ++k) {
            const double term = term_of(c, nulls[i].pvalues[k], w[i]);
            if (nulls[i].probabilities[k] > 0 && std::isfinite(term))
                largest = std::max(largest, std::fabs(term));
        }
        most += largest;
    }
    return tarvolo::statistic_tie_ulps * 0x1p-53 * most;
}

// The exact sum, and the roundings that the score tables' bound allows it: N + m + 1, N the items
// (the tests' outcomes and the observed sum's parts beyond its first,
// fewer than 8 here) and m the states of the tail, at most the
// combinations.
struct Enumerated {
    Exact sum;
    uint32_t roundings;
};

// The exact probability of the combinations at least as extreme as the
// observed, by visiting every one.
Enumerated enumerated(Combination c, const std::vector<tarvolo::PvalueLevel> &nulls, const std::vector<double> &p,
                      const std::vector<double> &w, double tie_rtol)
{
    const int tests = static_cast<int>(nulls.size());
    const double atol = atol_of(c, nulls, w, tie_rtol);
    std::vector<std::size_t> at(nulls.size(), 0);
    Enumerated e{Exact(tests), 9};
    for (const tarvolo::PvalueLevel &null : nulls)
        e.roundings += static_cast<uint32_t>(null.pvalues.size());
    for (;;) {
        std::vector<double> v, probabilities;
        for (std::size_t i = 0; i < nulls.size(); ++i) {
            v.push_back(nulls[i].pvalues[at[i]]);
            probabilities.push_back(nulls[i].probabilities[at[i]]);
        }
        if (as_extreme(c, v, p, w, atol, tie_rtol))
            e.sum = e.sum + Exact::product(tests, probabilities);
        ++e.roundings;
        std::size_t i = 0;
        while (i < nulls.size() && ++at[i] == nulls[i].pvalues.size())
            at[i++] = 0;
        if (i == nulls.size())
            return e;
    }
}

// A few tests of small nulls, some of them the same null (whose terms tie
// exactly), every alternative, observed p-values among the attainable ones
// (1 among them, whose terms are -inf).
void draw_tests(Draw &d, std::vector<tarvolo::PvalueLevel> &nulls, std::vector<double> &observed)
{
    nulls.clear();
    observed.clear();
    const uint32_t tests = 1 + d.below(5);
    for (uint32_t i = 0; i < tests; ++i) {
        if (i > 0 && d.chance(30)) {
            nulls.push_back(nulls[d.below(i)]);
        } else {
            const std::vector<double> pmf =
                d.chance(30)   ? binomial_pmf(2 + static_cast<int>(d.below(8)), 0.5)
                : d.chance(50) ? binomial_pmf(2 + static_cast<int>(d.below(8)), 0.2 + 0.6 * d.unit())
                               : jittered(hypergeometric_pmf(2 + static_cast<int>(d.below(5)),
                                                             2 + static_cast<int>(d.below(5)), 3));
            const Alternative a = static_cast<Alternative>(d.below(3));
            nulls.push_back(tarvolo::pvalue_level({pmf.data(), pmf.size()}, a, tarvolo::default_tie_rtol));
        }
        observed.push_back(nulls.back().pvalues[d.below(static_cast<uint32_t>(nulls.back().pvalues.size()))]);
    }
}

tarvolo::CombineOptions combination(Combination c, double tie_rtol, std::vector<double> weights = {})
{
    tarvolo::CombineOptions o;
    o.method = c;
    o.tie_rtol = tie_rtol;
    o.weights = std::move(weights);
    return o;
}

// Each combination, by each exact method, within its error bound of the
// enumeration's exact sum: the score tables' merge and meet within the
// score tables' bound (docs/cxx.md), Fisher's as its own test above holds
// it, tippett's closed form within a relative 2^-49.  Tie
// tolerances 0 (every comparison exact) and the default.
TEST(Combinations, ExactAgainstEnumeration)
{
    Draw d(71);
    const Combination all[] = {Combination::pearson, Combination::tippett, Combination::stouffer,
                               Combination::mudholkar_george};
    for (int k = 0; k < 80; ++k) {
        std::vector<tarvolo::PvalueLevel> nulls;
        std::vector<double> observed;
        draw_tests(d, nulls, observed);
        const std::size_t n = nulls.size();
        std::vector<double> ones(n, 1.0), weights;
        for (std::size_t i = 0; i < n; ++i)
            weights.push_back(d.chance(20) ? 0.0 : d.chance(50) ? 1.0 + d.below(4) : 0.1 + 3 * d.unit());
        if (std::all_of(weights.begin(), weights.end(), [](double x) { return x == 0; }))
            weights[0] = 1;
        for (Combination c : all)
            for (double tie_rtol : {0.0, tarvolo::default_tie_rtol})
                for (bool weighted : {false, true}) {
                    if (weighted && c != Combination::stouffer)
                        continue;
                    const std::vector<double> &w = weighted ? weights : ones;
                    const Enumerated want = enumerated(c, nulls, observed, w, tie_rtol);
                    const tarvolo::CombineOptions o = combination(c, tie_rtol, weighted ? weights : std::vector<double>{});
                    for (tarvolo::Method method : {tarvolo::Method::automatic, tarvolo::Method::merge, tarvolo::Method::meet}) {
                        if (c == Combination::tippett && method != tarvolo::Method::automatic)
                            continue;
                        tarvolo::Options options;
                        options.method = method;
                        const tarvolo::CombinedPvalue got = tarvolo::combine_pvalues(observed, nulls, options, o);
                        ASSERT_TRUE(got.exact);
                        EXPECT_EQ(got.lower, got.pvalue);
                        EXPECT_EQ(got.upper, got.pvalue);
                        const Exact error = Exact::of(static_cast<int>(n), got.pvalue) - want.sum;
                        const bool within = c == Combination::tippett
                                                ? error.at_most_times_two_to(want.sum, 49)
                                                : error.at_most_times_two_to(want.sum.times(want.roundings), 53);
                        ASSERT_TRUE(within) << "case " << k << ", " << tarvolo::name_of(c) << ", " << got.method
                                            << ", tie_rtol " << tie_rtol << ": " << got.pvalue << " vs about "
                                            << want.sum.approximate();
                    }
                }
    }
}

// Where no exact method finishes within max_seconds (0 here), certified
// bounds bracket the exact sum, within rtol or with a convergence warning,
// with a warning: the p-value their upper end, for every method but
// tippett's closed form.
TEST(Combinations, BracketedWhereNoExactMethodFinishesInTime)
{
    Draw d(72);
    for (int k = 0; k < 6; ++k) {
        std::vector<tarvolo::PvalueLevel> nulls;
        std::vector<double> observed;
        draw_tests(d, nulls, observed);
        const std::vector<double> ones(nulls.size(), 1.0);
        for (Combination c : {Combination::fisher, Combination::pearson, Combination::stouffer,
                              Combination::mudholkar_george}) {
            tarvolo::CombineOptions o = combination(c, tarvolo::default_tie_rtol);
            o.max_seconds = 0;
            o.rtol = 1e-3;
            std::vector<tarvolo::Warning> warnings;
            tarvolo::Options options;
            options.warning = [&](const tarvolo::Warning &w) { warnings.push_back(w); };
            const tarvolo::CombinedPvalue got = tarvolo::combine_pvalues(observed, nulls, options, o);
            const Enumerated want = c == Combination::fisher ? Enumerated{Exact(1), 0}
                                                             : enumerated(c, nulls, observed, ones, o.tie_rtol);
            if (got.exact) {
                // Nothing to sum (an observed statistic of -inf or +inf), or
                // Fisher's merge trial that ended within its budget.
                EXPECT_TRUE(warnings.empty());
                continue;
            }
            EXPECT_EQ(got.method, "bounds");
            EXPECT_EQ(got.pvalue, got.upper);
            ASSERT_FALSE(warnings.empty());
            EXPECT_EQ(warnings[0].kind, tarvolo::Warning::Kind::bounds);
            // Within rtol, or said otherwise: few tests put much of the
            // probability on the threshold itself (the observed
            // combination and its ties), which keeps the grid's bins from
            // parting it from sums just beside it.
            const bool converged = got.upper - got.lower <= 1e-3 * got.upper;
            ASSERT_EQ(warnings.size(), converged ? 1u : 2u) << tarvolo::name_of(c);
            if (!converged) {
                EXPECT_EQ(warnings[1].kind, tarvolo::Warning::Kind::convergence);
            }
            EXPECT_NE(warnings[0].message.find("within max_seconds (0 s)"), std::string::npos) << warnings[0].message;
            if (c == Combination::fisher)
                continue;
            const int n = static_cast<int>(nulls.size());
            // The signs of the exact differences (approximate() keeps them).
            EXPECT_TRUE((want.sum - Exact::of(n, got.lower)).approximate() >= 0 &&
                        (Exact::of(n, got.upper) - want.sum).approximate() >= 0)
                << "case " << k << ", " << tarvolo::name_of(c) << ": [" << got.lower << ", " << got.upper
                << "] against " << want.sum.approximate();
        }
    }
}

// The statistics as scipy.stats.combine_pvalues defines them, of the
// attainable p-values.
TEST(Combinations, StatisticsAsScipyDefinesThem)
{
    const std::vector<double> pmf = binomial_pmf(8, 0.5);
    const tarvolo::PvalueLevel null = tarvolo::pvalue_level({pmf.data(), pmf.size()}, Alternative::greater);
    const std::vector<tarvolo::PvalueLevel> nulls = {null, null, null};
    const std::vector<double> p = {null.pvalues[1], null.pvalues[4], null.pvalues[6]};
    const auto statistic = [&](Combination c, std::vector<double> w = {}) {
        return tarvolo::combine_pvalues(p, nulls, {}, combination(c, tarvolo::default_tie_rtol, std::move(w))).statistic;
    };
    double fisher = 0, pearson = 0, george = 0, z = 0, weighted = 0;
    const double w[] = {1, 2, 3};
    for (std::size_t i = 0; i < 3; ++i) {
        fisher += -2 * std::log(p[i]);
        pearson += 2 * std::log1p(-p[i]);
        george += -std::log(p[i]) + std::log1p(-p[i]);
        z += tarvolo::detail::normal_isf(p[i]);
        weighted += w[i] * tarvolo::detail::normal_isf(p[i]);
    }
    EXPECT_NEAR(statistic(Combination::fisher), fisher, 1e-14 * fisher);
    EXPECT_NEAR(statistic(Combination::pearson), pearson, 1e-14 * std::fabs(pearson));
    EXPECT_NEAR(statistic(Combination::mudholkar_george), george, 1e-14 * std::fabs(george));
    EXPECT_NEAR(statistic(Combination::stouffer), z / std::sqrt(3.0), 1e-14 * std::fabs(z));
    EXPECT_NEAR(statistic(Combination::stouffer, {1, 2, 3}), weighted / std::sqrt(14.0), 1e-14 * std::fabs(weighted));
    EXPECT_EQ(statistic(Combination::tippett), null.pvalues[1]);
}

// Tests of one null tie exactly: a combination and its permutations
// across those tests sum the same doubles.  With three tests of one null
// and the observed p-values a permutation of another combination's, both
// count, with every tie_rtol, and the sum is the enumeration's.
TEST(Combinations, TestsOfOneNullTieExactly)
{
    const std::vector<double> pmf = binomial_pmf(6, 0.5);
    const tarvolo::PvalueLevel null = tarvolo::pvalue_level({pmf.data(), pmf.size()}, Alternative::two_sided);
    const std::vector<tarvolo::PvalueLevel> nulls = {null, null, null};
    const std::vector<double> p = {null.pvalues[0], null.pvalues[1], null.pvalues[2]};
    const std::vector<double> permuted = {null.pvalues[2], null.pvalues[0], null.pvalues[1]};
    for (Combination c : {Combination::pearson, Combination::stouffer, Combination::mudholkar_george})
        for (tarvolo::Method method : {tarvolo::Method::merge, tarvolo::Method::meet}) {
            tarvolo::Options options;
            options.method = method;
            const tarvolo::CombinedPvalue a = tarvolo::combine_pvalues(p, nulls, options, combination(c, 0.0));
            const tarvolo::CombinedPvalue b = tarvolo::combine_pvalues(permuted, nulls, options, combination(c, 0.0));
            EXPECT_EQ(a.pvalue, b.pvalue) << tarvolo::name_of(c);
            const Enumerated want = enumerated(c, nulls, p, {1, 1, 1}, 0.0);
            const Exact error = Exact::of(3, a.pvalue) - want.sum;
            EXPECT_TRUE(error.at_most_times_two_to(want.sum.times(want.roundings), 53)) << tarvolo::name_of(c);
        }
}

// Terms that are equal in exact arithmetic but were rounded apart tie
// within the statistic's atol: Mudholkar and George's term is odd about
// 1/2, so that p-values q and 1 - q sum to 0 in exact arithmetic, but to
// +3 2^-53 in doubles at q = 0.3 and to -4 2^-53 at q = 0.1.  Two tests of
// null {0.1, 0.3, 0.7, 0.9}, each of probability 1/4, observed at (0.3,
// 0.7): the pairs of statistic 0 are (0.3, 0.7), (0.1, 0.9) and their
// swaps, 4 of 16, beside the 6 above 0 (both below 1/2; one at 0.1, the
// other at 0.7).  With tie_rtol 0 the doubles are compared exactly, and
// (0.1, 0.9) falls short.
TEST(Combinations, TermsRoundedApartTieWithinTheStatisticsAtol)
{
    const auto term = [](double x) { return std::log1p(-x) - std::log(x); };
    tarvolo::detail::ExactSum at_3, at_1;
    at_3.add(term(0.3));
    at_3.add(term(1 - 0.3));
    at_1.add(term(0.1));
    at_1.add(term(1 - 0.1));
    ASSERT_GT(at_3.value(), 0);
    ASSERT_LT(at_1.value(), 0);
    const tarvolo::PvalueLevel null = {{0.1, 0.3, 1 - 0.3, 1 - 0.1}, {0.25, 0.25, 0.25, 0.25}};
    const std::vector<tarvolo::PvalueLevel> nulls = {null, null};
    const std::vector<double> observed = {0.3, 1 - 0.3};
    const Combination c = Combination::mudholkar_george;
    for (tarvolo::Method method : {tarvolo::Method::merge, tarvolo::Method::meet}) {
        tarvolo::Options options;
        options.method = method;
        EXPECT_EQ(tarvolo::combine_pvalues(observed, nulls, options, combination(c, tarvolo::default_tie_rtol)).pvalue,
                  10.0 / 16);
        EXPECT_EQ(tarvolo::combine_pvalues(observed, nulls, options, combination(c, 0.0)).pvalue, 8.0 / 16);
    }
}

// Tippett's combination: 1 - prod (1 - q_i) without cancellation, where
// the q_i are far below 2^-53 and where they are near 1.
TEST(Combinations, TippettWithoutCancellation)
{
    // Tests with p-value 1e-20 of probability 1e-20, else 1.
    const double tiny = 1e-20;
    const std::vector<tarvolo::PvalueLevel> nulls(5, tarvolo::PvalueLevel{{tiny, 1}, {tiny, 1 - tiny}});
    const std::vector<double> observed = {tiny, 1, 1, 1, 1};
    const tarvolo::CombinedPvalue got = tarvolo::combine_pvalues(observed, nulls, {}, combination(Combination::tippett, 0.0));
    EXPECT_EQ(got.method, "closed_form");
    // 1 - (1 - 1e-20)^5 = 5e-20 - 10e-40 + ...
    EXPECT_NEAR(got.pvalue, 5 * tiny, 1e-14 * 5 * tiny);
    // All of them at most t = 1: the totals' product.
    EXPECT_EQ(tarvolo::combine_pvalues({1, 1, 1, 1, 1}, nulls, {}, combination(Combination::tippett, 0.0)).pvalue, 1.0);
}

// p-values of 1 make the terms -inf: an observed one, the statistic -inf
// and every combination as extreme; attainable ones, never at a finite
// threshold.  A term of +inf of positive probability is refused, naming the
// test and the entry; so are weights for combinations other than
// Stouffer's, and weights negative, not finite or all 0.
TEST(Combinations, InfiniteTermsAndRefusals)
{
    const std::vector<double> pmf = binomial_pmf(4, 0.5);
    const tarvolo::PvalueLevel null = tarvolo::pvalue_level({pmf.data(), pmf.size()}, Alternative::greater);
    ASSERT_EQ(null.pvalues.back(), 1.0);
    const std::vector<tarvolo::PvalueLevel> nulls = {null, null};
    for (Combination c : {Combination::pearson, Combination::stouffer, Combination::mudholkar_george}) {
        const tarvolo::CombinedPvalue all = tarvolo::combine_pvalues({1.0, null.pvalues[0]}, nulls, {}, combination(c, 0.0));
        EXPECT_EQ(all.statistic, -HUGE_VAL) << tarvolo::name_of(c);
        EXPECT_EQ(all.pvalue, 1.0) << tarvolo::name_of(c);
    }
    const tarvolo::PvalueLevel zero = {{0.0, 1.0}, {0.5, 0.5}};
    for (Combination c : {Combination::stouffer, Combination::mudholkar_george})
        try {
            tarvolo::combine_pvalues({1.0, 1.0}, {null, zero}, {}, combination(c, 0.0));
            ADD_FAILURE() << "taken";
        } catch (const tarvolo::input_error &e) {
            EXPECT_EQ(e.level(), 1u);
            EXPECT_EQ(e.item(), 0u);
            EXPECT_EQ(e.kind(), tarvolo::ErrorKind::null_pvalue) << e.what();
        }
    // p = 0 of probability 0 is a term of +inf that no combination takes:
    // observed, nothing is as extreme.
    const tarvolo::PvalueLevel never = {{0.0, 0.5, 1.0}, {0.0, 0.5, 0.5}};
    EXPECT_EQ(tarvolo::combine_pvalues({0.0, 0.5}, {never, never}, {}, combination(Combination::stouffer, 0.0)).pvalue, 0.0);
    EXPECT_THROW(tarvolo::combine_pvalues({0.0, 1.0}, {never, never}, {}, combination(Combination::stouffer, 0.0)),
                 tarvolo::input_error);
    struct Refused {
        tarvolo::CombineOptions options;
        const char *starts;
        std::size_t level;
    };
    const std::size_t npos = tarvolo::input_error::npos;
    const Refused refused[] = {
        {combination(Combination::fisher, 0.0, {1, 1}), "weights are Stouffer's alone, not fisher's", npos},
        {combination(Combination::pearson, 0.0, {1, 1}), "weights are Stouffer's alone, not pearson's", npos},
        {combination(Combination::stouffer, 0.0, {1}), "1 weights but 2 observed p-values", npos},
        {combination(Combination::stouffer, 0.0, {1, -1}), "the weight is -1; weights must be finite and not negative", 1},
        {combination(Combination::stouffer, 0.0, {HUGE_VAL, 1}), "the weight is inf", 0},
        {combination(Combination::stouffer, 0.0, {1, std::nan("")}), "the weight is NaN", 1},
        {combination(Combination::stouffer, 0.0, {0, 0}), "the weights are all 0", npos},
        {[] { tarvolo::CombineOptions o; o.rtol = 0; return o; }(), "rtol must lie in (0, 1): it is 0", npos},
        {[] { tarvolo::CombineOptions o; o.max_seconds = -1; return o; }(), "max_seconds must be at least 0", npos},
    };
    for (const Refused &r : refused)
        try {
            tarvolo::combine_pvalues({0.5, 0.5}, {zero, zero}, {}, r.options);
            ADD_FAILURE() << "taken: " << r.starts;
        } catch (const tarvolo::input_error &e) {
            EXPECT_EQ(e.detail().rfind(r.starts, 0), 0u) << e.detail();
            EXPECT_EQ(e.level(), r.level) << e.detail();
            EXPECT_EQ(e.kind(), r.level == npos ? tarvolo::ErrorKind::input : tarvolo::ErrorKind::weight) << e.detail();
        }
}

// normal_isf against 50-digit values (mpmath's erfinv), within a relative
// 1e-15: AS241's 1e-16 and the few roundings of its evaluation.  The ends:
// +inf at 0, -inf at 1, NaN outside [0, 1], +0 at 1/2.
TEST(Combinations, NormalIsfAgainstFiftyDigits)
{
    struct Point {
        double p, z;
    };
    const Point points[] = {
    {0.5, 0.0},
    {0.25, 6.74489750196081743202227e-1},
    {0.075, 1.439531470938455934949801},
    {0.0749999999999999, 1.439531470938456621214679},
    {0.925, -1.43953147093845622906332},
    {0.975, -1.959963984540053855604431},
    {0.001, 3.090232306167813535358005},
    {0.3, 5.244005127080408159694544e-1},
    {0.7, -5.244005127080406563136292e-1},
    {0.9999999, -5.199337582290661093657356},
    {0.9999999999999999, -8.209536151601386855630769},
    {1.1102230246251565e-16, 8.209536151601386855630769},
    {1e-10, 6.361340902404056199100397},
    {1e-20, 9.262340089798407579572095},
    {1e-50, 1.493333753478848898065821e+1},
    {1e-100, 2.127345356096532429417952e+1},
    {1e-200, 3.020559417957964306312401e+1},
    {1e-300, 3.704709629936119923654704e+1},
    {2.2250738585072014e-308, 3.751937934714449982068239e+1},
    {5e-324, 3.846740561714434625078436e+1},
    {0.01, 2.326347874040841093075096},
    {0.99, -2.326347874040840767637189},
    {0.424999, 1.891209781306464434790859e-1},
    {0.575001, -1.891209781306464434790859e-1},
    {0.32383276483316237, 4.570076740228265230926755e-1},
    {0.15084917392450192, 1.032798196661005606863022},
    {0.6509344730398537, -3.878445783123530432587396e-1},
    {0.07243628666754276, 1.457883804795422021392579},
    {0.5358820043066892, -9.006445978577749828341861e-2},
    {0.36568891691258554, 3.432932825916626682935651e-1},
    {0.057998924774706806, 1.571796086042213432787408},
    {0.5074357331894203, -1.863969835665233777733109e-2},
    {0.03749565844198488, 1.780517445344847194492683},
    {0.4336456836623859, 1.670999983347108446722276e-1},
    {0.06985542357461894, 1.476868660527920830762132},
    {0.09071301334386506, 1.33637716345961184021303},
    {0.42451918914251396, 1.903455296221962168390283e-1},
    {0.8268521246720381, -9.417986223265235192196935e-1},
    {0.12380196114964559, 1.156188843226345099532281},
    {0.22323896460701453, 7.612999520562428133168182e-1},
    {2.497275754553026e-189, 2.93248988799448656168092e+1},
    {4.315451155005372e-285, 3.606298868816273972504133e+1},
    {2.793948285987163e-174, 2.811994566434985863275381e+1},
    {2.469096588513607e-120, 2.329537855406623215447039e+1},
    {1.2581239440200725e-293, 3.660349664389501781852129e+1},
    {1.1797187861508672e-15, 7.920822923113563705475347},
    {2.0793650709509899e-258, 3.431849126282385021889374e+1},
    {2.5516634147017125e-88, 1.988864715458405234375955e+1},
    {7.374457484015851e-45, 1.400392764361377367789074e+1},
    {6.027272329261045e-37, 1.264413397255450266513794e+1},
    {5.806769586733676e-94, 2.053001651697180047499789e+1},
    {9.51083446974643e-246, 3.345903016374825282388464e+1},
    {9.179360004393514e-56, 1.568770023656137308695095e+1},
    {1.2634296508121569e-175, 2.822970057269343214557212e+1},
    {9.223012368992048e-193, 2.959289137216176485699478e+1},
    {4.4991940535115006e-113, 2.256771165048956849785629e+1},
    {0.9999999978542581, -5.872547617225851344373134},
    {0.9867884324273876, -2.219935664103934821439641},
    {0.9853585657864898, -2.179657374609062626421782},
    {0.9998692089517495, -3.650645478236406314968383},
    {0.9999999999701874, -6.544674283236359556185938},
    {0.9999998967933407, -5.193467202945427330811386},
    {0.9999960011085558, -4.465243257003548338202742},
    {0.9999999993659348, -6.071383365029707133208981},
    };
    for (const Point &point : points) {
        const double z = tarvolo::detail::normal_isf(point.p);
        EXPECT_LE(std::fabs(z - point.z), 1e-15 * std::fabs(point.z)) << point.p << ": " << z;
    }
    EXPECT_EQ(tarvolo::detail::normal_isf(0.0), HUGE_VAL);
    EXPECT_EQ(tarvolo::detail::normal_isf(1.0), -HUGE_VAL);
    EXPECT_FALSE(std::signbit(tarvolo::detail::normal_isf(0.5)));
    for (double p : {-0x1p-1074, 1 + 0x1p-52, std::nan("")})
        EXPECT_TRUE(std::isnan(tarvolo::detail::normal_isf(p))) << p;
}

}
