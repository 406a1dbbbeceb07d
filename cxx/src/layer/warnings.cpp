// Warnings that sums carry: thresholds the single-precision test cannot answer as asked, and thresholds that underflowed.
#include "layer/warnings.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "layer/log2.h"

namespace tarvolo::detail {

namespace {

// The fewest digits that read back as v: as a double, or as a float.
std::string shortest(double v, bool as_float = false)
{
    char text[32];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (as_float ? std::strtof(text, nullptr) == static_cast<float>(v) : std::strtod(text, nullptr) == v)
            break;
    }
    return text;
}

// Below FLT_MIN, binary32 keeps fewer bits of a product the smaller it
// is, and rounds those below 2^-150 to 0; beyond FLT_MAX it rounds every
// product to infinity.  Both sides of the test round alike, so products
// that the threshold separates compare equal.  A built table's products
// are never negative, so a negative threshold, rounded to -0.0 or -inf,
// still passes every one of them, as it should.
bool beyond_normal_range(double t) { return t > 0 && (t < FLT_MIN || (t > FLT_MAX && std::isfinite(t))); }

}

std::vector<Warning> precision_warnings(const LevelTable &table, const std::vector<Threshold> &thresholds)
{
    if (!table.built())
        return {};
    std::size_t count = 0;
    double first = 0;
    for (const Threshold &t : thresholds)
        if (beyond_normal_range(t.value) && count++ == 0)
            first = t.value;
    if (count == 0)
        return {};
    const std::string which = count == 1 ? "the threshold " + shortest(first) + " lies"
                                         : "the thresholds " + shortest(first) + " and " +
                                               std::to_string(count - 1) + " more lie";
    return {{Warning::Kind::precision,
             which + " outside binary32's normal range (" + shortest(FLT_MIN, true) + " to " + shortest(FLT_MAX, true) +
                 " in magnitude): the single-precision test rounds products and threshold to binary32, "
                 "where products below about 1.4e-45 become 0 and those above 3.4e38 infinite, so it "
                 "no longer tells apart products that the threshold separates, and the sum is not "
                 "P(product >= threshold); the exact comparison compares the products themselves"}};
}

std::vector<Warning> underflow_warnings(const LevelTable &table, const std::vector<Threshold> &thresholds,
                                        Comparison comparison)
{
    if (!table.built() || comparison != Comparison::exact)
        return {};
    std::size_t count = 0;
    double first = 0;
    for (const Threshold &t : thresholds)
        if (!t.exact && t.value >= 0 && t.value < DBL_MIN && count++ == 0)
            first = t.value;
    if (count == 0)
        return {};
    // log2 of the least positive product: the levels' least positive
    // values (the last ones before any zeros, values being sorted).
    double log2_least = 0;
    for (int32_t l = 0; l < table.nlevels(); ++l) {
        double least = 0;
        for (int32_t i = table.offsets()[l] + table.counts()[l]; i-- > table.offsets()[l];)
            if (table.values()[static_cast<std::size_t>(i)] > 0) {
                least = table.values()[static_cast<std::size_t>(i)];
                break;
            }
        if (!(least > 0))
            return {};  // every product is 0
        log2_least = log2_least + log2_of(least);
    }
    if (!(log2_least < -1022))
        return {};
    char reach[32];
    std::snprintf(reach, sizeof reach, "2^%.0f", std::floor(log2_least));
    const std::string which = count == 1 ? "the threshold " + shortest(first) + " lies"
                                         : "the thresholds " + shortest(first) + " and " +
                                               std::to_string(count - 1) + " more lie";
    return {{Warning::Kind::precision,
             which + " below binary64's normal range (" + shortest(DBL_MIN) + "), where the table's products reach "
                 "down to about " + reach + ": a threshold formed as a product of doubles (of observed p-values, "
                 "say) that underflowed there has lost the product it stood for, and the sum is over the products "
                 "beyond the rounded threshold, not the product meant; combine_pvalues compares the products with "
                 "the exact product of the observed values"}};
}

void issue(const Options &options, const std::vector<Warning> &warnings)
{
    if (options.warning)
        for (const Warning &w : warnings)
            options.warning(w);
}

}
