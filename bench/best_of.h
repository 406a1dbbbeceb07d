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

#endif
