// Discrete tests' attainable p-values, and their p-values combined exactly by the product of p-values.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>
#include <string>

#include "bounds/bounds.h"
#include "layer/automatic.h"
#include "layer/event.h"
#include "layer/front.h"
#include "layer/exact_sum.h"
#include "layer/method.h"
#include "layer/text.h"
#include "layer/tuning.h"

namespace tarvolo {

using detail::number;

namespace {

// The shortest text of at least 6 significant digits that reads back as
// v, for messages that show tolerances and p-values as a user wrote them;
// a NaN as the layer's messages write it, "NaN (nan)".
std::string shortest(double v)
{
    if (std::isnan(v))
        return "NaN (" + number(v) + ")";
    char text[32];
    for (int digits = 6;; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (digits == 17 || std::strtod(text, nullptr) == v)
            return text;
    }
}

// The first of the n probabilities that is negative or not finite, or n.
std::size_t first_bad_probability(const double *p, std::size_t n)
{
    std::size_t i = 0;
    while (i < n && std::isfinite(p[i]) && p[i] >= 0)
        ++i;
    return i;
}

// Why n probabilities, each finite and not negative, are not a pmf, or ""
// where they are: their exact total, rounded once, against 1.  1 - slack
// and 1 + slack are doubles (multiples of 2^-50 below 8), and rounding is
// monotone, so that every exact total within the slack passes, and one
// beyond it by more than half an ulp fails; total - 1 is exact where it
// matters (Sterbenz: for totals in [1/2, 2]).
std::string not_a_pmf(const double *p, std::size_t n)
{
    detail::ExactSum sum;
    for (std::size_t i = 0; i < n; ++i)
        sum.add(p[i]);
    const double total = sum.value();
    const double slack = static_cast<double>(n) * pmf_total_slack_per_outcome;
    if (std::fabs(total - 1) <= slack)
        return "";
    return "the probabilities add up to " + shortest(total) + ", not 1: a pmf's may differ from 1 by " +
           shortest(pmf_total_slack_per_outcome) + " per outcome, here " + shortest(slack);
}

}

void check_tie_rtol(double tie_rtol)
{
    if (!(tie_rtol >= 0 && tie_rtol < 1))
        throw input_error("tie_rtol must lie in [0, 1): it is " + shortest(tie_rtol));
}

PvalueLevel pvalue_level(Doubles pmf, Alternative alternative, double tie_rtol)
{
    check_tie_rtol(tie_rtol);
    if (pmf.size == 0)
        throw input_error("the null distribution has no outcomes", input_error::npos, input_error::npos,
                          ErrorKind::probability);
    const std::size_t n = pmf.size;
    const std::size_t bad = first_bad_probability(pmf.data, n);
    if (bad < n)
        throw input_error("the probability is " + shortest(pmf.data[bad]) + "; probabilities must be finite and not negative",
                          input_error::npos, bad, ErrorKind::probability);
    if (const std::string why = not_a_pmf(pmf.data, n); !why.empty())
        throw input_error(why, input_error::npos, input_error::npos, ErrorKind::probability);
    // Each outcome's p-value, an exact sum rounded once, at most 1.
    std::vector<double> pvalues(n);
    if (alternative == Alternative::two_sided) {
        // Ascending probabilities: outcome order[k] counts every outcome up
        // to the last whose probability is at most its own times
        // 1 + tie_rtol, a bound that does not fall as k rises.
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return pmf.data[a] < pmf.data[b]; });
        const double widening = 1 + tie_rtol;
        detail::ExactSum running;
        std::size_t counted = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const double most = pmf.data[order[k]] * widening;
            while (counted < n && pmf.data[order[counted]] <= most)
                running.add(pmf.data[order[counted++]]);
            pvalues[order[k]] = std::min(running.value(), 1.0);
        }
    } else {
        detail::ExactSum running;
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = alternative == Alternative::greater ? n - 1 - k : k;
            running.add(pmf.data[i]);
            pvalues[i] = std::min(running.value(), 1.0);
        }
    }
    // Distinct p-values, ascending, their probabilities summed exactly.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return pvalues[a] < pvalues[b]; });
    PvalueLevel level;
    for (std::size_t k = 0; k < n;) {
        std::size_t end = k;
        detail::ExactSum probability;
        while (end < n && pvalues[order[end]] == pvalues[order[k]])
            probability.add(pmf.data[order[end++]]);
        level.pvalues.push_back(pvalues[order[k]]);
        level.probabilities.push_back(probability.value());
        k = end;
    }
    return level;
}

namespace {

// The combined p-value bracketed by certified bounds, where no exact
// method reaches it within tuning::most_exact_cost or within this
// process's memory (`why`): its p-value the upper bound, which no exact
// sum exceeds.
CombinedPvalue bracketed(const LevelTable &table, const std::vector<detail::Threshold> &threshold, double statistic,
                         const Options &options, const std::string &why)
{
    if (options.warning)
        options.warning({Warning::Kind::bounds,
                         "no exact method sums these " + std::to_string(table.nlevels()) + " tests " + why +
                             ": the combined p-value is bracketed by certified bounds within a relative " +
                             number(detail::tuning::combined_bounds_rtol) +
                             " of each other, and its p-value is the upper bound"});
    const Bounds b = detail::certified_bounds(table, threshold, detail::tuning::combined_bounds_rtol, options);
    return {statistic, b.upper[0], b.lower[0], b.upper[0], false, detail::route_row("bounds").name};
}

// Test `test`'s null: attainable p-values in [0, 1], each with a
// probability, the probabilities a pmf.
void check_null(const PvalueLevel &null, std::size_t test)
{
    if (null.pvalues.size() != null.probabilities.size())
        throw input_error(std::to_string(null.pvalues.size()) + " p-values but " +
                              std::to_string(null.probabilities.size()) + " probabilities",
                          test);
    if (null.pvalues.empty())
        throw input_error("the null distribution has no attainable p-values", test);
    for (std::size_t k = 0; k < null.pvalues.size(); ++k)
        if (!(null.pvalues[k] >= 0 && null.pvalues[k] <= 1))
            throw input_error("the attainable p-value is " + shortest(null.pvalues[k]) + "; p-values lie in [0, 1]",
                              test, k, ErrorKind::null_pvalue);
    const std::size_t n = null.probabilities.size();
    const std::size_t bad = first_bad_probability(null.probabilities.data(), n);
    if (bad < n)
        throw input_error("the probability is " + shortest(null.probabilities[bad]) +
                              "; probabilities must be finite and not negative",
                          test, bad, ErrorKind::probability);
    if (const std::string why = not_a_pmf(null.probabilities.data(), n); !why.empty())
        throw input_error(why, test, input_error::npos, ErrorKind::probability);
}

// The attainable p-value of `null` that the observed p-value p stands for:
// the nearest of those within a relative tie_rtol of it.
double attainable(double p, const PvalueLevel &null, std::size_t test, double tie_rtol)
{
    if (!(p >= 0) || !std::isfinite(p))
        throw input_error("the observed p-value is " + shortest(p) + "; p-values must be finite and not negative",
                          test, input_error::npos, ErrorKind::observed_pvalue);
    double nearest = null.pvalues[0], match = 0;
    bool matched = false;
    for (double v : null.pvalues) {
        const double distance = std::fabs(p - v);
        if (distance < std::fabs(p - nearest))
            nearest = v;
        if (distance <= tie_rtol * std::max(p, v) && (!matched || distance < std::fabs(p - match))) {
            match = v;
            matched = true;
        }
    }
    if (!matched)
        throw input_error("the observed p-value " + shortest(p) + " is none of the test's " +
                              std::to_string(null.pvalues.size()) + " attainable p-values within a relative " +
                              shortest(tie_rtol) + "; the nearest is " + shortest(nearest),
                          test, input_error::npos, ErrorKind::observed_pvalue);
    return match;
}

}

CombinedPvalue combine_pvalues(const std::vector<double> &observed, const std::vector<PvalueLevel> &nulls,
                               const Options &options, double tie_rtol)
{
    check_tie_rtol(tie_rtol);
    if (observed.size() != nulls.size())
        throw input_error(std::to_string(observed.size()) + " observed p-values but " + std::to_string(nulls.size()) +
                          " null distributions");
    if (observed.empty())
        throw input_error("no tests to combine");
    for (std::size_t i = 0; i < nulls.size(); ++i)
        check_null(nulls[i], i);
    std::vector<Doubles> values, weights;
    auto product = std::make_shared<detail::ExactProduct>();
    double statistic = 0;
    for (std::size_t i = 0; i < observed.size(); ++i) {
        const double p = attainable(observed[i], nulls[i], i, tie_rtol);
        product->times(p);
        statistic = statistic - 2 * std::log(p);
        values.push_back({nulls[i].pvalues.data(), nulls[i].pvalues.size()});
        weights.push_back({nulls[i].probabilities.data(), nulls[i].probabilities.size()});
    }
    const LevelTable table = LevelTable::build(values, weights);
    Options exact = detail::resolved(table, options);
    exact.tail = Tail::lower;
    exact.comparison = Comparison::exact;
    const std::vector<detail::Threshold> threshold = {{product->nearest(), product}};
    // The walk cannot answer the lower tail: the automatic choice stands
    // in for it.
    if (options.method == Method::automatic || options.method == Method::walk) {
        detail::Choice choice = detail::choose_method(table, threshold, exact);
        if (choice.sums) {
            const double sum = choice.sums->front();
            return {statistic, sum, sum, sum, true, name_of(Method::merge)};
        }
        if (choice.cost > detail::tuning::most_exact_cost)
            return bracketed(table, threshold, statistic, exact, "within about a minute of one core by its estimate");
        exact.method = choice.method;
        // The method chosen, where this process has no memory for it, gives
        // way to the bounds, which take little.
        try {
            const double sum = detail::sums_of(table, threshold, exact).front();
            return {statistic, sum, sum, sum, true, name_of(exact.method)};
        } catch (const std::bad_alloc &) {
            return bracketed(table, threshold, statistic, exact, "within this process's memory");
        }
    }
    const double sum = detail::sums_of(table, threshold, exact).front();
    return {statistic, sum, sum, sum, true, name_of(exact.method)};
}

}
