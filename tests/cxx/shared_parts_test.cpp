// The layer's shared parts on their own: log2 the same everywhere, and the runner's jobs each run once, on the threads asked.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <set>
#include <thread>

#include "layer/jobs.h"
#include "layer/log2.h"
#include "random_tables.h"
#include "tables.h"

namespace {

using tarvolo::detail::Jobs;
using tarvolo::detail::log2_of;

// Within a few units of 2^-52 of the C library's, exact where the answer is
// an integer, and the special cases as log2 has them.
TEST(Log2, CloseToTheLibrarysAndExactOnPowersOfTwo)
{
    Draw d(60);
    for (int k = 0; k < 100000; ++k) {
        const double x = std::ldexp(1 + d.unit(), static_cast<int>(d.below(2097)) - 1074);
        const double want = std::log2(x);
        ASSERT_LE(std::fabs(log2_of(x) - want), 4 * 0x1p-52 * std::max(1.0, std::fabs(want))) << describe(x);
    }
    for (int e = -1074; e <= 1023; ++e)
        ASSERT_EQ(log2_of(std::ldexp(1.0, e)), static_cast<double>(e));
    EXPECT_EQ(log2_of(0.0), -INFINITY);
    EXPECT_EQ(log2_of(-0.0), -INFINITY);
    EXPECT_EQ(log2_of(INFINITY), INFINITY);
    EXPECT_TRUE(std::isnan(log2_of(-1.0)));
    EXPECT_TRUE(std::isnan(log2_of(NAN)));
    EXPECT_EQ(log2_of(DBL_MAX), 1024 - 0x1p-52 / std::log(2.0));
}

// Every job of every phase runs once, polling and blind, on slots below the
// threads asked for, with the calling thread's rounding mode.
TEST(Jobs, EveryJobRunsOnceOnTheThreadsAsked)
{
    for (const RoundingMode &mode : rounding_modes()) {
        RoundingScope scope(mode.mode);
        for (unsigned threads : {1u, 2u, 5u}) {
            tarvolo::Options options;
            options.threads = threads;
            Jobs jobs(options, 0);
            for (Jobs::Kind kind : {Jobs::Kind::polling, Jobs::Kind::blind, Jobs::Kind::polling}) {
                std::vector<std::atomic<int>> ran(5000);
                std::atomic<bool> mode_kept{true}, slot_below{true};
                jobs.run(ran.size(), [&](std::size_t k, std::size_t slot) {
                    ++ran[k];
                    mode_kept = mode_kept && std::fegetround() == mode.mode;
                    slot_below = slot_below && slot <= threads;
                    for (volatile int spin = 0; spin < 1000; ++spin) {
                    }
                }, kind, false);
                for (std::size_t k = 0; k < ran.size(); ++k)
                    ASSERT_EQ(ran[k].load(), 1) << mode.name << ", " << threads << " threads, job " << k;
                EXPECT_TRUE(mode_kept) << mode.name;
                EXPECT_TRUE(slot_below);
            }
            jobs.finish();
        }
    }
}

}
