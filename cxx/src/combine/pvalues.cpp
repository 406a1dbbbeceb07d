// Discrete tests' attainable p-values, and their p-values combined exactly by each of scipy's combinations.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <numeric>
#include <string>

#include "bounds/bounds.h"
#include "combine/normal.h"
#include "layer/automatic.h"
#include "layer/event.h"
#include "layer/front.h"
#include "layer/exact_product.h"
#include "layer/exact_sum.h"
#include "layer/method.h"
#include "layer/text.h"
#include "layer/tuning.h"
#include "tarvolo/scores.hpp"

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

// Whether p and v count as one p-value: within a relative tie_rtol.
bool tied(double p, double v, double tie_rtol)
{
    return std::fabs(p - v) <= tie_rtol * std::max(p, v);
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
        if (tied(p, v, tie_rtol) && (!matched || distance < std::fabs(p - match))) {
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

// Every check of the inputs, in the order a user reads them; then the
// attainable p-values that the observed ones stand for.
std::vector<double> checked_attainable(const std::vector<double> &observed, const std::vector<PvalueLevel> &nulls,
                                       const CombineOptions &combine)
{
    check_tie_rtol(combine.tie_rtol);
    if (!(combine.rtol > 0 && combine.rtol < 1))
        throw input_error("rtol must lie in (0, 1): it is " + shortest(combine.rtol));
    if (!(combine.max_seconds >= 0))
        throw input_error("max_seconds must be at least 0: it is " + shortest(combine.max_seconds));
    if (observed.size() != nulls.size())
        throw input_error(std::to_string(observed.size()) + " observed p-values but " + std::to_string(nulls.size()) +
                          " null distributions");
    if (observed.empty())
        throw input_error("no tests to combine");
    const std::vector<double> &w = combine.weights;
    if (!w.empty()) {
        if (combine.method != Combination::stouffer)
            throw input_error(std::string("weights are Stouffer's alone, not ") + name_of(combine.method) + "'s");
        if (w.size() != observed.size())
            throw input_error(std::to_string(w.size()) + " weights but " + std::to_string(observed.size()) +
                              " observed p-values");
        for (std::size_t i = 0; i < w.size(); ++i)
            if (!(std::isfinite(w[i]) && w[i] >= 0))
                throw input_error("the weight is " + shortest(w[i]) + "; weights must be finite and not negative", i,
                                  input_error::npos, ErrorKind::weight);
        if (std::all_of(w.begin(), w.end(), [](double x) { return x == 0; }))
            throw input_error("the weights are all 0: Stouffer's statistic divides by their norm");
    }
    for (std::size_t i = 0; i < nulls.size(); ++i)
        check_null(nulls[i], i);
    std::vector<double> p(observed.size());
    for (std::size_t i = 0; i < observed.size(); ++i)
        p[i] = attainable(observed[i], nulls[i], i, combine.tie_rtol);
    return p;
}

std::string bounds_reason(std::size_t tests, const std::string &why, double rtol)
{
    return "no exact method sums these " + std::to_string(tests) + " tests " + why +
           ": the combined p-value is bracketed by certified bounds within a relative " + number(rtol) +
           " of each other, and its p-value is the upper bound";
}

std::string within_seconds(double max_seconds)
{
    return "within max_seconds (" + shortest(max_seconds) + " s) of one core by its estimate";
}

// --- Fisher's: products of p-values ------------------------------------------

// The combined p-value bracketed by certified bounds, where no exact
// method reaches it in time or within this process's memory (`why`): its
// p-value the upper bound, which no exact sum exceeds.
CombinedPvalue bracketed(const LevelTable &table, const std::vector<detail::Threshold> &threshold, double statistic,
                         const Options &options, double rtol, const std::string &why)
{
    if (options.warning)
        options.warning({Warning::Kind::bounds, bounds_reason(table.nlevels(), why, rtol)});
    const Bounds b = detail::certified_bounds(table, threshold, rtol, options);
    return {statistic, b.upper[0], b.lower[0], b.upper[0], false, detail::route_row("bounds").name};
}

// P(P_1 ... P_n <= p_1 ... p_n): the lower tail of the level table of the
// tests' p-values at the exact observed product.
CombinedPvalue fisher(const std::vector<double> &p, const std::vector<PvalueLevel> &nulls, const Options &options,
                      const CombineOptions &combine)
{
    std::vector<Doubles> values, weights;
    auto product = std::make_shared<detail::ExactProduct>();
    double statistic = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        product->times(p[i]);
        statistic = statistic - 2 * std::log(p[i]);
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
        if (choice.cost > combine.max_seconds * 1e9)
            return bracketed(table, threshold, statistic, exact, combine.rtol, within_seconds(combine.max_seconds));
        exact.method = choice.method;
        // The method chosen, where this process has no memory for it, gives
        // way to the bounds, which take little.
        try {
            const double sum = detail::sums_of(table, threshold, exact).front();
            return {statistic, sum, sum, sum, true, name_of(exact.method)};
        } catch (const std::bad_alloc &) {
            return bracketed(table, threshold, statistic, exact, combine.rtol, "within this process's memory");
        }
    }
    const double sum = detail::sums_of(table, threshold, exact).front();
    return {statistic, sum, sum, sum, true, name_of(exact.method)};
}

// --- Tippett's: the least p-value, in closed form ----------------------------

// P(min P_i <= t) = T - prod (T_i - q_i), with T_i test i's total, q_i its
// probability of p-values at most t (or tied with it) and T the product of
// the totals: T (1 - prod u_i / T_i) with u_i = T_i - q_i, summed exactly
// apart.  Each factor's logarithm comes from the smaller of q_i and u_i,
// where it is well conditioned: log1p(-q_i / T_i) for q_i <= u_i (the
// argument at most 1/2, the condition at most 1.5), else log(u_i / T_i)
// (u_i / T_i below 1/2, the condition 1 / |log| below 1.5).  Each term is
// then within about 3.5 units of 2^-53 of its own value, all of them of
// one sign, so that their exact sum L rounded once is within 4.5 units;
// -expm1(L) has condition |L e^L / (1 - e^L)| <= 1, and adds one rounding,
// T (an exact product rounded once) one and the last product one: within
// some 8 units of 2^-53 in all, less than the 2^-49 stated.
CombinedPvalue tippett(const std::vector<double> &p, const std::vector<PvalueLevel> &nulls, double tie_rtol)
{
    const double t = *std::min_element(p.begin(), p.end());
    detail::ExactProduct total;
    detail::ExactSum log_none;
    for (const PvalueLevel &null : nulls) {
        detail::ExactSum all, at_most, above;
        for (std::size_t k = 0; k < null.pvalues.size(); ++k) {
            const double v = null.pvalues[k], probability = null.probabilities[k];
            all.add(probability);
            if (v <= t || tied(v, t, tie_rtol))
                at_most.add(probability);
            else
                above.add(probability);
        }
        const double t_i = all.value(), q = at_most.value(), u = above.value();
        total.times(t_i);
        log_none.add(q <= u ? std::log1p(-(q / t_i)) : std::log(u / t_i));
    }
    const double pvalue = total.nearest() * -std::expm1(log_none.value());
    return {t, pvalue, pvalue, pvalue, true, "closed_form"};
}

// --- Pearson's, Stouffer's, Mudholkar and George's: sums of terms -------------

// The statistic's term for one test's p-value v (weight w: Stouffer's).
double term_of(Combination method, double v, double w)
{
    switch (method) {
    case Combination::pearson:
        return std::log1p(-v);
    case Combination::mudholkar_george:
        return std::log1p(-v) - std::log(v);
    case Combination::stouffer:
        return w == 0 ? 0 : w * detail::normal_isf(v);
    default:
        return std::numeric_limits<double>::quiet_NaN();
    }
}

// The statistic as scipy reports it, from the exact sum of the observed
// terms rounded once, and the weights' norm.
double statistic_of(Combination method, double sum, double norm)
{
    switch (method) {
    case Combination::pearson:
        return 2 * sum;
    case Combination::stouffer:
        return sum / norm;
    default:
        return sum;
    }
}

// Estimated cost, in nanoseconds of one core, and peak bytes of summing a
// score table's levels [first, end) by merge, from a bound on the sums that
// each prefix can take: the product of its levels' item counts, and, for
// levels with the same scores (tests of one null), the multisets of their
// items, C(m + k - 1, k - 1) for m levels of k items; on a lattice, its
// points.  An estimate only: sums that coincide otherwise make it high.
struct MergeCost {
    double ns, bytes;
};

// The cost constants these estimates assume: a sparse state merged with an
// item takes some 8 ns of one core (sorted multi-word sums), a dense
// lattice point and item 1 ns, and a sparse state some 32 bytes, twice
// over (the level merged from, and the one merged into).
constexpr double sparse_state_item_ns = 8, lattice_point_item_ns = 1, sparse_state_bytes = 64;

MergeCost merge_cost(const std::vector<std::vector<double>> &scores, const std::vector<int> &group_of, std::size_t first,
                     std::size_t end, double lattice_points)
{
    double ns = 0, peak = 0, log2_product = 0, log2_multisets = 0;
    std::vector<double> members(scores.size(), 0);
    for (std::size_t l = first; l < end; ++l) {
        const double states = std::exp2(std::min(log2_product, log2_multisets));
        const double k = static_cast<double>(scores[l].size());
        if (lattice_points > 0) {
            ns += std::min(states, lattice_points) * k * lattice_point_item_ns;
        } else {
            ns += states * k * sparse_state_item_ns;
        }
        log2_product += std::log2(k);
        // C(m + k - 1, k - 1) for the group's m + 1 levels against its m.
        const std::size_t g = static_cast<std::size_t>(group_of[l]);
        const double m = members[g]++;
        log2_multisets += std::log2((m + k) / (m + 1));
        const double after = std::exp2(std::min(log2_product, log2_multisets));
        peak = std::max(peak, (lattice_points > 0 ? std::min(after, lattice_points) : after) * sparse_state_bytes);
    }
    return {ns, peak};
}

// The method to sum a score table of these levels exactly within a time
// and memory budget, or none (Method::automatic).
Method score_method(const ScoreTable &table, const std::vector<std::vector<double>> &scores, double budget_ns,
                    double budget_bytes)
{
    std::map<std::vector<double>, int> groups;
    std::vector<int> group_of;
    for (const std::vector<double> &s : scores)
        group_of.push_back(groups.emplace(s, static_cast<int>(groups.size())).first->second);
    const std::size_t n = scores.size();
    if (table.on_lattice()) {
        const MergeCost c = merge_cost(scores, group_of, 0, n, static_cast<double>(table.lattice_points()));
        return c.ns <= budget_ns && c.bytes <= budget_bytes ? Method::merge : Method::automatic;
    }
    const MergeCost whole = merge_cost(scores, group_of, 0, n, 0);
    double best_ns = whole.bytes <= budget_bytes ? whole.ns : INFINITY;
    Method best = Method::merge;
    // Meet in the middle: both parts merged apart and held, then one pass
    // over both; its split is the meet's own, this only estimates it, over
    // some 64 splits at most.
    const std::size_t step = n > 64 ? n / 64 : 1;
    for (std::size_t h = 1; h < n; h += step) {
        const MergeCost lower = merge_cost(scores, group_of, 0, h, 0), upper = merge_cost(scores, group_of, h, n, 0);
        if (lower.bytes + upper.bytes > budget_bytes)
            continue;
        const double ns = lower.ns + upper.ns +
                          (lower.bytes + upper.bytes) / sparse_state_bytes * sparse_state_item_ns;
        if (ns < best_ns) {
            best_ns = ns;
            best = Method::meet;
        }
    }
    return best_ns <= budget_ns ? best : Method::automatic;
}

// P(S >= s): the upper tail of a score table with one level per test,
// whose items are the terms of the test's attainable p-values of positive
// probability, at the observed combination's exact sum.
CombinedPvalue by_scores(const std::vector<double> &p, const std::vector<PvalueLevel> &nulls, const Options &options,
                         const CombineOptions &combine)
{
    const Combination method = combine.method;
    const std::size_t n = p.size();
    const auto weight = [&](std::size_t i) { return combine.weights.empty() ? 1.0 : combine.weights[i]; };
    // The observed terms, summed exactly; for Stouffer's, the norm of the
    // weights from their exact sum of squares.
    detail::ExactSum observed, squares;
    for (std::size_t i = 0; i < n; ++i) {
        observed.add(term_of(method, p[i], weight(i)));
        squares.add_product(weight(i), weight(i));
    }
    const double sum = observed.value();
    if (std::isnan(sum)) {
        const auto infinite = [&](double sign) {
            for (std::size_t i = 0; i < n; ++i)
                if (term_of(method, p[i], weight(i)) == sign * INFINITY)
                    return i;
            return n;
        };
        throw input_error(std::string("the observed p-values make ") + name_of(method) +
                              "'s statistic undefined: test " + std::to_string(infinite(1)) +
                              "'s term is +inf and this one's -inf",
                          infinite(-1), input_error::npos, ErrorKind::observed_pvalue);
    }
    const double statistic = statistic_of(method, sum, std::sqrt(squares.value()));
    // The items: terms of -inf reach no threshold but -inf, and are
    // dropped; a term of +inf would reach every threshold, and no discrete
    // test's p-value takes it with a probability above 0: refused.
    std::vector<std::vector<double>> scores(n), weights(n);
    double largest_magnitudes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double largest = 0;
        for (std::size_t k = 0; k < nulls[i].pvalues.size(); ++k) {
            const double probability = nulls[i].probabilities[k];
            if (!(probability > 0))
                continue;
            const double term = term_of(method, nulls[i].pvalues[k], weight(i));
            if (term == INFINITY)
                throw input_error(std::string("the attainable p-value ") + shortest(nulls[i].pvalues[k]) +
                                      " has probability " + shortest(probability) + " and makes " +
                                      name_of(method) + "'s term +inf; a discrete test's p-value takes such a "
                                      "value only with probability 0",
                                  i, k, ErrorKind::null_pvalue);
            if (term == -INFINITY)
                continue;
            largest = std::max(largest, std::fabs(term));
            scores[i].push_back(term);
            weights[i].push_back(probability);
        }
        largest_magnitudes += largest;
    }
    // At a threshold of -inf every combination reaches it: the product of
    // the tests' totals, each an exact sum rounded once, their product
    // exact and rounded once.
    if (sum == -INFINITY) {
        detail::ExactProduct total;
        for (const PvalueLevel &null : nulls) {
            detail::ExactSum all;
            for (double probability : null.probabilities)
                all.add(probability);
            total.times(all.value());
        }
        const double pvalue = total.nearest();
        return {statistic, pvalue, pvalue, pvalue, true, "closed_form"};
    }
    // At +inf, or where a test has only p-values of -inf terms, none does.
    if (sum == INFINITY || std::any_of(scores.begin(), scores.end(), [](const auto &s) { return s.empty(); }))
        return {statistic, 0, 0, 0, true, "closed_form"};
    // The observed sum as the threshold: its nearest double, and the rest
    // of its exact value as levels of one item each (of weight 1), so that
    // the sums compared are S - (the observed sum) + its nearest double,
    // exactly; each part is the nearest double to what is left.
    const double threshold = sum;
    detail::ExactSum rest = observed;
    rest.add(-sum);
    for (double part = rest.value(); part != 0; part = rest.value()) {
        scores.push_back({-part});
        weights.push_back({1.0});
        rest.add(-part);
    }
    ScoreOptions score_options;
    score_options.atol = combine.tie_rtol > 0 ? statistic_tie_ulps * 0x1p-53 * largest_magnitudes : 0;
    const ScoreTable table = ScoreTable::build(scores, weights);
    Options exact = options;
    exact.tail = Tail::upper;
    exact.comparison = Comparison::exact;
    std::string why;
    if (options.method == Method::automatic || options.method == Method::walk) {
        const double budget_bytes =
            static_cast<double>(options.memory_limit ? options.memory_limit : default_list_bytes);
        exact.method = score_method(table, scores, combine.max_seconds * 1e9, budget_bytes);
        if (exact.method == Method::automatic)
            why = within_seconds(combine.max_seconds) + " and memory";
    }
    if (why.empty()) {
        try {
            const double s = prodsum(table, threshold, exact, score_options);
            return {statistic, s, s, s, true, name_of(exact.method)};
        } catch (const std::bad_alloc &) {
            if (options.method != Method::automatic && options.method != Method::walk)
                throw;
            why = "within this process's memory";
        }
    }
    if (options.warning)
        options.warning({Warning::Kind::bounds, bounds_reason(n, why, combine.rtol)});
    const Bounds b = prodsum_bounds(table, {threshold}, combine.rtol, exact, score_options);
    return {statistic, b.upper[0], b.lower[0], b.upper[0], false, detail::route_row("bounds").name};
}

}

const char *name_of(Combination combination)
{
    switch (combination) {
    case Combination::fisher:
        return "fisher";
    case Combination::pearson:
        return "pearson";
    case Combination::tippett:
        return "tippett";
    case Combination::stouffer:
        return "stouffer";
    case Combination::mudholkar_george:
        return "mudholkar_george";
    }
    return "unknown";
}

CombinedPvalue combine_pvalues(const std::vector<double> &observed, const std::vector<PvalueLevel> &nulls,
                               const Options &options, const CombineOptions &combine)
{
    const std::vector<double> p = checked_attainable(observed, nulls, combine);
    switch (combine.method) {
    case Combination::fisher:
        return fisher(p, nulls, options, combine);
    case Combination::tippett:
        return tippett(p, nulls, combine.tie_rtol);
    default:
        return by_scores(p, nulls, options, combine);
    }
}

CombinedPvalue combine_pvalues(const std::vector<double> &observed, const std::vector<PvalueLevel> &nulls,
                               const Options &options, double tie_rtol)
{
    CombineOptions combine;
    combine.tie_rtol = tie_rtol;
    return combine_pvalues(observed, nulls, options, combine);
}

}
