// Speed of merging equal products: a binomial's whole tail on one thread and on all, dice by exact products, the distribution of 100 dice, and how soon merge gives up on a table whose products are distinct.
#ifndef TARVOLO_BENCH_MERGE_BENCH_H
#define TARVOLO_BENCH_MERGE_BENCH_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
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

// A binomial of `trials` trials at p (values v and 1).
inline tarvolo::LevelTable binomial(int trials, double p, double v)
{
    return tarvolo::LevelTable::build(std::vector<std::vector<double>>(static_cast<std::size_t>(trials), {v, 1.0}),
                                      std::vector<std::vector<double>>(static_cast<std::size_t>(trials), {p, 1 - p}));
}

// Its whole tail, at the thresholds v^k for k = 0..trials (each the last
// times v, rounded: exactly P(X >= k) where v is 2), merged on `threads`
// threads; false where P(X >= 0) is not 1 or the tail grows.
inline bool whole_tail(const tarvolo::LevelTable &table, int trials, double v, tarvolo::Comparison comparison,
                       unsigned threads, std::vector<double> &tail)
{
    std::vector<double> powers(1, 1.0);
    for (int k = 1; k <= trials; ++k)
        powers.push_back(powers.back() * v);
    tarvolo::Options o;
    o.method = tarvolo::Method::merge;
    o.tail = tarvolo::Tail::upper;
    o.threads = threads;
    o.comparison = comparison;
    tail = tarvolo::prodsum(table, powers, o);
    bool sane = std::fabs(tail[0] - 1) < 1e-12;
    for (int k = 1; k <= trials; ++k)
        sane = sane && tail[static_cast<std::size_t>(k)] <= tail[static_cast<std::size_t>(k) - 1];
    return sane;
}

// n fair dice.
inline tarvolo::LevelTable dice(int n)
{
    return tarvolo::LevelTable::build(
        std::vector<std::vector<double>>(static_cast<std::size_t>(n), {1, 2, 3, 4, 5, 6}),
        std::vector<std::vector<double>>(static_cast<std::size_t>(n), std::vector<double>(6, 1.0 / 6)));
}

// skewed: the meet benchmark's skewed 10x20 table, whose walk at 1e-3
// takes minutes.
inline int run(const tarvolo::LevelTable &skewed)
{
    std::printf("\nMerging equal products (milliseconds: best, median, worst of the runs; load %s):\n",
                [] {
                    static char load[64] = "?";
                    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
                        if (!std::fgets(load, sizeof load, f))
                            load[0] = 0;
                        std::fclose(f);
                        load[std::strcspn(load, " ")] = 0;
                    }
                    return load;
                }());
    std::printf("%-52s %10s %10s %10s  %s\n", "", "best", "median", "worst", "target");

    // 1000 trials, the whole tail on one thread.
    const int trials = 1000;
    const tarvolo::LevelTable table = binomial(trials, 0.3, 2.0);
    for (const auto comparison : {tarvolo::Comparison::exact, tarvolo::Comparison::single}) {
        std::vector<double> tail;
        bool sane = true;
        const auto t = times_of(30, [&] { sane = whole_tail(table, trials, 2.0, comparison, 1, tail) && sane; });
        if (!sane) {
            std::fprintf(stderr, "binomial: P(X >= 0) = %.17g, or the tail grows somewhere\n", tail[0]);
            return 1;
        }
        report(std::string("binomial 1000 at 0.3, 1001 thresholds, 1 thread, ") +
                   (comparison == tarvolo::Comparison::exact ? "exact" : "single"),
               t, "<= 2 ms");
    }

    // 5000 trials (values 1.125 and 1, whose products stay within
    // binary64), the whole tail, on one thread and on every core: the
    // ratios, the runs interleaved so that both see one load.
    {
        const int big = 5000;
        const double v = 1.125;
        const tarvolo::LevelTable table5 = binomial(big, 0.3, v);
        const unsigned cores = tarvolo::thread_count(0);
        std::vector<double> one, all, tail_one, tail_all;
        bool sane = true;
        for (int r = 0; r < 5; ++r) {
            one.push_back(times_of(1, [&] { sane = whole_tail(table5, big, v, tarvolo::Comparison::exact, 1, tail_one) && sane; })[0]);
            all.push_back(times_of(1, [&] { sane = whole_tail(table5, big, v, tarvolo::Comparison::exact, cores, tail_all) && sane; })[0]);
        }
        if (!sane || tail_one != tail_all) {
            std::fprintf(stderr, "binomial 5000: the tail is not sane, or its bits depend on the threads\n");
            return 1;
        }
        std::sort(one.begin(), one.end());
        std::sort(all.begin(), all.end());
        report("binomial 5000 at 1.125, 5001 thresholds, exact, 1 thread", one, "");
        report("the same, " + std::to_string(cores) + " threads", all, "");
        std::printf("%-52s %10.2f %10.2f %10.2f  %s\n", "  speed-up (1 thread / all; best, median, worst)",
                    one.front() / all.front(), one[one.size() / 2] / all[all.size() / 2], one.back() / all.back(),
                    ">= 6");
    }

    // Dice summed by exact products: every distinct product is a state.
    for (const int n : {100, 300}) {
        const tarvolo::LevelTable d = dice(n);
        tarvolo::Options o;
        o.method = tarvolo::Method::merge;
        o.comparison = tarvolo::Comparison::exact;
        o.tail = tarvolo::Tail::upper;
        std::vector<double> s;
        std::string refusal;
        const auto t = times_of(n == 100 ? 5 : 1, [&] {
            try {
                s = tarvolo::prodsum(d, std::vector<double>{1.0, std::pow(6.0, n / 2)}, o);
            } catch (const tarvolo::input_error &e) {
                refusal = e.what();
            }
        });
        report(std::to_string(n) + " dice by exact products, at 1 and 6^" + std::to_string(n / 2) + ", " +
                   std::to_string(tarvolo::thread_count(0)) + " threads",
               t, n == 100 ? "<= 150 ms" : "within 1 GiB");
        if (!refusal.empty())
            std::printf("  (refused: %s)\n", refusal.substr(0, 120).c_str());
        else if (std::fabs(s[0] - 1) > 1e-12) {
            std::fprintf(stderr, "%d dice: P(X >= 1) = %.17g\n", n, s[0]);
            return 1;
        }
    }

    // 100 fair dice: every distinct walk product and its probability.
    const tarvolo::LevelTable hundred = dice(100);
    std::size_t products = 0;
    const auto t = times_of(5, [&] { products = tarvolo::distribution(hundred).products.size(); });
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
