// Discrete tests' attainable p-values and their p-values combined, for pvalue_level() and combine_pvalues().
#include <algorithm>
#include <string>

#include "convert.h"
#include "entries.h"

using namespace glue;

namespace {

SEXP level_tag() { return Rf_install("tarvolo_pvalue_level"); }

}

// pvalue_level(pmf, alternative): the attainable p-values of a test whose
// statistic has the probabilities `pmf` in the order of its support, and
// their probabilities, list(pvalue, probability); alternative "greater",
// "less" or "two.sided".
SEXP tarvolo_pvalue_level(SEXP pmf, SEXP alternative)
{
    const Doubles p = doubles(pmf, "pmf");
    const tarvolo::Alternative a = alternative_of(alternative);
    SEXP owner = PROTECT(new_handle<tarvolo::PvalueLevel>(level_tag()));
    tarvolo::PvalueLevel *level = nullptr;
    call_layer([&] {
        try {
            level = new tarvolo::PvalueLevel(tarvolo::pvalue_level(p, a));
        } catch (const tarvolo::input_error &e) {
            throw argument_error("'pmf': " + e.detail());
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
// report): the exact probability that the product of the tests' p-values
// is at most the observed product, test i's attainable p-values
// pvalues[[i]] with probabilities probabilities[[i]]; by the method that
// the layer chooses.  Gives list(statistic, pvalue, lower, upper, exact,
// method), with the warnings of the call as the attribute "warnings".
// Refusals of the nulls name the test and its attainable p-value counted
// from 1.
SEXP tarvolo_combine_pvalues(SEXP observed, SEXP pvalues, SEXP probabilities, SEXP threads, SEXP memory_limit,
                             SEXP report)
{
    const Doubles o = doubles(observed, "pvalues");
    const Doubles *values = level_views(pvalues, "nulls");
    const Doubles *weights = level_views(probabilities, "nulls");
    const R_xlen_t tests = XLENGTH(pvalues);
    if (XLENGTH(probabilities) != tests)
        Rf_error("'nulls' must give as many probabilities as p-values");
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
                c = tarvolo::combine_pvalues(std::vector<double>(o.data, o.data + o.size), nulls, options);
            } catch (const tarvolo::input_error &e) {
                // The layer's levels are the tests, its items their
                // attainable p-values.
                std::string where;
                if (e.level() != tarvolo::input_error::npos)
                    where = "test " + std::to_string(e.level() + 1) +
                            (e.item() != tarvolo::input_error::npos
                                 ? ", p-value " + std::to_string(e.item() + 1)
                                 : std::string()) +
                            ": ";
                throw argument_error("'nulls': " + where + e.detail());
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
    if (notes.count > 0)
        Rf_setAttrib(result, Rf_install("warnings"), warning_vector(notes));
    UNPROTECT(8);
    return result;
}
