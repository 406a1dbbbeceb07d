// Meet in the middle: the walk's combinations exactly, sums within their bound of the exact sum, the same bits everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <limits>
#include <thread>

#include <tarvolo/tarvolo.hpp>

#include "brute_force.h"
#include "harness.h"
#include "cancel.h"
#include "exact.h"
#include "layer/bytes.h"
#include "layer/event.h"
#include "layer/exact_product.h"
#include "layer/exact_sum.h"
#include "layer/jobs.h"
#include "layer/method.h"
#include "layer/registry.h"
#include "layer/tree.h"
#include "meet/list_sort.h"
#include "meet/lower_list.h"
#include "meet/split.h"
#include "meet/upper_walk.h"
#include "long_walks.h"
#include "threads.h"
#include "random_tables.h"
#include "tables.h"
#include "walk_options.h"


namespace {

using namespace harness;
using tarvolo::LevelTable;
using tarvolo::Method;
using tarvolo::detail::ExactSum;
using tarvolo::detail::ListParams;
using tarvolo::detail::LowerList;
using Levels = std::vector<std::vector<double>>;
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Meet as planned for any table: a table of few nodes too gets its lists
// and upper walks (meet_few_nodes off), so that the small tables
// below check them; `shortcut` sums such a table's leaves one by one, as
// meet does by default.
tarvolo::Options meet_options(unsigned threads = 0, std::size_t memory_limit = 0, bool shortcut = false)
{
    tarvolo::Options o;
    o.method = Method::meet;
    o.tail = tarvolo::Tail::upper;
    o.comparison = tarvolo::Comparison::single;
    o.threads = threads;
    o.memory_limit = memory_limit;
    o.meet_few_nodes = shortcut;  // without it, small tables are planned as large ones
    return o;
}

double meet(const LevelTable &t, double threshold, unsigned threads = 0, std::size_t memory_limit = 0,
            bool shortcut = false)
{
    return tarvolo::prodsum(t, threshold, meet_options(threads, memory_limit, shortcut));
}

// The list of `params`, as meet builds it, within `memory_limit` bytes.
LowerList list_of(const LevelTable &t, const ListParams &params, std::size_t memory_limit = tarvolo::default_list_bytes)
{
    tarvolo::detail::RoundToNearest nearest;
    const tarvolo::Options options;
    tarvolo::detail::Jobs jobs(options, 0);
    return tarvolo::detail::build_list(t, params, memory_limit, jobs);
}

// A list of the upper tail by the single-precision test at a split, for
// thresholds whose least passing product is at least `boundary`.
ListParams upper_single(int32_t split, double boundary, bool everything = false)
{
    return {split, everything, tarvolo::Tail::upper, tarvolo::Comparison::single, tarvolo::detail::scaled(boundary)};
}

// Meet at a split of the caller's choosing: the upper walk below the root
// against the list of `params`, summed exactly and rounded.
double meet_at(const LevelTable &t, const LowerList &list, const tarvolo::detail::Threshold &threshold)
{
    tarvolo::detail::RoundToNearest nearest;
    tarvolo::detail::UpperWalk walk(t, list, threshold, 1, nullptr);
    walk.run(tarvolo::detail::upper_root());
    walk.flush();
    return walk.sum().value();
}

double meet_at(const LevelTable &t, const LowerList &list, double threshold) { return meet_at(t, list, {threshold, nullptr}); }

// The exact sum for the walk's event, the upper tail by the single
// comparison, where the weight products are distinct powers of two; for a
// NaN threshold, which no combination passes, the NaN.
double power_of_two_sum(const std::vector<Combination> &all, double threshold)
{
    if (std::isnan(threshold))
        return threshold;
    return harness::power_of_two_sum(all, passing_sets(all, {threshold}, all_events[0], 0)[0]);
}

TEST(Meet, SumsExactlyTheQualifyingCombinations)
{
    Draw d(41);
    int tables = 0;
    for (int k = 0; k < 2500; ++k) {
        const Drawn drawn = draw_levels(d, 6, 5, 48);
        const auto built = build_or_none(drawn);
        if (!built)
            continue;  // products beyond binary64: refused
        const LevelTable &t = *built;
        ++tables;
        const std::vector<Combination> all = combinations(t);
        const std::vector<double> thresholds = thresholds_for(all, d);
        const std::vector<double> many = tarvolo::prodsum(t, thresholds, meet_options(1 + d.below(4)));
        for (std::size_t i = 0; i < thresholds.size(); ++i) {
            const double want = power_of_two_sum(all, thresholds[i]);
            const double got = meet(t, thresholds[i], 1 + d.below(3));
            ASSERT_EQ(bits(got), bits(want)) << "table " << k << ", threshold " << describe(thresholds[i]) << ": "
                                             << describe(got) << " vs " << describe(want);
            // And by default, where a table of few nodes sums its leaves.
            ASSERT_EQ(bits(meet(t, thresholds[i], 0, 0, true)), bits(want)) << "table " << k;
            // Thresholds that share lists give the bits each has alone.
            ASSERT_EQ(bits(many[i]), bits(got)) << "table " << k << ", threshold " << describe(thresholds[i]);
        }
    }
    EXPECT_GT(tables, 2000);
}

// -1, 0 or 1 as the combination's product is below, equal to or above the
// threshold, as the comparison tells them apart (NaN: no answer, 2): the
// binary32 roundings, or the exact product (exact.h) against the
// threshold, whose exact value `exact` is (for finite thresholds not
// below 0).
int side(const Combination &c, const Exact &product, double t, const Exact &exact, tarvolo::Comparison comparison)
{
    if (std::isnan(t))
        return 2;
    if (comparison == tarvolo::Comparison::single) {
        const float p = static_cast<float>(c.walk), f = static_cast<float>(t);
        return p < f ? -1 : (p > f ? 1 : 0);
    }
    if (t == inf)
        return -1;
    if (t < 0)
        return 1;
    const bool at_most = product.magnitude_at_most(exact), at_least = exact.magnitude_at_most(product);
    return at_most && at_least ? 0 : (at_most ? -1 : 1);
}

// The threshold's exact value for side() on the combinations `all`, where
// it is one.
Exact exact_threshold(const std::vector<Combination> &all, double threshold)
{
    const int factors = static_cast<int>(all.empty() ? 0 : all.front().values.size()) + 2;
    return std::isfinite(threshold) && threshold >= 0 ? Exact::of(factors, threshold) : Exact(factors);
}

// Every combination's exact value product, in the order of combinations(),
// formed once for side().
std::vector<Exact> combination_values(const LevelTable &t)
{
    std::vector<Exact> out;
    for (const Combination &c : combinations(t))
        out.push_back(Exact::product(factors_of(t), c.values));
    return out;
}

// The exact sum of the power-of-two weight products of the combinations on
// the event's side of the threshold (or, with `equal`, at it).
double event_sum(const std::vector<Combination> &all, const std::vector<Exact> &values, double t,
                 const EventCase &event, bool equal = false)
{
    if (std::isnan(t))
        return t;
    const Exact exact = exact_threshold(all, t);
    double s = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const int c = side(all[k], values[k], t, exact, event.comparison);
        if (equal ? c != 0 : (event.tail == tarvolo::Tail::upper ? c < 0 : c > 0))
            continue;
        double w = 1;
        for (double x : all[k].weights)
            w *= x;
        s += w;
    }
    return s;
}

// Tables whose products crowd around a threshold's boundary, the least
// double whose binary32 rounding reaches the threshold's: for some
// combinations an upper product times a lower one, each rounded, falls on
// the other side of it than the product formed level by level.
TEST(Meet, DecidesByTheLevelByLevelProductWhereTheHalvesCannot)
{
    Draw d(42);
    std::size_t straddling = 0;
    for (int k = 0; k < 3000; ++k) {
        // Few enough combinations for their power-of-two weights to sum
        // exactly in a double.
        const uint32_t n = 2 + d.below(5);
        Levels values(n);
        std::size_t how_many = 1;
        for (uint32_t l = 0; l < n; ++l) {
            uint32_t count = 1 + d.below(3);
            while (count > 1 && how_many * count > 48)
                --count;
            how_many *= count;
            for (uint32_t i = 0; i < count; ++i)
                values[l].push_back(0.5 + d.unit());
        }
        const float f = static_cast<float>(0.001 + d.unit());
        const double boundary = (static_cast<double>(std::nextafter(f, 0.0f)) + static_cast<double>(f)) / 2;
        // The first items' product near the boundary, a few ulps either side.
        double first = 1;
        for (uint32_t l = 0; l + 1 < n; ++l)
            first *= values[l][0];
        double last = boundary / first;
        for (int s = static_cast<int>(d.below(9)) - 4; s != 0; s += s > 0 ? -1 : 1)
            last = std::nextafter(last, s > 0 ? inf : 0.0);
        values[n - 1][0] = last;
        for (double &v : values[n - 1])
            if (d.chance(50))
                v = std::nextafter(last, d.chance(50) ? inf : 0.0);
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
        // How often the halves' product and the walk's part ways, at some split.
        for (std::size_t c = 0; c < all.size(); ++c) {
            std::vector<double> items(n);
            std::size_t rest = c;
            for (uint32_t l = n; l-- > 0;) {
                const std::size_t count = static_cast<std::size_t>(t.counts()[l]);
                items[l] = t.values()[static_cast<std::size_t>(t.offsets()[l]) + rest % count];
                rest /= count;
            }
            for (uint32_t s = 1; s < n; ++s) {
                double upper = 1, lower = 1;
                for (uint32_t l = 0; l < n; ++l)
                    (l < s ? upper : lower) = (l < s ? upper : lower) * items[l];
                if ((upper * lower >= boundary) != (all[c].walk >= boundary))
                    ++straddling;
            }
        }
        for (double threshold : {static_cast<double>(f), boundary}) {
            const double want = power_of_two_sum(all, threshold);
            for (unsigned threads : {1u, 4u})
                ASSERT_EQ(bits(meet(t, threshold, threads)), bits(want))
                    << "table " << k << ", threshold " << describe(threshold);
        }
        // Every event, at the thresholds the products crowd: the boundary
        // and its binary32 value, and for the exact comparison the first
        // items' product itself and its neighbours, ties included.
        const auto items = combination_values(t);
        const double tie = all.front().walk;
        for (const EventCase &event : all_events)
            for (double threshold : {static_cast<double>(f), boundary, tie, std::nextafter(tie, 0.0),
                                     std::nextafter(tie, inf)}) {
                const tarvolo::Options options = with_event(meet_options(1 + (k % 4)), event);
                ASSERT_EQ(bits(tarvolo::prodsum(t, threshold, options)), bits(event_sum(all, items, threshold, event)))
                    << "table " << k << ", " << event.name << ", threshold " << describe(threshold);
            }
    }
    // The tables do what they are for.
    EXPECT_GT(straddling, 100u);
}

// The error bound of docs/cxx.md against exact arithmetic (harness.h,
// within_meet_bound): with N qualifying combinations of weights at most 1
// in magnitude, and A the sum of the magnitudes of their exact weight
// products,
//     |result - exact sum| <= (n + 2) 2^-53 A + n N 2^-1074.
// The sums over the combinations on the event's side of the threshold
// (none for a NaN threshold); `values` are every combination's exact
// value products (combination_values).
ExactSums exact_sums(const std::vector<Combination> &all, const std::vector<Exact> &values,
                     double threshold, int n, const EventCase &event)
{
    const Exact exact = exact_threshold(all, threshold);
    std::vector<bool> set;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const int c = side(all[k], values[k], threshold, exact, event.comparison);
        set.push_back(c != 2 && (event.tail == tarvolo::Tail::upper ? c >= 0 : c <= 0));
    }
    return harness::exact_sums(all, set, n);
}

bool within_bound(double result, const ExactSums &b) { return within_meet_bound(result, b); }

TEST(Meet, WithinItsBoundOfTheExactSum)
{
    Draw d(43);
    for (int k = 0; k < 600; ++k) {
        Drawn drawn = draw_levels(d, 5, 6, 300);
        for (auto &level : drawn.weights)
            for (double &w : level)
                w = weight_at_most_one(d);
        const auto built = build_or_none(drawn);
        if (!built)
            continue;  // products beyond binary64: refused
        const LevelTable &t = *built;
        const int n = t.nlevels();
        const std::vector<Combination> all = combinations(t);
        const auto values = combination_values(t);
        for (double threshold : thresholds_for(all, d)) {
            if (std::isnan(threshold))
                continue;  // no sum to bound: NaN, as SumsExactlyTheQualifyingCombinations checks
            for (const EventCase &event : all_events) {
                const ExactSums b = exact_sums(all, values, threshold, n, event);
                const double got = tarvolo::prodsum(t, threshold, with_event(meet_options(1 + d.below(4)), event));
                ASSERT_TRUE(within_bound(got, b)) << "table " << k << ", " << event.name << ", threshold "
                                                     << describe(threshold) << ": " << describe(got) << " vs about "
                                                     << b.sum.approximate();
                // A memory limit that leaves room for no list at all: the
                // leaves one by one, the same set, within the same bound.
                ASSERT_TRUE(within_bound(tarvolo::prodsum(t, threshold, with_event(meet_options(2, 1), event)), b))
                    << "table " << k << ", " << event.name;
            }
        }
    }
}

// With weights of one sign the walk's additions round at every level; the
// meet's are exact but for its lower lists' prefix sums.
TEST(Meet, CloserToTheExactSumThanTheWalkForWeightsOfOneSign)
{
    Draw d(44);
    double meet_error = 0, walk_error = 0;
    for (int k = 0; k < 40; ++k) {
        Levels values(5), weights(5);
        for (int l = 0; l < 5; ++l)
            for (int i = 0; i < 9; ++i) {
                values[static_cast<std::size_t>(l)].push_back(0.1 + d.unit());
                weights[static_cast<std::size_t>(l)].push_back(d.unit());
            }
        const LevelTable t = LevelTable::build(values, weights);
        const std::vector<Combination> all = combinations(t);
        const double threshold = 0.05 * d.unit();
        const ExactSums b = harness::exact_sums(all, passing_sets(all, {threshold}, all_events[0], factors_of(t))[0], 5);
        const double exact = b.sum.approximate();
        const double m = meet(t, threshold), w = tarvolo::prodsum(t, threshold, walk_options());
        ASSERT_TRUE(within_bound(m, b));
        meet_error += std::fabs((Exact::of(5 + 2, m) - b.sum).approximate()) / exact;
        walk_error += std::fabs((Exact::of(5 + 2, w) - b.sum).approximate()) / exact;
    }
    EXPECT_LT(meet_error, walk_error / 2) << "meet " << meet_error << ", walk " << walk_error;
}

// Skewed tables and thresholds where lists are long enough to be sorted in
// pieces and upper walks are cut into many tasks.
struct Case {
    LevelTable table;
    std::vector<double> thresholds;
};

std::vector<Case> larger_cases()
{
    std::vector<Case> out;
    out.push_back({skewed_table(8, 12, 5), {1e-3, 1e-2, 0.0, 0.3}});
    out.push_back({skewed_table(9, 16, 6), {2e-3}});
    out.push_back({skewed_table(5, 40, 7), {1e-2, 5e-3}});
    Draw d(45);
    Levels values(6), weights(6);
    for (std::size_t l = 0; l < 6; ++l)
        for (int i = 0; i < 14; ++i) {
            values[l].push_back(d.chance(20) ? 0.5 : d.unit());
            weights[l].push_back(d.unit() - 0.4);
        }
    out.push_back({LevelTable::build(values, weights), {1e-4, 0.5 * 0.5 * 0.5}});
    return out;
}

// Every event, its walks cut into tasks for each thread count; each
// threshold among the others has the bits it has alone.
TEST(Meet, SameBitsForEveryThreadCountRunAndRoundingMode)
{
    for (const Case &c : larger_cases()) {
        for (const EventCase &event : all_events) {
            const std::vector<double> want =
                tarvolo::prodsum(c.table, c.thresholds, with_event(meet_options(1), event));
            for (const RoundingMode &mode : rounding_modes()) {
                RoundingScope scope(mode.mode);
                for (unsigned threads : {1u, 2u, 8u}) {
                    const std::vector<double> got =
                        tarvolo::prodsum(c.table, c.thresholds, with_event(meet_options(threads), event));
                    for (std::size_t i = 0; i < want.size(); ++i)
                        ASSERT_EQ(bits(got[i]), bits(want[i]))
                            << event.name << ", " << mode.name << ", " << threads << " threads";
                }
                EXPECT_EQ(std::fegetround(), mode.mode) << "the caller's rounding mode comes back";
            }
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(bits(tarvolo::prodsum(c.table, c.thresholds[i], with_event(meet_options(3), event))),
                          bits(want[i]))
                    << event.name << ", threshold " << describe(c.thresholds[i]) << " alone";
        }
        // Within the bound of the walk's own sum as a sanity check on scale.
        const std::vector<double> want = tarvolo::prodsum(c.table, c.thresholds, meet_options(1));
        for (std::size_t i = 0; i < want.size(); ++i) {
            const double walk = tarvolo::prodsum(c.table, c.thresholds[i], walk_options());
            EXPECT_NEAR(want[i], walk, 1e-12 * std::fabs(walk) + 1e-300);
        }
    }
}

// The plan's parts, as an executor runs them: lists built where the batches
// run, batches in any order on workers of any threads, their results
// shipped as bytes.
TEST(Meet, PlansRunAnywhereGiveTheSameBits)
{
    Draw d(46);
    for (const Case &c : larger_cases()) {
        for (const EventCase &event : all_events) {
            const tarvolo::Options options = with_event(meet_options(0, 0, true), event);
            const std::vector<double> want = tarvolo::prodsum(c.table, c.thresholds, options);
            const tarvolo::Plan plan(c.table, c.thresholds, options, {1 + d.below(6), 1 + d.below(3), d.chance(50)});
            // Two workers, each keeping its lists for the batches it runs.
            const tarvolo::Worker workers[] = {tarvolo::Worker(c.table), tarvolo::Worker(c.table)};
            std::vector<std::size_t> order(plan.batches().size());
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            for (std::size_t i = order.size(); i > 1; --i)
                std::swap(order[i - 1], order[d.below(static_cast<uint32_t>(i))]);
            std::vector<std::vector<unsigned char>> results(order.size());
            for (std::size_t b : order) {
                const std::vector<unsigned char> &batch = plan.batches()[b].bytes;
                results[b] = workers[d.below(2)].run(batch.data(), batch.size(), meet_options(1 + d.below(3)));
            }
            const std::vector<double> got = plan.fold(results);
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(bits(got[i]), bits(want[i])) << event.name << ", threshold " << describe(c.thresholds[i]);
        }
    }
}

// Memory limits that move the split towards the last level, down to no
// list at all: the same combinations, so the same sums where they are
// exact, and the layer never holds more than the limit in its list; the
// thresholds of one call, whose lists are counted for the limit one after
// another, as well.  The count that decides whether a list fits is the
// number of its entries.
TEST(Meet, MemoryLimitsMoveTheSplitNotTheSet)
{
    Draw d(47);
    for (int k = 0; k < 300; ++k) {
        const Drawn drawn = draw_levels(d, 6, 6, 48);
        const auto built = build_or_none(drawn);
        if (!built)
            continue;  // products beyond binary64: refused
        const LevelTable &t = *built;
        const std::vector<Combination> all = combinations(t);
        const auto values = combination_values(t);
        const std::vector<double> thresholds = thresholds_for(all, d);
        for (const EventCase &event : all_events) {
            for (std::size_t limit : {std::size_t{1}, std::size_t{48}, std::size_t{48 * 3}, std::size_t{48 * 20}}) {
                const tarvolo::Options options = with_event(meet_options(2, limit), event);
                const std::vector<double> got = tarvolo::prodsum(t, thresholds, options);
                for (std::size_t i = 0; i < thresholds.size(); ++i) {
                    const double want = event_sum(all, values, thresholds[i], event);
                    ASSERT_EQ(bits(got[i]), bits(want)) << "table " << k << ", " << event.name << ", limit " << limit
                                                        << ", threshold " << describe(thresholds[i]) << " among others";
                    if (i % 7 == 0) {
                        ASSERT_EQ(bits(tarvolo::prodsum(t, thresholds[i], options)), bits(want))
                            << "table " << k << ", " << event.name << ", limit " << limit << ", threshold "
                            << describe(thresholds[i]);
                    }
                }
            }
        }
    }
    // A list that cannot fit is never built.
    const LevelTable t = skewed_table(8, 12, 5);
    for (const EventCase &event : all_events) {
        const tarvolo::detail::Event e = {event.tail, event.comparison};
        for (double threshold : {1e-3, 1e-2}) {
            for (const auto &params :
                 tarvolo::detail::lists_for(t, tarvolo::detail::thresholds_of({threshold}), e, 4800, false, nullptr)) {
                EXPECT_LE(list_of(t, *params, 4800).size(), 100u) << event.name << ", split " << params->split;
                for (int32_t split = params->split; split >= 1 && split + 3 >= params->split; --split) {
                    ListParams at = *params;
                    at.split = split;
                    if (tarvolo::detail::unfit_split(t, at))
                        continue;
                    EXPECT_EQ(tarvolo::detail::count_listed(t, at, SIZE_MAX, nullptr), list_of(t, at).size())
                        << event.name << ", split " << split;
                }
            }
        }
    }
    EXPECT_THROW(list_of(t, upper_single(5, 1e-3), 48), tarvolo::input_error);
}

// A list's memory stays for the next list, of the same call or another:
// a list built again takes no new memory and has the same entries, and a
// list of a lower limit lets go of what the store keeps beyond it.  The
// blocks that others hold (lists that workers of other tests keep) are
// left out of the counts.
TEST(Meet, ListMemoryIsKeptWithinTheLimit)
{
    tarvolo::detail::ListMemory &store = tarvolo::detail::ListMemory::store();
    store.let_go_idle();
    const std::size_t others = store.held();
    const LevelTable t = skewed_table(8, 12, 5);
    const ListParams wide = upper_single(4, 1e-3), narrow = upper_single(4, 1e-2);
    std::vector<tarvolo::detail::LowerEntry> first;
    std::size_t kept;
    {
        const LowerList a = list_of(t, wide);
        ASSERT_GT(a.size(), 1000u);
        kept = store.held() - others;
        EXPECT_EQ(kept, a.bytes());
        first.assign(a.entries.data(), a.entries.data() + a.size());
    }
    EXPECT_EQ(store.idle(), kept);
    {
        const LowerList b = list_of(t, wide);
        EXPECT_EQ(store.held() - others, kept) << "the list built again takes new memory";
        ASSERT_EQ(b.size(), first.size());
        for (std::size_t i = 0; i < first.size(); ++i)
            ASSERT_TRUE(b.entries[i].key == first[i].key && b.entries[i].path == first[i].path &&
                        bits(b.entries[i].weight) == bits(first[i].weight))
                << "entry " << i;
    }
    const std::size_t n = tarvolo::detail::count_listed(t, narrow, SIZE_MAX, nullptr);
    ASSERT_LT(4 * tarvolo::detail::list_bytes(n), kept);
    const std::size_t limit = 2 * tarvolo::detail::list_bytes(n);
    {
        const LowerList c = list_of(t, narrow, limit);
        EXPECT_EQ(c.size(), n);
        EXPECT_LE(store.held() - others, limit) << "the store keeps more than the limit of the list it serves";
    }
    EXPECT_LE(store.idle(), limit);
}

// A list long enough for the scatter, counted before it is filled (its
// rooms would not fit the limit), in memory made for it alone: the sort
// may end in its spare and hand the entries' block on for the keys and
// prefix sums, which both blocks must hold (under AddressSanitizer, a
// block of the entries alone was overrun).
TEST(Meet, ListsKeysAndPrefixSumsFitWhicheverBlockTheSortLeaves)
{
    const LevelTable t = skewed_table(8, 12, 5);
    for (double boundary : {1e-6, 1e-7}) {
        const ListParams params = upper_single(3, boundary);
        const std::size_t n = tarvolo::detail::count_listed(t, params, SIZE_MAX, nullptr);
        ASSERT_GT(n, tarvolo::detail::tuning::short_sort);
        tarvolo::detail::ListMemory::store().let_go_idle();
        const LowerList list = list_of(t, params, tarvolo::detail::list_bytes(n) + 4096);
        ASSERT_EQ(list.size(), n);
        EXPECT_GE(list.index.capacity(), tarvolo::detail::index_entries(n));
        for (std::size_t i = 1; i < n; ++i)
            ASSERT_TRUE(tarvolo::detail::before(list.entries[i - 1], list.entries[i])) << "entry " << i;
    }
}

// Every split, from nlevels up to the first level, lists and walks the
// same combinations: zeros of both signs, subnormals and ties above and
// below it.  Lists built for the least boundary serve every threshold
// that does not pass everything; those that do take the list of every
// lower combination.
TEST(Meet, EverySplitSumsTheQualifyingCombinations)
{
    Draw d(50);
    std::size_t splits = 0;
    for (int k = 0; k < 1500; ++k) {
        const Drawn drawn = draw_levels(d, 6, 5, 48);
        const auto built = build_or_none(drawn);
        if (!built)
            continue;  // products beyond binary64: refused
        const LevelTable &t = *built;
        const std::vector<Combination> all = combinations(t);
        const std::vector<double> thresholds = thresholds_for(all, d);
        for (int32_t split = 1; split <= t.nlevels(); ++split) {
            LowerList list;
            try {
                list = list_of(t, upper_single(split, 0x1p-150));
            } catch (const tarvolo::input_error &) {
                continue;  // a split that cannot serve this table
            }
            ++splits;
            for (double threshold : thresholds) {
                if (std::isnan(threshold) || static_cast<float>(threshold) <= 0)
                    continue;
                const double got = meet_at(t, list, threshold);
                ASSERT_EQ(bits(got), bits(power_of_two_sum(all, threshold)))
                    << "table " << k << ", split " << split << ", threshold " << describe(threshold);
            }
        }
        const LowerList everything = list_of(t, upper_single(0, 0.0, true));
        for (double threshold : {0.0, -0.0, -1.0, -inf, 0x1p-151})
            ASSERT_EQ(bits(meet_at(t, everything, threshold)), bits(power_of_two_sum(all, threshold)))
                << "table " << k << ", threshold " << describe(threshold);
    }
    EXPECT_GT(splits, 3000u);
}

// Every event by meet, as planned and by default, sums exactly the
// combinations on its side, one threshold alone or among others: ties
// count in both tails, so the two tails add up to the total and the ties
// once more.
TEST(Meet, EveryEventSumsExactlyItsCombinations)
{
    Draw d(52);
    int tables = 0;
    for (int k = 0; k < 800; ++k) {
        const Drawn drawn = draw_levels(d, 6, 5, 48);
        const auto built = build_or_none(drawn);
        if (!built)
            continue;  // products beyond binary64: refused
        const LevelTable &t = *built;
        ++tables;
        const std::vector<Combination> all = combinations(t);
        const auto values = combination_values(t);
        const std::vector<double> thresholds = thresholds_for(all, d);
        const double total = event_sum(all, values, -inf, all_events[2]);
        for (bool shortcut : {false, true}) {
            for (const EventCase &event : all_events) {
                const tarvolo::Options options = with_event(meet_options(1 + d.below(3), 0, shortcut), event);
                const std::vector<double> got = tarvolo::prodsum(t, thresholds, options);
                for (std::size_t i = 0; i < thresholds.size(); ++i) {
                    const double want = event_sum(all, values, thresholds[i], event);
                    ASSERT_EQ(bits(got[i]), bits(want)) << "table " << k << ", " << event.name
                                                        << (shortcut ? "" : ", planned") << ", threshold "
                                                        << describe(thresholds[i]) << " among others";
                    if (i % 5 == 0) {
                        ASSERT_EQ(bits(tarvolo::prodsum(t, thresholds[i], options)), bits(want))
                            << "table " << k << ", " << event.name << ", threshold " << describe(thresholds[i]);
                    }
                }
            }
        }
        for (double threshold : thresholds) {
            if (std::isnan(threshold))
                continue;
            for (int e = 0; e < 2; ++e) {
                const EventCase &upper = all_events[2 * e], &lower = all_events[2 * e + 1];
                // Powers of two of distinct combinations: these sums are exact.
                ASSERT_EQ(event_sum(all, values, threshold, upper) + event_sum(all, values, threshold, lower) -
                              event_sum(all, values, threshold, upper, true),
                          total)
                    << "table " << k;
            }
        }
    }
    EXPECT_GT(tables, 600);
}

// Every split of every event lists and walks the same combinations.
TEST(Meet, EveryEventAtEverySplit)
{
    Draw d(53);
    std::size_t splits = 0;
    for (int k = 0; k < 600; ++k) {
        const Drawn drawn = draw_levels(d, 6, 5, 48);
        const auto built = build_or_none(drawn);
        if (!built)
            continue;  // products beyond binary64: refused
        const LevelTable &t = *built;
        const std::vector<Combination> all = combinations(t);
        const auto values = combination_values(t);
        for (double threshold : thresholds_for(all, d)) {
            for (const EventCase &event : all_events) {
                const tarvolo::detail::Event e = {event.tail, event.comparison};
                const tarvolo::detail::Threshold th = {threshold, nullptr};
                const tarvolo::detail::Passing p = tarvolo::detail::passing(th, e);
                if (p.kind != tarvolo::detail::Passing::beyond)
                    continue;
                const tarvolo::detail::Scaled bound = tarvolo::detail::list_bound(th, p, e);
                for (int32_t split = 1; split <= t.nlevels(); ++split) {
                    LowerList list;
                    try {
                        list = list_of(t, {split, false, event.tail, event.comparison, bound});
                    } catch (const tarvolo::input_error &) {
                        continue;
                    }
                    ++splits;
                    ASSERT_EQ(bits(meet_at(t, list, th)), bits(event_sum(all, values, threshold, event)))
                        << "table " << k << ", " << event.name << ", split " << split << ", threshold "
                        << describe(threshold);
                }
            }
        }
    }
    EXPECT_GT(splits, 20000u);
}

// The prefix sums of a list are summed in pieces of one size whatever its
// length, so that a list shared by thresholds of several bounds gives each
// the prefix sums of its own shorter list: here a list of more than 256
// pieces of 2^16 entries against one of its beginnings, of a few pieces.
// The weights span more bits than a double-double holds, so that their
// sums round, differently in other pieces.
TEST(Meet, PrefixSumsAreThoseOfEveryListTheyBegin)
{
    const auto summed = [](std::size_t n) {
        LowerList list;
        list.entries = tarvolo::detail::Buffer<tarvolo::detail::LowerEntry>::within(n, tarvolo::default_list_bytes);
        Draw d(54);
        for (std::size_t i = 0; i < n; ++i)
            list.entries[i] = {~uint64_t{i}, i,
                               std::ldexp(d.unit(), -static_cast<int>(d.below(100))) * (d.chance(10) ? -1 : 1)};
        tarvolo::detail::RoundToNearest nearest;
        const tarvolo::Options options;
        tarvolo::detail::Jobs jobs(options, 0);
        tarvolo::detail::prefix_sums(
            list,
            tarvolo::detail::Buffer<tarvolo::detail::LowerEntry>::within(tarvolo::detail::index_entries(n),
                                                                         tarvolo::default_list_bytes),
            {}, jobs);
        return list;
    };
    const LowerList longer = summed((std::size_t{1} << 24) + 3), shorter = summed(3 * (std::size_t{1} << 16) + 5);
    for (std::size_t k = 0; k <= shorter.size(); ++k)
        ASSERT_TRUE(bits(longer.prefix[k].hi) == bits(shorter.prefix[k].hi) &&
                    bits(longer.prefix[k].lo) == bits(shorter.prefix[k].lo))
            << "prefix sum " << k;
}

// Upper walks cut into tasks at any depth, down to the split, give the
// bits of one walk from the root: a node is taken whole, or looked up,
// the same way whether it is a task or lies below one.
TEST(Meet, TasksAtAnyDepthGiveTheBitsOfOneWalk)
{
    using tarvolo::detail::UpperNode;
    Draw d(57);
    std::size_t cut = 0;
    for (int k = 0; k < 120; ++k) {
        Drawn drawn = draw_levels(d, 6, 5, 300);
        for (auto &level : drawn.weights)
            for (double &w : level)
                w = d.unit() - 0.2;
        const auto built = build_or_none(drawn);
        if (!built)
            continue;  // products beyond binary64: refused
        const LevelTable &t = *built;
        const std::vector<Combination> all = combinations(t);
        for (double threshold : thresholds_for(all, d)) {
            for (const EventCase &event : all_events) {
                const tarvolo::detail::Event e = {event.tail, event.comparison};
                const tarvolo::detail::Threshold th = {threshold, nullptr};
                const tarvolo::detail::Passing p = tarvolo::detail::passing(th, e);
                if (p.kind != tarvolo::detail::Passing::beyond)
                    continue;
                const tarvolo::detail::Scaled bound = tarvolo::detail::list_bound(th, p, e);
                for (int32_t split = 1; split <= t.nlevels(); ++split) {
                    LowerList list;
                    try {
                        list = list_of(t, {split, false, event.tail, event.comparison, bound});
                    } catch (const tarvolo::input_error &) {
                        continue;
                    }
                    const double whole = meet_at(t, list, th);
                    // The tasks at a depth: every node there, and those
                    // above it through which every combination passes.
                    const auto at_depth = [&](const auto &tree, int32_t depth) {
                        std::vector<UpperNode> tasks;
                        tarvolo::detail::depth_first(
                            tree, tarvolo::detail::upper_root(), depth,
                            [&](const UpperNode &, int32_t, const UpperNode &c) { return tasks.push_back(c), true; },
                            nullptr);
                        return tasks;
                    };
                    for (int32_t depth = 1; depth <= std::min(split, t.nlevels() - 1); ++depth) {
                        std::vector<UpperNode> tasks;
                        if (event.comparison == tarvolo::Comparison::exact)
                            tasks = at_depth(tarvolo::detail::ExactTree(t, split, event.tail, bound), depth);
                        else if (event.tail == tarvolo::Tail::lower)
                            tasks = at_depth(tarvolo::detail::SingleLowerTree(t, p.bound), depth);
                        else
                            tasks = at_depth(tarvolo::detail::SingleUpperTree(t, threshold), depth);
                        tarvolo::detail::RoundToNearest nearest;
                        tarvolo::detail::UpperWalk walk(t, list, th, 1, nullptr);
                        for (const UpperNode &task : tasks)
                            walk.run(task);
                        walk.flush();
                        ++cut;
                        ASSERT_EQ(bits(walk.sum().value()), bits(whole))
                            << "table " << k << ", " << event.name << ", split " << split << ", tasks at depth "
                            << depth << ", threshold " << describe(threshold);
                    }
                }
            }
        }
    }
    EXPECT_GT(cut, 5000u);
}

// Zeros of either sign are values of 0: the walk's products of them, and
// the list's, are 0 and pass only thresholds of 0 and below.
TEST(Meet, NegativeZerosAreZeros)
{
    const LevelTable zero = LevelTable::build(Levels{{-0.0}}, Levels{{1.0}});
    const LevelTable mixed = LevelTable::build({{2.0, 1.0}, {1.0, -0.0}}, {{1.0, 0.5}, {0.25, 0.125}});
    for (bool shortcut : {false, true}) {
        EXPECT_EQ(bits(meet(zero, 1.0, 1, 0, shortcut)), bits(0.0));
        EXPECT_EQ(bits(meet(zero, inf, 1, 0, shortcut)), bits(0.0));
        EXPECT_EQ(meet(zero, 0.0, 1, 0, shortcut), 1.0);
        EXPECT_EQ(meet(mixed, 1.0, 1, 0, shortcut), 0.375) << "shortcut " << shortcut;
        EXPECT_EQ(meet(mixed, 1.0, 1, 0, shortcut), tarvolo::prodsum(mixed, 1.0, walk_options()));
    }
}

// Weights near binary64's largest: where the walk's weight products and
// the exact sum are finite, so is the meet's sum, within its bound, though
// the lower levels' own products, their prefix sums or the product of the
// levels' sums leave binary64's range.
TEST(Meet, WeightsNearOverflowKeepTheSumFinite)
{
    // Every event, as planned, by default and at every split, whatever the
    // plan would choose: the lists of the upper tail by the
    // single-precision test built for the least boundary, the others' for
    // the threshold's bound, and everything's for thresholds that
    // everything passes.
    const auto check = [](const Levels &values, const Levels &weights, double threshold, const std::string &what) {
        const LevelTable t = LevelTable::build(values, weights);
        const int n = t.nlevels();
        const std::vector<Combination> all = combinations(t);
        const auto items = combination_values(t);
        for (const EventCase &event : all_events) {
            const ExactSums b = exact_sums(all, items, threshold, n, event);
            std::vector<double> sums = {tarvolo::prodsum(t, threshold, with_event(meet_options(2), event)),
                                        tarvolo::prodsum(t, threshold, with_event(meet_options(2, 0, true), event))};
            const tarvolo::detail::Event e = {event.tail, event.comparison};
            const tarvolo::detail::Threshold th = {threshold, nullptr};
            const tarvolo::detail::Passing p = tarvolo::detail::passing(th, e);
            if (p.kind == tarvolo::detail::Passing::everything) {
                sums.push_back(
                    meet_at(t, list_of(t, {0, true, event.tail, event.comparison, tarvolo::detail::scaled_zero}), th));
            } else if (p.kind == tarvolo::detail::Passing::beyond) {
                const bool least = event.tail == tarvolo::Tail::upper && event.comparison == tarvolo::Comparison::single;
                const tarvolo::detail::Scaled bound =
                    least ? tarvolo::detail::scaled(0x1p-150) : tarvolo::detail::list_bound(th, p, e);
                for (int32_t split = 1; split <= n; ++split)
                    sums.push_back(meet_at(t, list_of(t, {split, false, event.tail, event.comparison, bound}), th));
            }
            for (std::size_t k = 0; k < sums.size(); ++k) {
                ASSERT_TRUE(std::isfinite(sums[k])) << what << ", " << event.name << ", sum " << k << ": "
                                                    << describe(sums[k]);
                ASSERT_TRUE(within_bound(sums[k], b)) << what << ", " << event.name << ", sum " << k << ": "
                                                         << describe(sums[k]) << " vs about " << b.sum.approximate();
            }
        }
    };
    const std::vector<double> ones(1000, 1.0), big(1000, 1e306);
    check({ones, {1.0}}, {big, {1e-10}}, 0.0, "1000 of 1e306, then 1e-10, everything passing");
    check({{1.0}, ones}, {{1e-10}, big}, 0.5, "1e-10, then 1000 of 1e306");
    check({{1.0}, ones}, {{1e-10}, big}, 0.0, "1e-10, then 1000 of 1e306, everything passing");
    // Random tables whose levels' weights are of magnitudes from 2^-1000
    // to 2^1020, of either sign, and whose walk's products stay within
    // 2^-1000 and 2^1000: the products and prefix sums of the levels below
    // a split can leave binary64's range either way.
    Draw d(51);
    int checked = 0;
    for (int k = 0; checked < 300; ++k) {
        const uint32_t n = 2 + d.below(4);
        Levels values(n), weights(n);
        int64_t exponent = 0;
        bool in_range = true;
        for (uint32_t l = 0; l < n; ++l) {
            const int e = static_cast<int>(d.below(2021)) - 1000;
            for (uint32_t i = 0, count = 1 + d.below(6); i < count; ++i) {
                values[l].push_back(0.25 + d.unit());
                weights[l].push_back(std::ldexp(1 + d.unit(), e) * (d.chance(20) ? -1 : 1));
            }
            exponent += e + 1;
            in_range = in_range && exponent >= -1000 && exponent <= 1000;
        }
        if (!in_range || exponent > 900)
            continue;
        ++checked;
        for (double threshold : {0.0, 0.5, 0.25 * n, 1.0, 1e300})
            check(values, weights, threshold, "table " + std::to_string(k));
    }
}

// |result - exact| <= half an ulp of the result + 2^-100 |exact|: the
// exact sum rounded once, but for a few units of 2^-106 per level.
bool rounded_once(double result, const Exact &exact, int n)
{
    const double ulp = std::fabs(std::nextafter(result, inf) - result);
    const Exact error = Exact::of(n, result) - exact;
    // ulp 2^99 is half an ulp times 2^100, even where half of it is below
    // the least subnormal.
    return error.at_most_times_two_to(Exact::of(n, std::ldexp(ulp, 99)) + exact.magnitude(), 100);
}

// Where every combination passes (thresholds that round to 0 or below for
// the upper tail, beyond every product for the lower), the sum is the
// product of the levels' sums rounded once, for every event, on tables of
// few nodes summed by default and planned alike, with signed weights whose
// sum cancels, zeros and subnormals among them.
TEST(Meet, EverythingPassingIsTheProductOfTheLevelsSumsRoundedOnce)
{
    const double thresholds[] = {0.0, -0.0, -1.0, -inf, 0x1p-150, 0x1p-1074, 0x1p128, DBL_MAX, inf};
    Draw d(61);
    std::size_t checked[4] = {};
    for (int k = 0; k < 400; ++k) {
        Drawn drawn = draw_levels(d, 5, 6, 300);
        for (auto &level : drawn.weights)
            for (double &w : level)
                w = d.chance(50) ? weight_at_most_one(d)
                                 : std::ldexp(d.unit(), static_cast<int>(d.below(8))) * (d.chance(50) ? 1 : -1);
        const auto built = build_or_none(drawn);
        if (!built)
            continue;  // products beyond binary64: refused
        const LevelTable &t = *built;
        const int n = t.nlevels();
        Exact exact(n);
        for (const Combination &c : combinations(t))
            exact = exact + Exact::product(n, c.weights);
        for (std::size_t e = 0; e < 4; ++e) {
            const EventCase &event = all_events[e];
            for (double threshold : thresholds) {
                const tarvolo::detail::Passing p =
                    tarvolo::detail::passing({threshold, nullptr}, {event.tail, event.comparison});
                if (p.kind != tarvolo::detail::Passing::everything)
                    continue;
                ++checked[e];
                for (bool shortcut : {true, false}) {
                    const double got = tarvolo::prodsum(
                        t, threshold, with_event(meet_options(1 + d.below(3), 0, shortcut), event));
                    ASSERT_TRUE(rounded_once(got, exact, n))
                        << "table " << k << ", " << event.name << ", threshold " << describe(threshold)
                        << (shortcut ? ", by default: " : ", planned: ") << describe(got) << " vs about "
                        << exact.approximate();
                }
            }
        }
    }
    for (std::size_t e = 0; e < 4; ++e)
        EXPECT_GT(checked[e], 300u) << all_events[e].name;
}

// What passes for sure is taken whole: a list whose every combination is
// in its core, looked up by upper nodes that are not taken whole, with
// zero, subnormal and signed weights; upper walks taken whole from the
// root, whose sums are the exact sums rounded once, but for a few units
// of 2^-106 a level.
TEST(Meet, TakesWholeWhatPassesForSure)
{
    using tarvolo::detail::scaled;
    const tarvolo::Tail lower = tarvolo::Tail::lower, upper = tarvolo::Tail::upper;
    const tarvolo::Comparison exact = tarvolo::Comparison::exact;
    // Levels of values 1 and 1/2 below one of 1 (or 1/4): thresholds a
    // little beyond the largest (smallest) product, by less than the
    // margin of the upper walk's nodes taken whole and more than the
    // list's, so that the list is all core and the upper product 1 (1/4)
    // at the split looks it up.
    const auto all_core = [&](const Levels &weights, tarvolo::Tail tail, const std::string &what) {
        const double top = tail == lower ? 1.0 : 0.25;
        const LevelTable t = LevelTable::build({{top}, {1.0, 0.5}, {1.0, 0.5}}, weights);
        const double threshold = tail == lower ? 1 + 0x1p-40 : 0.0625 * (1 - 0x1p-40);
        const ListParams params = {2, false, tail, exact, scaled(threshold)};
        const LowerList list = list_of(t, params);
        EXPECT_TRUE(list.has_core && list.size() == 0) << what;
        EXPECT_FALSE(tarvolo::detail::ExactTree(t, 2, tail, params.bound).all_pass(tarvolo::detail::upper_root()))
            << what;
        const std::vector<Combination> all = combinations(t);
        const ExactSums b = exact_sums(all, combination_values(t), threshold, 3, EventCase{tail, exact, ""});
        EXPECT_EQ(b.qualifying, all.size()) << what;
        for (double got : {meet_at(t, list, threshold),
                           tarvolo::prodsum(t, threshold, with_event(meet_options(1), EventCase{tail, exact, ""}))})
            EXPECT_TRUE(within_bound(got, b)) << what << ": " << describe(got) << " vs about "
                                                 << b.sum.approximate();
        return meet_at(t, list, threshold);
    };
    for (tarvolo::Tail tail : {lower, upper}) {
        // Distinct powers of two: exactly their sum.
        EXPECT_EQ(all_core({{0.5}, {1, 4}, {1, 2}}, tail, "powers of two"), 0.5 * 5 * 3);
        all_core({{0.75}, {0.0, -0x1p-1074}, {0x1p-1070, -0.3}}, tail, "zero, subnormal and signed weights");
        all_core({{-0.0}, {0x1p-1074, 0x1p-1074}, {0x1p-1074, 0.0}}, tail, "subnormal products");
    }
    Draw d(56);
    // Every combination passes, at thresholds beyond every product: the
    // root is taken whole, for every event but the upper tail by the
    // single-precision test, which walks every node.
    for (int k = 0; k < 60; ++k) {
        const Drawn drawn = draw_levels(d, 6, 5, 300);
        Levels values = drawn.values, weights = drawn.weights;
        double largest = 1, smallest = 1;
        for (std::size_t l = 0; l < values.size(); ++l) {
            if (values[l].empty())
                values[l].push_back(0.5);
            weights[l].clear();
            for (double &v : values[l]) {
                v = 0.25 + d.unit();
                weights[l].push_back(d.unit());
            }
            largest *= *std::max_element(values[l].begin(), values[l].end());
            smallest *= *std::min_element(values[l].begin(), values[l].end());
        }
        const LevelTable t = LevelTable::build(values, weights);
        const int n = t.nlevels();
        const std::vector<Combination> all = combinations(t);
        const auto items = combination_values(t);
        for (const EventCase &event : {all_events[1], all_events[2], all_events[3]}) {
            const double threshold = event.tail == lower ? 2 * largest : smallest / 2;
            const ExactSums b = exact_sums(all, items, threshold, n, event);
            ASSERT_EQ(b.qualifying, all.size());
            const tarvolo::detail::Event e = {event.tail, event.comparison};
            const tarvolo::detail::Threshold th = {threshold, nullptr};
            const tarvolo::detail::Passing p = tarvolo::detail::passing(th, e);
            const bool whole = event.comparison == exact
                                   ? tarvolo::detail::ExactTree(t, n, event.tail, tarvolo::detail::list_bound(th, p, e))
                                         .all_pass(tarvolo::detail::upper_root())
                                   : tarvolo::detail::SingleLowerTree(t, p.bound).all_pass(tarvolo::detail::upper_root());
            ASSERT_TRUE(whole) << "table " << k << ", " << event.name;
            for (bool shortcut : {false, true}) {
                const double got = tarvolo::prodsum(t, threshold, with_event(meet_options(2, 0, shortcut), event));
                ASSERT_TRUE(rounded_once(got, b.sum, n + 2))
                    << "table " << k << ", " << event.name << ": " << describe(got) << " vs about "
                    << b.sum.approximate();
            }
        }
    }
}

TEST(Meet, EdgeCases)
{
    const LevelTable three = LevelTable::build({{3, 2}, {2, 1}, {4, 1}}, {{0.5, 0.5}, {0.5, 0.5}, {0.25, 0.75}});
    EXPECT_EQ(meet(three, 10), 0.1875);
    EXPECT_EQ(bits(meet(three, nan)), bits(nan));  // no combination passes: NaN, not a sum of 0
    EXPECT_EQ(meet(three, -inf), 1.0);  // every combination
    EXPECT_EQ(meet(three, 0.0), 1.0);
    EXPECT_EQ(bits(meet(three, 25)), bits(0.0));
    // Everything passes: the sum over 2^100 combinations of 2 items each,
    // (1/2 + 1/2)^100 exactly, from a list of the lower levels' total.
    const LevelTable halves = LevelTable::build(Levels(100, {1.0, 0.5}), Levels(100, {0.5, 0.5}));
    EXPECT_EQ(meet(halves, 0.0), 1.0);
    // A level without items: no combination at all.
    const LevelTable gap = LevelTable::build({{3, 2}, {}, {4, 1}}, {{0.5, 0.5}, {}, {0.25, 0.75}});
    EXPECT_EQ(bits(meet(gap, -1)), bits(0.0));
    // One level; values and the threshold equal in binary32 only.
    const LevelTable single = LevelTable::build(Levels{{1.0}}, Levels{{2.0}});
    EXPECT_EQ(meet(single, 1 + 0x1p-30), 2.0);
    EXPECT_EQ(bits(meet(single, 1 + 0x1p-23)), bits(0.0));
    // A product that underflows into the subnormals and grows back by 2^990.
    const LevelTable regrowth = LevelTable::build({{0.75}, {0x1p-1073}, {0x1p990}}, {{2}, {1}, {1}});
    EXPECT_EQ(meet(regrowth, 0.9 * 0x1p-83), 2.0);
    // Halves whose products leave binary64's range where the walk's do not:
    // 1e-200 * 1e-200 underflows to 0 and 1e200 * 1e200 overflows, while
    // the walk, from 1e300 or 1e-300 above, stays in range.
    for (const Levels &values : {Levels{{1e300, 1e299}, {1e-200, 1e-201}, {1e-200, 1e-199}},
                                 Levels{{1e-300, 1e-299}, {1e200, 1e199}, {1e200, 1e201}, {1e-300, 1e-301}},
                                 Levels{{1e300}, {1e-300}, {0x1p-1074, 0x1p-1073}, {0x1p900, 0x1p899}, {0x1p100}}}) {
        Levels weights;
        double w = 1;
        for (const auto &level : values) {
            weights.emplace_back();
            for (std::size_t i = 0; i < level.size(); ++i)
                weights.back().push_back(w *= 2);
        }
        const LevelTable t = LevelTable::build(values, weights);
        const std::vector<Combination> all = combinations(t);
        Draw d(49);
        for (double threshold : thresholds_for(all, d))
            for (std::size_t limit : {std::size_t{0}, std::size_t{1}})
                EXPECT_EQ(bits(meet(t, threshold, 2, limit)), bits(power_of_two_sum(all, threshold)))
                    << describe(values[0][0]) << ", threshold " << describe(threshold);
    }
    // Weights that are not finite, in a qualifying combination and not.
    const LevelTable wild = LevelTable::build({{2, 1}, {2, 1}}, {{nan, 1}, {inf, 1}});
    EXPECT_TRUE(std::isnan(meet(wild, 4)));
    EXPECT_TRUE(std::isnan(meet(wild, 1.5)));
    const LevelTable left_out = LevelTable::build({{2, 1}, {2, 1}}, {{1, nan}, {1, 1}});
    EXPECT_EQ(meet(left_out, 3), 1.0);  // only 2 * 2 qualifies
    const LevelTable one_infinity = LevelTable::build({{2, 1}, {2, 1}}, {{1, 1}, {1, inf}});
    EXPECT_EQ(meet(one_infinity, 4), 1.0);  // only 2 * 2 qualifies
    EXPECT_EQ(meet(one_infinity, 1.5), inf);
}

// Comparing exactly, a node's path numbers its upper combinations in 64
// bits; tables whose upper levels have more (66 levels of two items, 41 of
// three) keep the places of the items below those levels as they walk.
// The thresholds fall on products, so that their combinations are decided
// exactly, and the weights are powers of two, so that each sum is exact
// and every combination counted wrongly shows.
TEST(Meet, ExactComparisonBeyondUpperPathsOf64Bits)
{
    const struct {
        const char *name;
        int levels;
        std::vector<double> values, weights;
        double threshold;
        tarvolo::Tail tail;
        double sum;
    } cases[] = {
        // All twos, or all but one: 1 + 66 combinations of weight 2^-66.
        {"66 of {2, 1}, at least 2^65", 66, {2, 1}, {0.5, 0.5}, 0x1p65, tarvolo::Tail::upper, 67 * 0x1p-66},
        {"66 of {2, 1}, at most 2", 66, {2, 1}, {0.5, 0.5}, 2, tarvolo::Tail::lower, 67 * 0x1p-66},
        {"100 of {2, 1}, at least 2^99", 100, {2, 1}, {0.5, 0.5}, 0x1p99, tarvolo::Tail::upper, 101 * 0x1p-100},
        // All fours (2^-82), or one two among them (41 of 2^-81).
        {"41 of {4, 2, 1}, at least 2^81", 41, {4, 2, 1}, {0.25, 0.5, 0.25}, 0x1p81, tarvolo::Tail::upper, 83 * 0x1p-82},
        {"41 of {4, 2, 1}, at most 2", 41, {4, 2, 1}, {0.25, 0.5, 0.25}, 2, tarvolo::Tail::lower, 83 * 0x1p-82},
    };
    for (const auto &c : cases) {
        const LevelTable t = LevelTable::build(Levels(static_cast<std::size_t>(c.levels), c.values),
                                               Levels(static_cast<std::size_t>(c.levels), c.weights));
        const EventCase event = {c.tail, tarvolo::Comparison::exact, c.name};
        // As planned, on one thread and more, with lists of a few entries
        // and with none (every leaf on its own).
        for (const tarvolo::Options &options :
             {meet_options(1), meet_options(3), meet_options(2, 1), meet_options(2, 48 * 40), meet_options(1, 0, true)})
            EXPECT_EQ(bits(tarvolo::prodsum(t, c.threshold, with_event(options, event))), bits(c.sum)) << c.name;
        // In batches, on two workers.
        const tarvolo::Options options = with_event(meet_options(1), event);
        const tarvolo::Plan plan(t, {c.threshold}, options, {3, 2, false});
        const tarvolo::Worker worker(t);
        std::vector<std::vector<unsigned char>> results;
        for (const auto &batch : plan.batches())
            results.push_back(worker.run(batch.bytes.data(), batch.bytes.size(), options));
        EXPECT_EQ(bits(plan.fold(results)[0]), bits(c.sum)) << c.name << ", in batches";
        // At splits of the test's choosing, wherever a list fits the table.
        const tarvolo::detail::Threshold th = {c.threshold, nullptr};
        const tarvolo::detail::Event e = {c.tail, tarvolo::Comparison::exact};
        const tarvolo::detail::Passing p = tarvolo::detail::passing(th, e);
        std::size_t fitted = 0;
        for (int32_t split = c.levels; split >= c.levels - 12; --split) {
            const ListParams params = {split, false, c.tail, tarvolo::Comparison::exact,
                                       tarvolo::detail::list_bound(th, p, e)};
            if (tarvolo::detail::unfit_split(t, params))
                continue;
            ++fitted;
            EXPECT_EQ(bits(meet_at(t, list_of(t, params), c.threshold)), bits(c.sum)) << c.name << ", split " << split;
        }
        EXPECT_GT(fitted, 10u) << c.name;
    }
}

TEST(Meet, RefusesWhatItCannotServe)
{
    const LevelTable raw = LevelTable::raw({2, 2}, {4, 2, 3, 1}, {0.5, 0.5, 0.25, 0.75}, {0, 3});
    try {
        meet(raw, 5);
        FAIL() << "accepted";
    } catch (const tarvolo::input_error &e) {
        EXPECT_NE(std::string(e.what()).find("built tables only: a raw table carries no promise"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(tarvolo::Plan(raw, {5}, meet_options(), {}), tarvolo::input_error);

    // Batches of one threshold's tasks against the list of `params` (or
    // `list`), as a plan writes them, run by a worker of `table`.
    const LevelTable t = skewed_table(6, 8, 5), other = skewed_table(6, 8, 6);
    const auto list_for = [&t](double threshold, const EventCase &event) {
        return *tarvolo::detail::lists_for(t, tarvolo::detail::thresholds_of({threshold}),
                                           {event.tail, event.comparison}, tarvolo::default_list_bytes, false, nullptr)
                    .at(0);
    };
    const ListParams params = list_for(1e-2, all_events[0]);
    const tarvolo::Worker worker(t);
    const auto refusal_of = [&](const ListParams &list, const LevelTable &table, double threshold, int64_t level,
                                int64_t value_exponent = 0) {
        tarvolo::detail::ByteWriter batch;
        batch.number(threshold);  // a double, not an exact product
        batch.word(0);
        batch.signed_word(list.split);  // the list: split, everything, tail, comparison, bound
        batch.word(list.everything);
        batch.word(list.tail == tarvolo::Tail::upper ? 0 : 1);
        batch.word(list.comparison == tarvolo::Comparison::single ? 0 : 1);
        batch.number(list.bound.m);
        batch.signed_word(list.bound.e);
        batch.word(tarvolo::default_list_bytes);
        batch.word(1);  // a task: level, value products, weight product, path
        batch.signed_word(level);
        batch.number(1.0);
        batch.number(1.0);
        batch.signed_word(value_exponent);
        batch.number(1.0);
        batch.word(0);
        const std::vector<unsigned char> bytes = tarvolo::detail::framed(
            tarvolo::detail::batch_tag, {tarvolo::detail::row_of(Method::meet).wire_tag, tarvolo::detail::new_plan_id(), 0}, t.digest(), batch.take());
        try {
            (&table == &t ? worker : tarvolo::Worker(table)).run(bytes.data(), bytes.size());
        } catch (const tarvolo::input_error &e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const auto refusal = [&](const LevelTable &table, double threshold, int64_t level) {
        return refusal_of(params, table, threshold, level);
    };
    EXPECT_NE(refusal(other, 1e-2, 0).find("was planned for another table than the worker's"), std::string::npos);
    EXPECT_EQ(refusal(t, 1e-3, 0), "the list does not hold every lower combination that can pass this threshold");
    EXPECT_EQ(refusal(t, 0.0, 0), "the list does not hold every lower combination that can pass this threshold");
    EXPECT_EQ(refusal(t, 1e-2, params.split + 1).rfind("a meet task at level", 0), 0u);
    EXPECT_EQ(refusal(t, 1e-2, -1), "no walk of this table reaches a task at level -1");
    EXPECT_EQ(refusal(t, 1e-2, 0), "");
    // Scaled numbers whose exponents no product of values has, which
    // products and quotients could carry beyond int64.
    for (int64_t e : {std::numeric_limits<int64_t>::max() - 2, std::numeric_limits<int64_t>::min() + 2}) {
        EXPECT_EQ(refusal_of(params, t, 1e-2, 0, e), "a meet task's product is no product of values") << e;
        ListParams far = list_for(1e-2, all_events[2]);  // comparing exactly
        far.bound.e = e;
        EXPECT_STREQ(tarvolo::detail::unfit_split(t, far), "its bound lies beyond any product of values") << e;
    }
    // A list with a core serves the thresholds of its own bound alone, the
    // lower tail's those neither below it nor above.
    for (const EventCase &event : {all_events[1], all_events[3]}) {
        const ListParams core = list_for(1e-2, event);
        EXPECT_EQ(refusal_of(core, t, 1e-2, 0), "") << event.name;
        for (double threshold : {0.5e-2, 2e-2})
            EXPECT_EQ(refusal_of(core, t, threshold, 0),
                      "the list does not hold every lower combination that can pass this threshold")
                << event.name << ", threshold " << threshold;
    }
    EXPECT_THROW(list_of(t, upper_single(7, 1e-2)), tarvolo::input_error);
    EXPECT_THROW(list_of(t, upper_single(2, nan)), tarvolo::input_error);

    const std::vector<unsigned char> image = ExactSum().to_bytes();
    for (std::size_t at : {std::size_t{0}, std::size_t{9}, image.size() - 1}) {
        std::vector<unsigned char> bad = image;
        bad[at] ^= 0x80;
        EXPECT_THROW(ExactSum::from_bytes(bad.data(), bad.size()), tarvolo::input_error) << at;
    }
    EXPECT_THROW(ExactSum::from_bytes(image.data(), image.size() - 8), tarvolo::input_error);
}


TEST(Meet, ProgressReachesItsTotalOnTheCallingThread)
{
    const LevelTable t = skewed_table(9, 16, 6);
    std::vector<std::pair<std::size_t, std::size_t>> reports;
    tarvolo::Options options = meet_options(4);
    options.progress_interval_ms = 1;
    options.progress = [&](std::size_t done, std::size_t total) {
        EXPECT_EQ(std::this_thread::get_id(), std::this_thread::get_id());
        reports.push_back({done, total});
        return true;
    };
    const std::thread::id caller = std::this_thread::get_id();
    bool on_caller = true;
    tarvolo::Options checked = options;
    checked.progress = [&](std::size_t done, std::size_t total) {
        on_caller = on_caller && std::this_thread::get_id() == caller;
        return options.progress(done, total);
    };
    const double got = tarvolo::prodsum(t, {2e-3, 0.0}, checked)[0];
    EXPECT_EQ(bits(got), bits(meet(t, 2e-3, 1)));
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(on_caller);
    EXPECT_EQ(reports.back().first, reports.back().second);
    // Reports of a total of 0 come while the meet is planned, then the
    // total stays.
    std::size_t planning = 0;
    while (planning < reports.size() && reports[planning].second == 0)
        EXPECT_EQ(reports[planning++].first, 0u);
    for (std::size_t i = planning; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].second, reports.back().second);
        if (i > planning) {
            EXPECT_LE(reports[i - 1].first, reports[i].first);
        }
    }
}

// The last lookups of the upper walks, which wait in chunks until the
// walks' tasks are done, are work that progress counts: on one thread,
// where nothing races, the total is reported only as the call ends (by the
// runner's last poll and its final report), however long the lookups take.
TEST(Meet, ProgressReachesItsTotalOnlyAsTheLookupsEnd)
{
    const LevelTable t = skewed_table(11, 16);
    std::size_t at_total = 0, reports = 0;
    tarvolo::Options options = meet_options(1);
    options.tail = tarvolo::Tail::upper;
    options.comparison = tarvolo::Comparison::single;
    options.progress_interval_ms = 1;
    options.progress = [&](std::size_t done, std::size_t total) {
        ++reports;
        at_total += total > 0 && done == total;
        return true;
    };
    tarvolo::prodsum(t, 1e-5, options);
    EXPECT_GT(reports, 10u);
    EXPECT_LE(at_total, 2u);
}

// A meet of minutes, cancelled from the callback, or stopped by its error.
TEST(Meet, CancelledLongMeetEndsPromptly)
{
    // Every combination passes 1e-30, yet not through the shortcut for
    // thresholds that pass everything: the lists of 48^k combinations do
    // not fit in 48 MB but for the last level's, and the upper walk then
    // has 48^11 nodes.
    Levels values(12), weights(12, std::vector<double>(48, 0.25));
    for (auto &level : values)
        for (int i = 0; i < 48; ++i)
            level.push_back(0.5 + i / 100.0);
    const LevelTable t = LevelTable::build(values, weights);
    check_cancel_ends_promptly(t, 1e-30, meet_options(0, 48 << 20));
    check_callback_error_reaches_caller(t, 1e-30, meet_options(0, 48 << 20));
}

// Comparing exactly, products that tie with the threshold are decided one
// by one, by big products: 50 levels of {2, 1} at 2^25 hold C(50, 25) such
// ties, a few thousand in each lookup's window, and a task's lookups take
// seconds, past the first two, which plan and build the list.  The polls
// count the decisions across lookups and tasks.
TEST(Meet, CancelledMeetOfTiesEndsPromptly)
{
    const LevelTable t = LevelTable::build(Levels(50, {2.0, 1.0}), Levels(50, {0.3, 0.7}));
    tarvolo::Options options = meet_options(0, 0, true);
    options.tail = tarvolo::Tail::upper;
    options.comparison = tarvolo::Comparison::exact;
    check_cancel_ends_promptly(t, 0x1p25, options, std::chrono::seconds(2));
}

// An exact product read from bytes (a batch's threshold) has an exponent
// that any product of doubles could have: beyond it, adding its bit length
// to compare or round it would overflow.
TEST(ExactProduct, ReadRefusesExponentsBeyondEveryProduct)
{
    const auto read = [](int64_t exponent) {
        tarvolo::detail::ByteWriter out;
        out.signed_word(exponent);
        out.word(1);  // one limb, of 3: odd, so in normal form
        out.word(3);
        const std::vector<unsigned char> bytes = out.take();
        tarvolo::detail::ByteReader in(bytes.data(), bytes.size(), "an exact product");
        return tarvolo::detail::ExactProduct::read(in);
    };
    for (int64_t e : {int64_t{0}, int64_t{-1074} * 400, int64_t{1} << 53, -(int64_t{1} << 53)})
        EXPECT_EQ(read(e).compare(read(e)), 0) << e;
    EXPECT_EQ(read(-1075).nearest(), 0x1p-1073);  // 1.5 2^-1074 rounds to even
    for (int64_t e : {(int64_t{1} << 53) + 1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()})
        EXPECT_THROW(read(e), tarvolo::input_error) << e;
}

TEST(ExactSum, AddsWithoutRounding)
{
    ExactSum s;
    s.add(1.0);
    s.add(0x1p53);
    s.add(-0x1p53);
    EXPECT_EQ(s.value(), 1.0);
    ExactSum p;
    p.add_product(1e200, 1e200);
    p.add_product(-1e200, 1e200);
    p.add_product(0x1p-1074, 0x1p-1074);
    p.add(0x1p-1074);
    EXPECT_EQ(p.value(), 0x1p-1074);  // 2^-1074 + 2^-2148 rounds to 2^-1074
    ExactSum tiny;
    tiny.add_product(-0x1p-1074, 0x1p-1074);  // -2^-2148: to -0
    EXPECT_EQ(bits(tiny.value()), bits(-0.0));
    ExactSum tie;
    tie.add_product(0x1p-537, 0x1.8p-537);  // 1.5 2^-1074: a tie, to even
    EXPECT_EQ(tie.value(), 0x1p-1073);
    ExactSum big;
    big.add(DBL_MAX);
    big.add(DBL_MAX);
    EXPECT_EQ(big.value(), inf);
    big.add(-DBL_MAX);
    EXPECT_EQ(big.value(), DBL_MAX);
    ExactSum neg;
    neg.add(-3.0);
    neg.add(s);
    EXPECT_EQ(neg.value(), -2.0);
    ExactSum infinities;
    infinities.add(inf);
    EXPECT_EQ(infinities.value(), inf);
    infinities.add(-inf);
    EXPECT_TRUE(std::isnan(infinities.value()));
    ExactSum zero_times_infinity;
    zero_times_infinity.add_product(0.0, inf);
    EXPECT_TRUE(std::isnan(zero_times_infinity.value()));
    // Scaled terms, for sums beyond binary64's range: kept exactly, read
    // back scaled; beyond the number's range an infinity of their sign.
    ExactSum scaled;
    scaled.add_scaled_product(1.5, 1.0, 0x1p-60, 1500);
    scaled.add_scaled_product(-1.0, 1.0, 0.0, 1500);
    EXPECT_EQ(scaled.value(), inf);
    EXPECT_EQ(scaled.exponent(), 1499);
    EXPECT_EQ(scaled.value_times_power_of_two(-1499), 1.0);
    EXPECT_EQ(scaled.value_times_power_of_two(-1500), 0.5);  // 0.5 + 1.5 2^-60, rounded
    scaled.add_scaled_product(-0.5, 1.0, 0x1.8p-59, 1500);
    EXPECT_EQ(bits(scaled.value()), bits(0.0));
    ExactSum deep;
    deep.add_scaled_product(1.0, 0x1p-1000, 0.0, -1100);  // 2^-2100: in range
    EXPECT_EQ(deep.exponent(), -2100);
    EXPECT_EQ(deep.value(), 0.0);
    EXPECT_EQ(deep.value_times_power_of_two(2100), 1.0);
    deep.add_scaled_product(1.0, 0x1p-1000, 0.0, -1200);  // 2^-2200: below the least bit, dropped
    EXPECT_EQ(deep.value_times_power_of_two(2100), 1.0);
    ExactSum beyond;
    beyond.add_scaled_product(-1.0, 0x1p1000, 0.0, 1200);
    EXPECT_EQ(beyond.value(), -inf);
    // Sums against exact arithmetic, rounded to nearest: many random terms.
    Draw d(48);
    for (int k = 0; k < 2000; ++k) {
        ExactSum e;
        Exact x(2);
        for (uint32_t i = 0; i < 1 + d.below(20); ++i) {
            const double a = std::ldexp(d.unit() - 0.5, static_cast<int>(d.below(2100)) - 1100);
            const double b = std::ldexp(d.unit(), static_cast<int>(d.below(60)) - 30);
            e.add_product(a, b);
            x = x + Exact::product(2, {a, b});
        }
        const double v = e.value();
        // v is the nearest double: within half an ulp of the exact sum.
        const double ulp = v == 0 ? 0x1p-1074 : std::fabs(std::nextafter(v, inf) - v);
        if (std::isfinite(ulp) && ulp > 0) {
            const Exact half = Exact::of(2, ulp);
            ASSERT_TRUE((Exact::of(2, v) - x).at_most_times_two_to(half, 1)) << k;
        }
    }
}

}
