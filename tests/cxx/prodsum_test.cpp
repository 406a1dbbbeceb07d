// prodsum's progress reports, cancellation and errors from the callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <tarvolo/tarvolo.hpp>
#include <tarvolo.h>

#include "long_walks.h"

#ifdef __linux__
#include <filesystem>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The threads of this process, where the platform shows them.
std::size_t threads_running()
{
#ifdef __linux__
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
#else
    return 0;
#endif
}

// The threads of this process once those above `before` have had up to ten
// seconds to end: a thread that has been joined can still be listed in
// /proc a moment after its join has returned.
std::size_t threads_left_over(std::size_t before)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::size_t now = threads_running();
    while (now > before && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = threads_running();
    }
    return now;
}

TEST(Prodsum, ProgressReachesItsTotalOnTheCallingThread)
{
    const tarvolo::LevelTable t = skewed_table(6, 16);
    struct Report {
        std::size_t done, total;
        std::thread::id thread;
    };
    std::vector<Report> reports;
    tarvolo::Options options;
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

// A walk of minutes on one core, cancelled from the callback: the call ends
// soon after, and no thread of it is left.  The limit is generous, for
// sanitizers and slow machines; the benchmark is where speed is measured.
TEST(Prodsum, CancelledLongWalkEndsPromptly)
{
    const tarvolo::LevelTable t = skewed_table(10, 20);
    // A threaded walk first, so that threads a runtime starts with the
    // first thread of a process (a sanitizer's) are counted before.
    tarvolo::Options warm_up;
    warm_up.threads = 4;
    warm_up.least_leaves_per_task = 0;
    tarvolo::prodsum(skewed_table(3, 10), 0.1, warm_up);
    const std::size_t before = threads_running();
    for (unsigned threads : {1u, 4u}) {
        tarvolo::Options options;
        options.threads = threads;
        const auto start = Clock::now();
        Clock::time_point asked;
        options.progress = [&](std::size_t done, std::size_t total) {
            EXPECT_LT(done, total);
            if (Clock::now() - start < std::chrono::milliseconds(300))
                return true;
            asked = Clock::now();
            return false;
        };
        EXPECT_THROW(tarvolo::prodsum(t, 1e-4, options), tarvolo::cancelled);
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(20)) << threads << " threads";
        EXPECT_EQ(threads_left_over(before), before);
    }
}

TEST(Prodsum, CallbackErrorsStopTheWalkAndReachTheCaller)
{
    const tarvolo::LevelTable t = skewed_table(10, 20);
    tarvolo::Options options;
    options.threads = 3;
    options.progress = [](std::size_t, std::size_t) -> bool { throw std::runtime_error("host says stop"); };
    try {
        tarvolo::prodsum(t, 1e-4, options);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "host says stop");
    }
}

TEST(Prodsum, ZeroThreadsMeansTheHardwareThreads)
{
    EXPECT_EQ(tarvolo::thread_count(0), std::max(std::thread::hardware_concurrency(), 1u));
    EXPECT_EQ(tarvolo::thread_count(3), 3u);
}

}
