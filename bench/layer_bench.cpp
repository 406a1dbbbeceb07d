// Speed of the C++ layer's split walk on T threads against one prodrecfunction call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <tarvolo/tarvolo.hpp>

#include "layer/tuning.h"
#include "walk/walk_plan.h"
#include <tarvolo.h>

#include "best_of.h"

namespace {

using Levels = std::vector<std::vector<double>>;

// The name is also the prefix of the workload's benchmark names, by which main finds the timings
// again, so names must differ from one another.
struct Workload {
    const char *name;
    tarvolo::LevelTable table;
    double threshold;
};

// nlevels levels of `items` items, each value drawn by `value` from a
// uniform u in [0, 1), each weight uniform.
template <class Value> tarvolo::LevelTable table_of(int nlevels, int items, Value value)
{
    // The fixed seed gives the same table on every run, and each call starts its own generator.
    // Value and weight draws alternate, so a change in their order changes every table.
    std::mt19937_64 rng(2026);
    std::uniform_real_distribution<double> u(0, 1);
    Levels values(nlevels), weights(nlevels);
    for (int l = 0; l < nlevels; ++l) {
        for (int i = 0; i < items; ++i) {
            values[l].push_back(value(u(rng)));
            weights[l].push_back(u(rng));
        }
    }
    return tarvolo::LevelTable::build(values, weights);
}

// Values lie in [0.35, 1) here. skewed gives values from 1 at u = 0 down to nearly exp(-6), about
// 0.0025; u = 0.5 gives exp(-1.5), about 0.22.
const auto uniform = [](double u) { return 0.35 + 0.65 * u; };
const auto skewed = [](double u) { return std::exp(-6 * u * u); };

// The tables are built on the first call and shared by all later ones. Registered benchmarks hold
// pointers to the elements, so the vector must not grow or shrink once main has begun registering.
std::vector<Workload> &workloads()
{
    static std::vector<Workload> w = {
        // Walks of a second or more on one core.
        {"uniform", table_of(8, 16, uniform), 0.01},
        {"skewed", table_of(9, 20, skewed), 1e-3},
        // A walk of about half a millisecond, and one of three items.
        {"sub-ms", table_of(6, 10, uniform), 0.15},
        {"tiny", tarvolo::LevelTable::build({{5, 3, 1}}, {{0.5, 0.25, 0.125}}), 2},
    };
    return w;
}

// The routine takes its scalars by address and writes the sum through its first argument, hence
// the locals n and r.
double module_sum(const Workload &w)
{
    const int32_t n = w.table.nlevels();
    double r;
    ::prodrecfunction(&r, &w.threshold, w.table.values().data(), w.table.weights().data(), &n,
                      w.table.counts().data(), w.table.bounds().data());
    return r;
}

void one_call(benchmark::State &state, const Workload *w)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(module_sum(*w));
}

// The options are set before the timed loop, while whatever prodsum does to divide the work and
// join the results counts in the time.
void split(benchmark::State &state, const Workload *w, unsigned threads)
{
    tarvolo::Options options;
    options.method = tarvolo::Method::walk;  // the module's walk and test, which the figures are of
    options.comparison = tarvolo::Comparison::single;
    options.threads = threads;
    for (auto _ : state)
        benchmark::DoNotOptimize(tarvolo::prodsum(w->table, w->threshold, options));
}

// A plan's bytes beside its table's.
void report_memory(const Workload &w, unsigned threads)
{
    const tarvolo::detail::WalkPlan plan(w.table, w.threshold, threads, tarvolo::WalkLimits{}.least_leaves_per_task);
    const tarvolo::LevelTable &t = w.table;
    const double table = sizeof(double) * (t.values().size() + t.weights().size() + t.bounds().size()) +
                         sizeof(int32_t) * (t.counts().size() + t.offsets().size());
    // Each task is a Task and a node of the expanded tree; the tree's inner
    // nodes are fewer than its tasks.
    const double plan_bytes = static_cast<double>(plan.tasks().size()) * (sizeof(tarvolo::detail::Task) + 2 * 12);
    std::printf("%-8s plan for %2u threads: %5zu tasks, about %7.0f bytes; table %7.0f bytes\n", w.name,
                threads, plan.tasks().size(), plan_bytes, table);
}

}

int main(int argc, char **argv)
{
    const unsigned cores = tarvolo::thread_count(0);  // the processors this process may run on
    // The set sorts the counts and drops duplicates: with 8 cores it holds 1, 2, 4, 8 and 12, and
    // the registration below leaves out 12.
    std::set<unsigned> counts = {1, 2, 4, 8, 12, cores};
    const auto add = [&](const std::string &name, auto fn, auto... args) {
        benchmark::RegisterBenchmark(name.c_str(), fn, args...)
            ->Repetitions(3)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->ComputeStatistics("min", [](const std::vector<double> &v) {
                // BestOf passes only statistics on to the console, so the least of the three
                // repetitions shows there as "min".
                return *std::min_element(v.begin(), v.end());
            });
    };
    tarvolo::Options walk;
    walk.method = tarvolo::Method::walk;
    walk.comparison = tarvolo::Comparison::single;
    for (Workload &w : workloads()) {
        // The comparison is exact, with no tolerance: the split must give the same double as the
        // single call, and a NaN also counts as disagreement. It comes before any timing, so a
        // wrong sum ends the program with status 1.
        if (tarvolo::prodsum(w.table, w.threshold, walk) != module_sum(w)) {
            std::fprintf(stderr, "%s: the split walk and one call disagree\n", w.name);
            return 1;
        }
        const std::string name = w.name;
        add(name + "/prodrecfunction", one_call, &w);
        const bool long_walk = name == "uniform" || name == "skewed";
        // Short walks are timed only on one thread and on all cores.
        for (unsigned t : long_walk ? counts : std::set<unsigned>{1, cores})
            if (t <= cores)
                add(name + "/prodsum/threads:" + std::to_string(t), split, &w, t);
    }

    // All benchmarks must be registered by now. Arguments may filter them, so the map can lack
    // entries, and the loops below skip those.
    std::map<std::string, double> best = run_best_of_interleaved(argc, argv);

    std::printf("\n%-8s %8s %12s %12s %10s %10s  %s\n", "table", "threads", "one call ms", "split ms",
                "speed-up", "per thread", "target");
    for (const Workload &w : workloads()) {
        const std::string name = w.name;
        const auto one = best.find(name + "/prodrecfunction");
        if (one == best.end())
            continue;
        const bool long_walk = name == "uniform" || name == "skewed";
        for (unsigned t : counts) {
            const auto it = best.find(name + "/prodsum/threads:" + std::to_string(t));
            if (it == best.end())
                continue;
            // Both times are best milliseconds per iteration, so 1200 against 200 on 8 threads
            // gives a speed-up of 6 and 0.75 per thread, above the 0.7 target.
            const double speedup = one->second / it->second;
            // The targets are printed for the reader to compare and do not affect the exit status.
            // A split/one of at most 1.10 means a printed speed-up of at least about 0.91.
            const char *target = !long_walk ? "split/one <= 1.10"
                                 : t == 1   ? "split/one <= 1.05"
                                            : "speed-up >= 0.7 * threads";
            std::printf("%-8s %8u %12.3f %12.3f %10.2f %10.2f  %s\n", w.name, t, one->second, it->second,
                        speedup, speedup / t, target);
        }
    }
    std::printf("\n");
    for (const Workload &w : workloads())
        report_memory(w, cores);
    return 0;
}
