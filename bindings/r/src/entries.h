// The package's .Call routines, each defined beside what it serves and registered in init.cpp.
#ifndef TARVOLO_R_ENTRIES_H
#define TARVOLO_R_ENTRIES_H

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <Rinternals.h>

extern "C" {

// tables.cpp
SEXP tarvolo_level_table(SEXP values, SEXP weights);

// sums.cpp
SEXP tarvolo_prodsum(SEXP table, SEXP thresholds, SEXP method, SEXP tail, SEXP comparison, SEXP threads,
                     SEXP memory_limit, SEXP report);
// Takes prodsum()'s arguments without threads and report, since it only asks which method would
// run; "auto" comes back as the name of the method chosen.
SEXP tarvolo_chosen_method(SEXP table, SEXP thresholds, SEXP method, SEXP tail, SEXP comparison, SEXP memory_limit);
// The layer's result sits behind an external pointer while R vectors are allocated from it, so an
// R error in between leaves it to the finalizer.
SEXP tarvolo_distribution(SEXP table, SEXP threads, SEXP memory_limit, SEXP report);
SEXP tarvolo_prodsum_bounds(SEXP table, SEXP thresholds, SEXP rtol, SEXP tail, SEXP comparison, SEXP threads,
                            SEXP memory_limit, SEXP report);

// scores.cpp
SEXP tarvolo_score_table(SEXP scores, SEXP weights);
SEXP tarvolo_score_digest(SEXP table);
// No comparison argument: the event is always passed as exact, and atol widens it. With threshold
// 5 and atol 0.5, "upper" takes S >= 4.5 and "lower" S <= 5.5.
SEXP tarvolo_score_prodsum(SEXP table, SEXP thresholds, SEXP method, SEXP tail, SEXP atol, SEXP log, SEXP threads,
                           SEXP memory_limit, SEXP report);
SEXP tarvolo_score_chosen_method(SEXP table, SEXP thresholds, SEXP method, SEXP tail, SEXP memory_limit);
// The attribute "parts_first" holds offsets into "parts": with 0, 2, 3 the first sum is parts[1] +
// parts[2] and the second is parts[3], counted as R counts.
SEXP tarvolo_score_distribution(SEXP table, SEXP log, SEXP threads, SEXP memory_limit, SEXP report);
// rtol comes third and atol fifth; both are plain SEXP, so the compiler does not notice a caller
// that swaps them.
SEXP tarvolo_score_prodsum_bounds(SEXP table, SEXP thresholds, SEXP rtol, SEXP tail, SEXP atol, SEXP log,
                                  SEXP threads, SEXP memory_limit, SEXP report);

// distributions.cpp
SEXP tarvolo_distribution_tails(SEXP weights, SEXP log);
SEXP tarvolo_distribution_moments(SEXP support, SEXP weights, SEXP log);

// sums.cpp: p-values
SEXP tarvolo_pvalue_level(SEXP pmf, SEXP alternative, SEXP tie_rtol);
// tie_rtol and rtol_of_bounds are separate tolerances, set apart in the argument order. NULL for
// weights_or_null leaves the combination's weights empty.
SEXP tarvolo_combine_pvalues(SEXP observed, SEXP pvalues, SEXP probabilities, SEXP threads, SEXP memory_limit,
                             SEXP report, SEXP tie_rtol, SEXP method_name, SEXP weights_or_null, SEXP rtol_of_bounds,
                             SEXP max_seconds);

// cluster.cpp
SEXP tarvolo_plan(SEXP table, SEXP thresholds, SEXP method, SEXP tail, SEXP comparison, SEXP memory_limit,
                  SEXP workers, SEXP worker_threads, SEXP threads);
SEXP tarvolo_score_plan(SEXP table, SEXP thresholds, SEXP method, SEXP tail, SEXP atol, SEXP log, SEXP memory_limit,
                        SEXP workers, SEXP worker_threads, SEXP threads);
SEXP tarvolo_fold(SEXP plan, SEXP results);
SEXP tarvolo_worker(SEXP sent, SEXP memory_limit);
SEXP tarvolo_score_worker(SEXP sent, SEXP memory_limit);
SEXP tarvolo_kept_worker(SEXP digest, SEXP memory_limit);
SEXP tarvolo_kept_digests(void);
SEXP tarvolo_run_batch(SEXP worker, SEXP batch, SEXP threads);
SEXP tarvolo_release(SEXP handle);

// raw.cpp
SEXP tarvolo_prodrecfunction(SEXP threshold, SEXP values, SEXP weights, SEXP counts, SEXP bounds);
SEXP tarvolo_recfun(SEXP level, SEXP valueprod, SEXP weightprod, SEXP threshold, SEXP values, SEXP weights,
                    SEXP counts, SEXP offsets, SEXP bounds);

// init.cpp
SEXP tarvolo_thread_count(void);
SEXP tarvolo_version(void);
SEXP tarvolo_methods(void);

}

#endif
