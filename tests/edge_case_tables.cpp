// The documented edge cases of every routine, with their exact results.
#include "edge_case_tables.h"

#include <climits>
#include <cmath>
#include <limits>

namespace {

// Holds fixed inputs with their exact results for the four routines, one list for each. Each list
// is a function-local static, built on the first call and then shared, so the references handed
// out stay valid while the tests run. The expected values assume rounding to nearest: in another
// mode, some of the sums would differ in their last bit or in the sign of zero.
const double inf = std::numeric_limits<double>::infinity();
const double not_a_number = std::numeric_limits<double>::quiet_NaN();
// From 2^53 on, doubles are 2 apart, so 2^53 + 1 rounds back to 2^53. That makes the summation
// order visible: in "sums grouped by call" the inner sums are 2^53 and -2^53, which cancel to 0,
// while one running total over all four terms would end at -1.
const double two53 = 9007199254740992.0;

}

// An item passes if its product, times the next level's bound where there is one, reaches the
// threshold after both are rounded to binary32; the first failure ends its level. In "two levels"
// with threshold 5, 4 * 3 = 12 passes the bound test, then 4 * 3 adds 0.5 * 0.25 and 4 * 1 fails.
// The item 2 passes with 2 * 3 = 6 and adds another 0.125, giving 0.25.
const std::vector<ProductCase> &product_cases()
{
    // bounds[0] is never read; it is filled with NaN to show that.
    static const std::vector<ProductCase> cases = {
        {"one level, stop at the first fail",
         {{3}, {5, 3, 1}, {0.5, 0.25, 0.125}, {}, 2}, 0.75},
        {"first item fails, later ones are not tried",
         {{3}, {1, 5, 3}, {0.5, 0.25, 0.125}, {}, 2}, 0.0},
        {"two levels",
         {{2, 2}, {4, 2, 3, 1}, {0.5, 0.5, 0.25, 0.75}, {not_a_number, 3}, 5}, 0.25},
        {"bound test stops level 0",
         {{2, 2}, {4, 2, 3, 1}, {0.5, 0.5, 0.25, 0.75}, {not_a_number, 1}, 5}, 0.0},
        {"three levels",
         {{2, 2, 2}, {3, 2, 2, 1, 4, 1}, {0.5, 0.5, 0.5, 0.5, 0.25, 0.75}, {not_a_number, 8, 4}, 10}, 0.1875},
        {"value below the threshold that rounds to the same binary32",
         {{1}, {1.0}, {2.0}, {}, 1 + std::ldexp(1.0, -30)}, 2.0},
        {"threshold one binary32 step above the value",
         {{1}, {1.0}, {2.0}, {}, 1 + std::ldexp(1.0, -23)}, 0.0},
        {"-0.0 and a threshold that rounds to +0.0 compare equal",
         {{1}, {-std::ldexp(1.0, -170)}, {3.0}, {}, std::ldexp(1.0, -160)}, 3.0},
        {"NaN threshold fails every test",
         {{3}, {5, 3, 1}, {0.5, 0.25, 0.125}, {}, not_a_number}, 0.0},
        {"-infinity threshold passes negative products",
         {{2}, {1, -3}, {0.5, 0.25}, {}, -inf}, 0.75},
        {"both sides round to +infinity",
         {{1}, {std::ldexp(1.0, 130)}, {1.0}, {}, std::ldexp(1.0, 131)}, 1.0},
        {"zero times an infinite bound is NaN and fails",
         {{1, 1}, {0, 0}, {1, 1}, {not_a_number, inf}, -1}, 0.0},
        {"left-to-right summation order",
         {{3}, {3, 2, 1}, {1.0, two53, -two53}, {}, 0}, 0.0},
        {"sums grouped by call",
         {{2, 2}, {2, 1, 2, 1}, {1, -1, two53, 1}, {not_a_number, 2}, 0.5}, 0.0},
        {"last level without items",
         {{2, 0}, {4, 2}, {0.5, 0.5}, {not_a_number, 1}, 1}, 0.0},
        {"first level with a negative count reads nothing else",
         {{-3, 2}, {}, {}, {}, 1}, 0.0},
        {"middle level without items",
         {{1, 0, 2}, {1, 1, 1}, {1, 1, 1}, {not_a_number, 1, 1}, 0.5}, 0.0},
        {"NaN weight is carried into the sum",
         {{2}, {1, 1}, {not_a_number, 1}, {}, 0.5}, not_a_number},
    };
    return cases;
}

const std::vector<RecfunCase> &recfun_cases()
{
    // The second member of each call gives the index where each level's items start. With {2, 2,
    // 0} both levels read the items 3 and 1: only 3 * 3 = 9 reaches 5, so the result is 0.25 *
    // 0.25 = 0.0625.
    static const LevelTable two_levels = {{2, 2}, {4, 2, 3, 1}, {0.5, 0.5, 0.25, 0.75}, {not_a_number, 3}, 5};
    static const std::vector<RecfunCase> cases = {
        {"last level with starting products", {two_levels, {0, 2, 4}, 1, 4.0, 0.5}, 0.125},
        {"from level 0", {two_levels, {0, 2, 4}, 0, 1.0, 1.0}, 0.25},
        {"levels that share items", {two_levels, {2, 2, 0}, 0, 1.0, 1.0}, 0.0625},
    };
    return cases;
}

const std::vector<CumsumCase> &cumsum_cases()
{
    // The output is a leading 0 and then one running total per count. A count of zero or less
    // writes just the 0, so the 8 in the second cell survives. Totals wrap in two's complement:
    // INT_MAX + 1 gives INT_MIN.
    static const std::vector<CumsumCase> cases = {
        {{3, 0, 2}, 3, {9, 9, 9, 9}, {0, 3, 3, 5}},
        {{7}, 1, {9, 9}, {0, 7}},
        {{}, 0, {9, 8}, {0, 8}},
        {{}, -4, {9, 8}, {0, 8}},
        {{}, INT_MIN, {9}, {0}},
        {{5, -7, 4}, 3, {9, 9, 9, 9}, {0, 5, -2, 2}},
        {{INT_MAX, 1}, 2, {9, 9, 9}, {0, INT_MAX, INT_MIN}},
        {{INT_MIN, -1}, 2, {9, 9, 9}, {0, INT_MIN, INT_MAX}},
    };
    return cases;
}

const std::vector<SumCase> &sum_cases()
{
    // Adding starts from +0.0, so a lone -0.0 gives +0.0, and runs left to right in binary64: 1e16
    // + 1 rounds to 1e16, and an overflow to infinity is not undone by a later -1e308. With n = 2
    // the third item, 4.0, is ignored.
    static const std::vector<SumCase> cases = {
        {{1.5, 2.25, -0.75}, 3, 3.0},
        {{}, 0, 0.0},
        {{}, -2, 0.0},
        {{}, INT_MIN, 0.0},
        {{1.0, 2.0, 4.0}, 2, 3.0},
        {{-0.0}, 1, 0.0},
        {{-1.0, 1.0}, 2, 0.0},
        {{0.1, 0.2, 0.3}, 3, 0x1.3333333333334p-1},
        {{0.3, 0.2, 0.1}, 3, 0x1.3333333333333p-1},
        {{1e16, 1.0, -1e16}, 3, 0.0},
        {{1e16, -1e16, 1.0}, 3, 1.0},
        {{1e308, 1e308}, 2, inf},
        {{1e308, 1e308, -1e308}, 3, inf},
    };
    return cases;
}
