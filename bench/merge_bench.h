// Speed of merging equal products: a binomial's whole tail, the distribution of 100 dice, and how soon merge gives up on a table whose products are distinct.
#ifndef TARVOLO_BENCH_MERGE_BENCH_H
#define TARVOLO_BENCH_MERGE_BENCH_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <tarvolo/tarvolo.hpp>

#include "layer/front.h"

namespace merge_bench {

// Seconds of each of `repetitions` runs, sorted.
inline std::vector<double> times_of(int repetitions, const std::function<void()> &f)
{
    std::vector<double> t;
    for (int r = 0; r < repetitions; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t;
}

// Best, median and worst in milliseconds, and the target.
inline void report(const std::string &name, const std::vector<double> &t, const char *target)
{
    std::printf("%-52s %10.3f %10.3f %10.3f  %s\n", name.c_str(), 1e3 * t.front(), 1e3 * t[t.size() / 2],
                1e3 * t.back(), target);
}

// skewed: the meet benchmark's skewed 10x20 table, whose walk at 1e-3
// takes minutes.
inline int run(const tarvolo::LevelTable &skewed)
{
    std::printf("\nMerging equal products (milliseconds: best, median, worst of the runs):\n");
    std::printf("%-52s %10s %10s %10s  %s\n", "", "best", "median", "worst", "target");

    // 1000 trials at p = 0.3 (values 2 and 1), the whole tail P(X >= k)
    // for k = 0..1000 as thresholds 2^k, on one thread.
    const int trials = 1000;
    const double p = 0.3;
    const tarvolo::LevelTable binomial = tarvolo::LevelTable::build(
        std::vector<std::vector<double>>(trials, {2.0, 1.0}), std::vector<std::vector<double>>(trials, {p, 1 - p}));
    std::vector<double> powers;
    for (int k = 0; k <= trials; ++k)
        powers.push_back(std::ldexp(1.0, k));
    for (const auto comparison : {tarvolo::Comparison::exact, tarvolo::Comparison::single}) {
        tarvolo::Options o;
        o.method = tarvolo::Method::merge;
        o.threads = 1;
        o.comparison = comparison;
        std::vector<double> tail;
        const auto t = times_of(30, [&] { tail = tarvolo::prodsum(binomial, powers, o); });
        // P(X >= 0) is (p + (1 - p))^1000, and the tail does not grow.
        bool sane = std::fabs(tail[0] - std::pow(p + (1 - p), trials)) < 1e-12;
        for (int k = 1; k <= trials; ++k)
            sane = sane && tail[static_cast<std::size_t>(k)] <= tail[static_cast<std::size_t>(k) - 1];
        if (!sane) {
            std::fprintf(stderr, "binomial: P(X >= 0) = %.17g, and the tail grows somewhere\n", tail[0]);
            return 1;
        }
        report(std::string("binomial 1000 at 0.3, 1001 thresholds, 1 thread, ") +
                   (comparison == tarvolo::Comparison::exact ? "exact" : "single"),
               t, "< 10 ms");
    }

    // 100 fair dice: every distinct walk product and its probability.
    const tarvolo::LevelTable dice = tarvolo::LevelTable::build(
        std::vector<std::vector<double>>(100, {1, 2, 3, 4, 5, 6}),
        std::vector<std::vector<double>>(100, std::vector<double>(6, 1.0 / 6)));
    std::size_t products = 0;
    const auto t = times_of(5, [&] { products = tarvolo::distribution(dice).products.size(); });
    report("100 dice, the whole distribution (" + std::to_string(products) + " products), " +
               std::to_string(tarvolo::thread_count(0)) + " threads",
           t, "< 1 s");

    // The skewed table at 1e-3: merge gives up once its states pass a
    // budget; within the default memory limit, it is refused.
    for (const std::size_t budget : {std::size_t{1} << 16, std::size_t{1} << 20, std::size_t{1} << 24}) {
        tarvolo::Options o;
        o.comparison = tarvolo::Comparison::single;  // the walk's test, which the figures are of
        o.method = tarvolo::Method::merge;
        o.threads = 1;
        bool gave_up = false;
        const auto g = times_of(10, [&] {
            gave_up = !tarvolo::detail::merge_trial(skewed, tarvolo::detail::thresholds_of({1e-3}), o, budget).has_value();
        });
        report("skewed 10x20 at 1e-3: gives up within " + std::to_string(budget >> 10) + " KiB, 1 thread" +
                   (gave_up ? "" : " (did not)"),
               g, "cheap");
    }
    tarvolo::Options o;
    o.comparison = tarvolo::Comparison::single;  // the walk's test, which the figures are of
    o.method = tarvolo::Method::merge;
    std::string refusal;
    const auto r = times_of(3, [&] {
        try {
            tarvolo::prodsum(skewed, 1e-3, o);
        } catch (const tarvolo::input_error &e) {
            refusal = e.what();
        }
    });
    report("skewed 10x20 at 1e-3: refused within 1 GiB, " + std::to_string(tarvolo::thread_count(0)) + " threads", r,
           "");
    std::printf("  (%s)\n", refusal.substr(0, 120).c_str());
    return 0;
}

}

#endif
