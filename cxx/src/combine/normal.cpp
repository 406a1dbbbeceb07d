// The standard normal's inverse survival function by Wichura's AS241 (Applied Statistics 37, 1988, 477-484).
#include "combine/normal.h"

#include <cmath>
#include <limits>

namespace tarvolo::detail {

namespace {

// c[0] + c[1] x + ... + c[7] x^7 by Horner's rule, in that order.
double polynomial(const double (&c)[8], double x)
{
    double v = c[7];
    for (int k = 6; k >= 0; --k)
        v = v * x + c[k];
    return v;
}

// PPND16's three rational approximations: for |p - 1/2| <= 0.425, in
// r = 0.180625 - (p - 1/2)^2; for the tails, in r = sqrt(-log(min(p, 1 -
// p))) less 1.6 (r <= 5) or less 5 (beyond: p down to 1e-300 and past).
constexpr double central_numerator[8] = {
    3.3871328727963666080e0, 1.3314166789178437745e+2, 1.9715909503065514427e+3, 1.3731693765509461125e+4,
    4.5921953931549871457e+4, 6.7265770927008700853e+4, 3.3430575583588128105e+4, 2.5090809287301226727e+3};
constexpr double central_denominator[8] = {
    1.0, 4.2313330701600911252e+1, 6.8718700749205790830e+2, 5.3941960214247511077e+3,
    2.1213794301586595867e+4, 3.9307895800092710610e+4, 2.8729085735721942674e+4, 5.2264952788528545610e+3};
constexpr double near_numerator[8] = {
    1.42343711074968357734e0, 4.63033784615654529590e0, 5.76949722146069140550e0, 3.64784832476320460504e0,
    1.27045825245236838258e0, 2.41780725177450611770e-1, 2.27238449892691845833e-2, 7.74545014278341407640e-4};
constexpr double near_denominator[8] = {
    1.0, 2.05319162663775882187e0, 1.67638483018380384940e0, 6.89767334985100004550e-1,
    1.48103976427480074590e-1, 1.51986665636164571966e-2, 5.47593808499534494600e-4, 1.05075007164441684324e-9};
constexpr double far_numerator[8] = {
    6.65790464350110377720e0, 5.46378491116411436990e0, 1.78482653991729133580e0, 2.96560571828504891230e-1,
    2.65321895265761230930e-2, 1.24266094738807843860e-3, 2.71155556874348757815e-5, 2.01033439929228813265e-7};
constexpr double far_denominator[8] = {
    1.0, 5.99832206555887937690e-1, 1.36929880922735805310e-1, 1.48753612908506148525e-2,
    7.86869131145613259100e-4, 1.84631831751005468180e-5, 1.42151175831644588870e-7, 2.04426310338993978564e-15};

}

double normal_isf(double p)
{
    if (!(p >= 0 && p <= 1))
        return std::numeric_limits<double>::quiet_NaN();
    // The isf at p is the quantile at 1 - p, which is minus the quantile
    // at p: PPND16 at p, negated.  p - 1/2 is exact for p >= 1/4
    // (Sterbenz), and below it is off by at most 2^-54, a relative 2^-53
    // of |p - 1/2| > 1/4.
    const double q = p - 0.5;
    if (std::fabs(q) <= 0.425) {
        // 0.5 - p is -q, rounded alike, and +0 (not -0) at p = 1/2.
        const double r = 0.180625 - q * q;
        return (0.5 - p) * polynomial(central_numerator, r) / polynomial(central_denominator, r);
    }
    // The tail's probability: p itself below 1/2, and 1 - p above it,
    // exact there (Sterbenz again), so that p near 1 loses nothing.
    const double tail = q < 0 ? p : 1 - p;
    if (tail == 0)
        return q < 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    double r = std::sqrt(-std::log(tail));
    double z;
    if (r <= 5) {
        r = r - 1.6;
        z = polynomial(near_numerator, r) / polynomial(near_denominator, r);
    } else {
        r = r - 5;
        z = polynomial(far_numerator, r) / polynomial(far_denominator, r);
    }
    // z is the tail's |quantile|: positive for small p.
    return q < 0 ? z : -z;
}

}
