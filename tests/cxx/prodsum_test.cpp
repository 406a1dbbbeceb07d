// prodsum's progress reports, cancellation and errors from the callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <tarvolo/tarvolo.hpp>
#include <tarvolo.h>

#include "cancel.h"
#include "long_walks.h"
#include "threads.h"
#include "walk_options.h"

#ifdef __linux__
#include <sched.h>
#endif


namespace {

TEST(Prodsum, ProgressReachesItsTotalOnTheCallingThread)
{
    const tarvolo::LevelTable t = skewed_table(6, 16);
    struct Report {
        std::size_t done, total;
        std::thread::id thread;
    };
    std::vector<Report> reports;
    tarvolo::Options options = walk_options();
    options.threads = 4;
    options.progress_interval_ms = 1;
    options.least_leaves_per_task = 0;
    options.meet_few_nodes = false;  // and meet plans small tables as large ones
    options.progress = [&](std::size_t done, std::size_t total) {
        reports.push_back({done, total, std::this_thread::get_id()});
        return true;
    };
    const double got = tarvolo::prodsum(t, 1e-3, options);
    ASSERT_FALSE(reports.empty());
    EXPECT_GT(reports.back().total, 1u);
    EXPECT_EQ(reports.back().done, reports.back().total);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].thread, std::this_thread::get_id());
        // (0, 0) while the walk is planned, then the tasks.
        if (reports[i].total == 0) {
            EXPECT_EQ(reports[i].done, 0u);
            EXPECT_TRUE(i == 0 || reports[i - 1].total == 0);
            continue;
        }
        EXPECT_EQ(reports[i].total, reports.back().total);
        if (i > 0) {
            EXPECT_LE(reports[i - 1].done, reports[i].done);
        }
    }
    const int32_t n = t.nlevels();
    double want, threshold = 1e-3;
    ::prodrecfunction(&want, &threshold, t.values().data(), t.weights().data(), &n, t.counts().data(),
                      t.bounds().data());
    EXPECT_EQ(got, want);
}

TEST(Prodsum, CancelledLongWalkEndsPromptly)
{
    check_cancel_ends_promptly(skewed_table(10, 20), 1e-4, walk_options());
}

// Walks of every shape whose plan cannot hold tasks short enough: deep
// tables of two items a level, and a few levels of a million items, whose
// nodes of the top level each hold 10^12 leaves.  The next call is right.
TEST(Prodsum, CancelledWalksOfEveryShapeEndPromptly)
{
    tarvolo::Options options;
    options.method = tarvolo::Method::walk;
    options.tail = tarvolo::Tail::upper;
    options.comparison = tarvolo::Comparison::single;
    Draw d(41);
    const auto levels = [&](int nlevels, int items) {
        std::vector<std::vector<double>> values(nlevels), weights(nlevels);
        for (int l = 0; l < nlevels; ++l) {
            for (int i = 0; i < items; ++i) {
                values[l].push_back(0.95 + 0.05 * d.unit());
                weights[l].push_back(d.unit());
            }
        }
        return tarvolo::LevelTable::build(values, weights);
    };
    struct Shape {
        int nlevels, items;
    };
    for (const Shape &shape : {Shape{50, 2}, Shape{3, 1000000}}) {
        SCOPED_TRACE(std::to_string(shape.nlevels) + " levels of " + std::to_string(shape.items));
        check_cancel_ends_promptly(levels(shape.nlevels, shape.items), 0.0, options);
    }
    const tarvolo::LevelTable small = skewed_table(6, 10);
    const int32_t n = small.nlevels();
    double want, threshold = 1e-2;
    ::prodrecfunction(&want, &threshold, small.values().data(), small.weights().data(), &n, small.counts().data(),
                      small.bounds().data());
    options.progress = nullptr;
    EXPECT_EQ(tarvolo::prodsum(small, threshold, options), want);
}

TEST(Prodsum, CallbackErrorsStopTheWalkAndReachTheCaller)
{
    check_callback_error_reaches_caller(skewed_table(10, 20), 1e-4, walk_options());
}

TEST(Prodsum, ZeroThreadsMeansTheProcessorsThisProcessMayRunOn)
{
#ifdef __linux__
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(tarvolo::thread_count(0), static_cast<unsigned>(CPU_COUNT(&set)));
    // One processor fewer, and back.
    if (CPU_COUNT(&set) > 1) {
        cpu_set_t fewer = set;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &fewer)) {
                CPU_CLR(cpu, &fewer);
                break;
            }
        ASSERT_EQ(sched_setaffinity(0, sizeof fewer, &fewer), 0);
        EXPECT_EQ(tarvolo::thread_count(0), static_cast<unsigned>(CPU_COUNT(&set)) - 1);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    }
#else
    EXPECT_EQ(tarvolo::thread_count(0), std::max(std::thread::hardware_concurrency(), 1u));
#endif
    EXPECT_EQ(tarvolo::thread_count(3), std::min(3u, tarvolo::thread_count(0)));
}

// Threads beyond the processors gain nothing: a count above them, up to
// the largest, starts as many threads as 0 does, and gives the same bits.
TEST(Prodsum, NoMoreThreadsThanProcessorsHoweverManyAreAsked)
{
    const unsigned processors = tarvolo::thread_count(0);
    for (unsigned asked : {1u, 2u, processors, processors + 1, 10000u, ~0u})
        EXPECT_EQ(tarvolo::thread_count(asked), std::min(asked, processors)) << asked;
    const tarvolo::LevelTable t = skewed_table(9, 16);
    // A threaded sum first, so that threads a runtime starts with the first
    // thread of a process (a sanitizer's) are counted before.
    tarvolo::Options warm_up;
    warm_up.method = tarvolo::Method::walk;
    warm_up.tail = tarvolo::Tail::upper;
    warm_up.comparison = tarvolo::Comparison::single;
    warm_up.threads = 2;
    warm_up.least_leaves_per_task = 0;
    warm_up.meet_few_nodes = false;  // and meet plans small tables as large ones
    tarvolo::prodsum(skewed_table(3, 10), 0.1, warm_up);
    for (const tarvolo::Method method : {tarvolo::Method::walk, tarvolo::Method::meet, tarvolo::Method::merge}) {
        tarvolo::Options options;
        options.method = method;
        options.tail = tarvolo::Tail::upper;
        options.comparison = tarvolo::Comparison::single;
        options.threads = 1;
        options.memory_limit = method == tarvolo::Method::merge ? std::size_t{64} << 20 : 0;
        const auto sums = [&](const tarvolo::Options &o) {
            try {
                return tarvolo::prodsum(t, {1e-2, 2e-2}, o);
            } catch (const tarvolo::input_error &) {
                return std::vector<double>();  // merge refusing the table, as on one thread
            }
        };
        const std::vector<double> one = sums(options);
        const std::size_t before = threads_running();
        std::size_t most = before;
        options.threads = 10000;
        options.progress_interval_ms = 1;
        options.progress = [&](std::size_t, std::size_t) {
            most = std::max(most, threads_running());
            return true;
        };
        EXPECT_EQ(sums(options), one);
        // The workers, beside the calling thread.  Threads of the last sum
        // still listed after their join only add to `before`.
        if (before > 0) {
            EXPECT_LE(most, before + processors);
        }
    }
}

}
