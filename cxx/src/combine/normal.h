// The standard normal distribution's inverse survival function, for Stouffer's combination.
#ifndef TARVOLO_CXX_COMBINE_NORMAL_H
#define TARVOLO_CXX_COMBINE_NORMAL_H

namespace tarvolo::detail {

// z with P(Z > z) = p for a standard normal Z (scipy.stats.norm.isf, R's
// qnorm(p, lower.tail = FALSE)): +inf at 0, -inf at 1, NaN outside [0, 1].
// Wichura's AS241 (PPND16), whose rational approximations are within a
// relative 1e-16 of the function; evaluated in binary64 its result is
// within a few units in the last place (the tests hold it to 4e-16
// relative against 50-digit values).
double normal_isf(double p);

}

#endif
