// Merging equal products: every tail and comparison against brute force, sums within their bound of exact rationals, the distribution, the same bits everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include <tarvolo/tarvolo.hpp>

#include "cancel.h"
#include "exact.h"
#include "harness.h"
#include "layer/event.h"
#include "layer/exact_product.h"
#include "layer/exact_sum.h"
#include "layer/front.h"
#include "long_walks.h"
#include "merge/keyed.h"
#include "merge/weight.h"
#include "random_tables.h"
#include "tables.h"
#include "walk_options.h"

namespace {

using namespace harness;
using tarvolo::Comparison;
using tarvolo::LevelTable;
using tarvolo::Method;
using tarvolo::Tail;
using Levels = std::vector<std::vector<double>>;
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

tarvolo::Options merge_options(const EventCase &e, unsigned threads = 1)
{
    tarvolo::Options o;
    o.method = Method::merge;
    o.tail = e.tail;
    o.comparison = e.comparison;
    o.threads = threads;
    return o;
}

std::vector<double> merge(const LevelTable &t, const std::vector<double> &thresholds, const EventCase &e,
                          unsigned threads = 1)
{
    return tarvolo::prodsum(t, thresholds, merge_options(e, threads));
}

// Whether |a| <= |b|, exactly.
bool exact_at_most(const Exact &a, const Exact &b) { return a.at_most_times_two_to(b, 0); }

TEST(Merge, SumsExactlyTheQualifyingCombinationsOfEveryEvent)
{
    Draw d(71);
    int tables = 0;
    for (int k = 0; k < 1500; ++k) {
        const auto built = build_or_none(draw_levels(d, 6, 5, 48));
        if (!built)
            continue;
        const LevelTable &t = *built;
        ++tables;
        const int factors = t.nlevels() + 2;
        const std::vector<Combination> all = combinations(t);
        const std::vector<double> thresholds = thresholds_for(all, d);
        for (const EventCase &e : all_events) {
            const std::vector<std::vector<bool>> sets = passing_sets(all, thresholds, e, factors);
            const std::vector<double> got = merge(t, thresholds, e, 1 + d.below(3));
            for (std::size_t i = 0; i < thresholds.size(); ++i) {
                const double want = std::isnan(thresholds[i]) ? thresholds[i] : power_of_two_sum(all, sets[i]);
                ASSERT_EQ(bits(got[i]), bits(want)) << "table " << k << ", " << e.name << ", threshold "
                                                    << describe(thresholds[i]) << ": " << describe(got[i])
                                                    << " where " << describe(want);
            }
            // One threshold alone: its sum does not depend on the others'
            // pruning.
            const std::size_t one = d.below(static_cast<uint32_t>(thresholds.size()));
            ASSERT_EQ(bits(merge(t, {thresholds[one]}, e)[0]), bits(got[one])) << "table " << k << ", " << e.name;
        }
    }
    EXPECT_GT(tables, 1000);
}

// Every distinct walk product (-0.0 as +0.0), ascending, with the exact
// sum of its weights: by enumeration.
std::map<double, std::vector<std::size_t>> grouped(const std::vector<Combination> &all)
{
    std::map<double, std::vector<std::size_t>> out;
    for (std::size_t c = 0; c < all.size(); ++c)
        out[all[c].walk == 0 ? 0.0 : all[c].walk].push_back(c);
    return out;
}

// Levels of more than eight items, whose streams merge through a heap, in
// every event and in the distribution.
TEST(Merge, WideLevels)
{
    Draw d(82);
    int wide = 0;
    for (int k = 0; k < 800; ++k) {
        const auto built = build_or_none(draw_levels(d, 3, 40, 48));
        if (!built)
            continue;
        const LevelTable &t = *built;
        wide += *std::max_element(t.counts().begin(), t.counts().end()) > 8;
        const int factors = t.nlevels() + 2;
        const std::vector<Combination> all = combinations(t);
        const std::vector<double> thresholds = thresholds_for(all, d);
        for (const EventCase &e : all_events) {
            const auto sets = passing_sets(all, thresholds, e, factors);
            const std::vector<double> got = merge(t, thresholds, e, 1 + d.below(3));
            for (std::size_t i = 0; i < thresholds.size(); ++i) {
                const double want = std::isnan(thresholds[i]) ? thresholds[i] : power_of_two_sum(all, sets[i]);
                ASSERT_EQ(bits(got[i]), bits(want)) << "table " << k << ", " << e.name << ", threshold "
                                                    << describe(thresholds[i]);
            }
        }
        const tarvolo::Distribution got = tarvolo::distribution(t);
        const auto want = grouped(all);
        ASSERT_EQ(got.products.size(), want.size()) << "table " << k;
        std::size_t j = 0;
        for (const auto &[product, members] : want) {
            std::vector<bool> set(all.size(), false);
            for (std::size_t c : members)
                set[c] = true;
            ASSERT_EQ(bits(got.products[j]), bits(product)) << "table " << k;
            ASSERT_EQ(got.weights[j], power_of_two_sum(all, set)) << "table " << k;
            ++j;
        }
    }
    EXPECT_GT(wide, 300);
}

// P(>= t) + P(<= t) - P(= t) is the sum over every combination: exactly,
// with = meaning equal exact products, or equal binary32 roundings.
TEST(Merge, TailsAddUpToTheTotal)
{
    Draw d(72);
    for (int k = 0; k < 600; ++k) {
        const auto built = build_or_none(draw_levels(d, 5, 5, 48));
        if (!built)
            continue;
        const LevelTable &t = *built;
        const int factors = t.nlevels() + 2;
        const std::vector<Combination> all = combinations(t);
        const std::vector<double> thresholds = thresholds_for(all, d);
        const double total = power_of_two_sum(all, std::vector<bool>(all.size(), true));
        for (const Comparison c : {Comparison::single, Comparison::exact}) {
            const EventCase upper{Tail::upper, c, ""}, lower{Tail::lower, c, ""};
            const std::vector<double> up = merge(t, thresholds, upper, 2), down = merge(t, thresholds, lower, 2);
            for (std::size_t i = 0; i < thresholds.size(); ++i) {
                const double x = thresholds[i];
                if (std::isnan(x))
                    continue;
                std::vector<bool> equal;
                for (const Combination &comb : all)
                    equal.push_back(c == Comparison::single
                                        ? static_cast<float>(comb.walk) == static_cast<float>(x)
                                        : std::isfinite(x) && x >= 0 &&
                                              exact_at_most(Exact::product(factors, comb.values), Exact::of(factors, x)) &&
                                              exact_at_most(Exact::of(factors, x), Exact::product(factors, comb.values)));
                // Every term a sum of distinct powers of two: exact.
                ASSERT_EQ(up[i] + down[i] - power_of_two_sum(all, equal), total)
                    << "table " << k << ", threshold " << describe(x);
            }
        }
    }
}

// On powers-of-two weights the walk's own sum is exact too: the same bits.
TEST(Merge, UpperSingleSumsTheWalksSet)
{
    Draw d(73);
    for (int k = 0; k < 800; ++k) {
        const auto built = build_or_none(draw_levels(d, 6, 6, 48));
        if (!built)
            continue;
        const LevelTable &t = *built;
        const std::vector<double> thresholds = thresholds_for(combinations(t), d);
        const std::vector<double> walk = tarvolo::prodsum(t, thresholds, walk_options());
        const std::vector<double> got = merge(t, thresholds, all_events[0], 2);
        for (std::size_t i = 0; i < thresholds.size(); ++i)
            ASSERT_TRUE(same_result(got[i], walk[i])) << "table " << k << ", threshold " << describe(thresholds[i]);
    }
}

// Tables whose walk products crowd around the boundaries of binary32
// roundings, halfway between two binary32 values: for some combinations the
// walk's product is the boundary itself, or an ulp either side, where a
// test of > for >= (or of the pruning's chains) would go wrong.
TEST(Merge, DecidesAtTheBoundariesOfBinary32Roundings)
{
    Draw d(80);
    std::size_t on_boundary = 0;
    for (int k = 0; k < 2000; ++k) {
        const uint32_t n = 2 + d.below(4);
        Levels values(n);
        std::size_t how_many = 1;
        for (uint32_t l = 0; l < n; ++l) {
            uint32_t count = 1 + d.below(3);
            while (count > 1 && how_many * count > 48)
                --count;
            how_many *= count;
            for (uint32_t i = 0; i < count; ++i)
                values[l].push_back(0.5 + d.unit());
            std::sort(values[l].begin(), values[l].end(), std::greater<double>());
        }
        const float f = static_cast<float>(0.001 + d.unit());
        const double up = static_cast<double>(std::nextafter(f, INFINITY)), down = static_cast<double>(std::nextafter(f, 0.0f));
        // Halfway to the binary32 values either side: the greatest double
        // whose rounding is at most f and the least whose rounding is at
        // least f lie there or an ulp away.
        const double boundary = d.chance(50) ? (down + static_cast<double>(f)) / 2 : (static_cast<double>(f) + up) / 2;
        // A path of the first items, walked to the boundary and nudged.
        const std::size_t path = d.below(static_cast<uint32_t>(values[0].size()));
        double first = values[0][path];
        for (uint32_t l = 1; l + 1 < n; ++l)
            first *= values[l][0];
        double last = boundary / first;
        for (int s = static_cast<int>(d.below(5)) - 2; s != 0; s += s > 0 ? -1 : 1)
            last = std::nextafter(last, s > 0 ? inf : 0.0);
        values[n - 1][0] = last;
        for (std::size_t i = 1; i < values[n - 1].size(); ++i)
            values[n - 1][i] = d.chance(50) ? last : std::nextafter(last, 0.0);
        Levels weights;
        std::size_t stride = 1;
        for (uint32_t l = n; l-- > 0;) {
            weights.emplace(weights.begin());
            for (std::size_t i = 0; i < values[l].size(); ++i)
                weights.front().push_back(std::ldexp(1.0, static_cast<int>(i * stride)));
            stride *= values[l].size();
        }
        const LevelTable t = LevelTable::build(values, weights);
        const std::vector<Combination> all = combinations(t);
        for (const Combination &c : all)
            on_boundary += c.walk == boundary;
        const std::vector<double> thresholds = {static_cast<double>(f), boundary, std::nextafter(boundary, 0.0),
                                                std::nextafter(boundary, inf), up, down};
        for (const EventCase &e : all_events) {
            const auto sets = passing_sets(all, thresholds, e, static_cast<int>(n) + 2);
            const std::vector<double> got = merge(t, thresholds, e, 2);
            for (std::size_t i = 0; i < thresholds.size(); ++i)
                ASSERT_EQ(got[i], power_of_two_sum(all, sets[i]))
                    << "table " << k << ", " << e.name << ", threshold " << describe(thresholds[i]);
            // Each alone, so that the most permissive threshold is the one.
            for (std::size_t i = 0; i < thresholds.size(); ++i)
                ASSERT_EQ(merge(t, {thresholds[i]}, e)[0], got[i]) << "table " << k << ", " << e.name;
        }
    }
    // The tables do what they are for.
    EXPECT_GT(on_boundary, 300u);
}

// Products whose walk products and exact products fall on different sides
// of a threshold: (1 + 2^-52)^2 rounds to 1 + 2^-51, below the exact
// product; subnormal products that round up or down; the exact comparison
// decides by the exact products.
TEST(Merge, ExactComparisonLooksPastTheRounding)
{
    const double e = 0x1p-52;
    const LevelTable t = LevelTable::build({{1 + e, 1.0}, {1 + e, 1.0}}, {{1, 2}, {4, 8}});
    const EventCase upper{Tail::upper, Comparison::exact, ""}, lower{Tail::lower, Comparison::exact, ""};
    // Exact products (1+e)^2 (weight 4), 1+e (8 and 8), 1 (16); the walk's
    // (1+e)^2 is 1 + 2e, and binary32 rounds all of them to 1.
    EXPECT_EQ(merge(t, {1 + 2 * e}, upper)[0], 4.0);
    EXPECT_EQ(merge(t, {1 + 2 * e}, lower)[0], 32.0);
    EXPECT_EQ(merge(t, {1 + 2 * e}, all_events[0])[0], 36.0);
    EXPECT_EQ(merge(t, {1 + 2 * e}, all_events[1])[0], 36.0);
    EXPECT_EQ(merge(t, {std::nextafter(1 + 2 * e, 2.0)}, upper)[0], 0.0);
    // 0.75 2^-1073 rounds to 2^-1073, 2^-1074 times 0.75 to 2^-1074.
    const LevelTable tiny = LevelTable::build({{0x1p-1073, 0x1p-1074}, {0.75}}, {{1, 2}, {1}});
    EXPECT_EQ(merge(tiny, {0x1p-1074}, upper)[0], 1.0);  // 1.5 2^-1074 and 0.75 2^-1074
    EXPECT_EQ(merge(tiny, {0x1p-1074}, lower)[0], 2.0);
    EXPECT_EQ(merge(tiny, {0x1p-1074}, all_events[0])[0], 3.0);  // binary32 rounds both to 0
    // Products that binary64 does not hold in the middle of the walk: the
    // walk's 2^-1073 and 2^-1074 for 1.5 2^-1074 and 2^-1074, grown back
    // to 3 2^-54 and 1.5 2^-54 for the exact 2.25 2^-54 and 1.5 2^-54.
    const LevelTable wide = LevelTable::build({{0x1p-1000, 0x1.8p-1000}, {0x1p-74}, {0x1p1000}, {0x1.8p20}},
                                              {{1, 2}, {1}, {1}, {1}});
    EXPECT_EQ(merge(wide, {0x1.8p-54}, upper)[0], 3.0);
    EXPECT_EQ(merge(wide, {0x1.8p-54}, lower)[0], 1.0);
    EXPECT_EQ(merge(wide, {0x1.2p-53}, lower)[0], 3.0);
    EXPECT_EQ(merge(wide, {std::nextafter(0x1.2p-53, 0.0)}, upper)[0], 2.0);
    EXPECT_EQ(merge(wide, {0x1.4p-53}, upper)[0], 0.0);
    EXPECT_EQ(merge(wide, {0x1.4p-53}, all_events[0])[0], 2.0);
}

// Thresholds that are exact products, as a combined p-value's observed
// product is: the products of combinations that occur, and of their values
// an ulp apart, which no double holds.
TEST(Merge, ThresholdsThatAreExactProducts)
{
    using tarvolo::detail::ExactProduct;
    using tarvolo::detail::Threshold;
    Draw d(81);
    for (int k = 0; k < 600; ++k) {
        const auto built = build_or_none(draw_levels(d, 6, 5, 48));
        if (!built)
            continue;
        const LevelTable &t = *built;
        const int factors = t.nlevels() + 2;
        const std::vector<Combination> all = combinations(t);
        std::vector<Threshold> thresholds;
        std::vector<std::vector<double>> values;
        for (int j = 0; j < 6 && !all.empty(); ++j) {
            std::vector<double> v = all[d.below(static_cast<uint32_t>(all.size()))].values;
            if (j % 2)
                for (double &x : v)
                    if (d.chance(50))
                        x = std::nextafter(x, d.chance(50) ? 0.0 : 2.0);
            auto p = std::make_shared<ExactProduct>();
            for (double x : v)
                p->times(x == 0 ? 0.0 : x);
            thresholds.push_back({p->nearest(), p});
            values.push_back(v);
        }
        for (const EventCase &e : {all_events[2], all_events[3]}) {
            const std::vector<double> got = tarvolo::detail::sums_of(t, thresholds, merge_options(e, 2));
            for (std::size_t i = 0; i < thresholds.size(); ++i) {
                const Exact threshold = Exact::product(factors, values[i]);
                std::vector<bool> set;
                for (const Combination &c : all) {
                    const Exact p = Exact::product(factors, c.values);
                    set.push_back(e.tail == Tail::upper ? exact_at_most(threshold, p) : exact_at_most(p, threshold));
                }
                ASSERT_EQ(got[i], power_of_two_sum(all, set)) << "table " << k << ", " << e.name << ", threshold " << i;
            }
        }
    }
}

// The error bound of docs/cxx.md against exact arithmetic (harness.h,
// within_merge_bound): with A the sum of the magnitudes of the qualifying
// combinations' exact weight products and S their sum,
//     |result - S| <= 2^-53 |S| + n rho 2^-123 A + 2^-1074,
// rho the most children merged into one state, here at most the table's
// combinations.
TEST(Merge, WithinItsBoundOfTheExactSum)
{
    Draw d(74);
    for (int k = 0; k < 500; ++k) {
        Drawn drawn = draw_levels(d, 5, 6, 300);
        for (auto &level : drawn.weights)
            for (double &w : level)
                w = weight_of_every_kind(d);
        const auto built = build_or_none(drawn);
        if (!built)
            continue;
        const LevelTable &t = *built;
        const int factors = t.nlevels() + 2;
        const std::vector<Combination> all = combinations(t);
        const std::vector<double> thresholds = thresholds_for(all, d);
        const std::vector<Exact> weights = weight_products(all, t.nlevels());
        for (const EventCase &e : all_events) {
            const std::vector<std::vector<bool>> sets = passing_sets(all, thresholds, e, factors);
            const std::vector<double> got = merge(t, thresholds, e, 1 + d.below(4));
            for (std::size_t i = 0; i < thresholds.size(); ++i) {
                if (std::isnan(thresholds[i]))
                    continue;
                const ExactSums s = exact_sums(weights, sets[i], t.nlevels());
                ASSERT_TRUE(std::isfinite(got[i]) && within_merge_bound(got[i], s))
                    << "table " << k << ", " << e.name << ", threshold " << describe(thresholds[i]) << ": "
                    << describe(got[i]) << " vs about " << s.sum.approximate();
            }
        }
    }
}

// Weights whose sums leave binary64's range on the way: a level of 1000
// items of 1e306, merged into one state before the next level's 1e-10
// brings it back.
TEST(Merge, WeightsBeyondBinary64OnTheWayKeepTheSumFinite)
{
    const std::vector<double> ones(1000, 1.0), big(1000, 1e306);
    const LevelTable t = LevelTable::build({ones, {1.0}}, {big, {1e-10}});
    const int factors = 4;
    const std::vector<Combination> all = combinations(t);
    for (const EventCase &e : all_events) {
        const std::vector<double> thresholds = {0.0, 0.5, 1.0, 2.0};
        const std::vector<double> got = merge(t, thresholds, e);
        const auto sets = passing_sets(all, thresholds, e, factors);
        for (std::size_t i = 0; i < thresholds.size(); ++i)
            ASSERT_TRUE(within_merge_bound(got[i], exact_sums(all, sets[i], t.nlevels())))
                << e.name << ", threshold " << thresholds[i] << ": " << describe(got[i]);
    }
    const tarvolo::Distribution dist = tarvolo::distribution(t);
    ASSERT_EQ(dist.products.size(), 1u);
    EXPECT_NEAR(dist.weights[0], 1e299, 1e284);
}

// --- The distribution ---------------------------------------------------------

TEST(Distribution, EveryWalkProductWithItsWeights)
{
    Draw d(75);
    for (int k = 0; k < 1500; ++k) {
        const bool exact_weights = d.chance(50);
        Drawn drawn = draw_levels(d, 6, 6, exact_weights ? 48 : 300);
        if (!exact_weights)
            for (auto &level : drawn.weights)
                for (double &w : level)
                    w = weight_of_every_kind(d);
        const auto built = build_or_none(drawn);
        if (!built)
            continue;
        const LevelTable &t = *built;
        const std::vector<Combination> all = combinations(t);
        tarvolo::Options o;
        o.threads = 1 + d.below(3);
        const tarvolo::Distribution got = tarvolo::distribution(t, o);
        const auto want = grouped(all);
        ASSERT_EQ(got.products.size(), want.size()) << "table " << k;
        ASSERT_EQ(got.weights.size(), want.size()) << "table " << k;
        std::size_t j = 0;
        for (const auto &[product, members] : want) {
            ASSERT_EQ(bits(got.products[j]), bits(product)) << "table " << k << ", product " << j;
            std::vector<bool> set(all.size(), false);
            for (std::size_t c : members)
                set[c] = true;
            if (exact_weights)
                ASSERT_EQ(got.weights[j], power_of_two_sum(all, set)) << "table " << k << ", product " << j;
            else
                ASSERT_TRUE(within_merge_bound(got.weights[j], exact_sums(all, set, t.nlevels())))
                    << "table " << k << ", product " << describe(product) << ": " << describe(got.weights[j]);
            ++j;
        }
    }
}

// --- Binomial tails and dice against exact rationals -------------------------

// Non-negative integers in 64-bit limbs, least first: enough for the exact
// binomial distribution of 1000 trials.
class Big {
public:
    Big() = default;
    explicit Big(uint64_t x)
    {
        if (x)
            limbs_.push_back(x);
    }
    // this m 2^s, m below 2^64.
    Big times(uint64_t m, int s) const
    {
        Big r;
        unsigned __int128 carry = 0;
        for (uint64_t l : limbs_) {
            const unsigned __int128 t = static_cast<unsigned __int128>(l) * m + carry;
            r.limbs_.push_back(static_cast<uint64_t>(t));
            carry = t >> 64;
        }
        if (carry)
            r.limbs_.push_back(static_cast<uint64_t>(carry));
        r.trim();
        return r.shifted(s);
    }
    Big shifted(int s) const
    {
        if (limbs_.empty() || s == 0)
            return *this;
        Big r;
        r.limbs_.assign(static_cast<std::size_t>(s / 64), 0);
        const int b = s % 64;
        uint64_t carry = 0;
        for (uint64_t l : limbs_) {
            r.limbs_.push_back(b ? (l << b) | carry : l);
            carry = b ? l >> (64 - b) : 0;
        }
        if (carry)
            r.limbs_.push_back(carry);
        return r;
    }
    Big operator+(const Big &o) const
    {
        Big r;
        unsigned __int128 carry = 0;
        for (std::size_t i = 0; i < std::max(limbs_.size(), o.limbs_.size()); ++i) {
            carry += static_cast<unsigned __int128>(i < limbs_.size() ? limbs_[i] : 0) + (i < o.limbs_.size() ? o.limbs_[i] : 0);
            r.limbs_.push_back(static_cast<uint64_t>(carry));
            carry >>= 64;
        }
        if (carry)
            r.limbs_.push_back(static_cast<uint64_t>(carry));
        return r;
    }
    // |this - o|.
    Big distance(const Big &o) const
    {
        const Big &a = *this < o ? o : *this, &b = *this < o ? *this : o;
        Big r;
        uint64_t borrow = 0;
        for (std::size_t i = 0; i < a.limbs_.size(); ++i) {
            const uint64_t y = i < b.limbs_.size() ? b.limbs_[i] : 0;
            const uint64_t d = a.limbs_[i] - y - borrow;
            borrow = (a.limbs_[i] < y || (a.limbs_[i] == y && borrow)) ? 1 : 0;
            r.limbs_.push_back(d);
        }
        r.trim();
        return r;
    }
    bool operator<(const Big &o) const
    {
        if (limbs_.size() != o.limbs_.size())
            return limbs_.size() < o.limbs_.size();
        for (std::size_t i = limbs_.size(); i-- > 0;)
            if (limbs_[i] != o.limbs_[i])
                return limbs_[i] < o.limbs_[i];
        return false;
    }

private:
    void trim()
    {
        while (!limbs_.empty() && limbs_.back() == 0)
            limbs_.pop_back();
    }
    std::vector<uint64_t> limbs_;
};

// x = m 2^-e with m odd (or 0), for finite x > 0.
void odd_form(double x, uint64_t &m, int &e)
{
    int k;
    const double f = std::frexp(x, &k);
    m = static_cast<uint64_t>(std::ldexp(f, 53));
    e = 53 - k;
    while (m && !(m & 1)) {
        m >>= 1;
        --e;
    }
}

// The binomial distribution of n trials of success p, failure q (doubles),
// exactly: P(k successes) = N[k] 2^-(n E).
std::vector<Big> binomial(int n, double p, double q, int &E)
{
    uint64_t mp, mq;
    int ep, eq;
    odd_form(p, mp, ep);
    odd_form(q, mq, eq);
    E = std::max(ep, eq);
    std::vector<Big> N = {Big(1)};
    for (int j = 0; j < n; ++j) {
        std::vector<Big> next(N.size() + 1);
        for (std::size_t k = 0; k < N.size(); ++k) {
            next[k] = next[k] + N[k].times(mq, E - eq);
            next[k + 1] = N[k].times(mp, E - ep);  // next[k + 1] has no other term yet
        }
        N.swap(next);
    }
    return N;
}

// |r - T 2^-s| <= 2^-53 T 2^-s + 2^-100 T 2^-s + 2^-1074, for r >= 0 and
// s >= 0, in integers: times 2^(s + 1174).
bool binomial_within(double r, const Big &T, int s)
{
    if (!(r >= 0) || !std::isfinite(r))
        return false;
    uint64_t m = 0;
    int e = 0;
    if (r > 0)
        odd_form(r, m, e);  // r = m 2^-e
    const Big R = Big(m).shifted(s + 1174 - e), X = T.shifted(1174);
    const Big error = R.distance(X);
    const Big allowance = T.shifted(1174 - 53) + T.shifted(1174 - 100) + Big(1).shifted(s + 100);
    return !(allowance < error);
}

TEST(Merge, BinomialTailsAgainstExactRationals)
{
    for (double p : {0.3, 0.5, 1e-3, 0.999, 0x1p-300}) {
        for (int n : {1, 2, 7, 100, 1000}) {
            // Exact terms of 54 bits a trial for 0.3, of 300 for 2^-300.
            if ((p != 0.3 && n > 100) || (p == 0x1p-300 && n > 7))
                continue;
            const double q = 1 - p;
            const LevelTable t = LevelTable::build(Levels(static_cast<std::size_t>(n), {2.0, 1.0}),
                                                   Levels(static_cast<std::size_t>(n), {p, q}));
            int E;
            const std::vector<Big> N = binomial(n, p, q, E);
            std::vector<double> thresholds;
            for (int k = 0; k <= n; ++k)
                thresholds.push_back(std::ldexp(1.0, k));
            const std::vector<double> upper = merge(t, thresholds, all_events[2], 0);
            const std::vector<double> lower = merge(t, thresholds, all_events[3], 0);
            std::vector<Big> at_least(static_cast<std::size_t>(n) + 2), at_most(static_cast<std::size_t>(n) + 1);
            for (int k = n; k >= 0; --k)
                at_least[static_cast<std::size_t>(k)] = at_least[static_cast<std::size_t>(k) + 1] + N[static_cast<std::size_t>(k)];
            for (int k = 0; k <= n; ++k)
                at_most[static_cast<std::size_t>(k)] = (k ? at_most[static_cast<std::size_t>(k) - 1] : Big()) + N[static_cast<std::size_t>(k)];
            for (int k = 0; k <= n; ++k) {
                ASSERT_TRUE(binomial_within(upper[static_cast<std::size_t>(k)], at_least[static_cast<std::size_t>(k)], n * E))
                    << "p " << p << ", " << n << " trials: P(X >= " << k << ") = " << describe(upper[static_cast<std::size_t>(k)]);
                ASSERT_TRUE(binomial_within(lower[static_cast<std::size_t>(k)], at_most[static_cast<std::size_t>(k)], n * E))
                    << "p " << p << ", " << n << " trials: P(X <= " << k << ") = " << describe(lower[static_cast<std::size_t>(k)]);
            }
            // The single-precision test agrees below binary32's infinity,
            // which 2^128 and above round to.
            const std::vector<double> single = merge(t, thresholds, all_events[0], 0);
            for (int k = 0; k <= n; ++k)
                ASSERT_EQ(bits(single[static_cast<std::size_t>(k)]), bits(upper[static_cast<std::size_t>(std::min(k, 128))]))
                    << "p " << p << ", " << n << " trials, k " << k;
        }
    }
}

// n fair dice: each product 2^a 3^b 5^c, and its count.
std::map<std::tuple<int, int, int>, unsigned __int128> dice_counts(int n)
{
    std::map<std::tuple<int, int, int>, unsigned __int128> counts = {{{0, 0, 0}, 1}};
    const int factor[7][3] = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}, {0, 0, 1}, {1, 1, 0}};
    for (int j = 0; j < n; ++j) {
        std::map<std::tuple<int, int, int>, unsigned __int128> next;
        for (const auto &[abc, count] : counts)
            for (int face = 1; face <= 6; ++face)
                next[{std::get<0>(abc) + factor[face][0], std::get<1>(abc) + factor[face][1],
                      std::get<2>(abc) + factor[face][2]}] += count;
        counts.swap(next);
    }
    return counts;
}

unsigned __int128 value_of(const std::tuple<int, int, int> &abc)
{
    unsigned __int128 v = 1;
    for (int i = 0; i < std::get<0>(abc); ++i)
        v *= 2;
    for (int i = 0; i < std::get<1>(abc); ++i)
        v *= 3;
    for (int i = 0; i < std::get<2>(abc); ++i)
        v *= 5;
    return v;
}

// count w^n exactly, count below 2^106.
Exact count_times_power(unsigned __int128 count, double w, int n, int factors)
{
    std::vector<double> hi(static_cast<std::size_t>(n), w), lo = hi;
    hi.push_back(std::ldexp(static_cast<double>(static_cast<uint64_t>(count >> 53)), 53));
    lo.push_back(static_cast<double>(static_cast<uint64_t>(count) & ((uint64_t{1} << 53) - 1)));
    return Exact::product(factors, hi) + Exact::product(factors, lo);
}

// The exact sum s of n dice's weights, of one sign, for merge's bound: its
// exact products have a factor more than the dice (the count), and a state
// merges at most one parent for each face (rho 6).
ExactSums dice_sums(const Exact &s, int n) { return {s, s, 0, n + 1, 6}; }

TEST(Merge, DiceAgainstExactCounts)
{
    const double w = 1.0 / 6;
    // Up to 20 dice every product is below 2^53: the walk's products are
    // the exact ones, and the distribution is the exact counts'.
    {
        const int n = 20, factors = n + 3;
        const LevelTable t = LevelTable::build(Levels(n, {1, 2, 3, 4, 5, 6}), Levels(n, std::vector<double>(6, w)));
        const tarvolo::Distribution got = tarvolo::distribution(t);
        std::map<double, unsigned __int128> want;
        for (const auto &[abc, count] : dice_counts(n))
            want[static_cast<double>(value_of(abc))] = count;
        ASSERT_EQ(got.products.size(), want.size());
        std::size_t j = 0;
        for (const auto &[product, count] : want) {
            ASSERT_EQ(got.products[j], product);
            const Exact s = count_times_power(count, w, n, factors);
            ASSERT_TRUE(within_merge_bound(got.weights[j], dice_sums(s, n))) << "product " << product;
            ++j;
        }
    }
    // 30 dice, compared exactly: their products reach 2^77.
    const int n = 30, factors = n + 3;
    const LevelTable t = LevelTable::build(Levels(n, {1, 2, 3, 4, 5, 6}), Levels(n, std::vector<double>(6, w)));
    const auto counts = dice_counts(n);
    std::vector<double> thresholds = {0.5, 1.0, 1.5, 1e6, 123456789.5, 1e15, std::ldexp(1.0, 77), 1e23, 1e24};
    for (const auto &[abc, count] : counts)
        if (std::get<0>(abc) % 7 == 0 && std::get<1>(abc) % 5 == 1)
            thresholds.push_back(static_cast<double>(value_of(abc)));
    const std::vector<double> upper = merge(t, thresholds, all_events[2], 0), lower = merge(t, thresholds, all_events[3], 0);
    for (std::size_t i = 0; i < thresholds.size(); ++i) {
        // x >= t for an integer x exactly where x >= ceil(t).
        const unsigned __int128 least = static_cast<unsigned __int128>(std::ceil(thresholds[i]));
        unsigned __int128 above = 0, below = 0;
        for (const auto &[abc, count] : counts) {
            const unsigned __int128 x = value_of(abc);
            (x >= least ? above : below) += count;
            if (x == least && std::ceil(thresholds[i]) == thresholds[i])
                below += count;  // equal: in both tails
        }
        const Exact a = count_times_power(above, w, n, factors), b = count_times_power(below, w, n, factors);
        ASSERT_TRUE(within_merge_bound(upper[i], dice_sums(a, n))) << "P(>= " << thresholds[i] << ")";
        ASSERT_TRUE(within_merge_bound(lower[i], dice_sums(b, n))) << "P(<= " << thresholds[i] << ")";
    }
}

// Comparing exactly, where no threshold prunes a state, states are keyed
// by their products' exponents over a coprime basis; where one prunes,
// they are exact products in order.  The same states, the same weights:
// a threshold's sum alongside one that passes everything (keyed) has the
// bits of its sum alone (pruned).
TEST(Merge, KeyedExactProductsGiveTheBitsOfOrderedOnes)
{
    struct Keyed {
        std::string name;
        LevelTable table;
        std::vector<double> thresholds;
    };
    Draw d(79);
    Levels odd_values(9), signed_weights(9);
    for (std::size_t l = 0; l < odd_values.size(); ++l)
        for (int i = 0; i < 6; ++i) {
            // Odd parts that share factors (3, 9, 15, 45, ...), and powers
            // of two of both signs.
            const double odd[] = {1, 3, 5, 9, 15, 45, 7, 21};
            odd_values[l].push_back(std::ldexp(odd[d.below(8)], static_cast<int>(d.below(9)) - 4));
            signed_weights[l].push_back(d.unit() - 0.4);
        }
    std::vector<Keyed> cases = {
        {"14 dice", LevelTable::build(Levels(14, {1, 2, 3, 4, 5, 6}), Levels(14, std::vector<double>(6, 1.0 / 6))),
         {3e4, 1e6, 6.0 * 6 * 6 * 6 * 6 * 6 * 6, 1e9}},
        {"odd parts that share factors", LevelTable::build(odd_values, signed_weights), {1e-6, 0.01, 1, 30, 1e4}},
        // Products beyond 53 bits: 0.3 and 0.7's odd parts, 60 times.
        {"60 trials at 0.3 and 0.7", LevelTable::build(Levels(60, {0.7, 0.3}), Levels(60, {0.25, 0.75})),
         {1e-25, 1e-15, 0x1p-40, 1e-10}},
        // More thresholds than the tail sums keep exact sums for in each
        // chunk: the products themselves (0.7^k 0.3^(30-k), rounded or
        // not) and their neighbours.
        {"30 trials at 0.3 and 0.7, at 93 thresholds", LevelTable::build(Levels(30, {0.7, 0.3}), Levels(30, {0.4, 0.6})),
         {}},
    };
    for (int k = 0; k <= 30; ++k) {
        const double p = std::pow(0.7, k) * std::pow(0.3, 30 - k);
        for (const double t : {p, std::nextafter(p, 0.0), std::nextafter(p, 1.0)})
            cases.back().thresholds.push_back(t);
    }
    for (const Keyed &c : cases)
        for (const EventCase &e : all_events) {
            if (e.comparison != Comparison::exact)
                continue;
            const double everything = e.tail == Tail::upper ? 0.0 : std::numeric_limits<double>::max();
            std::vector<double> with = c.thresholds;
            with.push_back(everything);
            const std::vector<double> keyed = merge(c.table, with, e, 1 + d.below(4));
            for (std::size_t i = 0; i < c.thresholds.size(); ++i) {
                const double alone = merge(c.table, {c.thresholds[i]}, e)[0];
                ASSERT_EQ(bits(keyed[i]), bits(alone)) << c.name << ", " << e.name << ", at " << c.thresholds[i];
            }
        }
}

// --- The same bits everywhere ---------------------------------------------------

// Tables whose levels merge tens of thousands of states in pieces: dice,
// walk products that round; products of small odd numbers and powers of
// two, exact in binary64, so that the exact comparison keeps them as
// doubles; and weights of both signs.
struct Case {
    std::string name;
    LevelTable table;
    std::vector<double> thresholds;
    bool exact;  // whether to compare exactly too: products that doubles hold
};

std::vector<Case> larger_cases()
{
    std::vector<Case> out;
    out.push_back({"30 dice", LevelTable::build(Levels(30, {1, 2, 3, 4, 5, 6}), Levels(30, std::vector<double>(6, 1.0 / 6))),
                   {1e10, 1e20, 3e25, 1e30, 0x1p100}, false});
    Draw d(76);
    Levels values(7), weights(7);
    for (std::size_t l = 0; l < 7; ++l)
        for (int i = 0; i < 10; ++i) {
            values[l].push_back(std::ldexp(static_cast<double>(1 + 2 * d.below(5)), -static_cast<int>(d.below(13))));
            weights[l].push_back(d.unit() - 0.3);
        }
    out.push_back({"odd numbers", LevelTable::build(values, weights), {1e-10, 1e-6, 1e-3, 0.7, 3.0}, true});
    out.push_back({"skewed 4x40", skewed_table(4, 40, 77), {1e-3, 0.01, 0.2}, false});
    // Many levels of two items, which the two-stream loop merges: powers of
    // two, exact in binary64 and, compared exactly beside a threshold that
    // passes everything, keyed by their exponents.
    out.push_back({"binomial 1000 at 2 and 1", LevelTable::build(Levels(1000, {2, 1}), Levels(1000, {0.3, 0.7})),
                   {1, 0x1p250, 0x1p300, 0x1p700}, true});
    return out;
}

TEST(Merge, SameBitsForEveryThreadCountRunAndRoundingMode)
{
    for (const Case &c : larger_cases()) {
        for (const EventCase &e : all_events) {
            if (e.comparison == Comparison::exact && !c.exact)
                continue;
            const std::vector<double> want = merge(c.table, c.thresholds, e, 1);
            for (unsigned threads : {2u, 8u}) {
                const std::vector<double> got = merge(c.table, c.thresholds, e, threads);
                for (std::size_t i = 0; i < want.size(); ++i)
                    ASSERT_EQ(bits(got[i]), bits(want[i])) << c.name << ", " << e.name << ", " << threads << " threads";
            }
            // In the caller's rounding mode, whatever it is, the walk's
            // products are rounded to nearest.
            for (const RoundingMode &mode : rounding_modes()) {
                RoundingScope scope(mode.mode);
                const std::vector<double> got = merge(c.table, c.thresholds, e, 3);
                for (std::size_t i = 0; i < want.size(); ++i)
                    ASSERT_EQ(bits(got[i]), bits(want[i])) << c.name << ", " << e.name << ", " << mode.name;
                EXPECT_EQ(std::fegetround(), mode.mode) << "the caller's rounding mode comes back";
            }
            // A plan's one batch, run by a worker anywhere, folds to the
            // same bits.
            const tarvolo::Plan plan(c.table, c.thresholds, merge_options(e), {3, 2, false});
            ASSERT_EQ(plan.batches().size(), 1u);
            const tarvolo::Worker worker(c.table);
            const std::vector<unsigned char> &batch = plan.batches()[0].bytes;
            tarvolo::Options run;
            run.threads = 3;
            const std::vector<double> folded = plan.fold({worker.run(batch.data(), batch.size(), run)});
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(bits(folded[i]), bits(want[i])) << c.name << ", " << e.name << ", planned";
            EXPECT_THROW(plan.fold({}), tarvolo::input_error);
        }
        tarvolo::Options one, eight;
        one.threads = 1;
        eight.threads = 8;
        const tarvolo::Distribution a = tarvolo::distribution(c.table, one), b = tarvolo::distribution(c.table, eight);
        ASSERT_EQ(a.products.size(), b.products.size()) << c.name;
        for (std::size_t j = 0; j < a.products.size(); ++j) {
            ASSERT_EQ(bits(a.products[j]), bits(b.products[j])) << c.name;
            ASSERT_EQ(bits(a.weights[j]), bits(b.weights[j])) << c.name;
        }
    }
}

TEST(Merge, ProgressReachesItsTotalOnTheCallingThread)
{
    const LevelTable t = larger_cases()[0].table;
    const std::thread::id caller = std::this_thread::get_id();
    for (bool whole : {false, true}) {
        std::vector<std::pair<std::size_t, std::size_t>> reports;
        bool on_caller = true;
        tarvolo::Options o = merge_options(all_events[0], 4);
        o.progress_interval_ms = 1;
        o.progress = [&](std::size_t done, std::size_t total) {
            on_caller = on_caller && std::this_thread::get_id() == caller;
            reports.push_back({done, total});
            return true;
        };
        if (whole)
            tarvolo::distribution(t, o);
        else
            tarvolo::prodsum(t, 1e20, o);
        ASSERT_FALSE(reports.empty());
        EXPECT_TRUE(on_caller);
        EXPECT_GT(reports.back().second, 0u);
        EXPECT_EQ(reports.back().first, reports.back().second);
        for (std::size_t i = 1; i < reports.size(); ++i) {
            EXPECT_LE(reports[i - 1].first, reports[i].first);
            EXPECT_EQ(reports[i].second, reports.back().second);
        }
    }
}

// A merge of many seconds: 100 dice compared exactly, their products
// beyond binary64's 53 bits kept as exact products.
TEST(Merge, CancelledLongMergeEndsPromptly)
{
    const LevelTable t = LevelTable::build(Levels(100, {1, 2, 3, 4, 5, 6}), Levels(100, std::vector<double>(6, 1.0 / 6)));
    check_cancel_ends_promptly(t, 1e40, merge_options(all_events[2]));
    check_callback_error_reaches_caller(t, 1e40, merge_options(all_events[2]));
}

// Many levels of few children each, whose exact products grow a limb
// every level or so: a level polls nowhere but at its start, and the
// merge of 2000 binomial trials takes most of a minute.
TEST(Merge, CancelledMergeOfManySmallLevelsEndsPromptly)
{
    const LevelTable t = LevelTable::build(Levels(2000, {0.3, 0.7}), Levels(2000, {0.3, 0.7}));
    tarvolo::Options options;
    options.method = tarvolo::Method::merge;
    options.tail = tarvolo::Tail::lower;
    options.comparison = tarvolo::Comparison::exact;
    // Not every product lies at or below 1e-320: states are pruned, and
    // kept as exact products in order (where every product passes, keyed
    // states sum the table in milliseconds).
    check_cancel_ends_promptly(t, 1e-320, options);
}

// Keyed exact products: 300 dice at 1, which every product passes, take
// seconds.
TEST(Merge, CancelledKeyedMergeEndsPromptly)
{
    const LevelTable t = LevelTable::build(Levels(300, {1, 2, 3, 4, 5, 6}), Levels(300, std::vector<double>(6, 1.0 / 6)));
    check_cancel_ends_promptly(t, 1.0, merge_options(all_events[2]));
}

// --- The budget of states, and what is refused ----------------------------------

TEST(Merge, StatesBeyondTheMemoryLimitAreRefusedNamingTheLevelAndTheMethodsThatScale)
{
    const LevelTable t = skewed_table(10, 20, 78);
    for (const EventCase &e : all_events) {
        tarvolo::Options o = merge_options(e, 2);
        o.memory_limit = 1 << 20;
        try {
            tarvolo::prodsum(t, e.tail == Tail::upper ? 1e-6 : 1.0, o);
            FAIL() << e.name << ": no error";
        } catch (const tarvolo::input_error &err) {
            const std::string what = err.what();
            EXPECT_NE(err.level(), tarvolo::input_error::npos) << what;
            EXPECT_EQ(what.rfind("level " + std::to_string(err.level()) + ": ", 0), 0u) << what;
            for (const char *part : {"more than the memory limit of 1048576 bytes", "distinct products before it",
                                     "meet in the middle", "prodsum_bounds"})
                EXPECT_NE(what.find(part), std::string::npos) << what;
        }
    }
    tarvolo::Options o;
    o.memory_limit = 1 << 16;
    EXPECT_THROW(tarvolo::distribution(t, o), tarvolo::input_error);
    // Giving up within a budget: the same answer on any number of threads,
    // and where the budget holds, merge's sums.
    const LevelTable dice = larger_cases()[0].table;
    for (unsigned threads : {1u, 8u}) {
        tarvolo::Options p = merge_options(all_events[0], threads);
        EXPECT_FALSE(tarvolo::detail::merge_trial(t, tarvolo::detail::thresholds_of({1e-3}), p, 1 << 20).has_value());
        EXPECT_FALSE(tarvolo::detail::merge_trial(dice, tarvolo::detail::thresholds_of({1.0}), p, 1 << 18).has_value());
        const auto within = tarvolo::detail::merge_trial(dice, tarvolo::detail::thresholds_of({1.0, 1e20}), p, std::size_t{1} << 26);
        ASSERT_TRUE(within.has_value());
        EXPECT_EQ(bits(within->at(1)), bits(merge(dice, {1e20}, all_events[0])[0]));
    }
}

TEST(Merge, EdgeCases)
{
    const LevelTable three = LevelTable::build({{3, 2}, {2, 1}, {4, 1}}, {{0.5, 0.5}, {0.5, 0.5}, {0.25, 0.75}});
    for (const EventCase &e : all_events) {
        // No combination passes a NaN: NaN, the threshold's own.
        const double payload = from_bits(0x7ff8000000000abcu);
        EXPECT_EQ(bits(merge(three, {payload}, e)[0]), bits(payload)) << e.name;
        EXPECT_EQ(merge(three, {e.tail == Tail::upper ? -inf : inf}, e)[0], 1.0) << e.name;
        EXPECT_EQ(bits(merge(three, {e.tail == Tail::upper ? inf : -1.0}, e)[0]), bits(0.0)) << e.name;
        // A level without items: no combination at all.
        const LevelTable gap = LevelTable::build({{3, 2}, {}, {4, 1}}, {{0.5, 0.5}, {}, {0.25, 0.75}});
        EXPECT_EQ(bits(merge(gap, {-1.0, 1.0}, e)[1]), bits(0.0)) << e.name;
        EXPECT_TRUE(std::isnan(merge(gap, {nan}, e)[0])) << e.name;
        // No thresholds, no sums.
        EXPECT_TRUE(merge(three, {}, e).empty());
    }
    EXPECT_EQ(merge(three, {10}, all_events[0])[0], 0.1875);
    EXPECT_EQ(merge(three, {10}, all_events[1])[0], 0.8125);  // 8 and below
    EXPECT_TRUE(tarvolo::distribution(LevelTable::build({{3, 2}, {}}, {{0.5, 0.5}, {}})).products.empty());
    // Zeros of both signs are one product, +0.
    const tarvolo::Distribution zeros = tarvolo::distribution(LevelTable::build({{1.0, 0.0, -0.0}}, {{1, 2, 4}}));
    ASSERT_EQ(zeros.products.size(), 2u);
    EXPECT_EQ(bits(zeros.products[0]), bits(0.0));
    EXPECT_EQ(zeros.weights[0], 6.0);
    // Weights that are not finite, in a qualifying combination and not.
    const LevelTable wild = LevelTable::build({{2, 1}, {2, 1}}, {{nan, 1}, {inf, 1}});
    EXPECT_TRUE(std::isnan(merge(wild, {4}, all_events[0])[0]));
    EXPECT_TRUE(std::isnan(merge(wild, {1.5}, all_events[2])[0]));
    const LevelTable left_out = LevelTable::build({{2, 1}, {2, 1}}, {{1, nan}, {1, 1}});
    EXPECT_EQ(merge(left_out, {3}, all_events[0])[0], 1.0);
    const LevelTable one_infinity = LevelTable::build({{2, 1}, {2, 1}}, {{1, 1}, {1, inf}});
    EXPECT_EQ(merge(one_infinity, {4}, all_events[2])[0], 1.0);
    EXPECT_EQ(merge(one_infinity, {1.5}, all_events[2])[0], inf);
    const tarvolo::Distribution wild_products = tarvolo::distribution(wild);  // 1, 2, 4
    EXPECT_EQ(wild_products.weights[0], 1.0);
    EXPECT_TRUE(std::isnan(wild_products.weights[2]));
    // Precision warnings for the single-precision test, none comparing
    // exactly.
    for (const EventCase &e : all_events) {
        int warned = 0;
        tarvolo::Options o = merge_options(e);
        o.warning = [&](const tarvolo::Warning &) { ++warned; };
        tarvolo::prodsum(three, 1e-50, o);
        EXPECT_EQ(warned, e.comparison == Comparison::single ? 1 : 0) << e.name;
    }
    // Raw tables promise no order: refused.
    const LevelTable raw = LevelTable::raw({2, 2}, {4, 2, 3, 1}, {0.5, 0.5, 0.25, 0.75}, {0, 3});
    for (const auto &call : std::vector<std::function<void()>>{
             [&] { merge(raw, {5}, all_events[0]); }, [&] { tarvolo::distribution(raw); },
             [&] { tarvolo::Plan(raw, {5}, merge_options(all_events[0]), {}); }}) {
        try {
            call();
            FAIL() << "accepted";
        } catch (const tarvolo::input_error &e) {
            EXPECT_NE(std::string(e.what()).find("built tables only"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(tarvolo::chosen_method(three, {1.0}, merge_options(all_events[3])), Method::merge);
    // Batches that are not a plan's of this table: refused, saying why.
    const tarvolo::Plan plan(three, {10.0, 2.0}, merge_options(all_events[1]), {});
    ASSERT_EQ(plan.batches().size(), 1u);
    const std::vector<unsigned char> batch = plan.batches()[0].bytes;
    const auto refusal = [](const tarvolo::Worker &worker, const std::vector<unsigned char> &bytes) {
        try {
            worker.run(bytes.data(), bytes.size());
        } catch (const tarvolo::input_error &e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const tarvolo::Worker worker(three);
    EXPECT_NE(refusal(tarvolo::Worker(LevelTable::build({{3, 2}}, {{0.5, 0.5}})), batch)
                  .find("was planned for another table than the worker's"),
              std::string::npos);
    // Bodies that are not merge's, framed as the plan frames them.
    const tarvolo::detail::OpenedFrame frame = tarvolo::detail::open_frame(
        batch.data(), batch.size(), tarvolo::detail::batch_tag, three.digest(), "a batch");
    const std::vector<unsigned char> body(frame.body, frame.body + frame.size);
    const auto framed = [&](const std::vector<unsigned char> &b) {
        return tarvolo::detail::framed(tarvolo::detail::batch_tag, frame.frame, three.digest(), b);
    };
    std::vector<unsigned char> bad_event = body;
    bad_event[0] = 7;  // the tail
    EXPECT_NE(refusal(worker, framed(bad_event)).find("its event is unknown"), std::string::npos);
    EXPECT_EQ(refusal(worker, framed(std::vector<unsigned char>(body.begin(), body.end() - 8))),
              "these bytes are not batch 0 of its plan: it counts more items than it holds");
    EXPECT_EQ(refusal(worker, std::vector<unsigned char>(batch.begin(), batch.end() - 8)),
              "these bytes are not a batch of a plan: its header counts 48 bytes of body where 40 follow: it was "
              "cut short or run on");
    EXPECT_EQ(refusal(worker, batch), "");
    const std::vector<unsigned char> result = worker.run(batch.data(), batch.size());
    const std::vector<double> sums = plan.fold({result});
    EXPECT_EQ(sums[0], 0.8125);
    EXPECT_THROW(plan.fold({std::vector<unsigned char>(result.begin(), result.end() - 8)}), tarvolo::input_error);
}

// --- Weights -------------------------------------------------------------------

// A keyed state holds its weight's exponent and sign in one word: every
// kind of weight comes back as it went in.
TEST(MergeWeight, KeyedStatesKeepEveryWeight)
{
    using namespace tarvolo::detail;
    const uint64_t top = uint64_t{1} << 62;
    const Weight weights[] = {weight_zero,
                              weight_of(1.0),
                              weight_of(-0x1p-1074),
                              {top, 5, weight_exponent_limit, 0},
                              {top | 1, ~uint64_t{0}, -weight_exponent_limit, weight_negative},
                              weight_of(std::numeric_limits<double>::infinity()),
                              weight_of(-std::numeric_limits<double>::infinity()),
                              weight_of(std::numeric_limits<double>::quiet_NaN())};
    for (const Weight &w : weights) {
        KeyedState s;
        s.key = 0xFFFFFFFFu;
        s.set(w);
        const Weight back = s.weight();
        EXPECT_EQ(back.hi, w.hi);
        EXPECT_EQ(back.lo, w.lo);
        EXPECT_EQ(back.e, w.e);
        EXPECT_EQ(back.flags, w.flags);
        EXPECT_EQ(s.key, 0xFFFFFFFFu);
    }
}

// The weights' arithmetic against exact rationals: products within 2^-127
// and sums within 2^-126 of the magnitudes of their exact values, their
// rounding to the nearest double as an exact sum rounds them.
TEST(MergeWeight, ArithmeticAgainstExactRationals)
{
    using namespace tarvolo::detail;
    Draw d(79);
    const auto any = [&d] {
        switch (d.below(5)) {
        case 0: return 0x1p-1074 * (1 + d.below(1 << 20)) * (d.chance(50) ? 1 : -1);
        case 1: return std::ldexp(1 + d.unit(), static_cast<int>(d.below(2000)) - 1000) * (d.chance(50) ? 1 : -1);
        case 2: return std::ldexp(1.0, static_cast<int>(d.below(100)) - 50);
        default: return d.unit() - 0.25;
        }
    };
    const int factors = 4;
    for (int k = 0; k < 20000; ++k) {
        const double a = any(), b = any(), c = any();
        // a b and a b + c, exactly and in weights.
        const Weight ab = times(weight_of(a), factor_of(b));
        const Exact exact_ab = Exact::product(factors, {a, b});
        ExactSum s;
        add_to(s, ab);
        const double ab_rounded = rounded(ab);
        ASSERT_EQ(bits(ab_rounded), bits(s.value())) << k << ": " << describe(a) << " " << describe(b);
        // |ab - a b| <= 2^-127 |a b|: checked through its pieces, exactly.
        ExactSum pieces;
        add_to(pieces, ab);
        pieces.add_product(-a, b);
        const double error = pieces.value();
        ASSERT_LE(std::fabs(error), std::ldexp(std::fabs(exact_ab.approximate()), -126) + 0x1p-1074) << k;
        const Weight sum = plus(ab, weight_of(c));
        ExactSum exact;
        exact.add_product(a, b);
        exact.add(c);
        ExactSum got;
        add_to(got, sum);
        ExactSum difference = got;
        difference.add_product(-a, b);
        difference.add(-c);
        ASSERT_LE(std::fabs(difference.value()),
                  std::ldexp(std::fabs(a * b) + std::fabs(c), -125) + 0x1p-1074)
            << k << ": " << describe(a) << " " << describe(b) << " " << describe(c);
        ASSERT_EQ(bits(rounded(sum)), bits(got.value())) << k;
        // Opposite signs that cancel exactly give 0.
        ASSERT_EQ(rounded(plus(weight_of(c), weight_of(-c))), 0.0) << k;
    }
    // Beyond binary64's range and back.
    Weight w = weight_of(1e300);
    for (int i = 0; i < 10; ++i)
        w = times(w, factor_of(1e300));
    EXPECT_EQ(rounded(w), inf);
    for (int i = 0; i < 10; ++i)
        w = times(w, factor_of(1e-300));
    EXPECT_NEAR(rounded(w), 1e300, 1e286);
    // Ties round to even, to 2^-1074 and to 0.
    EXPECT_EQ(rounded(times(weight_of(0x1p-1074), factor_of(1.5))), 0x1p-1073);
    EXPECT_EQ(rounded(times(weight_of(0x1p-1074), factor_of(0.5))), 0.0);
    EXPECT_EQ(bits(rounded(times(weight_of(-0x1p-1074), factor_of(0.25)))), bits(-0.0));
    EXPECT_EQ(rounded(times(weight_of(DBL_MAX), factor_of(1 + 0x1p-52))), inf);
    EXPECT_EQ(rounded(times(weight_of(DBL_MAX), factor_of(1 - 0x1p-53))), std::nextafter(DBL_MAX, 0.0));
    // Infinities and NaNs as binary64 has them.
    EXPECT_TRUE(std::isnan(rounded(times(weight_of(inf), factor_of(0.0)))));
    EXPECT_TRUE(std::isnan(rounded(plus(weight_of(inf), weight_of(-inf)))));
    EXPECT_EQ(rounded(plus(weight_of(-inf), weight_of(1.0))), -inf);
    EXPECT_EQ(rounded(times(weight_of(2.0), factor_of(-inf))), -inf);
}

}
