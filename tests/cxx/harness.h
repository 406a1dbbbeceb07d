// The layer's tests' shared generator, brute force and stated error bounds: random tables of every value the API accepts, every combination enumerated and decided plainly, exact sums to check each method against.
#ifndef TARVOLO_TESTS_CXX_HARNESS_H
#define TARVOLO_TESTS_CXX_HARNESS_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <tarvolo/tarvolo.hpp>

#include "events.h"
#include "exact.h"
#include "random_tables.h"
#include "tables.h"

namespace harness {

using Levels = std::vector<std::vector<double>>;

// ---------------------------------------------------------------------------
// The generator
// ---------------------------------------------------------------------------

// A value for a level: ties with an item before it, zeros of both signs,
// values a few ulps apart, huge and tiny ones over the whole exponent
// range (products that underflow on the way), subnormals, binary32
// rounding boundaries and their halves, powers of two (whose products are
// exact), 1 a few ulps off, and the extremes of binary64.
inline double item_value(Draw &d, const std::vector<double> &level)
{
    switch (d.below(11)) {
    case 0: return level.empty() ? 1.0 : level[d.below(static_cast<uint32_t>(level.size()))];
    case 1: return d.chance(50) ? 0.0 : -0.0;
    case 2: {
        double v = level.empty() ? 0.75 : level.back();
        for (uint32_t k = 1 + d.below(3); k-- > 0;)
            v = std::nextafter(v, d.chance(50) ? 0.0 : 2.0);
        return v;
    }
    case 3: return std::ldexp(1 + d.unit(), static_cast<int>(d.below(2100)) - 1100);
    case 4: return 0x1p-1074 * (1 + d.below(4));
    case 5: return static_cast<double>(std::nextafter(static_cast<float>(d.unit()), 2.0f)) * (d.chance(50) ? 1 : 0.5);
    case 6: return std::ldexp(1.0, static_cast<int>(d.below(40)) - 20);
    case 7: return 1 + std::ldexp(static_cast<double>(d.below(4)), -52) * (d.chance(50) ? 1 : -0.5);
    case 8: {
        const double extremes[] = {DBL_MAX, DBL_MIN, std::nextafter(DBL_MIN, 0.0), 0x1p-1074, 1.0};
        return extremes[d.below(5)];
    }
    default: return d.unit();
    }
}

// A weight of magnitude at most 1, as the meet's bound asks: zeros of both
// signs, subnormals of both signs, tiny normal ones, and either sign.
inline double weight_at_most_one(Draw &d)
{
    switch (d.below(11)) {
    case 0: return 0.0;
    case 1: return 0x1p-1074 * (1 + d.below(1000)) * (d.chance(50) ? 1 : -1);
    case 2: return std::ldexp(d.unit(), -1000 - static_cast<int>(d.below(40)));
    case 3: return -d.unit();
    case 4: return -0.0;
    default: return d.unit();
    }
}

// A weight of every kind: zeros of both signs, subnormals of both signs,
// tiny normal ones, and ones of either sign up to 2^+-200.
inline double weight_of_every_kind(Draw &d)
{
    switch (d.below(10)) {
    case 0: return d.chance(50) ? 0.0 : -0.0;
    case 1: return 0x1p-1074 * (1 + d.below(1000)) * (d.chance(50) ? 1 : -1);
    case 2: return std::ldexp(d.unit(), -1000 - static_cast<int>(d.below(40)));
    case 3: return -d.unit();
    case 4: return std::ldexp(1 + d.unit(), static_cast<int>(d.below(400)) - 200) * (d.chance(30) ? -1 : 1);
    default: return d.unit();
    }
}

// Levels of random values with weights that are distinct powers of two for
// distinct combinations (2^(index of the combination - 25), the index
// counted over the items as given): the exact sum over any set of them is
// a double, and every combination counted wrongly shows in it.  Up to
// most_levels levels of up to most_items items, 4% of levels empty, and
// no more than most_combinations combinations.
struct Drawn {
    Levels values, weights;
};

inline Drawn draw_levels(Draw &d, uint32_t most_levels, uint32_t most_items, std::size_t most_combinations)
{
    Drawn out;
    const uint32_t n = 1 + d.below(most_levels);
    std::size_t combinations = 1;
    for (uint32_t l = 0; l < n; ++l) {
        out.values.emplace_back();
        uint32_t count = d.chance(4) ? 0 : 1 + d.below(most_items);
        while (count > 1 && combinations * count > most_combinations)
            --count;
        combinations *= std::max<std::size_t>(count, 1);
        for (uint32_t i = 0; i < count; ++i)
            out.values.back().push_back(item_value(d, out.values.back()));
    }
    std::size_t stride = 1;
    for (std::size_t l = n; l-- > 0;) {
        out.weights.emplace(out.weights.begin());
        for (std::size_t i = 0; i < out.values[l].size(); ++i)
            out.weights.front().push_back(std::ldexp(1.0, static_cast<int>(i * stride) - (l == 0 ? 25 : 0)));
        stride *= std::max<std::size_t>(out.values[l].size(), 1);
    }
    return out;
}

// The drawn table built, or none where building refuses it (level maxima
// whose products binary64 cannot hold).
inline std::optional<tarvolo::LevelTable> build_or_none(const Drawn &drawn)
{
    try {
        return tarvolo::LevelTable::build(drawn.values, drawn.weights);
    } catch (const tarvolo::input_error &) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------
// The brute force
// ---------------------------------------------------------------------------

// Every combination of a built table, in table order: its walk product
// (level by level from 1.0, rounded to nearest), its values and weights.
struct Combination {
    double walk;
    std::vector<double> values, weights;
};

inline std::vector<Combination> combinations(const tarvolo::LevelTable &t)
{
    std::vector<Combination> out = {{1.0, {}, {}}};
    for (std::size_t l = 0; l < t.counts().size(); ++l) {
        std::vector<Combination> next;
        for (const Combination &c : out)
            for (int32_t i = 0; i < t.counts()[l]; ++i) {
                const std::size_t at = static_cast<std::size_t>(t.offsets()[l] + i);
                Combination d = c;
                d.walk = c.walk * t.values()[at];
                d.values.push_back(t.values()[at]);
                d.weights.push_back(t.weights()[at]);
                next.push_back(std::move(d));
            }
        out.swap(next);
    }
    return out;
}

// Thresholds that matter: the special ones (NaNs, infinities, zeros of
// both signs, a negative one, binary32's and binary64's extremes and
// beyond), and at and around walk products that occur, with their binary32
// roundings and the neighbours and halfway points of those.
inline std::vector<double> thresholds_for(const std::vector<Combination> &all, Draw &d)
{
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> out = {std::numeric_limits<double>::quiet_NaN(), from_bits(0x7ff8000000000123u), inf, -inf,
                               0.0, -0.0, -1.0, 0x1p-150, 0x1p-149, 0x1p-1074, static_cast<double>(FLT_MAX),
                               0x1p128, 1e39, DBL_MAX};
    for (int k = 0; k < 5 && !all.empty(); ++k) {
        const double p = all[d.below(static_cast<uint32_t>(all.size()))].walk;
        const float f = static_cast<float>(p);
        for (double x : {p, std::nextafter(p, inf), std::nextafter(p, -inf), static_cast<double>(f),
                         static_cast<double>(std::nextafter(f, INFINITY)),
                         static_cast<double>(std::nextafter(f, -INFINITY)),
                         (static_cast<double>(f) + static_cast<double>(std::nextafter(f, INFINITY))) / 2})
            out.push_back(x);
    }
    return out;
}

// The number of exact factors a combination's product and a threshold
// need: one a level and the threshold, with room.
inline int factors_of(const tarvolo::LevelTable &t) { return t.nlevels() + 2; }

// The combinations in the event at each threshold, decided plainly: the
// binary32 roundings of their walk products and the threshold, or their
// exact products (exact.h, not the layer's) against the threshold.  No
// combination passes a NaN threshold.
inline std::vector<std::vector<bool>> passing_sets(const std::vector<Combination> &all,
                                                   const std::vector<double> &thresholds, const EventCase &event,
                                                   int factors)
{
    const bool upper = event.tail == tarvolo::Tail::upper;
    std::vector<Exact> products;
    if (event.comparison == tarvolo::Comparison::exact)
        for (const Combination &c : all)
            products.push_back(Exact::product(factors, c.values));
    std::vector<std::vector<bool>> out;
    for (double t : thresholds) {
        out.emplace_back();
        if (event.comparison == tarvolo::Comparison::single) {
            const float ft = static_cast<float>(t);
            for (const Combination &c : all) {
                const float f = static_cast<float>(c.walk);
                out.back().push_back(!std::isnan(t) && (upper ? f >= ft : f <= ft));
            }
            continue;
        }
        // Products are finite and not negative: a threshold at or below 0
        // (or at +inf) decides them all for one tail.
        const bool all_pass = upper ? t <= 0 : t == std::numeric_limits<double>::infinity();
        const bool none_pass = std::isnan(t) || (upper ? t == std::numeric_limits<double>::infinity() : t < 0);
        const Exact threshold = all_pass || none_pass ? Exact(factors) : Exact::of(factors, t);
        for (const Exact &p : products)
            out.back().push_back(all_pass || (!none_pass && (upper ? threshold.magnitude_at_most(p)
                                                                   : p.magnitude_at_most(threshold))));
    }
    return out;
}

// The exact sum of the weight products of a set where they are distinct
// powers of two within 53 bits of each other: a double.
inline double power_of_two_sum(const std::vector<Combination> &all, const std::vector<bool> &set)
{
    double s = 0;
    for (std::size_t c = 0; c < all.size(); ++c) {
        if (!set[c])
            continue;
        double w = 1;
        for (double x : all[c].weights)
            w *= x;  // powers of two in range: exact
        s += w;      // distinct powers of two within 53 bits: exact
    }
    return s;
}

// ---------------------------------------------------------------------------
// Exact sums and each method's stated error bound (docs/cxx.md)
// ---------------------------------------------------------------------------

// Over the combinations of the event at a threshold: S, the exact sum of
// their exact weight products, A the sum of those's magnitudes, N their
// number; n the table's levels and rho the most (parent, item) pairs that
// can meet in one of merge's states (at most the combinations).
struct ExactSums {
    Exact sum, magnitudes;
    uint32_t qualifying = 0;
    int levels = 0;
    uint32_t rho = 1;
};

// Each combination's exact weight product, formed once for exact_sums.
inline std::vector<Exact> weight_products(const std::vector<Combination> &all, int levels)
{
    std::vector<Exact> out;
    for (const Combination &c : all)
        out.push_back(Exact::product(levels + 2, c.weights));
    return out;
}

inline ExactSums exact_sums(const std::vector<Exact> &weight_products, const std::vector<bool> &set, int levels)
{
    const int factors = levels + 2;
    ExactSums s{Exact(factors), Exact(factors)};
    s.levels = levels;
    s.rho = static_cast<uint32_t>(std::max<std::size_t>(weight_products.size(), 1));
    for (std::size_t c = 0; c < weight_products.size(); ++c) {
        if (!set[c])
            continue;
        s.sum = s.sum + weight_products[c];
        s.magnitudes = s.magnitudes + weight_products[c].magnitude();
        ++s.qualifying;
    }
    return s;
}

inline ExactSums exact_sums(const std::vector<Combination> &all, const std::vector<bool> &set, int levels)
{
    return exact_sums(weight_products(all, levels), set, levels);
}

// Exact x times 2^k for k >= 0.
inline Exact times_two_to(Exact x, int k)
{
    for (; k >= 30; k -= 30)
        x = x.times(1u << 30);
    return x.times(1u << k);
}

// Whether `result` is within the method's stated bound of the exact sum.
// meet ("The sum and its error bound"), for weights of magnitude at most 1:
//     |result - S| <= (n + 2) 2^-53 A + n N 2^-1074.
inline bool within_meet_bound(double result, const ExactSums &s)
{
    const int factors = s.levels + 2;
    const Exact error = Exact::of(factors, result) - s.sum;
    const Exact allowance = s.magnitudes.times(static_cast<uint32_t>(s.levels + 2)) +
                            Exact::of(factors, 0x1p-1021).times(static_cast<uint32_t>(s.levels) * s.qualifying);
    return error.at_most_times_two_to(allowance, 53);
}

// merge ("Merging equal products", "The error bound"):
//     |result - S| <= 2^-53 |S| + n rho 2^-123 A + 2^-1074.
inline bool within_merge_bound(double result, const ExactSums &s)
{
    const int factors = s.levels + 2;
    const Exact error = Exact::of(factors, result) - s.sum;
    const Exact allowance = times_two_to(s.sum.magnitude(), 70) +
                            s.magnitudes.times(static_cast<uint32_t>(s.levels)).times(s.rho) +
                            Exact::of(factors, 0x1p-951);
    return error.at_most_times_two_to(allowance, 123);
}

// Each method's stated bound: the walk's is its bits, one prodrecfunction
// call's (the module's), and so no bound of the exact sum; the automatic
// choice's is the bound of the method it chooses.
struct StatedBound {
    tarvolo::Method method;
    bool (*within)(double result, const ExactSums &sums);  // none for the walk
};

inline constexpr StatedBound stated_bounds[] = {{tarvolo::Method::walk, nullptr},
                                                {tarvolo::Method::meet, within_meet_bound},
                                                {tarvolo::Method::merge, within_merge_bound},
                                                {tarvolo::Method::automatic, nullptr}};

inline const StatedBound &stated_bound(tarvolo::Method method)
{
    for (const StatedBound &b : stated_bounds)
        if (b.method == method)
            return b;
    return stated_bounds[0];
}

// Options of a method for an event, on `threads` threads.
inline tarvolo::Options method_options(tarvolo::Method method, const EventCase &event, unsigned threads = 0)
{
    tarvolo::Options o;
    o.method = method;
    o.threads = threads;
    return with_event(o, event);
}

inline bool walk_answers(const EventCase &event)
{
    return event.tail == tarvolo::Tail::upper && event.comparison == tarvolo::Comparison::single;
}

}

#endif
