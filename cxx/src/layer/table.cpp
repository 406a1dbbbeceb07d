// Level tables: built from items with safe bounds, or taken raw with their extents checked.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <string>

#include "layer/log2.h"
#include "layer/sha256.h"
#include "layer/extents.h"
#include "layer/level_views.h"
#include "layer/tuning.h"
#include "layer/text.h"
#include "layer/upper_bound.h"
#include "tarvolo.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo {

namespace {

using detail::UpperBound;
namespace tuning = detail::tuning;
using detail::number;

// log2 of a product, rounded up, for messages.
std::string exponent_of(const UpperBound &b)
{
    return std::to_string(static_cast<long long>(std::ceil(b.log2())));
}

void check_value(double v, std::size_t level, std::size_t item)
{
    const char *fault = nullptr;
    if (std::isnan(v))
        fault = "is NaN";
    else if (std::isinf(v))
        fault = "is infinite";
    else if (v < 0)
        fault = "is negative";
    if (fault)
        throw input_error(std::string("the value ") + fault + " (" + number(v) +
                              "); values must be finite and at least 0",
                          level, item);
}

// Refuses maxima with which a value product of the walk could overflow.
// A product that overflows stays infinite through the levels below, tiny
// as they may be, so it passes thresholds that the exact product of the
// maxima -- what a bound factor stands for -- would fail: no bound can
// follow it.  Rounding is monotone and values are sorted, so no value
// product after level j exceeds the walk's product of the maxima of levels
// 0 .. j, rounded to nearest at each step; B_j bounds that from above.
void check_products_stay_finite(const std::vector<double> &largest)
{
    UpperBound product = UpperBound::of(1.0);
    bool product_is_power_of_two = true;  // the walk's product of the maxima so far, held exactly
    for (std::size_t j = 0; j < largest.size(); ++j) {
        product = product.times(UpperBound::of(largest[j]));
        // The first step, 1 times the value, is exact, and so is a step in
        // which either factor is a power of two, where the product stays
        // normal: 1 * DBL_MAX is DBL_MAX in every rounding mode.
        int exponent;
        const bool power_of_two = std::frexp(largest[j], &exponent) == 0.5;
        const bool exact = j == 0 || ((power_of_two || product_is_power_of_two) && product.at_least_power_of_two(-1022));
        product_is_power_of_two = product_is_power_of_two && power_of_two && exact;
        if (!exact)
            product = product.rounded_to_nearest();
        if (std::isinf(product.to_double_up()))
            throw input_error("the largest values of this level and the levels before it "
                                  "multiply to about 2^" + exponent_of(product) +
                                  ", beyond binary64's range: the walk's value products would "
                                  "overflow to infinity, which no bound factor can follow",
                              j);
    }
}

// bounds[l] for every l: an upper bound B of the value products that levels
// l .. last can multiply a value product q by, safe for the walk's rounded
// products.  The bound test at level l - 1 forms (q * B) rounded; a leaf
// below it forms (((q * m_l) * m_l+1) ... * m_last) rounded step by step
// (m the level maxima, the largest leaf there is).  Rounded to nearest, a
// normal result is at most (1 + 2^-53) times the exact product, any result
// at most 2 times it, and (q * B) rounded is at least (1 - 2^-53) q B when
// normal.  So with M the exact product of the maxima and k = last - l + 1
// steps,
//     B >= M (1 + 2^-52)^(k + 1) 2^d
// keeps (q * B) rounded at or above every leaf below q, where d counts the
// steps that may underflow and matter: those up to the last level j whose
// partial product can still grow by 2^850 (a step after it that underflows
// leaves the leaf below 2^-1021 * 2^850, which the test takes for 0, as it
// does any (q * B) that is not normal), except steps by a maximum that is
// a power of two of at least 1, which are exact.  The test is monotone in its left
// side, so such a B never fails a bound test above a qualifying leaf.  A
// level whose maximum is 0 (or that has no items) makes every leaf below
// 0 or NaN; any positive finite B is then safe, and the least normal double
// keeps 0 * B and infinity * B from being NaN where the leaves are not.
std::vector<double> safe_bounds(const std::vector<double> &largest)
{
    const std::size_t n = largest.size();
    std::vector<UpperBound> suffix(n + 1, UpperBound::of(1.0));
    for (std::size_t l = n; l-- > 0;)
        suffix[l] = suffix[l + 1].times(UpperBound::of(largest[l]));
    // inexact_before[j]: the levels before j whose maxima are not powers of
    // two of at least 1, by which a step may round.
    std::vector<int64_t> inexact_before(n + 1, 0);
    for (std::size_t j = 0; j < n; ++j) {
        int exponent;
        const bool exact = std::frexp(largest[j], &exponent) == 0.5 && exponent >= 1;
        inexact_before[j + 1] = inexact_before[j] + (exact ? 0 : 1);
    }
    std::vector<double> bounds(n);
    // last_regrowth: the last level j >= l below the last whose partial
    // product can grow by 2^850 (suffix[j + 1] >= 2^850), or -1.
    int64_t last_regrowth = -1;
    for (std::size_t l = n; l-- > 0;) {
        if (l + 1 < n && last_regrowth < 0 && suffix[l + 1].at_least_power_of_two(tuning::regrowth_that_matters))
            last_regrowth = static_cast<int64_t>(l);
        const uint64_t steps = n - l;
        const int64_t doublings =
            last_regrowth >= 0 ? inexact_before[static_cast<std::size_t>(last_regrowth) + 1] - inexact_before[l] : 0;
        // (1 + 2^-52)^(k + 1) <= 1 + (k + 3) 2^-48 for every k below 2^31,
        // which also covers the upward rounding of the mantissas.
        const UpperBound b = suffix[l].times(UpperBound::one_plus(steps + 3)).times_power_of_two(doublings);
        double bound = suffix[l].is_zero() ? std::numeric_limits<double>::min() : b.to_double_up();
        // bounds[0] is never read: it may stay infinite.
        if (std::isinf(bound) && l > 0)
            throw input_error("the bound factor of this level and the levels after it, the product "
                                  "of their largest values widened by the margin for the walk's "
                                  "roundings (about 2^" + exponent_of(b) + "), lies beyond binary64's "
                                  "range: no bound test can cover their products",
                              l);
        bounds[l] = bound;
    }
    return bounds;
}

}

LevelTable LevelTable::build(const std::vector<Doubles> &values, const std::vector<Doubles> &weights)
{
    if (values.size() != weights.size())
        throw input_error(std::to_string(values.size()) + " levels of values but " +
                          std::to_string(weights.size()) + " levels of weights");
    detail::checked_nlevels(values.size(), "the list of levels");
    // Every length first, so that nothing is read from a level whose
    // extent is in doubt.
    constexpr int64_t most = std::numeric_limits<int32_t>::max();
    int64_t total = 0;
    for (std::size_t l = 0; l < values.size(); ++l) {
        if (values[l].size != weights[l].size)
            throw input_error(std::to_string(values[l].size) + " values but " +
                                  std::to_string(weights[l].size) + " weights",
                              l, std::min(values[l].size, weights[l].size));
        const std::size_t count = values[l].size;
        if (count > static_cast<std::size_t>(most))
            throw input_error(std::to_string(count) + " items, more than an int32 count holds", l,
                              static_cast<std::size_t>(most));
        if (total + static_cast<int64_t>(count) > most)
            throw input_error("the levels up to this one hold more items than int32 offsets "
                                  "can locate",
                              l, static_cast<std::size_t>(most - total));
        total += static_cast<int64_t>(count);
    }
    LevelTable t;
    t.values_.reserve(static_cast<std::size_t>(total));
    t.weights_.reserve(static_cast<std::size_t>(total));
    std::vector<double> largest;
    for (std::size_t l = 0; l < values.size(); ++l) {
        const std::size_t count = values[l].size;
        const double *v = values[l].data;
        for (std::size_t i = 0; i < count; ++i)
            check_value(v[i], l, i);
        // Non-increasing value; equal values keep their order.
        std::vector<std::size_t> order(count);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [v](std::size_t a, std::size_t b) { return v[a] > v[b]; });
        for (std::size_t i : order) {
            t.values_.push_back(v[i]);
            t.weights_.push_back(weights[l].data[i]);
        }
        t.counts_.push_back(static_cast<int32_t>(count));
        largest.push_back(count ? v[order.front()] : 0.0);
    }
    check_products_stay_finite(largest);
    t.bounds_ = safe_bounds(largest);
    const int32_t n = t.nlevels();
    t.offsets_.resize(static_cast<std::size_t>(n) + 1);
    ::cumsum(t.counts_.data(), &n, t.offsets_.data());
    t.built_ = true;
    t.describe_levels();
    return t;
}

LevelTable LevelTable::build(const std::vector<std::vector<double>> &values,
                             const std::vector<std::vector<double>> &weights)
{
    return build(detail::views_of(values), detail::views_of(weights));
}

LevelTable LevelTable::restore(Int32s counts, Doubles values, Doubles weights, Doubles bounds)
{
    std::vector<Doubles> level_values, level_weights;
    std::size_t first = 0;
    for (std::size_t l = 0; l < counts.size; ++l) {
        if (counts.data[l] < 0)
            throw input_error("a count of " + std::to_string(counts.data[l]) + " items", l);
        const std::size_t n = static_cast<std::size_t>(counts.data[l]);
        const std::string items = "its " + std::to_string(n) + " items from offset " + std::to_string(first);
        if (n > values.size - first)
            throw input_error(items + " reach past the end of values (" + std::to_string(values.size) + " entries)", l);
        if (n > weights.size - first)
            throw input_error(items + " reach past the end of weights (" + std::to_string(weights.size) + " entries)", l);
        level_values.push_back({values.data + first, n});
        level_weights.push_back({weights.data + first, n});
        first += n;
    }
    if (first != values.size || first != weights.size)
        throw input_error("the counts add up to " + std::to_string(first) + " items, but values has " +
                          std::to_string(values.size) + " entries and weights " + std::to_string(weights.size));
    if (bounds.size != counts.size)
        throw input_error("bounds has " + std::to_string(bounds.size) + " entries but the table has " +
                          std::to_string(counts.size) + " levels");
    LevelTable table = build(level_values, level_weights);
    const auto same = [](const double *a, const double *b, std::size_t n) {
        return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
    };
    for (std::size_t l = 0; l < counts.size; ++l) {
        const std::size_t at = static_cast<std::size_t>(table.offsets()[l]);
        const std::size_t n = static_cast<std::size_t>(table.counts()[l]);
        if (!same(table.values().data() + at, values.data + at, n) ||
            !same(table.weights().data() + at, weights.data + at, n) ||
            !same(table.bounds().data() + l, bounds.data + l, 1))
            throw input_error("its items or its bound are not those that building the table from its levels "
                              "gives: the items of every level in non-increasing order of value, and the "
                              "bounds the table was built with",
                              l);
    }
    return table;
}

LevelTable LevelTable::restore(Int32s counts, Doubles values, Doubles weights, Doubles bounds,
                               const std::string &digest)
{
    LevelTable table = restore(counts, values, weights, bounds);
    if (table.digest() != digest)
        throw input_error("these arrays are not those of the table they were sent as: its digest is " + digest +
                              ", theirs " + table.digest() + " (they changed on the way, or were sent with another "
                              "table's digest)",
                          input_error::npos, input_error::npos, ErrorKind::wire);
    return table;
}

LevelTable LevelTable::raw(std::vector<int32_t> counts, std::vector<double> values,
                           std::vector<double> weights, std::vector<double> bounds)
{
    const int32_t n = detail::checked_nlevels(counts.size(), "counts");
    LevelTable t;
    t.offsets_.resize(static_cast<std::size_t>(n) + 1);
    ::cumsum(counts.data(), &n, t.offsets_.data());
    detail::check_walk_extents(counts, t.offsets_.data(), 0, values.size(), weights.size(),
                               bounds.size());
    t.counts_ = std::move(counts);
    t.values_ = std::move(values);
    t.weights_ = std::move(weights);
    t.bounds_ = std::move(bounds);
    t.describe_levels();
    return t;
}

const std::string &LevelTable::digest() const
{
    // SHA-256 of what the table is: whether it was built, and its arrays
    // (offsets follow from counts).
    std::call_once(digest_->once, [this] {
        detail::Sha256 digest;
        const char name[] = "tarvolo level table 1";
        digest.add(name, sizeof name - 1);
        digest.add_word(built_ ? 1 : 0);
        detail::add_array(digest, counts_);
        detail::add_array(digest, values_);
        detail::add_array(digest, weights_);
        detail::add_array(digest, bounds_);
        digest_->hex = detail::Sha256::hex(digest.finish());
    });
    return digest_->hex;
}

bool LevelTable::same_as(const LevelTable &other) const
{
    const auto same_bits = [](const auto &a, const auto &b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
    };
    return built_ == other.built_ && same_bits(counts_, other.counts_) && same_bits(values_, other.values_) &&
           same_bits(weights_, other.weights_) && same_bits(bounds_, other.bounds_);
}

void LevelTable::describe_levels()
{
    digest_ = std::make_shared<detail::TableDigest>();

    constexpr std::size_t points = tuning::spread_points;
    log2_largest_.assign(counts_.size(), -std::numeric_limits<double>::infinity());
    spread_first_.assign(1, 0);
    spread_deficit_.clear();
    spread_weight_.clear();
    reachable_level_ = 0;
    while (reachable_level_ + 1 < nlevels() && counts_[static_cast<std::size_t>(reachable_level_)] > 0)
        ++reachable_level_;
    std::vector<double> logs;
    for (std::size_t l = 0; l < counts_.size(); ++l) {
        logs.clear();
        if (l <= static_cast<std::size_t>(reachable_level_)) {
            for (int32_t i = 0; i < counts_[l]; ++i) {
                const double v = values_[static_cast<std::size_t>(offsets_[l]) + static_cast<std::size_t>(i)];
                if (v > 0 && v <= std::numeric_limits<double>::max())
                    logs.push_back(detail::log2_of(v));
            }
        }
        if (!logs.empty()) {
            std::sort(logs.begin(), logs.end(), std::greater<double>());
            log2_largest_[l] = logs.front();
            // Each point stands for a run of items at the run's least
            // deficit, so that the estimate errs towards more work.
            const std::size_t n = logs.size();
            const std::size_t runs = std::min(n, points);
            for (std::size_t r = 0; r < runs; ++r) {
                const std::size_t begin = r * n / runs, end = (r + 1) * n / runs;
                spread_deficit_.push_back(logs.front() - logs[begin]);
                spread_weight_.push_back(static_cast<double>(end - begin));
            }
        }
        spread_first_.push_back(spread_deficit_.size());
    }
}

}
