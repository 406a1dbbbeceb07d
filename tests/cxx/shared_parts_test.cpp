// The layer's shared parts on their own: log2 the same everywhere, and the runner's jobs each run once, on the threads asked.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <set>
#include <thread>

#include "exact.h"
#include "layer/exact_product.h"
#include "layer/jobs.h"
#include "layer/log2.h"
#include "random_tables.h"
#include "tables.h"

namespace {

using tarvolo::detail::ExactProduct;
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

// Exact products of doubles compare as exact rationals do, and round to
// their nearest double: against tests/cxx/exact.h, on products of values of
// every size, ties among them.
TEST(ExactProduct, ComparesAndRoundsAsExactRationals)
{
    Draw d(61);
    const auto value = [&d] {
        switch (d.below(6)) {
        case 0: return std::ldexp(1.0, static_cast<int>(d.below(200)) - 100);
        case 1: return 0x1p-1074 * (1 + d.below(8));
        case 2: return static_cast<double>(1 + d.below(12));
        case 3: return std::ldexp(1 + d.unit(), static_cast<int>(d.below(2000)) - 1000);
        default: return d.unit();
        }
    };
    for (int k = 0; k < 3000; ++k) {
        std::vector<double> a, b;
        for (uint32_t i = 0, n = 1 + d.below(6); i < n; ++i)
            a.push_back(value());
        if (d.chance(30)) {
            b = a;  // the same product, in another order
            std::swap(b.front(), b.back());
        } else {
            for (uint32_t i = 0, n = 1 + d.below(6); i < n; ++i)
                b.push_back(value());
        }
        ExactProduct pa, pb;
        for (double v : a)
            pa.times(v);
        for (double v : b)
            pb.times(v);
        const Exact ea = Exact::product(8, a), eb = Exact::product(8, b);
        const bool at_most = ea.at_most_times_two_to(eb, 0), at_least = eb.at_most_times_two_to(ea, 0);
        const int want = at_most && at_least ? 0 : (at_most ? -1 : 1);
        ASSERT_EQ(pa.compare(pb), want) << k;
        ASSERT_EQ(pa == pb, want == 0) << k;
        // The nearest double is within half an ulp of the product.
        const double v = pa.nearest();
        if (std::isfinite(v)) {
            const double ulp = v == 0 ? 0x1p-1074 : std::nextafter(v, INFINITY) - v;
            ASSERT_TRUE((Exact::of(8, v) - ea).at_most_times_two_to(Exact::of(8, ulp), 1)) << k << ": " << describe(v);
        }
    }
    // Against doubles, negative and infinite ones too.
    ExactProduct third = ExactProduct::of(1.0 / 3);
    third.times(3.0);
    EXPECT_EQ(third.compare(1.0), -1);  // (1/3 rounded) times 3 is just below 1
    EXPECT_EQ(ExactProduct::of(0.0).compare(-0.0), 0);
    EXPECT_EQ(ExactProduct::of(0.0).compare(-1.0), 1);
    EXPECT_EQ(ExactProduct::of(DBL_MAX).compare(INFINITY), -1);
    EXPECT_EQ((ExactProduct::of(DBL_MAX) * 2.0).nearest(), INFINITY);
    EXPECT_EQ((ExactProduct::of(0x1p-1074) * 0.5).nearest(), 0.0);  // a tie, to even
    EXPECT_EQ((ExactProduct::of(0x1p-1074) * 0.75).nearest(), 0x1p-1074);
}

}
