// Score tables' plans: batches run on ScoreWorkers in any order fold into prodsum's bits; batches and results that are not what they claim are refused.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <tarvolo/scores.hpp>

#include "layer/method.h"
#include "layer/registry.h"

namespace {

using tarvolo::Method;
using tarvolo::ScoreTable;
using tarvolo::Tail;
using Levels = std::vector<std::vector<double>>;
using Bytes = std::vector<unsigned char>;
constexpr double inf = std::numeric_limits<double>::infinity();

tarvolo::Options options_of(Method method, Tail tail, unsigned threads)
{
    tarvolo::Options o;
    o.method = method;
    o.tail = tail;
    o.comparison = tarvolo::Comparison::exact;
    o.threads = threads;
    return o;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The plan's batches run on `worker`, last first, each on its own thread.
std::vector<Bytes> run_all(const tarvolo::Plan &plan, const tarvolo::ScoreWorker &worker, unsigned threads)
{
    std::vector<Bytes> results(plan.batches().size());
    std::vector<std::thread> running;
    for (std::size_t b = results.size(); b-- > 0;)
        running.emplace_back([&, b] {
            const Bytes &batch = plan.batches()[b].bytes;
            results[b] = worker.run(batch.data(), batch.size(), options_of(Method::automatic, Tail::upper, threads));
        });
    for (std::thread &t : running)
        t.join();
    return results;
}

// Throws input_error of ErrorKind::wire whose message holds `fragment`.
template <typename F>
void expect_wire_error(F call, const std::string &fragment)
{
    try {
        call();
        ADD_FAILURE() << "nothing refused: " << fragment;
    } catch (const tarvolo::input_error &e) {
        EXPECT_EQ(e.kind(), tarvolo::ErrorKind::wire) << e.what();
        EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
}

// Scores off any lattice: n levels of two random scores, weights 1/2.
ScoreTable coin_flips_of_random_scores(std::size_t n, unsigned seed)
{
    std::mt19937_64 rng(seed);
    Levels scores, weights(n, {0.5, 0.5});
    for (std::size_t l = 0; l < n; ++l)
        scores.push_back({static_cast<double>(rng() >> 11) * 0x1p-53, static_cast<double>(rng() >> 11) * 0x1p-53});
    return ScoreTable::build(scores, weights);
}

// A Poisson-binomial of 200 trials, on a lattice, with tails far below
// binary64's range.
ScoreTable poisson_binomial(std::size_t n)
{
    Levels scores(n, {0, 1}), weights;
    for (std::size_t l = 0; l < n; ++l) {
        const double p = std::ldexp(1.0 + static_cast<double>(l % 7), -9);
        weights.push_back({1 - p, p});
    }
    return ScoreTable::build(scores, weights);
}

TEST(ScorePlan, FoldsIntoProdsumsBits)
{
    const ScoreTable lattice = poisson_binomial(200);
    const ScoreTable scattered = coin_flips_of_random_scores(18, 3);
    // 2^24 combinations: automatic merges {12} alone but meets {-inf, 12}
    // (scores_test.cpp), so that every batch must sum by the plan's choice.
    const ScoreTable choosy = coin_flips_of_random_scores(24, 5);
    struct Case {
        const char *name;
        const ScoreTable &table;
        Method method;
        Method chosen;
        std::vector<double> thresholds;
        bool every_option;  // else, for a table whose trial of merge takes long, the first options alone
    } cases[] = {
        {"lattice, auto", lattice, Method::automatic, Method::merge, {-inf, 0, 1, 2.5, 20, 100, 199.5, 200, inf, NAN},
         true},
        {"lattice, meet", lattice, Method::meet, Method::meet, {-inf, 0, 1, 2.5, 20, 100, 199.5, 200, inf, NAN}, true},
        {"scattered, merge", scattered, Method::merge, Method::merge, {-inf, 2.0, 8.7, NAN, 9.0, 9.3, 16.0, inf},
         true},
        {"scattered, meet", scattered, Method::meet, Method::meet, {-inf, 2.0, 8.7, NAN, 9.0, 9.3, 16.0, inf}, true},
        {"choosy, auto", choosy, Method::automatic, Method::meet, {-inf, 12.0}, false},
    };
    const tarvolo::ScoreOptions every_score_option[] = {{0, false}, {0, true}, {0.25, false}};
    for (const Case &c : cases)
        for (Tail tail : {Tail::upper, Tail::lower})
            for (const tarvolo::ScoreOptions &score_options : every_score_option) {
                if (!c.every_option && &score_options != every_score_option)
                    continue;
                SCOPED_TRACE(std::string(c.name) + (tail == Tail::upper ? ", upper" : ", lower") + ", atol " +
                             std::to_string(score_options.atol) + (score_options.log ? ", log" : ""));
                tarvolo::Options o = options_of(c.method, tail, 1);
                std::vector<std::string> warned;
                o.warning = [&warned](const tarvolo::Warning &w) { warned.push_back(w.message); };
                const std::vector<double> sums = tarvolo::prodsum(c.table, c.thresholds, o, score_options);
                ASSERT_EQ(tarvolo::chosen_method(c.table, c.thresholds, o, score_options), c.chosen);
                for (std::size_t workers : c.every_option ? std::vector<std::size_t>{1, 3, 64}
                                                          : std::vector<std::size_t>{2}) {
                    const tarvolo::Plan plan(c.table, c.thresholds, o, score_options, {workers, 2, false});
                    // Merge is one batch; meet one a worker, or a threshold.
                    const std::size_t expected =
                        c.chosen == Method::merge ? 1 : std::min(workers, c.thresholds.size());
                    ASSERT_EQ(plan.batches().size(), expected) << workers;
                    EXPECT_TRUE(plan.warnings().empty());
                    const tarvolo::ScoreWorker worker(c.table);
                    for (unsigned threads : {1u, 3u}) {
                        std::vector<tarvolo::Warning> after;
                        EXPECT_TRUE(same_bits(plan.fold(run_all(plan, worker, threads), &after), sums))
                            << workers << " workers, " << threads << " threads";
                        ASSERT_EQ(after.size(), warned.size());
                        for (std::size_t k = 0; k < after.size(); ++k)
                            EXPECT_EQ(after[k].message, warned[k]);
                    }
                }
            }
}

// atol moves where a threshold prunes, and so the automatic choice: the
// plan, chosen_method and prodsum choose alike with it.  {12} alone
// prunes half of 2^24 combinations and merges (scores_test.cpp); with
// atol 12 every sum reaches 12 - atol, nothing is pruned, and merge would
// pass its budget of states.
TEST(ScorePlan, ChoosesWithAtolAsProdsumDoes)
{
    const ScoreTable t = coin_flips_of_random_scores(24, 5);
    const std::vector<double> twelve = {12.0};
    const tarvolo::Options automatic = options_of(Method::automatic, Tail::upper, 1);
    EXPECT_EQ(tarvolo::chosen_method(t, twelve, automatic), Method::merge);
    EXPECT_EQ(tarvolo::chosen_method(t, twelve, automatic, {12, false}), Method::meet);
    const std::vector<double> met = tarvolo::prodsum(t, twelve, options_of(Method::meet, Tail::upper, 1), {12, false});
    EXPECT_TRUE(same_bits(tarvolo::prodsum(t, twelve, automatic, {12, false}), met));
    const tarvolo::Plan plan(t, twelve, automatic, {12, false}, {2, 1, false});
    EXPECT_TRUE(same_bits(plan.fold(run_all(plan, tarvolo::ScoreWorker(t), 1)), met));
}

TEST(ScorePlan, NoThresholdsNoBatches)
{
    const ScoreTable t = poisson_binomial(10);
    const tarvolo::Plan plan(t, {}, options_of(Method::meet, Tail::upper, 1), {}, {4, 1, false});
    EXPECT_TRUE(plan.batches().empty());
    EXPECT_TRUE(plan.fold({}).empty());
}

// The sums that doubles do not hold warn once, when folded, for every
// batch at once, in prodsum's words.
TEST(ScorePlan, WarnsWhenFoldedAsProdsumWarns)
{
    for (double weight : {1e300, 1e-200}) {
        const ScoreTable t = ScoreTable::build(Levels(3, {0, 1}), Levels(3, {weight, weight}));
        const std::vector<double> thresholds = {0, 1, 2, 3, 4};
        for (Method method : {Method::merge, Method::meet}) {
            SCOPED_TRACE(weight);
            tarvolo::Options o = options_of(method, Tail::upper, 1);
            std::vector<tarvolo::Warning> warned;
            o.warning = [&warned](const tarvolo::Warning &w) { warned.push_back(w); };
            const std::vector<double> sums = tarvolo::prodsum(t, thresholds, o);
            ASSERT_EQ(warned.size(), 1u);
            const tarvolo::Plan plan(t, thresholds, o, {}, {3, 1, false});
            const std::vector<Bytes> results = run_all(plan, tarvolo::ScoreWorker(t), 1);
            std::vector<tarvolo::Warning> after;
            EXPECT_TRUE(same_bits(plan.fold(results, &after), sums));
            ASSERT_EQ(after.size(), 1u);
            EXPECT_EQ(after[0].kind, tarvolo::Warning::Kind::precision);
            EXPECT_EQ(after[0].message, warned[0].message);
            // In logarithms, nothing to warn of.
            const tarvolo::Plan logs(t, thresholds, o, {0, true}, {3, 1, false});
            after.clear();
            logs.fold(run_all(logs, tarvolo::ScoreWorker(t), 1), &after);
            EXPECT_TRUE(after.empty());
        }
    }
}

TEST(ScorePlan, DigestsNameTablesAndRestoreThem)
{
    const Levels scores = {{0, 1.5}, {-0.0, 2}}, weights = {{0.25, 0.75}, {1, 0}};
    const ScoreTable t = ScoreTable::build(scores, weights);
    // SHA-256 of "tarvolo score table 1", then each array's length and its
    // elements' bits as little-endian words (offsets {0, 2, 4} as 64-bit
    // words), as Python's hashlib forms it: the same on every machine.
    EXPECT_EQ(t.digest(), "769a8a258edc46d37b5215f02531bf4b4ea5d056ee785989450a6948a68a3a62");
    EXPECT_EQ(t.digest(), ScoreTable::build(scores, weights).digest());
    // Any bit of any array, zeros' signs included, and where the levels
    // part, names another table; a level table of the same numbers too.
    Levels other = scores;
    other[1][0] = 0.0;
    EXPECT_NE(t.digest(), ScoreTable::build(other, weights).digest());
    EXPECT_NE(t.digest(), ScoreTable::build(Levels{{0, 1.5, -0.0, 2}}, Levels{{0.25, 0.75, 1, 0}}).digest());
    EXPECT_NE(t.digest(), tarvolo::LevelTable::build(Levels{{1.5, 0}, {2, 0}}, weights).digest());

    const ScoreTable back = ScoreTable::restore(t.offsets(), {t.scores().data(), t.scores().size()},
                                                {t.weights().data(), t.weights().size()}, t.digest());
    EXPECT_EQ(back.digest(), t.digest());
    EXPECT_TRUE(same_bits(back.scores(), t.scores()));
    EXPECT_TRUE(same_bits(back.weights(), t.weights()));
    EXPECT_EQ(back.offsets(), t.offsets());
    std::vector<double> changed = t.weights();
    changed[2] = std::nextafter(changed[2], 2.0);
    expect_wire_error([&] { ScoreTable::restore(t.offsets(), {t.scores().data(), 4}, {changed.data(), 4}, t.digest()); },
                      "not those of the score table they were sent as");
    expect_wire_error([&] { ScoreTable::restore({0, 3, 4}, {t.scores().data(), 4}, {t.weights().data(), 4}, t.digest()); },
                      "not those of the score table they were sent as");
}

TEST(ScorePlan, RefusesBatchesAndResultsThatAreNotWhatTheyClaim)
{
    const ScoreTable t = coin_flips_of_random_scores(12, 1), other = coin_flips_of_random_scores(12, 2);
    const tarvolo::Options o = options_of(Method::meet, Tail::upper, 1);
    const std::vector<double> thresholds = {1, 2, 3, 4, 5, 6};
    const tarvolo::Plan plan(t, thresholds, o, {}, {3, 1, false});
    const tarvolo::ScoreWorker worker(t);
    ASSERT_EQ(plan.batches().size(), 3u);
    const Bytes &batch = plan.batches()[1].bytes;
    const auto run = [](const tarvolo::ScoreWorker &w, const Bytes &b) { return w.run(b.data(), b.size()); };

    // A bit flipped anywhere, the frame cut short or run on.
    for (std::size_t at : {std::size_t{0}, std::size_t{20}, std::size_t{90}, batch.size() - 1}) {
        Bytes flipped = batch;
        flipped[at] ^= 0x10;
        EXPECT_THROW(run(worker, flipped), tarvolo::input_error) << at;
        try {
            run(worker, flipped);
        } catch (const tarvolo::input_error &e) {
            EXPECT_EQ(e.kind(), tarvolo::ErrorKind::wire) << at;
        }
    }
    expect_wire_error([&] { run(worker, Bytes(batch.begin(), batch.end() - 8)); }, "cut short or run on");
    // A batch of another table; a level table's batch, and a score
    // table's batch given to a level table's Worker.
    expect_wire_error([&] { run(tarvolo::ScoreWorker(other), batch); }, "planned for another table");
    const tarvolo::LevelTable level = tarvolo::LevelTable::build(Levels{{2, 1}, {3, 1}}, Levels{{1, 1}, {1, 1}});
    tarvolo::Options level_options = o;
    const tarvolo::Plan level_plan(level, {2.0}, level_options, {1, 1, false});
    expect_wire_error([&] { run(worker, level_plan.batches()[0].bytes); }, "planned for another table");
    expect_wire_error([&] { tarvolo::Worker(level).run(batch.data(), batch.size()); }, "planned for another table");

    // Results: of another batch, of another plan, changed on the way.
    std::vector<Bytes> results = run_all(plan, worker, 1);
    const std::vector<double> sums = plan.fold(results);
    std::vector<Bytes> swapped = results;
    std::swap(swapped[0], swapped[2]);
    expect_wire_error([&] { plan.fold(swapped); }, "is the result of batch 2");
    const tarvolo::Plan again(t, thresholds, o, {}, {3, 1, false});
    expect_wire_error([&] { again.fold(results); }, "another plan");
    std::vector<Bytes> corrupt = results;
    corrupt[1][corrupt[1].size() - 3] ^= 1;
    expect_wire_error([&] { plan.fold(corrupt); }, "checksum fails");
    EXPECT_THROW(plan.fold({results[0], results[1]}), tarvolo::input_error);
    EXPECT_TRUE(same_bits(plan.fold(results), sums));
}

// Frames that name the worker's very table but the other kind of plan
// (written here: no plan makes them) are refused before their body is read.
TEST(ScorePlan, EachKindOfWorkerRunsItsOwnKindOfBatch)
{
    const ScoreTable scores = coin_flips_of_random_scores(4, 7);
    const tarvolo::LevelTable level = tarvolo::LevelTable::build(Levels{{2, 1}, {3, 1}}, Levels{{1, 1}, {1, 1}});
    const Bytes body(64, 0);
    const Bytes level_batch_of_scores = tarvolo::detail::framed(
        tarvolo::detail::batch_tag,
        {tarvolo::detail::row_of(Method::merge).wire_tag, tarvolo::detail::new_plan_id(), 0}, scores.digest(), body);
    expect_wire_error(
        [&] { tarvolo::ScoreWorker(scores).run(level_batch_of_scores.data(), level_batch_of_scores.size()); },
        "a batch of a level table's plan");
    const Bytes score_batch_of_level = tarvolo::detail::framed(
        tarvolo::detail::batch_tag,
        {tarvolo::detail::route_row("scores").wire_tag, tarvolo::detail::new_plan_id(), 0}, level.digest(), body);
    expect_wire_error([&] { tarvolo::Worker(level).run(score_batch_of_level.data(), score_batch_of_level.size()); },
                      "which a Worker of a level table does not run");
}

// A worker's memory limit holds whatever the batch asks, refused as
// prodsum refuses states beyond it.
TEST(ScorePlan, WorkersHoldTheirMemoryLimit)
{
    const ScoreTable t = coin_flips_of_random_scores(16, 4);
    const tarvolo::Options o = options_of(Method::merge, Tail::upper, 1);
    const tarvolo::Plan plan(t, {3.0}, o, {}, {1, 1, false});
    const Bytes &batch = plan.batches()[0].bytes;
    EXPECT_NO_THROW(tarvolo::ScoreWorker(t).run(batch.data(), batch.size()));
    tarvolo::Options small = o;
    small.memory_limit = 4096;
    EXPECT_THROW(tarvolo::prodsum(t, 3.0, small), std::exception);
    EXPECT_THROW(tarvolo::ScoreWorker(t, 4096).run(batch.data(), batch.size()), std::exception);
}

}
