// prodsum() and its kin in this session: sums by any method and event, the chosen method, the whole distribution, certified bounds and combined p-values, with R's progress and interrupts, and the layer's warnings.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "entries.h"
#include "tables.h"

using namespace glue;

namespace {

SEXP distribution_tag() { return Rf_install("tarvolo_distribution"); }
SEXP level_tag() { return Rf_install("tarvolo_pvalue_level"); }

}

// prodsum(table, thresholds, method, tail, comparison, threads,
// memory_limit, report): the sums of an R table (see table_of())
// by `method`, "walk", "meet", "merge" or "auto", over the event of `tail`
// ("upper", "lower") and `comparison` ("single", "exact"), on as many
// threads (0: every core), meet's lists or merge's states within
// memory_limit bytes (0: as on every machine), report (function(done,
// total) or NULL) called with the progress.  The warnings of the call come
// as the sums' attribute "warnings", for R code to issue.
SEXP tarvolo_prodsum(SEXP table, SEXP thresholds, SEXP method, SEXP tail, SEXP comparison, SEXP threads,
                     SEXP memory_limit, SEXP report)
{
    const tarvolo::LevelTable &levels = table_of(table);
    const Doubles t = doubles(thresholds, "threshold");
    const tarvolo::Method m = method_of(method);
    const tarvolo::Tail side = tail_of(tail);
    const tarvolo::Comparison how = comparison_of(comparison);
    const unsigned nthreads = threads_of(threads);
    const std::size_t limit = memory_limit_of(memory_limit);
    SEXP sums = PROTECT(Rf_allocVector(REALSXP, XLENGTH(thresholds)));
    double *out = REAL(sums);
    SEXP token = PROTECT(R_MakeUnwindCont());
    Progress progress = {function_or_null(report, "report"), token, false, 0, 0};
    Notes notes = {};
    call_layer(
        [&] {
            tarvolo::Options options = options_for(nthreads, progress, &notes);
            set_event(options, m, side, how, limit);
            const std::vector<double> results =
                tarvolo::prodsum(levels, std::vector<double>(t.data, t.data + t.size), options);
            std::copy(results.begin(), results.end(), out);
        },
        &progress);
    attach_warnings(sums, notes);
    UNPROTECT(2);
    return sums;
}

// chosen_method(table, thresholds, method, tail, comparison, memory_limit):
// the name of the method ("walk", "meet" or "merge") that prodsum() with
// these arguments sums by, as the layer chooses it.
SEXP tarvolo_chosen_method(SEXP table, SEXP thresholds, SEXP method, SEXP tail, SEXP comparison, SEXP memory_limit)
{
    const tarvolo::LevelTable &levels = table_of(table);
    const Doubles t = doubles(thresholds, "threshold");
    const tarvolo::Method m = method_of(method);
    const tarvolo::Tail side = tail_of(tail);
    const tarvolo::Comparison how = comparison_of(comparison);
    const std::size_t limit = memory_limit_of(memory_limit);
    tarvolo::Method chosen = m;
    call_layer([&] {
        tarvolo::Options options;
        set_event(options, m, side, how, limit);
        chosen = tarvolo::chosen_method(levels, std::vector<double>(t.data, t.data + t.size), options);
    });
    return Rf_mkString(method_name(chosen));
}

// distribution(table, threads, memory_limit, report): the product's whole
// distribution of a built table, list(product, weight), the distinct
// products ascending, merge's states within memory_limit bytes (0: as on
// every machine).
SEXP tarvolo_distribution(SEXP table, SEXP threads, SEXP memory_limit, SEXP report)
{
    const tarvolo::LevelTable &levels = table_of(table);
    const unsigned nthreads = threads_of(threads);
    const std::size_t limit = memory_limit_of(memory_limit);
    SEXP owner = PROTECT(new_handle<tarvolo::Distribution>(distribution_tag()));
    SEXP token = PROTECT(R_MakeUnwindCont());
    Progress progress = {function_or_null(report, "report"), token, false, 0, 0};
    tarvolo::Distribution *d = nullptr;
    call_layer(
        [&] {
            tarvolo::Options options = options_for(nthreads, progress);
            options.merge_state_bytes = limit;
            d = new tarvolo::Distribution(tarvolo::distribution(levels, options));
            R_SetExternalPtrAddr(owner, d);
        },
        &progress);
    SEXP result = PROTECT(distribution_list("product", d->products, d->weights));
    delete_held<tarvolo::Distribution>(owner);
    UNPROTECT(3);
    return result;
}

// prodsum_bounds(table, thresholds, rtol, tail, comparison, threads,
// memory_limit, report): certified bounds of the exact sums of a built
// table, list(lower, upper, converged), one entry per threshold, with the
// warnings of the call as the attribute "warnings".
SEXP tarvolo_prodsum_bounds(SEXP table, SEXP thresholds, SEXP rtol, SEXP tail, SEXP comparison, SEXP threads,
                            SEXP memory_limit, SEXP report)
{
    const tarvolo::LevelTable &levels = table_of(table);
    const Doubles t = doubles(thresholds, "threshold");
    const double tolerance = scalar_double(rtol, "rtol");
    const tarvolo::Tail side = tail_of(tail);
    const tarvolo::Comparison how = comparison_of(comparison);
    const unsigned nthreads = threads_of(threads);
    const std::size_t limit = memory_limit_of(memory_limit);
    return bounds_in_layer(XLENGTH(thresholds), report, nthreads, side, how, limit,
                           [&](const tarvolo::Options &options) {
                               try {
                                   return tarvolo::prodsum_bounds(
                                       levels, std::vector<double>(t.data, t.data + t.size), tolerance, options);
                               } catch (const tarvolo::input_error &e) {
                                   // Its weights, the one thing of the table it
                                   // refuses, by level and item; rtol names
                                   // itself.
                                   if (e.level() == tarvolo::input_error::npos)
                                       throw;
                                   throw refusal_of("'table'", e, nullptr);
                               }
                           });
}

// pvalue_level(pmf, alternative, tie_rtol): the attainable p-values of a
// test whose statistic has the probabilities `pmf` in the order of its
// support, and their probabilities, list(pvalue, probability);
// alternative "greater", "less" or "two.sided".  A refused outcome is
// named counted from 1.
SEXP tarvolo_pvalue_level(SEXP pmf, SEXP alternative, SEXP tie_rtol)
{
    const Doubles p = doubles(pmf, "pmf");
    const tarvolo::Alternative a = alternative_of(alternative);
    const double rtol = scalar_double(tie_rtol, "tie_rtol");
    SEXP owner = PROTECT(new_handle<tarvolo::PvalueLevel>(level_tag()));
    tarvolo::PvalueLevel *level = nullptr;
    call_layer([&] {
        try {
            level = new tarvolo::PvalueLevel(tarvolo::pvalue_level(p, a, rtol));
        } catch (const tarvolo::input_error &e) {
            // A refusal of the tolerance names it; those of the pmf name
            // the outcome at fault, its item.
            if (e.kind() != tarvolo::ErrorKind::probability)
                throw;
            const std::string where =
                e.item() != tarvolo::input_error::npos ? "outcome " + std::to_string(e.item() + 1) + ": " : "";
            const std::size_t npos = tarvolo::input_error::npos;
            throw refusal_of("'pmf'", tarvolo::input_error(where + e.detail(), npos, npos, e.kind()),
                             e.item() != tarvolo::input_error::npos ? p.data + e.item() : nullptr);
        }
        R_SetExternalPtrAddr(owner, level);
    });
    const R_xlen_t n = static_cast<R_xlen_t>(level->pvalues.size());
    SEXP pvalues = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP probabilities = PROTECT(Rf_allocVector(REALSXP, n));
    std::copy(level->pvalues.begin(), level->pvalues.end(), REAL(pvalues));
    std::copy(level->probabilities.begin(), level->probabilities.end(), REAL(probabilities));
    delete_held<tarvolo::PvalueLevel>(owner);
    const char *names[] = {"pvalue", "probability"};
    const SEXP parts[] = {pvalues, probabilities};
    SEXP result = named_list(names, parts, 2);
    UNPROTECT(3);
    return result;
}

// combine_pvalues(observed, pvalues, probabilities, threads, memory_limit,
// report, tie_rtol, method, weights, rtol, max_seconds): the exact
// probability that the combination `method` (a name of
// tarvolo::name_of(Combination)) of the tests' p-values is at least as
// extreme as the observed one, test i's attainable p-values pvalues[[i]]
// with probabilities probabilities[[i]]; by the method that the layer
// chooses.  weights: NULL or Stouffer's.  Gives list(statistic, pvalue,
// lower, upper, exact, method), with the warnings of the call as the
// attribute "warnings".  Refusals name the argument, 'pvalues', 'nulls'
// or 'weights', the test and the row of its null, counted from 1.
SEXP tarvolo_combine_pvalues(SEXP observed, SEXP pvalues, SEXP probabilities, SEXP threads, SEXP memory_limit,
                             SEXP report, SEXP tie_rtol, SEXP method_name, SEXP weights_or_null, SEXP rtol_of_bounds,
                             SEXP max_seconds)
{
    tarvolo::CombineOptions combine;
    if (!Rf_isString(method_name) || XLENGTH(method_name) != 1)
        Rf_error("'method' must be a single string");
    const char *asked = CHAR(STRING_ELT(method_name, 0));
    bool known = false;
    for (tarvolo::Combination c : {tarvolo::Combination::fisher, tarvolo::Combination::pearson,
                                   tarvolo::Combination::tippett, tarvolo::Combination::stouffer,
                                   tarvolo::Combination::mudholkar_george})
        if (std::strcmp(asked, tarvolo::name_of(c)) == 0) {
            combine.method = c;
            known = true;
        }
    if (!known)
        Rf_error("'method' must name a combination, not \"%s\"", asked);
    if (!Rf_isNull(weights_or_null)) {
        const Doubles w = doubles(weights_or_null, "weights");
        combine.weights.assign(w.data, w.data + w.size);
    }
    combine.rtol = scalar_double(rtol_of_bounds, "rtol");
    combine.max_seconds = scalar_double(max_seconds, "max_seconds");
    const Doubles o = doubles(observed, "pvalues");
    const Doubles *values = level_views(pvalues, "nulls");
    const Doubles *weights = level_views(probabilities, "nulls");
    const R_xlen_t tests = XLENGTH(pvalues);
    if (XLENGTH(probabilities) != tests)
        Rf_error("'nulls' must give as many probabilities as p-values");
    combine.tie_rtol = scalar_double(tie_rtol, "tie_rtol");
    const unsigned nthreads = threads_of(threads);
    const std::size_t limit = memory_limit_of(memory_limit);
    SEXP token = PROTECT(R_MakeUnwindCont());
    Progress progress = {function_or_null(report, "report"), token, false, 0, 0};
    Notes notes = {};
    double numbers[4] = {0, 0, 0, 0};
    bool exact = false;
    char method[16] = "";
    call_layer(
        [&] {
            std::vector<tarvolo::PvalueLevel> nulls(static_cast<std::size_t>(tests));
            for (R_xlen_t i = 0; i < tests; ++i) {
                nulls[i].pvalues.assign(values[i].data, values[i].data + values[i].size);
                nulls[i].probabilities.assign(weights[i].data, weights[i].data + weights[i].size);
            }
            tarvolo::Options options = options_for(nthreads, progress, &notes);
            options.method = tarvolo::Method::automatic;
            options.memory_limit = limit;
            tarvolo::CombinedPvalue c;
            try {
                c = tarvolo::combine_pvalues(std::vector<double>(o.data, o.data + o.size), nulls, options, combine);
            } catch (const tarvolo::input_error &e) {
                // The layer's levels are the tests, its items the rows of
                // a test's null; its kind says which input is at fault.
                // Refusals of no test (the tolerance) name themselves.
                const std::size_t test = e.level(), row = e.item();
                if (test == tarvolo::input_error::npos)
                    throw;
                const bool observed = e.kind() == tarvolo::ErrorKind::observed_pvalue;
                const bool weight = e.kind() == tarvolo::ErrorKind::weight;
                std::string where;
                if (test != tarvolo::input_error::npos)
                    where = "test " + std::to_string(test + 1) +
                            (row != tarvolo::input_error::npos ? ", row " + std::to_string(row + 1) : std::string()) +
                            ": ";
                const double *value = nullptr;
                if (observed && test != tarvolo::input_error::npos)
                    value = o.data + test;
                else if (weight)
                    value = combine.weights.data() + test;
                else if (row != tarvolo::input_error::npos)
                    value = e.kind() == tarvolo::ErrorKind::probability ? weights[test].data + row
                                                                          : values[test].data + row;
                const std::size_t npos = tarvolo::input_error::npos;
                throw refusal_of(observed ? "'pvalues'" : weight ? "'weights'" : "'nulls'",
                                 tarvolo::input_error(where + e.detail(), npos, npos, e.kind()), value);
            }
            numbers[0] = c.statistic;
            numbers[1] = c.pvalue;
            numbers[2] = c.lower;
            numbers[3] = c.upper;
            exact = c.exact;
            std::snprintf(method, sizeof method, "%s", c.method.c_str());
        },
        &progress);
    const char *names[] = {"statistic", "pvalue", "lower", "upper", "exact", "method"};
    SEXP parts[6];
    for (int k = 0; k < 4; ++k)
        parts[k] = PROTECT(Rf_ScalarReal(numbers[k]));
    parts[4] = PROTECT(Rf_ScalarLogical(exact));
    parts[5] = PROTECT(Rf_mkString(method));
    SEXP result = PROTECT(named_list(names, parts, 6));
    attach_warnings(result, notes);
    UNPROTECT(8);
    return result;
}
