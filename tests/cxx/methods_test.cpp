// Every method for every event on the shared generator's tables: sums within each method's stated bound of the exact rational sum, and certified bounds that bracket it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <tarvolo/tarvolo.hpp>

#include "harness.h"

namespace {

using namespace harness;
using tarvolo::Method;

// The walk's bits: one prodrecfunction call on the table's arrays.
double module_walk(const tarvolo::LevelTable &t, double threshold)
{
    // Each array goes in as a pointer with its own length, taken from the same table, so the
    // checked call sees the same levels as the methods under test.
    return tarvolo::checked::prodrecfunction(threshold, {t.values().data(), t.values().size()},
                                             {t.weights().data(), t.weights().size()}, t.counts(),
                                             {t.bounds().data(), t.bounds().size()});
}

// Tables of every kind of value with weights of magnitude at most 1 of both
// signs, zeros and subnormals: each method's sums for each event against
// the exact sums of the combinations the brute force decides.
TEST(Methods, EverySumWithinItsStatedBoundOfTheExactSum)
{
    // The fixed seed makes the run repeatable. Tables, thresholds and options all draw from this
    // one stream in order, so adding or removing a draw changes every later table.
    Draw d(2031);
    int tables = 0;
    for (int k = 0; k < 400; ++k) {
        Drawn drawn = draw_levels(d, 5, 6, 300);
        // The drawn weights must be replaced before the build, since the table is made from what
        // drawn holds at that point.
        for (auto &level : drawn.weights)
            for (double &w : level)
                w = weight_at_most_one(d);
        const auto t = build_or_none(drawn);
        if (!t)
            continue;
        ++tables;
        const std::vector<Combination> all = combinations(*t);
        const std::vector<double> thresholds = thresholds_for(all, d);
        // The products depend only on the table, so they are computed once and reused for every
        // event and threshold; only the passing sets change.
        const std::vector<Exact> weights = weight_products(all, t->nlevels());
        for (const EventCase &event : all_events) {
            const auto sets = passing_sets(all, thresholds, event, factors_of(*t));
            std::vector<ExactSums> sums;
            // Entry i of sums, sets and got all belong to thresholds[i]. The exact sums are ready
            // before the method loop, so every method is compared with the same values.
            for (std::size_t i = 0; i < thresholds.size(); ++i)
                sums.push_back(exact_sums(weights, sets[i], t->nlevels()));
            for (const StatedBound &bound : stated_bounds) {
                const tarvolo::Options options = method_options(bound.method, event, 1 + d.below(3));
                const char *name = method_name(bound.method);
                // For an event the walk does not answer, the call must throw input_error instead
                // of returning numbers, and there is then nothing to compare.
                if (bound.method == Method::walk && !walk_answers(event)) {
                    EXPECT_THROW(tarvolo::prodsum(*t, thresholds, options), tarvolo::input_error)
                        << "table " << k << ", the walk for " << event.name;
                    continue;
                }
                const std::vector<double> got = tarvolo::prodsum(*t, thresholds, options);
                // A fatal assertion, because the loop below indexes got by threshold position and
                // a shorter result would be read past its end.
                ASSERT_EQ(got.size(), thresholds.size());
                // auto is held to the bound of the method it chooses.
                const Method chosen = bound.method == Method::automatic
                                          ? tarvolo::chosen_method(*t, thresholds, options)
                                          : bound.method;
                for (std::size_t i = 0; i < thresholds.size(); ++i) {
                    const std::string where = "table " + std::to_string(k) + ", " + name + " (" +
                                              method_name(chosen) + "), " + event.name + ", threshold " +
                                              describe(thresholds[i]);
                    // A NaN threshold must give NaN, and it is settled first because a NaN result
                    // cannot meet a numeric bound.
                    if (std::isnan(thresholds[i])) {
                        ASSERT_TRUE(std::isnan(got[i])) << where;
                        continue;
                    }
                    // The walk is held to the module's result instead of an error bound, also when
                    // automatic chose it.
                    if (chosen == Method::walk) {
                        ASSERT_TRUE(same_result(got[i], module_walk(*t, thresholds[i])))
                            << where << ": " << describe(got[i]) << ", not the module's bits";
                        continue;
                    }
                    ASSERT_TRUE(stated_bound(chosen).within(got[i], sums[i]))
                        << where << ": " << describe(got[i]) << " where the exact sum is about "
                        << sums[i].sum.approximate();
                }
            }
        }
    }
    // Skipped tables are not counted, so this stops the test from passing on too few: at least 301
    // of the 400 draws must build.
    EXPECT_GT(tables, 300);
}

// The same tables with their weights' magnitudes, which the bounds take:
// lower <= S <= upper for every event, converged or not.
TEST(Methods, CertifiedBoundsBracketTheExactSum)
{
    Draw d(2032);
    int tables = 0;
    for (int k = 0; k < 150; ++k) {
        Drawn drawn = draw_levels(d, 5, 6, 300);
        for (auto &level : drawn.weights)
            for (double &w : level)
                w = std::fabs(weight_at_most_one(d));
        const auto t = build_or_none(drawn);
        if (!t)
            continue;
        ++tables;
        const std::vector<Combination> all = combinations(*t);
        const std::vector<double> thresholds = thresholds_for(all, d);
        // Both ends of the bracket are converted with this same count; a table of three levels
        // gives 5.
        const int factors = t->nlevels() + 2;
        const std::vector<Exact> weights = weight_products(all, t->nlevels());
        for (const EventCase &event : all_events) {
            const auto sets = passing_sets(all, thresholds, event, factors_of(*t));
            tarvolo::Options options = method_options(Method::automatic, event, 1 + d.below(3));
            // The limits are 1048576 for memory and 262144 for steps. The checks below never ask
            // whether the bounds converged, so a call that stops early must still bracket the sum.
            options.memory_limit = std::size_t{1} << 20;
            options.step_limit = std::uint64_t{1} << 18;
            // std::to_string prints six decimals, so in a failure message 0.001000 is 1e-3 and
            // 0.000000 is 1e-9.
            const double rtol = d.chance(50) ? 1e-3 : 1e-9;
            const tarvolo::Bounds b = tarvolo::prodsum_bounds(*t, thresholds, rtol, options);
            for (std::size_t i = 0; i < thresholds.size(); ++i) {
                const std::string where = "table " + std::to_string(k) + ", " + event.name + ", rtol " +
                                          std::to_string(rtol) + ", threshold " + describe(thresholds[i]);
                if (std::isnan(thresholds[i])) {
                    ASSERT_TRUE(std::isnan(b.lower[i]) && std::isnan(b.upper[i])) << where;
                    continue;
                }
                const ExactSums sums = exact_sums(weights, sets[i], t->nlevels());
                // The comparison is made on exact values, and the power 0 scales by 1, so it is a
                // plain lower <= S. The approximate sum appears only in the message, where
                // rounding cannot affect the verdict.
                ASSERT_TRUE(Exact::of(factors, b.lower[i]).at_most_times_two_to(sums.sum, 0))
                    << where << ": lower " << describe(b.lower[i]) << " above about " << sums.sum.approximate();
                // An infinite upper bound holds for any finite sum, and testing it first keeps
                // infinity from reaching the exact conversion. The lower bound has no such
                // exemption.
                ASSERT_TRUE(std::isinf(b.upper[i]) || sums.sum.at_most_times_two_to(Exact::of(factors, b.upper[i]), 0))
                    << where << ": upper " << describe(b.upper[i]) << " below about " << sums.sum.approximate();
            }
        }
    }
    // At least 111 of the 150 draws must build.
    EXPECT_GT(tables, 110);
}

}
