// The benchmarks' console reporter: the best time of every benchmark's repetitions.
#ifndef TARVOLO_BENCH_BEST_OF_H
#define TARVOLO_BENCH_BEST_OF_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

// Keeps the best (least) time per iteration of every benchmark and shows
// only the statistics of the repetitions.
class BestOf : public benchmark::ConsoleReporter {
public:
    BestOf() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, double> best;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        std::vector<Run> statistics;
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration) {
                statistics.push_back(r);
                continue;
            }
            const std::string name = r.run_name.function_name;
            const double t = r.GetAdjustedRealTime();
            auto it = best.find(name);
            if (it == best.end() || t < it->second)
                best[name] = t;
        }
        if (!statistics.empty())
            ConsoleReporter::ReportRuns(statistics);
    }
};

// Runs the registered benchmarks with their repetitions interleaved in
// random order, so that drift in the machine's speed affects every side of
// a ratio alike, and returns the best time of each.
inline std::map<std::string, double> run_best_of_interleaved(int argc, char **argv)
{
    std::vector<char *> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    BestOf reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return reporter.best;
}

#endif
