// The package's .Call routines registered with R, and what the layer tells of itself: its version and the threads of threads = 0.
#include <algorithm>

#include "convert.h"
#include "entries.h"

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

// thread_count(): the threads that threads = 0 stands for on this machine.
SEXP tarvolo_thread_count(void)
{
    // Passing 0 asks the layer to resolve its default, so R sees the number itself rather than the
    // 0.
    const unsigned threads = tarvolo::thread_count(0);
    // R's integers are signed 32-bit, so a larger count is capped: 3000000000 gives 2147483647,
    // not a negative number. The u suffix gives both arguments of std::min one type.
    return Rf_ScalarInteger(static_cast<int>(std::min(threads, 2147483647u)));
}

SEXP tarvolo_version(void) { return Rf_mkString(tarvolo::version()); }

// methods(): the layer's methods by name, in its order, each TRUE where it
// keeps lists or states that memory_limit bounds.
SEXP tarvolo_methods(void)
{
    const std::vector<tarvolo::Method> &methods = tarvolo::methods();
    const R_xlen_t n = static_cast<R_xlen_t>(methods.size());
    // Both vectors stay protected through the loop, because each Rf_mkChar may allocate and so run
    // the garbage collector.
    SEXP keeps = PROTECT(Rf_allocVector(LGLSXP, n));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
    for (R_xlen_t k = 0; k < n; ++k) {
        LOGICAL(keeps)[k] = tarvolo::takes_memory_limit(methods[static_cast<std::size_t>(k)]);
        // The new CHARSXP is stored before anything else allocates, so it needs no PROTECT of its
        // own.
        SET_STRING_ELT(names, k, Rf_mkChar(tarvolo::name_of(methods[static_cast<std::size_t>(k)])));
    }
    Rf_setAttrib(keeps, R_NamesSymbol, names);
    UNPROTECT(2);
    return keeps;
}

namespace {

const R_CallMethodDef call_methods[] = {
    {"level_table", reinterpret_cast<DL_FUNC>(&tarvolo_level_table), 2},
    {"prodsum", reinterpret_cast<DL_FUNC>(&tarvolo_prodsum), 8},
    {"chosen_method", reinterpret_cast<DL_FUNC>(&tarvolo_chosen_method), 6},
    {"distribution", reinterpret_cast<DL_FUNC>(&tarvolo_distribution), 4},
    {"prodsum_bounds", reinterpret_cast<DL_FUNC>(&tarvolo_prodsum_bounds), 8},
    {"score_table", reinterpret_cast<DL_FUNC>(&tarvolo_score_table), 2},
    {"score_digest", reinterpret_cast<DL_FUNC>(&tarvolo_score_digest), 1},
    {"score_prodsum", reinterpret_cast<DL_FUNC>(&tarvolo_score_prodsum), 9},
    {"score_chosen_method", reinterpret_cast<DL_FUNC>(&tarvolo_score_chosen_method), 5},
    {"score_distribution", reinterpret_cast<DL_FUNC>(&tarvolo_score_distribution), 5},
    {"distribution_tails", reinterpret_cast<DL_FUNC>(&tarvolo_distribution_tails), 2},
    {"distribution_moments", reinterpret_cast<DL_FUNC>(&tarvolo_distribution_moments), 3},
    {"score_prodsum_bounds", reinterpret_cast<DL_FUNC>(&tarvolo_score_prodsum_bounds), 9},
    {"pvalue_level", reinterpret_cast<DL_FUNC>(&tarvolo_pvalue_level), 3},
    {"combine_pvalues", reinterpret_cast<DL_FUNC>(&tarvolo_combine_pvalues), 11},
    {"plan", reinterpret_cast<DL_FUNC>(&tarvolo_plan), 9},
    {"score_plan", reinterpret_cast<DL_FUNC>(&tarvolo_score_plan), 10},
    {"fold", reinterpret_cast<DL_FUNC>(&tarvolo_fold), 2},
    {"worker", reinterpret_cast<DL_FUNC>(&tarvolo_worker), 2},
    {"score_worker", reinterpret_cast<DL_FUNC>(&tarvolo_score_worker), 2},
    {"kept_worker", reinterpret_cast<DL_FUNC>(&tarvolo_kept_worker), 2},
    {"kept_digests", reinterpret_cast<DL_FUNC>(&tarvolo_kept_digests), 0},
    {"run_batch", reinterpret_cast<DL_FUNC>(&tarvolo_run_batch), 3},
    {"release", reinterpret_cast<DL_FUNC>(&tarvolo_release), 1},
    {"prodrecfunction", reinterpret_cast<DL_FUNC>(&tarvolo_prodrecfunction), 5},
    {"recfun", reinterpret_cast<DL_FUNC>(&tarvolo_recfun), 9},
    {"thread_count", reinterpret_cast<DL_FUNC>(&tarvolo_thread_count), 0},
    {"version", reinterpret_cast<DL_FUNC>(&tarvolo_version), 0},
    {"methods", reinterpret_cast<DL_FUNC>(&tarvolo_methods), 0},
    {nullptr, nullptr, 0},
};

}

// R looks for R_init_ followed by the library's name when it loads the library, so the name must
// stay unmangled and visible.
extern "C" attribute_visible void R_init_tarvolo(DllInfo *dll)
{
    // Only the .Call table is given; the nulls stand for .C, .Fortran and .External, which have no
    // routines here.
    R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
    // Turns off the search of the library's exported symbols, so a routine left out of
    // call_methods is not found from R.
    R_useDynamicSymbols(dll, FALSE);
    // Makes R code call through the registered symbol objects; a call by character string, such as
    // .Call("prodsum", ...), is refused.
    R_forceSymbols(dll, TRUE);
}
