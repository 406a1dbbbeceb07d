// Long sums stopped from their progress callback: by a cancel, or by an error of the host's.
#ifndef TARVOLO_TESTS_CXX_CANCEL_H
#define TARVOLO_TESTS_CXX_CANCEL_H

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include <tarvolo/tarvolo.hpp>

#include "long_walks.h"
#include "threads.h"
#include "walk_options.h"

// prodsum(table, threshold) with `options`, of minutes on one core, on 1
// and on 4 threads, cancelled from the callback once it has run `after`
// (past its planning, where the work to stop lies later): the call ends
// soon after, and no thread of it is left.  The limit, from the
// call's start so that reports that never come fail too, is generous, for
// sanitizers and slow machines; the benchmark is where speed is measured.
inline void check_cancel_ends_promptly(const tarvolo::LevelTable &table, double threshold,
                                       tarvolo::Options options,
                                       std::chrono::milliseconds after = std::chrono::milliseconds(300))
{
    using Clock = std::chrono::steady_clock;
    // A threaded walk first, so that threads a runtime starts with the
    // first thread of a process (a sanitizer's) are counted before.
    tarvolo::Options warm_up = walk_options();
    warm_up.threads = 4;
    warm_up.least_leaves_per_task = 0;
    warm_up.meet_few_nodes = false;  // and meet plans small tables as large ones
    tarvolo::prodsum(skewed_table(3, 10), 0.1, warm_up);
    const std::size_t before = settled_threads();
    for (unsigned threads : {1u, 4u}) {
        options.threads = threads;
        const auto start = Clock::now();
        options.progress = [&](std::size_t done, std::size_t total) {
            EXPECT_TRUE(done < total || total == 0) << done << " of " << total;  // 0 while planning
            if (Clock::now() - start < after)
                return true;
            return false;
        };
        EXPECT_THROW(tarvolo::prodsum(table, threshold, options), tarvolo::cancelled);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << threads << " threads";
        EXPECT_LE(threads_left_over(before), before);
    }
}

// The same sum on 3 threads, its callback throwing: the error stops it and
// reaches the caller as it was thrown.
inline void check_callback_error_reaches_caller(const tarvolo::LevelTable &table, double threshold,
                                                tarvolo::Options options)
{
    options.threads = 3;
    options.progress = [](std::size_t, std::size_t) -> bool { throw std::runtime_error("host says stop"); };
    try {
        tarvolo::prodsum(table, threshold, options);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "host says stop");
    }
}

#endif
