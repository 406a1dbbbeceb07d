// Tables built from items: what is refused and why, what is accepted, and how it is laid out.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include <tarvolo/tarvolo.hpp>

#include "brute_force.h"
#include "tables.h"
#include "walk_options.h"

namespace {

using tarvolo::LevelTable;
using Levels = std::vector<std::vector<double>>;
constexpr std::size_t none = tarvolo::input_error::npos;
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

struct Refusal {
    const char *name;
    Levels values, weights;
    std::size_t level, item;
    const char *message;  // what() starts with it
};

TEST(BuildTable, RefusesWhatThePruningCannotTake)
{
    const std::vector<Refusal> cases = {
        {"no levels", {}, {}, none, none, "the list of levels is empty"},
        {"lengths differ", {{1}, {1, 2, 3}}, {{1}, {1, 1}}, 1, 2, "level 1, item 2: 3 values but 2 weights"},
        {"fewer values", {{1}, {}}, {{1}, {1}}, 1, 0, "level 1, item 0: 0 values but 1 weights"},
        {"NaN value", {{1, 2}, {3, nan}}, {{1, 1}, {1, 1}}, 1, 1, "level 1, item 1: the value is NaN"},
        {"infinite value", {{inf}}, {{1}}, 0, 0, "level 0, item 0: the value is infinite"},
        {"negative value", {{1, -0.5}}, {{1, 1}}, 0, 1, "level 0, item 1: the value is negative (-0.5"},
        {"-infinity", {{2}, {4, -inf}}, {{1}, {1, 1}}, 1, 1, "level 1, item 1: the value is infinite"},
        {"bound beyond binary64", {{1e-200}, {1e200}, {1e200}}, {{1}, {1}, {1}}, 1, none,
         "level 1: the bound factor of this level and the levels after it, the product of their "
         "largest values widened by the margin for the walk's roundings (about 2^1329), lies beyond "
         "binary64's range"},
        // 1 * DBL_MAX is exact: the walk's products stay finite, but no
        // bound with its margin does.
        {"the bound's margin beyond binary64", {{1}, {DBL_MAX}}, {{1}, {1}}, 1, none,
         "level 1: the bound factor of this level and the levels after it, the product of their "
         "largest values widened by the margin for the walk's roundings (about 2^1024), lies beyond "
         "binary64's range"},
        {"products that overflow", {{1}, {1e200}, {1e200}}, {{1}, {1}, {1}}, 2, none,
         "level 2: the largest values of this level and the levels before it multiply to about "
         "2^1329, beyond binary64's range: the walk's value products would overflow"},
        {"overflow, then tiny values", {{1e200, 5e-324}, {1e300, 1e200, 0.0, 2.0, 0.0}, {5e-324, 1e-300}, {5e-324, 0.0}},
         {{1, 1}, {1, 1, 1, 1, 1}, {1, 1}, {1, 1}}, 1, none,
         "level 1: the largest values of this level and the levels before it multiply to about 2^1661"},
    };
    for (const Refusal &c : cases) {
        try {
            LevelTable::build(c.values, c.weights);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const tarvolo::input_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
            EXPECT_EQ(e.level(), c.level) << c.name;
            EXPECT_EQ(e.item(), c.item) << c.name;
        }
    }
}

TEST(BuildTable, MessagesCountFromTheHostsFirstIndex)
{
    try {
        LevelTable::build({{1, 2}, {3, nan}}, {{1, 1}, {1, 1}});
        FAIL() << "accepted";
    } catch (const tarvolo::input_error &e) {
        EXPECT_EQ(e.message(1).rfind("level 2, item 2: the value is NaN", 0), 0u) << e.message(1);
        EXPECT_EQ(e.detail().rfind("the value is NaN", 0), 0u);
    }
    try {
        LevelTable::build({{1}}, {{1}, {1}});
        FAIL() << "accepted";
    } catch (const tarvolo::input_error &e) {
        EXPECT_STREQ(e.what(), "1 levels of values but 2 levels of weights");
        EXPECT_EQ(e.message(1), e.what());
    }
}

// Sizes are checked before any item is read, so that a host's claim of
// more items than int32 holds is refused without touching them.
TEST(BuildTable, RefusesMoreItemsThanInt32Holds)
{
    const double one = 1;
    const std::size_t most = std::numeric_limits<int32_t>::max();
    const tarvolo::Doubles huge{&one, most + 1}, half{&one, most / 2 + 1}, single{&one, 1};
    const struct {
        std::vector<tarvolo::Doubles> levels;  // values and weights alike
        std::size_t level, item;
    } cases[] = {
        {{huge}, 0, most},
        {{single, half, half}, 2, most - 1 - (most / 2 + 1)},
    };
    for (const auto &c : cases) {
        try {
            LevelTable::build(c.levels, c.levels);
            ADD_FAILURE() << "accepted";
        } catch (const tarvolo::input_error &e) {
            EXPECT_EQ(e.level(), c.level) << e.what();
            EXPECT_EQ(e.item(), c.item) << e.what();
        }
    }
}

TEST(BuildTable, SortsEachLevelStablyAndCarriesTheWeights)
{
    const LevelTable t = LevelTable::build({{1, 3, 2, 3, 0, -0.0}, {}, {5}},
                                           {{10, 30, 20, 31, 0.5, -1}, {}, {nan}});
    EXPECT_TRUE(t.built());
    EXPECT_EQ(t.counts(), (std::vector<int32_t>{6, 0, 1}));
    EXPECT_EQ(t.offsets(), (std::vector<int32_t>{0, 6, 6, 7}));
    const std::vector<double> values = {3, 3, 2, 1, 0, -0.0, 5};
    const std::vector<double> weights = {30, 31, 20, 10, 0.5, -1, nan};
    ASSERT_EQ(t.values().size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(bits(t.values()[i]), bits(values[i])) << i;
        EXPECT_TRUE(same_result(t.weights()[i], weights[i])) << i;
    }
    // A level without items: every sum is +0.0.
    EXPECT_EQ(bits(tarvolo::prodsum(t, -inf, walk_options())), bits(0.0));
}

// The bounds cover the exact products of the level maxima, however they
// round, and stay finite where those products do.
TEST(BuildTable, BoundsCoverTheMaximaAndStayFinite)
{
    const LevelTable t = LevelTable::build({{0.5}, {0x1.fffffffffffffp-1, 0.25}, {3}, {1e-300}, {1e299}},
                                           {{1}, {1, 1}, {1}, {1}, {1}});
    const std::vector<double> &b = t.bounds();
    EXPECT_GE(b[4], 1e299);
    EXPECT_GE(b[3], 1e-300 * 1e299);
    EXPECT_GT(b[2], 3 * 0.1);
    EXPECT_GT(b[1], b[2]);
    for (std::size_t l = 1; l < b.size(); ++l)
        EXPECT_TRUE(std::isfinite(b[l]) && b[l] > 0) << l;
    // A level of zeros below: any positive bound will do, and none may be
    // 0 or infinite, which would make 0 * bound or infinity * bound a NaN.
    const LevelTable zeros = LevelTable::build({{1e150}, {1e150, 0}, {0, 0}}, {{1}, {1, 2}, {3, 4}});
    for (std::size_t l = 1; l < 3; ++l)
        EXPECT_TRUE(std::isfinite(zeros.bounds()[l]) && zeros.bounds()[l] > 0) << l;
}

// Runs of consecutive level maxima whose products stay below 1e300 are
// always accepted, also where products underflow or overflow on the way.
TEST(BuildTable, AcceptsMaximaWhoseRunsStayBelow1e300)
{
    const std::vector<Levels> tables = {
        {{1e299}, {1}, {1e-300}, {1e299}},
        {{1e150, 1}, {1e149, 2}, {0.5}},
        {{1e-200}, {1e-200}, {1e299}, {1e-300}, {1e299}},
        {{0x1p-1074}, {1e299}},
        {{0}, {0}, {1e299}},
        // Steps by powers of two are exact: the largest double times 1 and 2^-1.
        {{DBL_MAX}, {1.0}, {0.5}, {1.0}},
        // Steps by 1.0 are exact, so they need no room for underflow.
        {{0.5}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1},
         {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1e299}},
    };
    for (const Levels &values : tables) {
        Levels weights;
        for (const auto &level : values)
            weights.emplace_back(level.size(), 1.0);
        EXPECT_NO_THROW(LevelTable::build(values, weights)) << values.size() << " levels";
    }
}

}
