// The module's prefix sums in each register width against the sequential
// loop: every length to 300 and some long ones, every alignment of input
// and output within a 64-byte line, entries that wrap the running sum.
//
// Built with the module's source, not loaded: the width is chosen inside
// the module, by the processor and the length, and these tests force each
// width that the processor has on every length.  The input ends where its
// allocation does, so that AddressSanitizer and valgrind see any read past
// it; the cells on both sides of the output must keep what they held.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "../src/cpu.h"
#include "../src/prefix_sums.h"
#include "random_tables.h"
#include "reference_model.h"

namespace {

using tarvolo::Vectors;

constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();
constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();

// Cells of int32 starting at `phase` cells past a 64-byte boundary, in an
// allocation that ends right after them.
class Cells {
public:
    Cells(int32_t phase, int32_t count)
        : block_(static_cast<int32_t *>(::operator new(sizeof(int32_t) * (phase + count),
                                                         std::align_val_t(64)))),
          start_(block_ + phase)
    {
    }
    ~Cells() { ::operator delete(block_, std::align_val_t(64)); }
    Cells(const Cells &) = delete;
    Cells &operator=(const Cells &) = delete;
    int32_t *block() const { return block_; }
    int32_t *start() const { return start_; }

private:
    int32_t *block_, *start_;
};

// Entries of every kind the counts may hold: any int32, the extremes and
// their neighbours (so that the running sum wraps often, both ways), small
// counts as level tables have them.
int32_t any_entry(Draw &d)
{
    static const int32_t extremes[] = {int32_min, int32_min + 1, -1, 0, 1, int32_max - 1, int32_max};
    switch (d.below(3)) {
    case 0:
        return extremes[d.below(sizeof extremes / sizeof extremes[0])];
    case 1:
        return static_cast<int32_t>(d.below(100));
    default:
        return static_cast<int32_t>(d.next());
    }
}

std::vector<int32_t> draw_entries(Draw &d, int32_t count)
{
    std::vector<int32_t> x(count);
    for (int32_t &v : x)
        v = any_entry(d);
    return x;
}

// The sums of x, sums[i] = x[0] + ... + x[i], from the model's loop.
std::vector<int32_t> sequential_sums(const std::vector<int32_t> &x)
{
    const int32_t count = static_cast<int32_t>(x.size());
    std::vector<int32_t> out(x.size() + 1);
    model::cumsum(x.data(), &count, out.data());
    return std::vector<int32_t>(out.begin() + 1, out.end());
}

const int32_t guard_value = 0x5A5A5A5A;

// running_sums in `width` on x copied to input phase `in_phase`, into an
// output at phase `out_phase` between guard cells: the sums, and whether
// the guards and the input stayed as they were.
void expect_sums(Vectors width, const std::vector<int32_t> &x, const std::vector<int32_t> &want,
                 int32_t in_phase, int32_t out_phase)
{
    const int32_t count = static_cast<int32_t>(x.size());
    const int32_t guards_after = 16;
    Cells in(in_phase, count), out(16 + out_phase, count + guards_after);
    std::copy(x.begin(), x.end(), in.start());
    std::fill(out.block(), out.start() + count + guards_after, guard_value);
    tarvolo::running_sums(width, in.start(), count, out.start());
    ASSERT_TRUE(std::equal(x.begin(), x.end(), in.start())) << "input changed";
    ASSERT_TRUE(std::all_of(out.block(), out.start(), [](int32_t c) { return c == guard_value; }))
        << "written before the output";
    ASSERT_TRUE(std::all_of(out.start() + count, out.start() + count + guards_after,
                            [](int32_t c) { return c == guard_value; }))
        << "written past the output";
    ASSERT_TRUE(std::equal(want.begin(), want.end(), out.start()))
        << "count " << count << ", input phase " << in_phase << ", output phase " << out_phase;
}

struct Width {
    Vectors vectors;
    const char *name;
};

void PrintTo(const Width &w, std::ostream *os) { *os << w.name; }

const Width widths[] = {
    {Vectors::sse2, "sse2"},
    {Vectors::avx, "avx"},
    {Vectors::avx512f, "avx512f"},
};

class PrefixSums : public ::testing::TestWithParam<Width> {
protected:
    void SetUp() override
    {
        if (GetParam().vectors > tarvolo::widest_vectors())
            GTEST_SKIP() << "this processor cannot run " << GetParam().name;
    }
};

TEST_P(PrefixSums, EveryShortLengthAtEveryAlignment)
{
    Draw d(11);
    for (int32_t count = 0; count <= 300; ++count) {
        const std::vector<int32_t> x = draw_entries(d, count), want = sequential_sums(x);
        for (int32_t in_phase = 0; in_phase < 16; ++in_phase)
            for (int32_t out_phase = 0; out_phase < 16; ++out_phase)
                ASSERT_NO_FATAL_FAILURE(expect_sums(GetParam().vectors, x, want, in_phase, out_phase));
    }
}

// Lengths around the wide loops' steps and the streaming threshold.
TEST_P(PrefixSums, LongLengths)
{
    Draw d(12);
    for (const int32_t count : {4096 + 31, 65536 + 17, (1 << 20) - 1, (1 << 20) + 33}) {
        const std::vector<int32_t> x = draw_entries(d, count), want = sequential_sums(x);
        for (const int32_t in_phase : {0, 5, 15})
            for (const int32_t out_phase : {0, 1, 15})
                ASSERT_NO_FATAL_FAILURE(expect_sums(GetParam().vectors, x, want, in_phase, out_phase));
    }
}

// Every entry the largest, or the smallest: the sum wraps every second
// step, or on every other one, in every lane.
TEST_P(PrefixSums, ExtremesThroughout)
{
    for (const int32_t entry : {int32_max, int32_min, -1})
        for (const int32_t count : {1, 15, 16, 17, 31, 32, 33, 64, 257, 10000}) {
            const std::vector<int32_t> x(count, entry), want = sequential_sums(x);
            ASSERT_NO_FATAL_FAILURE(expect_sums(GetParam().vectors, x, want, 3, 7));
        }
}

// A count of 0 or less reads and writes nothing: null arrays would fault.
TEST_P(PrefixSums, NothingForCountsOfZeroAndBelow)
{
    for (const int32_t count : {0, -1, -4, int32_min})
        tarvolo::running_sums(GetParam().vectors, nullptr, count, nullptr);
}

INSTANTIATE_TEST_SUITE_P(, PrefixSums, ::testing::ValuesIn(widths),
                         [](const auto &info) { return std::string(info.param.name); });

// The entry that chooses the width: out[0] first, then the sums, for
// lengths on both sides of the streaming threshold.
TEST(PrefixSumsChosen, MatchTheSequentialLoop)
{
    Draw d(13);
    for (const int32_t count : {-7, 0, 1, 300, (1 << 20) - 1, 1 << 20, (1 << 20) + 45}) {
        const std::vector<int32_t> x = draw_entries(d, std::max(count, 0));
        std::vector<int32_t> want(x.size() + 2, guard_value), got(x.size() + 2, guard_value);
        model::cumsum(x.data(), &count, want.data());
        tarvolo::prefix_sums(x.data(), &count, got.data());
        ASSERT_EQ(got, want) << "count " << count;
    }
}

}
