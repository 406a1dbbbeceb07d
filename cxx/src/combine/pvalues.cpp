// Discrete tests' attainable p-values, and their p-values combined exactly by the product of p-values.
#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>

#include "bounds/bounds.h"
#include "layer/automatic.h"
#include "layer/event.h"
#include "layer/exact_sum.h"
#include "layer/method.h"
#include "layer/text.h"
#include "layer/tuning.h"

namespace tarvolo {

using detail::number;

PvalueLevel pvalue_level(Doubles pmf, Alternative alternative)
{
    if (pmf.size == 0)
        throw input_error("the null distribution has no outcomes");
    bool positive = false;
    for (std::size_t i = 0; i < pmf.size; ++i) {
        const double p = pmf.data[i];
        if (!std::isfinite(p) || p < 0)
            throw input_error("outcome " + std::to_string(i) + " has probability " + number(p) +
                              "; probabilities must be finite and not negative");
        positive = positive || p > 0;
    }
    if (!positive)
        throw input_error("every outcome has probability 0");
    // Each outcome's p-value, an exact sum rounded once.
    const std::size_t n = pmf.size;
    std::vector<double> pvalues(n);
    if (alternative == Alternative::two_sided) {
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return pmf.data[a] < pmf.data[b]; });
        detail::ExactSum running;
        for (std::size_t k = 0; k < n;) {
            std::size_t end = k;
            while (end < n && pmf.data[order[end]] == pmf.data[order[k]])
                running.add(pmf.data[order[end++]]);
            for (std::size_t j = k; j < end; ++j)
                pvalues[order[j]] = running.value();
            k = end;
        }
    } else {
        detail::ExactSum running;
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = alternative == Alternative::greater ? n - 1 - k : k;
            running.add(pmf.data[i]);
            pvalues[i] = running.value();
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
// method reaches it within tuning::most_exact_cost: its p-value the upper
// bound, which no exact sum exceeds.
CombinedPvalue bracketed(const LevelTable &table, const std::vector<detail::Threshold> &threshold, double statistic,
                         const Options &options)
{
    if (options.warning)
        options.warning({Warning::Kind::bounds,
                         "no exact method sums these " + std::to_string(table.nlevels()) +
                             " tests within about a minute of one core by its estimate: the combined p-value is "
                             "bracketed by certified bounds within a relative " +
                             number(detail::tuning::combined_bounds_rtol) +
                             " of each other, and its p-value is the upper bound"});
    const Bounds b = detail::prodsum_bounds(table, threshold, detail::tuning::combined_bounds_rtol, options);
    return {statistic, b.upper[0], b.lower[0], b.upper[0], false, "bounds"};
}

}

CombinedPvalue combine_pvalues(const std::vector<double> &observed, const std::vector<PvalueLevel> &nulls,
                               const Options &options)
{
    if (observed.size() != nulls.size())
        throw input_error(std::to_string(observed.size()) + " observed p-values but " + std::to_string(nulls.size()) +
                          " null distributions");
    if (observed.empty())
        throw input_error("no tests to combine");
    std::vector<Doubles> values, weights;
    auto product = std::make_shared<detail::ExactProduct>();
    double statistic = 0;
    for (std::size_t i = 0; i < observed.size(); ++i) {
        const double p = observed[i];
        // Not bounded by 1: a p-value summed from a pmf may exceed 1 by its
        // rounding, and the comparison of products needs no bound.
        if (!(p >= 0) || !std::isfinite(p))
            throw input_error("the observed p-value is " + number(p) + "; p-values must be finite and not negative", i);
        if (nulls[i].pvalues.size() != nulls[i].probabilities.size())
            throw input_error(std::to_string(nulls[i].pvalues.size()) + " p-values but " +
                                  std::to_string(nulls[i].probabilities.size()) + " probabilities",
                              i);
        product->times(p);
        statistic = statistic - 2 * std::log(p);
        values.push_back({nulls[i].pvalues.data(), nulls[i].pvalues.size()});
        weights.push_back({nulls[i].probabilities.data(), nulls[i].probabilities.size()});
    }
    const LevelTable table = LevelTable::build(values, weights);
    Options exact = options;
    exact.tail = Tail::lower;
    exact.comparison = Comparison::exact;
    const std::vector<detail::Threshold> threshold = {{product->nearest(), product}};
    // The walk cannot answer the lower tail: the automatic choice stands
    // in for it.
    if (options.method == Method::automatic || options.method == Method::walk) {
        detail::Choice choice = detail::choose_method(table, threshold, exact);
        if (choice.sums) {
            const double sum = choice.sums->front();
            return {statistic, sum, sum, sum, true, "merge"};
        }
        if (choice.cost > detail::tuning::most_exact_cost)
            return bracketed(table, threshold, statistic, exact);
        exact.method = choice.method;
    }
    const double sum = detail::sums_of(table, threshold, exact).front();
    return {statistic, sum, sum, sum, true, exact.method == Method::merge ? "merge" : "meet"};
}

}
