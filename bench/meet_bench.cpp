// Speed of meet in the middle against the split walk, both on every core, and how each grows with the levels (merge's own figures: merge_bench.cpp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <tarvolo/tarvolo.hpp>

#include "best_of.h"
#include "layer/front.h"
#include "skewed.h"

namespace {

using Clock = std::chrono::steady_clock;
using Levels = std::vector<std::vector<double>>;

// Compares the meet method with the walk on a list of workloads, follows both as levels are added,
// sets the automatic choice beside the methods it picks from, and ends with the merge benchmark.
// main checks that walk and meet agree before it times a workload, then runs the registered
// benchmarks and keeps their best times by name. The level study that follows also writes a JSON
// file, and its twelve-level walk time fills the row of the workload whose walk is not
// benchmarked. Registered times are in milliseconds and hand-timed ones in seconds, so the two are
// converted where they meet.
tarvolo::LevelTable uniform(int nlevels, int items)
{
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    Levels values(static_cast<std::size_t>(nlevels)), weights(static_cast<std::size_t>(nlevels));
    for (auto l = 0u; l < values.size(); ++l)
        for (int i = 0; i < items; ++i) {
            // Maps the draw to values from 0.35 up to 1. The value is drawn before the weight, and
            // that order is part of what the seed reproduces.
            values[l].push_back(0.35 + 0.65 * u(rng));
            weights[l].push_back(u(rng));
        }
    return tarvolo::LevelTable::build(values, weights);
}

// The name does more than label: it is the key for the best times, and its opening words select
// the repetitions and the target in main.
struct Workload {
    std::string name;
    tarvolo::LevelTable table;
    double threshold;
    bool time_the_walk;  // false: estimated from a sample of its tasks
};

std::vector<Workload> &workloads()
{
    // Built once and not resized afterwards, because the registered benchmarks hold pointers to
    // its elements.
    static std::vector<Workload> w = [] {
        std::vector<Workload> out;
        out.push_back({"skewed 10x20 at 1e-3", skewed(10, 20), 1e-3, true});
        // Must stay the same table and threshold as the twelve-level row of the study in main,
        // which supplies its walk time.
        out.push_back({"skewed 12x16 at 1e-5", skewed(12, 16), 1e-5, false});
        // Walks of under a millisecond.
        out.push_back({"tiny 1x3 at 2", tarvolo::LevelTable::build(Levels{{5, 3, 1}}, Levels{{0.5, 0.25, 0.125}}), 2,
                       true});
        out.push_back({"skewed 4x4 at 0.1", skewed(4, 4), 0.1, true});
        out.push_back({"uniform 6x10 at 0.15", uniform(6, 10), 0.15, true});
        out.push_back({"skewed 8x8 at 0.05", skewed(8, 8), 0.05, true});
        out.push_back({"skewed 20x4 at 0.01", skewed(20, 4), 0.01, true});
        out.push_back({"skewed 3x100 at 0.01", skewed(3, 100), 0.01, true});
        out.push_back({"skewed 6x10 at 0.01", skewed(6, 10), 0.01, true});
        return out;
    }();
    return w;
}

double sum(const Workload &w, tarvolo::Method method)
{
    tarvolo::Options options;
    options.comparison = tarvolo::Comparison::single;  // the walk's test, which the figures are of
    options.method = method;
    return tarvolo::prodsum(w.table, w.threshold, options);
}

void run(benchmark::State &state, const Workload *w, tarvolo::Method method)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(sum(*w, method));
}

double seconds_of(const std::function<void()> &f)
{
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The qualifying combinations of a table, counted by the meet itself with
// every weight 1: each weight product is then 1, and the sum their number.
double qualifying(const tarvolo::LevelTable &t, double threshold)
{
    std::vector<std::vector<double>> values, ones;
    for (std::size_t l = 0; l < t.counts().size(); ++l) {
        const auto first = t.values().begin() + t.offsets()[l];
        values.emplace_back(first, first + t.counts()[l]);
        ones.emplace_back(static_cast<std::size_t>(t.counts()[l]), 1.0);
    }
    tarvolo::Options options;
    options.comparison = tarvolo::Comparison::single;  // the walk's test, which the figures are of
    options.method = tarvolo::Method::meet;
    return tarvolo::prodsum(tarvolo::LevelTable::build(values, ones), threshold, options);
}

double best_seconds(int repetitions, const std::function<void()> &f)
{
    // Keeps the least time, as interruptions can only lengthen a run.
    double best = INFINITY;
    for (int r = 0; r < repetitions; ++r)
        best = std::min(best, seconds_of(f));
    return best;
}

// Method::automatic beside each method it chooses from, best of 7 runs
// each (3 for meet where it takes seconds), on the workloads above, a
// binomial's whole tail and dice: the target is auto within 1.2 times the
// fastest.  merge takes part where it ends within 64 MiB of states; the
// walk where it is timed above, meet but on the binomial's 2^1000
// combinations.
void report_automatic(unsigned cores)
{
    struct Case {
        std::string name;
        tarvolo::LevelTable table;
        std::vector<double> thresholds;
        bool walk, meet;  // whether they end within seconds
    };
    std::vector<Case> cases;
    for (const Workload &w : workloads())
        cases.push_back({w.name, w.table, {w.threshold}, w.time_the_walk, true});
    std::vector<double> powers;
    for (int k = 0; k <= 1000; ++k)
        powers.push_back(std::ldexp(1.0, k));
    cases.push_back({"binomial 1000, 1001 thresholds",
                     tarvolo::LevelTable::build(Levels(1000, {2.0, 1.0}), Levels(1000, {0.3, 0.7})), powers, false,
                     false});
    const auto dice = [](int m) {
        return tarvolo::LevelTable::build(Levels(static_cast<std::size_t>(m), {1, 2, 3, 4, 5, 6}),
                                          Levels(static_cast<std::size_t>(m), std::vector<double>(6, 1.0 / 6)));
    };
    cases.push_back({"10 dice at 1e4", dice(10), {1e4}, true, true});
    cases.push_back({"14 dice at 1e6", dice(14), {1e6}, false, true});
    std::printf("\nThe automatic choice on %u threads (best ms):\n", cores);
    std::printf("%-32s %10s %10s %10s %10s %7s %10s  %s\n", "table, threshold", "walk", "meet", "merge", "auto",
                "chose", "auto/best", "target");
    const char *names[] = {"walk", "meet", "merge", "auto"};
    for (const Case &c : cases) {
        tarvolo::Options o;
        o.comparison = tarvolo::Comparison::single;  // the walk's test, which the figures are of
        double ms[4] = {NAN, NAN, NAN, NAN};
        o.method = tarvolo::Method::merge;
        const bool merges = tarvolo::detail::merge_trial(c.table, tarvolo::detail::thresholds_of(c.thresholds), o, std::size_t{1} << 26).has_value();
        const tarvolo::Method methods[] = {tarvolo::Method::walk, tarvolo::Method::meet, tarvolo::Method::merge,
                                           tarvolo::Method::automatic};
        for (int m = 0; m < 4; ++m) {
            if ((m == 0 && !c.walk) || (m == 1 && !c.meet) || (m == 2 && !merges))
                continue;
            o.method = methods[m];
            const bool long_meet = m == 1 && !c.walk;
            ms[m] = 1e3 * best_seconds(long_meet ? 3 : 7, [&] { tarvolo::prodsum(c.table, c.thresholds, o); });
        }
        o.method = tarvolo::Method::automatic;
        const tarvolo::Method chosen = tarvolo::chosen_method(c.table, c.thresholds, o);
        double fastest = INFINITY;
        for (int m = 0; m < 3; ++m)
            if (ms[m] == ms[m])
                fastest = std::min(fastest, ms[m]);
        const double ratio = ms[3] / fastest;
        std::printf("%-32s %10.4f %10.4f %10.4f %10.4f %7s %10.2f  <= 1.2: %s\n", c.name.c_str(), ms[0], ms[1], ms[2],
                    ms[3], names[static_cast<int>(chosen)], ratio, ratio <= 1.2 ? "met" : "missed");
    }
}

}

int main(int argc, char **argv)
{
    const unsigned cores = tarvolo::thread_count(0);  // the processors this process may run on
    const auto add = [](const std::string &name, auto fn, auto... args) {
        return benchmark::RegisterBenchmark(name.c_str(), fn, args...)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    for (Workload &w : workloads()) {
        const double walk = sum(w, tarvolo::Method::walk), meet = sum(w, tarvolo::Method::meet);
        if (w.time_the_walk && !(std::fabs(walk - meet) <= 1e-12 * std::fabs(walk))) {
            std::fprintf(stderr, "%s: the walk gives %.17g and the meet %.17g\n", w.name.c_str(), walk, meet);
            return 1;
        }
        add(w.name + "/meet", run, &w, tarvolo::Method::meet)->Repetitions(w.time_the_walk ? 7 : 3);
        if (w.time_the_walk)
            add(w.name + "/walk", run, &w, tarvolo::Method::walk)->Repetitions(w.name.rfind("skewed 10x20", 0) == 0 ? 2 : 7);
    }
    std::map<std::string, double> best = run_best_of_interleaved(argc, argv);

    // Time against the number of levels: skewed tables of 16 items a level
    // at 1e-5.  The walk costs a step per qualifying combination, so where
    // it would take more than a few seconds its time is estimated from its
    // rate, qualifying combinations a second, in the longest walk of the
    // same kind that was timed; the combinations are counted exactly.
    const char *json_path = std::getenv("TARVOLO_MEET_JSON");
    std::FILE *json = std::fopen(json_path ? json_path : "meet_levels.json", "w");
    std::fprintf(json, "{\"threads\": %u, \"items\": 16, \"threshold\": 1e-5, \"levels\": [", cores);
    std::printf("\nSkewed tables of 16 items a level at 1e-5, on %u threads:\n", cores);
    std::printf("%7s %20s %14s %10s %14s %10s\n", "levels", "qualifying", "walk s", "", "meet s", "walk/meet");
    double rate = 0, walk_12 = 0;
    for (int n = 4; n <= 14; ++n) {
        const tarvolo::LevelTable t = skewed(n, 16);
        const double leaves = qualifying(t, 1e-5);
        tarvolo::Options meet_options, walk_options;
        meet_options.comparison = walk_options.comparison = tarvolo::Comparison::single;  // the figures' test
        meet_options.method = tarvolo::Method::meet;
        walk_options.method = tarvolo::Method::walk;
        const double meet = best_seconds(n <= 12 ? 3 : 1, [&] { tarvolo::prodsum(t, 1e-5, meet_options); });
        const bool timed = rate == 0 || leaves / rate < 3;
        double walk;
        if (timed) {
            walk = best_seconds(rate > 0 && leaves / rate > 0.3 ? 1 : 3, [&] { tarvolo::prodsum(t, 1e-5, walk_options); });
            if (leaves > 1e6) {
                if (rate > 0)
                    std::printf("        (timed %.3f s; the rate of the walk before predicted %.3f s)\n", walk,
                                leaves / rate);
                rate = leaves / walk;
            }
        } else {
            walk = leaves / rate;
        }
        if (n == 12)
            walk_12 = walk;
        std::printf("%7d %20.0f %14.6f %10s %14.6f %10.1f\n", n, leaves, walk, timed ? "timed" : "estimated", meet,
                    walk / meet);
        std::fprintf(json, "%s{\"levels\": %d, \"qualifying\": %.17g, \"walk\": %.9g, \"walk_timed\": %s, \"meet\": %.9g}",
                     n > 4 ? ", " : "", n, leaves, walk, timed ? "true" : "false", meet);
    }
    std::fprintf(json, "]}\n");
    std::fclose(json);

    std::printf("\nOn %u threads, both methods (best times):\n", cores);
    std::printf("%-24s %14s %14s %10s  %s\n", "table, threshold", "walk ms", "meet ms", "walk/meet", "target");
    for (const Workload &w : workloads()) {
        const double meet = best[w.name + "/meet"];
        const double walk = w.time_the_walk ? best[w.name + "/walk"] : 1e3 * walk_12;
        const char *target = w.name.rfind("skewed 10x20", 0) == 0   ? "walk/meet >= 50"
                             : w.name.rfind("skewed 12x16", 0) == 0 ? "walk/meet >= 100"
                                                                    : "meet <= 2 walk (walk/meet >= 0.5)";
        std::printf("%-24s %14.4f %14.4f %10.2f  %s%s\n", w.name.c_str(), walk, meet, walk / meet, target,
                    w.time_the_walk ? "" : " (walk estimated from its rate, above)");
    }
    report_automatic(cores);
    return 0;
}
