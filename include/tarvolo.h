/* tarvolo: threshold-pruned product sums over level tables, prefix sums and array totals. */
#ifndef TARVOLO_H
#define TARVOLO_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(TARVOLO_BUILD)
#    define TARVOLO_API
#  else
#    define TARVOLO_API __declspec(dllimport)
#  endif
#elif defined(TARVOLO_BUILD)
#  define TARVOLO_API __attribute__((visibility("default")))
#else
#  define TARVOLO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Conventions shared by all four routines
 *
 * Every array and scalar belongs to the caller; the routines keep no state,
 * report no errors and may run on any number of threads at once as long as
 * no call writes what another reads.  Arguments are addresses of caller
 * storage (R's .C convention); sum and recfun take some scalars by value, as
 * noted below.
 *
 * Floating point: each product and sum is one IEEE binary64 operation, in
 * the order given below, rounded in the caller's current rounding mode.  The
 * routines never read or change the floating-point control state.
 */

/*
 * cumsum: prefix sums of 32-bit integers.
 *   x    count entries to accumulate (not read when the count is 0 or less)
 *   n    address of the count
 *   out  receives out[0] = 0 and out[i+1] = out[i] + x[i] for i < count,
 *        wrapping modulo 2^32; room for count + 1 entries (one entry when
 *        the count is 0 or less).  Must not overlap x or *n.
 * out[0] is stored before the count is read.
 */
TARVOLO_API void cumsum(const int32_t *x, const int32_t *n, int32_t *out);

/*
 * sum: total of n doubles, (...((+0.0 + x[0]) + x[1]) + ...) + x[n-1].
 *   x    the entries
 *   n    the number of entries, by value; 0 or less gives +0.0
 *   out  receives the total; must lie outside x
 */
TARVOLO_API void sum(const double *x, int32_t n, double *out);

/*
 * The level table
 *
 * Items are grouped in levels 0 .. nlevels-1; item i of level l sits at
 * index offsets[l] + i of values and weights, and counts[l] is the number of
 * items of level l.  bounds[l] (1 <= l < nlevels; bounds[0] is never read)
 * bounds the value product that levels l .. nlevels-1 can contribute.
 *
 * The walk takes one item per level, depth first.  At each level it scans
 * the items in table order and stops at the first one that fails the
 * single-precision test: (float)lhs >= (float)threshold, where lhs is the
 * value product times, below the last level, the bound factor of the levels
 * that remain.  A NaN on either side fails.  Each passing item at the last
 * level contributes its weight product; each level adds its contributions
 * from +0.0 in item order, and a level's sum enters its parent's sum whole.
 *
 * When values and bounds are finite and not negative, each level is sorted
 * by non-increasing value and each bound is at least the largest value
 * product its levels can give, the result is the weighted sum over exactly
 * the combinations whose value product passes the test.
 */

/*
 * prodrecfunction: the walk from level 0 with value and weight products 1.0.
 *   result     receives the sum (written once)
 *   threshold  address of the threshold
 *   values, weights  the items, level 0 first, without gaps
 *   nlevels    address of the number of levels
 *   counts     nlevels item counts
 *   bounds     bound factors; not read when nlevels is 1
 * Stores a quiet NaN, reading nothing else, when *nlevels is below 1, and a
 * quiet NaN when no memory can be had for the walk's working block.
 */
TARVOLO_API void prodrecfunction(double *result, const double *threshold,
                                 const double *values, const double *weights,
                                 const int32_t *nlevels, const int32_t *counts,
                                 const double *bounds);

/*
 * recfun: the same walk from any level, with a prepared offsets table.
 *   level      the level to scan first, by value
 *   valueprod  value product of the items chosen above level, by value
 *   weightprod weight product of the same items, by value
 *   offsets    offsets[l] locates level l in values and weights (levels
 *              need not be consecutive); read for each level scanned
 *   other arguments as for prodrecfunction
 * Returns the walk's sum.  Returns a quiet NaN, reading nothing but
 * *nlevels, when level is outside 0 .. *nlevels - 1, and a quiet NaN when a
 * walk deeper than its own stack space can hold cannot get heap memory.
 */
TARVOLO_API double recfun(int32_t level, double valueprod, double weightprod,
                          const double *threshold, const double *values,
                          const double *weights, const int32_t *nlevels,
                          const int32_t *counts, const int32_t *offsets,
                          const double *bounds);

/*
 * The routines' types, for hosts that look them up at run time (dlsym,
 * GetProcAddress by name or by ordinal: 1 cumsum, 2 prodrecfunction,
 * 3 recfun, 4 sum).
 */
typedef void (*tarvolo_cumsum_fn)(const int32_t *, const int32_t *, int32_t *);
typedef void (*tarvolo_sum_fn)(const double *, int32_t, double *);
typedef void (*tarvolo_prodrecfunction_fn)(double *, const double *, const double *,
                                           const double *, const int32_t *,
                                           const int32_t *, const double *);
typedef double (*tarvolo_recfun_fn)(int32_t, double, double, const double *,
                                    const double *, const double *,
                                    const int32_t *, const int32_t *,
                                    const int32_t *, const double *);

#ifdef __cplusplus
}
#endif

#endif
