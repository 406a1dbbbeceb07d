// A distribution's weights as probabilities: both tails summed from their small side, their logarithms, the mean and the variance.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "layer/exact_sum.h"
#include "layer/jobs.h"
#include "layer/scaled.h"
#include "layer/text.h"
#include "tarvolo/scores.hpp"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo {

namespace detail {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The logarithms a weight may be given as: within +-2^52, so that the
// power of two taken out of e^l is an integer that a double holds exactly
// and a Scaled exponent within its bound.  e^(2^52) lies beyond any
// weight that a table of fewer than 2^50 levels of doubles gives.
constexpr double most_log_weight = 4503599627370496.0;  // 2^52

// e^r for |r| <= ln(2)/2 + 2^-40: Taylor's series to r^17 / 17!, whose
// next term is below 2^-70, by Horner's rule from the top (1 + r/k (...)),
// each step's rounding damped by the ones after it: within 2 units of
// 2^-53 relatively.  Only +, * and /: the same bits on every machine.
double exp_reduced(double r)
{
    double p = 1;
    for (int k = 17; k >= 1; --k)
        p = 1 + r * p / k;
    return p;
}

// e^l as a Scaled number: l = k ln 2 + r with k the nearest integer to
// l / ln 2, r = l - k ln 2 formed in double-double (ln 2 in two parts,
// k ln2_hi with its exact error, l - k ln2_hi exact by Sterbenz: the two
// lie within a factor of 2), and e^l = e^r 2^k.  Error: e^r's 2 units of
// 2^-53, and r's own, below 2^-60 absolutely for |k| < 2^53.  -inf is 0,
// +inf an infinity.
Scaled scaled_of_log(double l)
{
    if (l == -inf)
        return scaled_zero;
    if (l == inf)
        return normalized(inf, 0);
    constexpr double log2_e = 1.4426950408889634;          // 1 / ln 2, to binary64
    constexpr double ln2_hi = 0.6931471805599453;          // ln 2, to binary64
    constexpr double ln2_lo = 2.3190468138462996e-17;      // ln 2 - ln2_hi, to binary64
    const double k = std::floor(l * log2_e + 0.5);
    const double p = k * ln2_hi;
    // k ln2_hi - p exactly (Dekker), k and ln2_hi far from overflow and
    // underflow; the helper's split needs no more than that.
    const double p_err = k == 0 ? 0 : scaled_detail::product_error(k, ln2_hi, p);
    const double r = ((l - p) - p_err) - k * ln2_lo;
    return normalized(exp_reduced(r), static_cast<int64_t>(k));
}

// ln(1 - s) for s in [0, 1/2]: -2 atanh(z), z = s / (2 - s) in [0, 1/3],
// by its series z + z^3/3 + ..., whose terms fall by 1/9 or more a step:
// within a few units of 2^-53 relatively, where ln of 1 - s rounded would
// lose s's bits below 2^-53.  s below binary64's range is its double (0
// or subnormal), as -s is then ln(1 - s) to far below a subnormal's ulp.
double log_one_minus(const Scaled &s)
{
    const double x = to_double(s);
    const double z = x / (2 - x), z2 = z * z;
    double term = z, sum = 0;
    for (int k = 1; k < 40 && term != 0; k += 2) {
        sum = sum + term / k;
        term = term * z2;
    }
    return 0.0 - 2 * sum;  // +0 for s = 0, as ln 1 is
}

// The weights as Scaled numbers: exact for doubles, e^l for logarithms.
// Refuses what no distribution has, naming the point.
std::vector<Scaled> scaled_weights(Doubles weights, bool log)
{
    std::vector<Scaled> out(weights.size);
    for (std::size_t i = 0; i < weights.size; ++i) {
        const double w = weights.data[i];
        const auto where = [i] { return "weights[" + std::to_string(i) + "]: "; };
        if (std::isnan(w))
            throw input_error(where() + "the weight is NaN");
        if (log) {
            if (std::isfinite(w) && std::fabs(w) > most_log_weight)
                throw input_error(where() + "the logarithm " + number(w) +
                                  " lies beyond +-2^52, beyond any weight a table gives");
            out[i] = scaled_of_log(w);
        } else {
            if (w < 0)
                throw input_error(where() + "the weight " + number(w) + " is negative");
            out[i] = scaled(w + 0.0);  // -0.0 as +0.0
        }
    }
    return out;
}

// A probability num / total and its logarithm, rounded once each from the
// quotient; the logarithm of one above 1/2 from the other tail, where ln
// of the quotient would keep only its absolute error.
struct Probability {
    double value, log;
};

Probability probability(const Scaled &num, const Scaled &other, const Scaled &total)
{
    const Scaled q = divided(num, total);
    const bool above_half = q.e >= 0 || (q.e == -1 && q.m > 1);
    return {to_double(q), above_half ? log_one_minus(divided(other, total)) : log_of(q)};
}

bool usable_total(const Scaled &total) { return total.m > 0 && std::isfinite(total.m); }

}
}

DistributionTails distribution_tails(Doubles weights, bool log, const WarningFn &warning)
{
    using namespace detail;
    RoundToNearest nearest;
    const std::vector<Scaled> w = scaled_weights(weights, log);
    const std::size_t n = w.size();
    // The lower tails from the bottom; the total is the last of them.
    std::vector<Scaled> below(n);
    Scaled sum = scaled_zero;
    for (std::size_t i = 0; i < n; ++i)
        below[i] = sum = plus(sum, w[i]);
    const Scaled total = sum;
    DistributionTails out;
    out.total = to_double(total);
    out.log_total = log_of(total);
    for (std::vector<double> *v : {&out.pmf, &out.cdf, &out.sf, &out.log_pmf, &out.log_cdf, &out.log_sf})
        v->assign(n, nan);
    if (!usable_total(total)) {
        if (n > 0 && warning)
            warning({Warning::Kind::precision,
                     std::string("the weights add up to ") + (total.m == 0 ? "0" : "infinity") +
                         ": they give no probabilities, and every one is NaN"});
        return out;
    }
    // The upper tails from the top: P(X > x_i) sums the weights above i.
    Scaled above = scaled_zero;
    for (std::size_t i = n; i-- > 0;) {
        // The other weights, from both tails: only for the logarithm of a
        // pmf above 1/2.
        const Scaled rest = plus(i > 0 ? below[i - 1] : scaled_zero, above);
        const Probability pmf = probability(w[i], rest, total);
        const Probability cdf = probability(below[i], above, total);
        const Probability sf = probability(above, below[i], total);
        out.pmf[i] = pmf.value;
        out.log_pmf[i] = pmf.log;
        out.cdf[i] = cdf.value;
        out.log_cdf[i] = cdf.log;
        out.sf[i] = sf.value;
        out.log_sf[i] = sf.log;
        above = plus(above, w[i]);
    }
    return out;
}

DistributionTails distribution_tails(const Distribution &distribution, const WarningFn &warning)
{
    return distribution_tails(Doubles{distribution.weights.data(), distribution.weights.size()}, false, warning);
}

DistributionTails distribution_tails(const ScoreDistribution &distribution, const WarningFn &warning)
{
    return distribution_tails(Doubles{distribution.weights.data(), distribution.weights.size()}, distribution.log,
                              warning);
}

DistributionMoments distribution_moments(Doubles support, Doubles weights, bool log)
{
    using namespace detail;
    RoundToNearest nearest;
    if (support.size != weights.size)
        throw input_error("the support has " + std::to_string(support.size) + " points but the weights " +
                          std::to_string(weights.size));
    for (std::size_t i = 0; i < support.size; ++i)
        if (std::isnan(support.data[i]))
            throw input_error("support[" + std::to_string(i) + "]: the point is NaN");
    const std::vector<Scaled> w = scaled_weights(weights, log);
    // Every weight relative to the largest, 2^-top: the sums' terms then
    // lie below 4 |x|, and those dropped below the exact sums' least bit,
    // 2^-2176, are far below any double's ulp of the results.
    int64_t top = scaled_zero_exponent;
    for (const Scaled &v : w)
        if (v.m > 0 && v.e > top)
            top = v.e;
    ExactSum mass, first;
    bool infinite_point = false;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (!(w[i].m > 0))
            continue;
        if (!std::isfinite(w[i].m))
            return {nan, nan};
        mass.add_scaled_product(1.0, w[i].m, 0.0, w[i].e - top);
        const double x = support.data[i];
        if (!std::isfinite(x)) {
            first.add(x);  // carried as an infinity of its sign
            infinite_point = true;
        } else if (x != 0) {
            const Scaled xs = scaled(x);
            first.add_scaled_product(xs.m, w[i].m, 0.0, xs.e + w[i].e - top);
        }
    }
    // An exact sum as a Scaled number, rounded once.
    const auto scaled_of = [](const ExactSum &s) {
        const int64_t e = s.exponent();
        return normalized(s.value_times_power_of_two(-e), e);
    };
    const Scaled total = scaled_of(mass);
    if (!(total.m > 0))
        return {nan, nan};
    DistributionMoments out;
    out.mean = infinite_point ? first.value() : to_double(divided(scaled_of(first), total));
    if (!std::isfinite(out.mean)) {
        out.var = std::isnan(out.mean) ? nan : inf;
        return out;
    }
    // Sum of w (x - mean)^2: the distance rounded once, its square times
    // the weight's mantissa exact as dm (t + t_err), dm and the mantissa
    // in [1, 2).
    ExactSum second;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (!(w[i].m > 0))
            continue;
        const double d = support.data[i] - out.mean;
        if (d == 0)
            continue;
        if (!std::isfinite(d)) {
            second.add(inf);
            continue;
        }
        const Scaled ds = scaled(std::fabs(d));
        const double t = ds.m * w[i].m;
        const double t_err = scaled_detail::product_error(ds.m, w[i].m, t);
        second.add_scaled_product(ds.m, t, t_err, 2 * ds.e + w[i].e - top);
    }
    const double spread = second.value();
    out.var = std::isinf(spread) ? inf : to_double(divided(scaled_of(second), total));
    return out;
}

DistributionMoments distribution_moments(const Distribution &distribution)
{
    return distribution_moments(Doubles{distribution.products.data(), distribution.products.size()},
                                Doubles{distribution.weights.data(), distribution.weights.size()}, false);
}

DistributionMoments distribution_moments(const ScoreDistribution &distribution)
{
    return distribution_moments(Doubles{distribution.scores.data(), distribution.scores.size()},
                                Doubles{distribution.weights.data(), distribution.weights.size()}, distribution.log);
}

}
