// The registry of methods: every row complete and wired, every name the hosts take the layer's, and the options' limits each of one meaning.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <tarvolo/tarvolo.hpp>

#include "layer/registry.h"
#include "tables.h"

namespace {

using tarvolo::Comparison;
using tarvolo::Method;
using tarvolo::Tail;
using tarvolo::detail::MethodRow;

const tarvolo::Tail tails[] = {Tail::upper, Tail::lower};
const tarvolo::Comparison comparisons[] = {Comparison::single, Comparison::exact};

// Three levels of ties, zeros and a subnormal: small enough that every
// method sums it at once, varied enough that every event passes some.
tarvolo::LevelTable small_table()
{
    return tarvolo::LevelTable::build({{0.5, 0.25, 0.25, 0.0}, {2.0, 1.0, 0x1p-1070}, {0.75, 0.5}},
                                      {{0.25, 0.25, 0.25, 0.25}, {0.5, -0.25, 0.75}, {0.5, 0.5}});
}

tarvolo::Options options_for(Method method, Tail tail, Comparison comparison)
{
    tarvolo::Options o;
    o.method = method;
    o.tail = tail;
    o.comparison = comparison;
    return o;
}

// Every row holds what a method needs: a name, the events it answers, and
// for a method its sums, plan, batch runner and a wire tag of its own; a
// row that keeps something between batches makes it.
TEST(Registry, EveryRowIsComplete)
{
    std::set<std::string> names;
    std::set<uint64_t> tags;
    for (const MethodRow &row : tarvolo::detail::registry()) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(row.name, nullptr);
        EXPECT_FALSE(std::string(row.name).empty());
        EXPECT_TRUE(names.insert(row.name).second) << "two rows share the name";
        ASSERT_NE(row.title, nullptr);
        ASSERT_NE(row.keeps, nullptr);
        EXPECT_NE(row.events & tarvolo::detail::every_event, 0u);
        EXPECT_EQ(row.events & ~unsigned{tarvolo::detail::every_event}, 0u);
        const bool stands_for_others = row.is_method && row.method == Method::automatic;
        if (row.is_method && !stands_for_others) {
            EXPECT_NE(row.sums, nullptr);
            EXPECT_NE(row.plan, nullptr);
            EXPECT_NE(row.run_batch, nullptr);
            EXPECT_NE(row.wire_tag, tarvolo::detail::no_wire_tag);
            EXPECT_TRUE(tags.insert(row.wire_tag).second) << "two rows share the wire tag";
            EXPECT_EQ(tarvolo::detail::row_tagged(row.wire_tag), &row);
        } else {
            // Rows that stand for others, or answer otherwise, have no
            // entry points of level tables; a route whose batches run
            // elsewhere (score tables') has a wire tag of its own, others
            // make no batches: nothing is tagged with them.
            EXPECT_EQ(row.sums, nullptr);
            EXPECT_EQ(row.plan, nullptr);
            EXPECT_EQ(row.run_batch, nullptr);
            if (stands_for_others || std::string(row.name) != "scores") {
                EXPECT_EQ(row.wire_tag, tarvolo::detail::no_wire_tag);
            } else {
                EXPECT_TRUE(tags.insert(row.wire_tag).second) << "two rows share the wire tag";
                EXPECT_EQ(tarvolo::detail::row_tagged(row.wire_tag), &row);
            }
        }
        EXPECT_EQ(row.new_kept != nullptr, std::string(row.keeps) != "nothing");
        if (row.new_kept) {
            EXPECT_NE(row.new_kept(), nullptr);
        }
    }
    // Every value of Method has its row, automatic last among them.
    for (int k = 0; k <= static_cast<int>(Method::automatic); ++k)
        EXPECT_NO_THROW(tarvolo::detail::row_of(static_cast<Method>(k))) << k;
    ASSERT_FALSE(tarvolo::methods().empty());
    EXPECT_EQ(tarvolo::methods().back(), Method::automatic);
    EXPECT_EQ(tarvolo::methods().size(), static_cast<std::size_t>(Method::automatic) + 1);
}

// The names the hosts take are the layer's, and read back as the values.
TEST(Registry, NamesReadBackAsTheirValues)
{
    for (Method m : tarvolo::methods())
        EXPECT_EQ(tarvolo::method_named(tarvolo::name_of(m)), m);
    for (Tail t : tarvolo::tails())
        EXPECT_EQ(tarvolo::tail_named(tarvolo::name_of(t)), t);
    for (Comparison c : tarvolo::comparisons())
        EXPECT_EQ(tarvolo::comparison_named(tarvolo::name_of(c)), c);
    EXPECT_STREQ(tarvolo::name_of(Method::automatic), "auto");
    try {
        tarvolo::method_named("mete");
        ADD_FAILURE() << "a name no method has";
    } catch (const tarvolo::input_error &e) {
        EXPECT_EQ(std::string(e.what()), "method must be \"walk\", \"meet\", \"merge\" or \"auto\", not \"mete\"");
    }
    EXPECT_THROW(tarvolo::tail_named("lowr"), tarvolo::input_error);
    EXPECT_THROW(tarvolo::comparison_named("double"), tarvolo::input_error);
}

// What a row says it answers is what its method answers, by prodsum, by a
// plan whose batches a worker runs, and by answers(): the events it does
// not answer are refused, the others summed, and a plan folds to
// prodsum's bits.
TEST(Registry, RowsAnswerTheEventsTheyName)
{
    const tarvolo::LevelTable t = small_table();
    const std::vector<double> thresholds = {0.1, 0.25, NAN, 1e-300, 2.0};
    for (Method m : tarvolo::methods())
        for (Tail tail : tails)
            for (Comparison comparison : comparisons) {
                SCOPED_TRACE(std::string(tarvolo::name_of(m)) + " " + tarvolo::name_of(tail) + " " +
                             tarvolo::name_of(comparison));
                const tarvolo::Options o = options_for(m, tail, comparison);
                const bool answers = tarvolo::answers(m, tail, comparison);
                if (!answers) {
                    EXPECT_THROW(tarvolo::prodsum(t, thresholds, o), tarvolo::input_error);
                    EXPECT_THROW(tarvolo::Plan(t, thresholds, o, {2, 1, false}), tarvolo::input_error);
                    continue;
                }
                const std::vector<double> sums = tarvolo::prodsum(t, thresholds, o);
                ASSERT_EQ(sums.size(), thresholds.size());
                EXPECT_TRUE(std::isnan(sums[2])) << "a NaN threshold gives NaN";
                const tarvolo::Plan plan(t, thresholds, o, {2, 1, false});
                const tarvolo::Worker worker(t);
                std::vector<std::vector<unsigned char>> results;
                for (const tarvolo::Batch &b : plan.batches())
                    results.push_back(worker.run(b.bytes.data(), b.bytes.size()));
                const std::vector<double> folded = plan.fold(results);
                for (std::size_t k = 0; k < thresholds.size(); ++k)
                    EXPECT_TRUE(same_result(folded[k], sums[k])) << thresholds[k];
            }
}

// A raw table is refused by every method whose row needs a built one,
// before any work, and summed by the others.
TEST(Registry, RawTablesAreRefusedWhereARowNeedsABuiltOne)
{
    const tarvolo::LevelTable raw = tarvolo::LevelTable::raw({2, 2}, {0.5, 0.25, 0.5, 0.25}, {0.5, 0.5, 0.5, 0.5},
                                                             {0.5, 0.5});
    for (Method m : tarvolo::methods()) {
        SCOPED_TRACE(tarvolo::name_of(m));
        const tarvolo::Options o = options_for(m, Tail::upper, Comparison::single);
        if (tarvolo::detail::row_of(m).needs_built)
            EXPECT_THROW(tarvolo::prodsum(raw, 0.1, o), tarvolo::input_error);
        else
            EXPECT_NO_THROW(tarvolo::prodsum(raw, 0.1, o));
    }
    EXPECT_THROW(tarvolo::prodsum_bounds(raw, {0.1}, 1e-3, options_for(Method::automatic, Tail::upper,
                                                                       Comparison::single)),
                 tarvolo::input_error);
    EXPECT_THROW(tarvolo::distribution(raw), tarvolo::input_error);
}

// No option changes another's meaning: the walk's least_leaves_per_task
// leaves meet's sums as they are (meet_few_nodes is meet's own switch),
// and memory_limit only stands in for the methods' own limits left unset.
TEST(Registry, OptionsKeepTheirOwnMeaning)
{
    const tarvolo::LevelTable t = small_table();
    const std::vector<double> thresholds = {0.1, 0.25, 1e-300, 0x1p-149, 2.0};
    for (Tail tail : tails)
        for (Comparison comparison : comparisons) {
            const tarvolo::Options o = options_for(Method::meet, tail, comparison);
            tarvolo::Options unsplit = o;
            unsplit.least_leaves_per_task = 0;
            tarvolo::Options planned = o;
            planned.meet_few_nodes = false;
            const std::vector<double> want = tarvolo::prodsum(t, thresholds, o);
            const std::vector<double> got = tarvolo::prodsum(t, thresholds, unsplit);
            for (std::size_t k = 0; k < thresholds.size(); ++k)
                EXPECT_EQ(bits(got[k]), bits(want[k])) << thresholds[k];
            EXPECT_EQ(tarvolo::prodsum(t, thresholds, planned).size(), thresholds.size());
        }
    // Which way meet takes shows in its reports: a table of few nodes sums
    // its leaves one by one and reports once, one unit a threshold; planned,
    // it counts its lists' and tasks' units.  The walk's split leaves that
    // alone; meet's own switch does not.
    const auto reports = [&](tarvolo::Options o) {
        std::vector<std::pair<std::size_t, std::size_t>> seen;
        o.progress = [&](std::size_t done, std::size_t total) { return seen.emplace_back(done, total), true; };
        tarvolo::prodsum(t, thresholds, o);
        return seen;
    };
    const tarvolo::Options meet = options_for(Method::meet, Tail::upper, Comparison::single);
    tarvolo::Options unsplit = meet, planned = meet;
    unsplit.least_leaves_per_task = 0;
    planned.meet_few_nodes = false;
    const auto one_by_one = reports(meet);
    ASSERT_EQ(one_by_one.size(), 1u);
    EXPECT_EQ(one_by_one[0].second, thresholds.size());
    EXPECT_EQ(reports(unsplit), one_by_one);
    EXPECT_NE(reports(planned), one_by_one);
    // A limit outside its bounds is refused, naming it.
    tarvolo::Options bad = options_for(Method::walk, Tail::upper, Comparison::single);
    for (double leaves : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
        bad.least_leaves_per_task = leaves;
        try {
            tarvolo::prodsum(t, 0.1, bad);
            ADD_FAILURE() << leaves;
        } catch (const tarvolo::input_error &e) {
            EXPECT_NE(std::string(e.what()).find("least_leaves_per_task"), std::string::npos) << e.what();
        }
    }
    // merge's own limit refuses where memory_limit is left 0, and a
    // memory_limit that its own limit overrides does not.
    tarvolo::Options merge = options_for(Method::merge, Tail::upper, Comparison::exact);
    merge.merge_state_bytes = 1;
    EXPECT_THROW(tarvolo::prodsum(t, 0.1, merge), tarvolo::input_error);
    merge.merge_state_bytes = 0;
    merge.memory_limit = 1;
    EXPECT_THROW(tarvolo::prodsum(t, 0.1, merge), tarvolo::input_error);
    merge.merge_state_bytes = std::size_t{1} << 20;
    EXPECT_NO_THROW(tarvolo::prodsum(t, 0.1, merge));
}

}
