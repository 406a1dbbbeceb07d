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
    EXPECT_EQ(tarvolo::thread_count(3), 3u);
}

}
