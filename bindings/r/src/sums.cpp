// prodsum() in this session: a table's sums by the walk or meet in the middle, with R's progress and interrupts, and the layer's warnings.
#include <algorithm>

#include "entries.h"
#include "tables.h"

using namespace glue;

// prodsum(table, thresholds, method, threads, memory_limit, report): the
// sums of an R table's arrays (see table_for()) by `method`, "walk" or
// "meet", on as many threads (0: every core), meet's lists within
// memory_limit bytes (0: as on every machine), report (function(done,
// total) or NULL) called with the progress.  The warnings of the call come
// as the sums' attribute "warnings", for R code to issue.
SEXP tarvolo_prodsum(SEXP table, SEXP thresholds, SEXP method, SEXP threads, SEXP memory_limit, SEXP report)
{
    const TableArrays arrays = table_arrays(table);
    const Doubles t = doubles(thresholds, "threshold");
    const tarvolo::Method m = method_of(method);
    const unsigned nthreads = threads_of(threads);
    const std::size_t limit = memory_limit_of(memory_limit);
    SEXP sums = PROTECT(Rf_allocVector(REALSXP, XLENGTH(thresholds)));
    double *out = REAL(sums);
    SEXP token = PROTECT(R_MakeUnwindCont());
    Progress progress = {function_or_null(report, "report"), token, false, 0, 0};
    Notes notes = {};
    call_layer(
        [&] {
            const tarvolo::LevelTable levels = table_for(m, arrays);
            tarvolo::Options options = options_for(nthreads, progress, &notes);
            options.method = m;
            options.memory_limit = limit;
            const std::vector<double> results =
                tarvolo::prodsum(levels, std::vector<double>(t.data, t.data + t.size), options);
            std::copy(results.begin(), results.end(), out);
        },
        &progress);
    if (notes.count > 0)
        Rf_setAttrib(sums, Rf_install("warnings"), warning_vector(notes));
    UNPROTECT(2);
    return sums;
}
