// Tables that exhaust a recursive design's stack, and calls that exhaust the heap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "random_tables.h"
#include "reference_model.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

constexpr size_t one_mib = 1 << 20;

class OneMiBStack : public ::testing::TestWithParam<RoundingMode> {
protected:
    // prodrecfunction on the table and recfun from level 0 with `offsets`,
    // both on a thread with a 1 MiB stack, must give `want`.
    void expect_on_small_stack(const LevelTable &t, std::vector<int32_t> offsets, double want)
    {
        const RecfunCall direct{t, std::move(offsets), 0, 1.0, 1.0};
        double got = 0.0, got_direct = 0.0;
        run_on_thread(one_mib, [&] {
            // A new Windows thread starts in the default environment.
            RoundingScope thread_mode(GetParam().mode);
            got = call_prodrecfunction(shared_api(), t);
            got_direct = call_recfun(shared_api(), direct);
        });
        EXPECT_EQ(bits(got), bits(want)) << describe(got) << " vs " << describe(want);
        EXPECT_EQ(bits(got_direct), bits(want)) << describe(got_direct);
    }
};

// One level of 4,000,000 items: the design's scratch array alone is 32 MB.
TEST_P(OneMiBStack, WideLevel)
{
    RoundingScope mode(GetParam().mode);
    const int32_t items = 4000000;
    Draw d(5);
    LevelTable t;
    t.counts = {items};
    t.values.assign(items, 1.0);
    t.values[items - 10] = 0.25;  // the scan stops here
    for (int32_t i = 0; i < items; ++i)
        t.weights.push_back(d.unit() - 0.25);
    t.threshold = 0.5;
    expect_on_small_stack(t, {0, items}, model_prodrecfunction(t));
}

// 1,000,000 levels of one item each: the design nests a million calls.
TEST_P(OneMiBStack, DeepTable)
{
    RoundingScope mode(GetParam().mode);
    const int32_t levels = 1000000;
    Draw d(6);
    LevelTable t;
    t.counts.assign(levels, 1);
    t.values.assign(levels, 1.0);
    t.bounds.assign(levels, 1.0);
    for (int32_t l = 0; l < levels; ++l)
        t.weights.push_back(1.0 + (d.unit() - 0.5) * 0x1p-20);
    t.threshold = 0.75;

    // Every test passes, so each call's sum is +0.0 plus its one child's:
    // the weight product of the whole chain, added to +0.0 once per level.
    double weightprod = 1.0;
    for (double w : t.weights)
        weightprod = w * weightprod;
    double want = weightprod;
    for (int32_t l = 0; l < levels; ++l)
        want = 0.0 + want;

    std::vector<int32_t> offsets(levels + 1);
    for (int32_t l = 0; l <= levels; ++l)
        offsets[l] = l;
    expect_on_small_stack(t, offsets, want);
}

// Prefix sums long enough to be streamed past the caches, into every
// alignment of the output.
TEST(LongPrefixSums, MatchTheModel)
{
    const int32_t count = (1 << 21) + 13;
    Draw d(7);
    std::vector<int32_t> x(count);
    for (int32_t &v : x)
        v = static_cast<int32_t>(d.next());
    std::vector<int32_t> want(count + 1);
    model::cumsum(x.data(), &count, want.data());
    // The output starts at every alignment, between cells that must stay
    // as they are.
    const int guard = 4;
    for (int shift = 0; shift < 8; ++shift) {
        SCOPED_TRACE(::testing::Message() << "output shifted by " << shift);
        std::vector<int32_t> cells(shift + count + 1 + guard, 9);
        const std::vector<int32_t> input = x;
        shared_api().cumsum(x.data(), &count, cells.data() + shift);
        ASSERT_EQ(x, input);
        ASSERT_TRUE(std::all_of(cells.begin(), cells.begin() + shift, [](int32_t c) { return c == 9; }));
        ASSERT_TRUE(std::equal(want.begin(), want.end(), cells.begin() + shift));
        ASSERT_TRUE(std::all_of(cells.end() - guard, cells.end(), [](int32_t c) { return c == 9; }));
    }
}

INSTANTIATE_TEST_SUITE_P(, OneMiBStack, ::testing::ValuesIn(rounding_modes()),
                         [](const auto &info) { return std::string(info.param.name); });

// Runs fn where the heap is too small for a walk over 2^31 - 2 levels and
// returns its verdict.  On Linux that is a child process whose address
// space is capped at 1 GiB.  Windows has no such cap for one process; there
// the block, over 100 GB, is more than the test machines can commit.
bool with_small_heap(bool (*fn)())
{
#ifdef _WIN32
    return fn();
#else
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit cap = {1ul << 30, 1ul << 30};
        setrlimit(RLIMIT_AS, &cap);
        _exit(fn() ? 0 : 1);
    }
    int status = 1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

const Api *heap_api;

TEST(HeapExhausted, GivesNaN)
{
#ifdef TARVOLO_NO_ADDRESS_LIMIT
    GTEST_SKIP() << "this build reserves more address space than the cap allows";
#endif
    heap_api = &shared_api();
    // The block for 2^31 - 2 levels cannot be had: NaN, before counts or
    // anything else is read.
    EXPECT_TRUE(with_small_heap([] {
        const int32_t n = 2147483646;
        double result = 5.0;
        heap_api->prodrecfunction(&result, nullptr, nullptr, nullptr, &n, nullptr, nullptr);
        return std::isnan(result);
    }));
    // recfun's own frames for such a walk cannot be had either.
    EXPECT_TRUE(with_small_heap([] {
        const int32_t n = 2147483646, counts[1] = {1};
        const double threshold = 0.0;
        return std::isnan(heap_api->recfun(0, 1.0, 1.0, &threshold, nullptr, nullptr, &n,
                                           counts, nullptr, nullptr));
    }));
}

}
