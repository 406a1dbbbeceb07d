// Split walks against one prodrecfunction call, bit for bit: built and raw tables, every rounding mode, 1 to 8 threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include <tarvolo/tarvolo.hpp>
#include <tarvolo.h>

#include "events.h"
#include "layer/bytes.h"
#include "layer/estimate.h"
#include "layer/jobs.h"
#include "layer/log2.h"
#include "layer/method.h"
#include "layer/registry.h"
#include "layer/single_precision.h"
#include "layer/tuning.h"
#include "random_tables.h"
#include "tables.h"
#include "walk/walk_plan.h"
#include "walk_options.h"

namespace {

using tarvolo::detail::run_in_steps;
using tarvolo::detail::run_task;
using tarvolo::detail::WalkPlan;

double module_sum(const tarvolo::LevelTable &t, double threshold)
{
    const int32_t n = t.nlevels();
    double r;
    ::prodrecfunction(&r, &threshold, t.values().data(), t.weights().data(), &n,
                      t.counts().data(), t.bounds().data());
    return r;
}

tarvolo::LevelTable raw(const LevelTable &t)
{
    return tarvolo::LevelTable::raw(t.counts, t.values, t.weights, t.bounds);
}

// A built table from one of the ordered tables' draws, unsorted again.
tarvolo::LevelTable built(Draw &d, double &threshold)
{
    const LevelTable t = many_sibling_table(d);
    std::vector<std::vector<double>> values, weights;
    std::size_t at = 0;
    for (int32_t count : t.counts) {
        values.emplace_back(t.values.begin() + at, t.values.begin() + at + count);
        weights.emplace_back(t.weights.begin() + at, t.weights.begin() + at + count);
        for (double &v : values.back())
            v = std::fabs(v) <= 1 ? std::fabs(v) : 0.5;
        std::reverse(values.back().begin(), values.back().end());
        at += static_cast<std::size_t>(count);
    }
    threshold = t.threshold;
    return tarvolo::LevelTable::build(values, weights);
}

// Tables and thresholds of every kind the walk meets.
std::vector<std::pair<tarvolo::LevelTable, double>> tables_of_every_kind()
{
    std::vector<std::pair<tarvolo::LevelTable, double>> out;
    Draw d(21);
    for (int k = 0; k < 150; ++k) {
        const LevelTable ordered = ordered_table(d), wild = wild_table(d), siblings = many_sibling_table(d);
        out.emplace_back(raw(ordered), ordered.threshold);
        out.emplace_back(raw(wild), wild.threshold);
        out.emplace_back(raw(siblings), siblings.threshold);
        double threshold;
        tarvolo::LevelTable b = built(d, threshold);
        out.emplace_back(std::move(b), threshold);
    }
    return out;
}

class SplitWalk : public ::testing::TestWithParam<std::tuple<RoundingMode, unsigned>> {};

TEST_P(SplitWalk, SameBitsAsOneCall)
{
    const auto [mode, threads] = GetParam();
    RoundingScope scope(mode.mode);
    const auto tables = tables_of_every_kind();
    tarvolo::Options options = walk_options();
    options.threads = threads;
    options.least_leaves_per_task = 0;  // split however small the walk
    options.meet_few_nodes = false;  // and meet plans small tables as large ones
    for (std::size_t k = 0; k < tables.size(); ++k) {
        const auto &[t, threshold] = tables[k];
        const double want = module_sum(t, threshold);
        const double got = tarvolo::prodsum(t, threshold, options);
        ASSERT_TRUE(same_result(got, want)) << "table " << k << ": " << describe(got) << " vs "
                                            << describe(want);
    }
}

// Several thresholds at once share the threads, one walk each.
TEST_P(SplitWalk, SeveralThresholdsAtOnce)
{
    const auto [mode, threads] = GetParam();
    RoundingScope scope(mode.mode);
    Draw d(22);
    tarvolo::Options options = walk_options();
    options.threads = threads;
    options.least_leaves_per_task = 0;
    options.meet_few_nodes = false;  // and meet plans small tables as large ones
    for (int k = 0; k < 40; ++k) {
        const LevelTable source = k % 2 ? wild_table(d) : many_sibling_table(d);
        const tarvolo::LevelTable t = raw(source);
        std::vector<double> thresholds = {source.threshold, d.wild(), d.unit(), source.threshold / 2};
        const std::vector<double> got = tarvolo::prodsum(t, thresholds, options);
        ASSERT_EQ(got.size(), thresholds.size());
        for (std::size_t i = 0; i < thresholds.size(); ++i)
            ASSERT_TRUE(same_result(got[i], module_sum(t, thresholds[i]))) << "table " << k << ", threshold " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(, SplitWalk,
                         ::testing::Combine(::testing::ValuesIn(rounding_modes()), ::testing::Values(1u, 2u, 8u)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "threads";
                         });

// The tasks of one threshold's walk, one after another on this thread.
std::vector<double> run_one_by_one(const tarvolo::LevelTable &t, double threshold, const WalkPlan &plan)
{
    std::vector<double> results;
    for (const auto &task : plan.tasks())
        results.push_back(run_task(t, threshold, task));
    return results;
}

// The plan's tasks may run anywhere and in any order: folded, their results
// give the walk's bits.
TEST(Plan, TasksRunInAnyOrderFoldToTheWalk)
{
    Draw d(23);
    for (const auto &[t, threshold] : tables_of_every_kind()) {
        const WalkPlan plan(t, threshold, 4, 0);
        std::vector<std::size_t> order(plan.tasks().size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        for (std::size_t i = order.size(); i > 1; --i)
            std::swap(order[i - 1], order[d.below(static_cast<uint32_t>(i))]);
        std::vector<double> results(order.size());
        for (std::size_t i : order)
            results[i] = run_task(t, threshold, plan.tasks()[i]);
        ASSERT_TRUE(same_result(plan.fold(results.data(), results.size()), module_sum(t, threshold)));
    }
}

// The estimate of a threshold's walk, as a plan makes it.
tarvolo::detail::Estimate estimate_of(const tarvolo::LevelTable &t, double threshold)
{
    const tarvolo::detail::Boundary b = tarvolo::detail::boundary_of(threshold);
    return {t, b.kind == tarvolo::detail::Boundary::everything ? -INFINITY : tarvolo::detail::log2_of(b.least)};
}

// A walk in steps has the module's bits in every rounding mode, walked by
// the layer to the leaves (a limit of 0), to nodes of a few visits, or
// from the plan's tasks, each in steps.
TEST(Plan, WalksInStepsGiveTheModulesBits)
{
    for (const RoundingMode &mode : rounding_modes()) {
        RoundingScope scope(mode.mode);
        const tarvolo::Options options;
        tarvolo::detail::Jobs jobs(options, 1);
        for (const auto &[t, threshold] : tables_of_every_kind()) {
            const double want = module_sum(t, threshold);
            const tarvolo::detail::Estimate estimate = estimate_of(t, threshold);
            for (double most_ns : {0.0, 40.0, 400.0}) {
                const double got = run_in_steps(t, threshold, {0, 1.0, 1.0}, estimate, jobs, most_ns);
                ASSERT_TRUE(same_result(got, want)) << mode.name << ", limit " << most_ns << ": " << describe(got)
                                                    << " vs " << describe(want);
            }
            const WalkPlan plan(t, threshold, 4, 0);
            std::vector<double> results;
            for (const auto &task : plan.tasks())
                results.push_back(run_in_steps(t, threshold, task, estimate, jobs, 0.0));
            ASSERT_TRUE(same_result(plan.fold(results.data(), results.size()), want)) << mode.name;
        }
    }
}

// A walk in steps stops once its runner is cancelled.
TEST(Plan, WalksInStepsStopWhenCancelled)
{
    tarvolo::Options options;
    options.progress = [](std::size_t, std::size_t) { return false; };
    options.progress_interval_ms = 1;
    tarvolo::detail::Jobs jobs(options, 1);
    // 2^60 combinations, every one passing: walked whole, years.
    const tarvolo::LevelTable t = tarvolo::LevelTable::build(std::vector<std::vector<double>>(60, {1, 0.75}),
                                                             std::vector<std::vector<double>>(60, {0.5, 0.5}));
    run_in_steps(t, 0.0, {0, 1.0, 1.0}, estimate_of(t, 0.0), jobs);
    EXPECT_THROW(jobs.throw_if_stopped(), tarvolo::cancelled);
}

// A worker's batch of a walk whose tasks are long by their counts tells
// them by an estimate of its own and walks them in steps: cancelled, it
// ends within a generous limit from its start.
TEST(Plan, CancelledBatchOfLongTasksEndsPromptly)
{
    using Clock = std::chrono::steady_clock;
    const tarvolo::LevelTable t = tarvolo::LevelTable::build(std::vector<std::vector<double>>(50, {1, 0.75}),
                                                             std::vector<std::vector<double>>(50, {0.5, 0.5}));
    tarvolo::Options options;
    options.method = tarvolo::Method::walk;
    options.tail = tarvolo::Tail::upper;
    options.comparison = tarvolo::Comparison::single;
    const tarvolo::Plan plan(t, {0.0}, options, {2, 2, false});
    const tarvolo::Worker worker(t);
    for (unsigned threads : {1u, 2u}) {
        options.threads = threads;
        const auto start = Clock::now();
        options.progress = [&](std::size_t, std::size_t) { return Clock::now() - start < std::chrono::milliseconds(300); };
        const auto &batch = plan.batches().front().bytes;
        EXPECT_THROW(worker.run(batch.data(), batch.size(), options), tarvolo::cancelled);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << threads << " threads";
    }
}

// A host's batches of a plan, run by workers of their own on threads of
// their own in any order, fold to the walk's bits, in the caller's
// rounding mode; a batch with a bad task is refused before any runs.
TEST(Plan, BatchesOfTasksOnThreads)
{
    Draw d(24);
    for (const RoundingMode &mode : rounding_modes()) {
        RoundingScope scope(mode.mode);
        for (const auto &[t, threshold] : tables_of_every_kind()) {
            tarvolo::Options planned = walk_options();
            planned.least_leaves_per_task = 0;
            planned.meet_few_nodes = false;  // and meet plans small tables as large ones
            const tarvolo::Plan plan(t, {threshold, threshold / 2}, planned, {1 + d.below(4), 1 + d.below(3), false});
            const tarvolo::Worker worker(t);
            tarvolo::Options options;
            options.threads = 1 + d.below(8);
            std::vector<std::vector<unsigned char>> results(plan.batches().size());
            for (std::size_t b = results.size(); b-- > 0;)
                results[b] = worker.run(plan.batches()[b].bytes.data(), plan.batches()[b].bytes.size(), options);
            const std::vector<double> sums = plan.fold(results);
            ASSERT_TRUE(same_result(sums[0], module_sum(t, threshold))) << mode.name;
            ASSERT_TRUE(same_result(sums[1], module_sum(t, threshold / 2))) << mode.name;
        }
    }
    const tarvolo::LevelTable gap = tarvolo::LevelTable::raw({1, 0, 5}, {1}, {1}, {0, 1, 1});
    tarvolo::detail::ByteWriter batch;
    batch.word(1);
    batch.number(0.5);
    batch.word(2);
    for (int32_t level : {0, 2}) {
        batch.word(0);
        batch.signed_word(level);
        batch.number(1.0);
        batch.number(1.0);
    }
    const std::vector<unsigned char> bytes = tarvolo::detail::framed(
        tarvolo::detail::batch_tag, {tarvolo::detail::row_of(tarvolo::Method::walk).wire_tag, tarvolo::detail::new_plan_id(), 0}, gap.digest(), batch.take());
    std::size_t reports = 0;
    tarvolo::Options options;
    options.progress = [&](std::size_t, std::size_t) { return ++reports, true; };
    EXPECT_THROW(tarvolo::Worker(gap).run(bytes.data(), bytes.size(), options), tarvolo::input_error);
    EXPECT_EQ(reports, 0u);
}

// A plan refuses what prodsum refuses: the walk answers the upper tail by
// the single-precision test only, and names the methods that answer the
// rest, rather than planning the upper tail's sums for another event.
TEST(Plan, TheWalkRefusesTheEventsItDoesNotAnswer)
{
    const tarvolo::LevelTable t = tarvolo::LevelTable::build(std::vector<std::vector<double>>{{3, 2}, {2, 1}},
                                                             std::vector<std::vector<double>>{{1, 1}, {1, 1}});
    for (const EventCase &event : all_events) {
        if (event.tail == tarvolo::Tail::upper && event.comparison == tarvolo::Comparison::single)
            continue;  // the walk's own event
        tarvolo::Options options = with_event(walk_options(), event);
        EXPECT_THROW(tarvolo::prodsum(t, 3.0, options), tarvolo::input_error);
        try {
            tarvolo::Plan(t, {3.0}, options, {2, 1, false});
            ADD_FAILURE() << "the plan took an event the walk does not answer";
        } catch (const tarvolo::input_error &e) {
            EXPECT_NE(std::string(e.what()).find("is answered by meet in the middle"), std::string::npos) << e.what();
        }
        options.method = tarvolo::Method::meet;
        EXPECT_EQ(tarvolo::Plan(t, {3.0}, options, {2, 1, false}).thresholds().size(), 1u);
    }
}

// A plan of Method::automatic is a plan of the method it stands for: its
// batches fold to prodsum's bits for every event, the lower tail and the
// exact comparison too, which a walk would not answer.
TEST(Plan, AutomaticPlansTheChosenMethod)
{
    const tarvolo::LevelTable t = tarvolo::LevelTable::build(
        std::vector<std::vector<double>>{{3, 2, 0.5}, {2, 1}, {4, 1, 0.25}},
        std::vector<std::vector<double>>{{0.25, 0.5, 0.25}, {0.5, 0.5}, {0.25, 0.5, 0.25}});
    const std::vector<double> thresholds{0.5, 2.0, 3.0, 10.0};
    for (const auto &[tail, comparison] : {std::pair{tarvolo::Tail::upper, tarvolo::Comparison::single},
                                           std::pair{tarvolo::Tail::lower, tarvolo::Comparison::single},
                                           std::pair{tarvolo::Tail::upper, tarvolo::Comparison::exact},
                                           std::pair{tarvolo::Tail::lower, tarvolo::Comparison::exact}}) {
        tarvolo::Options options;
        options.method = tarvolo::Method::automatic;
        options.tail = tail;
        options.comparison = comparison;
        const tarvolo::Plan plan(t, thresholds, options, {2, 1, true});
        const tarvolo::Worker worker(t);
        std::vector<std::vector<unsigned char>> results;
        for (const tarvolo::Batch &b : plan.batches())
            results.push_back(worker.run(b.bytes.data(), b.bytes.size()));
        const std::vector<double> folded = plan.fold(results), local = tarvolo::prodsum(t, thresholds, options);
        ASSERT_EQ(folded.size(), local.size());
        for (std::size_t i = 0; i < local.size(); ++i)
            EXPECT_EQ(std::memcmp(&folded[i], &local[i], sizeof(double)), 0) << i << ": " << folded[i] << ", not " << local[i];
    }
}

TEST(Plan, SplitsTheTopOfTheWalkIntoBoundedTasks)
{
    // Two levels of three items above a last level: the root expands into
    // the items that pass its bound test, and those into theirs.
    const tarvolo::LevelTable t = tarvolo::LevelTable::build(
        {{1, 0.5, 0.25}, {1, 0.5, 0.25}, {1, 0.5}}, {{1, 1, 1}, {1, 1, 1}, {1, 1}});
    const WalkPlan plan(t, 0.2, 64, 0);
    ASSERT_EQ(plan.tasks().size(), 6u);  // 1*1, 1*.5, 1*.25, .5*1, .5*.5, .25*1 reach 0.2
    EXPECT_EQ(plan.tasks()[2].level, 2);
    EXPECT_EQ(plan.tasks()[2].valueprod, 0.25);
    const std::vector<double> results = run_one_by_one(t, 0.2, plan);
    EXPECT_EQ(plan.fold(results.data(), results.size()), module_sum(t, 0.2));
    EXPECT_THROW(plan.fold(results.data(), 5), std::invalid_argument);
    // A small walk is one task unless asked otherwise.
    EXPECT_EQ(WalkPlan(t, 0.2, 64, tarvolo::WalkLimits{}.least_leaves_per_task).tasks().size(), 1u);
    // A task at a level no walk reaches would read unchecked extents.
    const tarvolo::LevelTable gap = tarvolo::LevelTable::raw({1, 0, 5}, {1}, {1}, {0, 1, 1});
    EXPECT_THROW(run_task(gap, 0.5, {2, 1.0, 1.0}), tarvolo::input_error);
}

}
