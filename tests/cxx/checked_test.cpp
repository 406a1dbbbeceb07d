// The module's routines behind extent checks: inconsistent arrays refused, consistent ones passed through.
#include <gtest/gtest.h>

#include <limits>

#include <tarvolo/tarvolo.hpp>
#include <tarvolo.h>

#include "tables.h"

namespace {

using tarvolo::Doubles;

// The view carries the vector's own length, so an array too short for its counts reaches the
// checks as short.
Doubles view(const std::vector<double> &v) { return {v.data(), v.size()}; }

// One case, run through checked_call and, where it is to be accepted, module_call too. Level
// matters only to recfun; both functions fix the threshold at 0.5 and recfun's starting products
// at 1.0.
struct Call {
    const char *name;
    std::vector<int32_t> counts, offsets;  // offsets empty: prodrecfunction
    int32_t level;
    std::vector<double> values, weights, bounds;
    const char *refusal;  // nullptr: accepted
};

double checked_call(const Call &c)
{
    if (c.offsets.empty())
        return tarvolo::checked::prodrecfunction(0.5, view(c.values), view(c.weights), c.counts, view(c.bounds));
    return tarvolo::checked::recfun(c.level, 1.0, 1.0, 0.5, view(c.values), view(c.weights), c.counts,
                                    c.offsets, view(c.bounds));
}

// The module gets bare pointers and the number of levels, no array lengths, so call this only for
// cases whose refusal is null: an inconsistent one could read outside its vectors.
double module_call(const Call &c)
{
    const int32_t n = static_cast<int32_t>(c.counts.size());
    const double threshold = 0.5;
    if (c.offsets.empty()) {
        double r;
        ::prodrecfunction(&r, &threshold, c.values.data(), c.weights.data(), &n, c.counts.data(), c.bounds.data());
        return r;
    }
    return ::recfun(c.level, 1.0, 1.0, &threshold, c.values.data(), c.weights.data(), &n, c.counts.data(),
                    c.offsets.data(), c.bounds.data());
}

TEST(Checked, ProductSumsReadOnlyInsideTheirArrays)
{
    const std::vector<double> three = {1, 0.75, 0.5}, four = {1, 0.75, 0.5, 1}, bounds = {0, 1, 1};
    const int32_t most = std::numeric_limits<int32_t>::max();
    // With counts {2, 2}, level 1 starts at offset 2 and needs entries 2 and 3, one more than a
    // three-entry array has. In {2, 0, 9} the empty level 1 keeps the 9 items from being reached,
    // so three entries suffice. The wrapping counts add up to 2^32, which is 0 in 32 bits, so a
    // check of a wrapped total would let them through.
    const std::vector<Call> calls = {
        {"consistent", {2, 2}, {}, 0, four, four, {0, 1}, nullptr},
        {"values short", {2, 2}, {}, 0, three, four, {0, 1}, "level 1: its 2 items from offset 2 reach past the end of values (3 entries)"},
        {"weights short", {2, 2}, {}, 0, four, three, {0, 1}, "level 1: its 2 items from offset 2 reach past the end of weights (3 entries)"},
        {"bounds short", {2, 2}, {}, 0, four, four, {0}, "bounds has 1 entries but the table has 2 levels"},
        {"no levels", {}, {}, 0, four, four, {}, "counts is empty: a table has at least one level"},
        {"one level, no bounds", {3}, {}, 0, three, three, {}, nullptr},
        {"past a level without items", {2, 0, 9}, {}, 0, three, three, bounds, nullptr},
        {"negative count", {-1}, {}, 0, {}, {}, {}, nullptr},
        {"counts that wrap", {most, most, 2}, {}, 0, four, four, bounds, "level 0: its 2147483647 items from offset 0 reach past the end of values (4 entries)"},
        {"recfun", {2, 2}, {2, 0}, 0, four, four, {0, 1}, nullptr},
        {"recfun at the last level", {2, 2}, {0, 1}, 1, three, three, {}, nullptr},
        {"recfun level below 0", {2, 2}, {0, 2}, -1, four, four, {0, 1}, "level -1 is not one of the table's 2 levels"},
        {"recfun level past the last", {2, 2}, {0, 2}, 2, four, four, {0, 1}, "level 2: not one of the table's 2 levels"},
        {"recfun offsets short", {2, 2}, {0}, 0, four, four, {0, 1}, "offsets has 1 entries but the table has 2 levels"},
        {"recfun negative offset", {2, 2}, {0, -1}, 0, four, four, {0, 1}, "level 1: its 2 items from offset -1 start before the arrays"},
        {"recfun offset past the end", {2, 2}, {0, 3}, 0, four, four, {0, 1}, "level 1: its 2 items from offset 3 reach past the end of values (4 entries)"},
    };
    for (const Call &c : calls) {
        if (!c.refusal) {
            EXPECT_TRUE(same_result(checked_call(c), module_call(c))) << c.name;
            continue;
        }
        try {
            checked_call(c);
            // A non-fatal failure, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const tarvolo::input_error &e) {
            EXPECT_STREQ(e.what(), c.refusal) << c.name;
        }
    }
}

TEST(Checked, ArrayRoutines)
{
    // Each entry is the total before its item, with the full total last: 0, 5, 5 - 7 = -2, -2 + 4
    // = 2. The result is one longer than the input.
    EXPECT_EQ(tarvolo::checked::cumsum({5, -7, 4}), (std::vector<int32_t>{0, 5, -2, 2}));
    EXPECT_EQ(tarvolo::checked::cumsum({}), (std::vector<int32_t>{0}));
    const std::vector<double> x = {1e16, 1.0, -1e16};
    // Added left to right, 1e16 + 1.0 rounds back to 1e16, leaving +0.0; a reordered or
    // compensated sum could give 1. Comparing bits also tells +0.0 from -0.0.
    EXPECT_EQ(bits(tarvolo::checked::sum(view(x))), bits(0.0));
    EXPECT_EQ(bits(tarvolo::checked::sum({nullptr, 0})), bits(0.0));
    // A count beyond int32 is refused before anything is read.
    const double one = 1;
    // 2^31 is one more than int32 holds, and only one double stands behind the pointer.
    EXPECT_THROW(tarvolo::checked::sum({&one, std::size_t{1} << 31}), tarvolo::input_error);
}

}
