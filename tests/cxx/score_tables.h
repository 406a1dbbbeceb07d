// Score tables' tests' shared references: every combination's exact sum and weight brute-forced, a generator of every score and weight a table takes, merge's stated bound, and the exact counts of 20 dice's sums.
#ifndef TARVOLO_TESTS_CXX_SCORE_TABLES_H
#define TARVOLO_TESTS_CXX_SCORE_TABLES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "exact.h"

namespace score_tables {

using Levels = std::vector<std::vector<double>>;
inline constexpr double inf = std::numeric_limits<double>::infinity();

inline int sign(const Exact &x)
{
    if (x.approximate() == 0)
        return 0;
    return (x - x.magnitude()).approximate() == 0 ? 1 : -1;
}

// Every combination's exact sum and weight product, the equal sums merged:
// sums ascending.
struct Group {
    Exact sum, weight;
};

inline std::vector<Group> brute_force(const Levels &scores, const Levels &weights)
{
    const int factors = static_cast<int>(scores.size());
    std::vector<Group> all;
    std::vector<std::size_t> at(scores.size(), 0);
    for (;;) {
        Exact sum(1);
        std::vector<double> ws;
        bool positive = true;
        for (std::size_t l = 0; l < scores.size(); ++l) {
            sum = sum + Exact::of(1, scores[l][at[l]]);
            ws.push_back(weights[l][at[l]]);
            positive = positive && weights[l][at[l]] > 0;
        }
        if (positive)
            all.push_back({sum, Exact::product(factors, ws)});
        std::size_t l = 0;
        while (l < scores.size() && ++at[l] == scores[l].size())
            at[l++] = 0;
        if (l == scores.size())
            break;
    }
    std::stable_sort(all.begin(), all.end(), [](const Group &a, const Group &b) { return sign(a.sum - b.sum) < 0; });
    std::vector<Group> groups;
    for (const Group &g : all) {
        if (!groups.empty() && sign(groups.back().sum - g.sum) == 0)
            groups.back().weight = groups.back().weight + g.weight;
        else
            groups.push_back(g);
    }
    return groups;
}

// |r - W| <= K 2^-53 W + 2^-1074, W >= 0 exact with `factors` factors; an
// infinite r only where W is past binary64's range within the bound.
inline ::testing::AssertionResult within(double r, const Exact &w, int factors, double K)
{
    if (r == inf) {
        if (Exact::of(factors, 0x1p1000).times(1u << 23).at_most_times_two_to(w, 0))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "infinite where the exact weight is " << w.approximate();
    }
    const Exact error = Exact::of(factors, r) - w;
    const Exact allowed = w.times(static_cast<uint32_t>(std::ceil(K))) + Exact::of(factors, 0x1p-1021);
    if (error.at_most_times_two_to(allowed, 53))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r << " where the exact weight is " << w.approximate() << ", K = " << K;
}

// Every kind of score and weight the table takes: zeros of both signs,
// subnormals, the extremes, ties that binary64's sums would split, and
// scores on lattices of steps from 2^-1074 to 3.
struct Generator {
    std::mt19937_64 rng;
    explicit Generator(unsigned seed) : rng(seed) {}

    // From the engine's words alone, which the standard fixes, so that the
    // tables (and the recorded bits) are the same with every library.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng() % n); }
    double uniform() { return static_cast<double>(rng() >> 11) * 0x1p-53; }

    double any_double()
    {
        const int e = static_cast<int>(below(2098)) - 1074;
        const double x = std::ldexp(1 + uniform(), e);
        return below(2) ? -x : x;
    }
    double score(double step)
    {
        if (step > 0 && below(4) != 0)
            return step * static_cast<double>(static_cast<int>(below(7)) - 3);
        static const double pool[] = {0.0,     -0.0,     4.9e-324, -4.9e-324, DBL_MIN, DBL_MAX, -DBL_MAX, 1.0,
                                      -1.0,    0.5,      3.0,      0.1,       0.2,     0.3,     1e300,    -1e-300,
                                      0x1p-1000, 0x1p-1073};
        if (below(3) == 0)
            return any_double();
        return pool[below(sizeof pool / sizeof pool[0])];
    }
    double weight()
    {
        // Beside the extremes, weights about the masses' frame boundaries,
        // 2^(512 k +- 256), whose products and sums cross frames.
        static const double pool[] = {0.0,       -0.0,       4.9e-324,   DBL_MIN,    DBL_MAX,    1e300,
                                      1e-300,    1.0,        0.5,        1.0 / 3,    0x1p-1060,  0x1.8p255,
                                      0x1.8p-257, 0x1p256,   0x1.fp-257, 0x1.1p767, 0x1.3p-769, 0x1.ffp-256};
        if (below(2) == 0)
            return uniform();
        return pool[below(sizeof pool / sizeof pool[0])];
    }
    void table(Levels &scores, Levels &weights)
    {
        static const double steps[] = {0, 0, 0.25, 3, 4.9e-324, 0x1p600, 0.1};
        const double step = steps[below(sizeof steps / sizeof steps[0])];
        const std::size_t levels = 1 + below(5);
        scores.assign(levels, {});
        weights.assign(levels, {});
        for (std::size_t l = 0; l < levels; ++l) {
            const std::size_t items = 1 + below(4);
            for (std::size_t i = 0; i < items; ++i) {
                scores[l].push_back(score(step));
                weights[l].push_back(weight());
            }
        }
    }
};

// How many of the 6^20 throws of 20 dice (faces 1 to 6) sum to each s in
// [0, 120], exactly, by convolution of integers (6^20 < 2^52: every count
// fits).
inline std::vector<uint64_t> twenty_dice_counts()
{
    std::vector<uint64_t> count(121, 0);
    count[0] = 1;
    for (int die = 0; die < 20; ++die) {
        std::vector<uint64_t> next(121, 0);
        for (int s = 0; s < 121; ++s)
            for (int f = 1; f <= 6 && s + f < 121; ++f)
                next[static_cast<std::size_t>(s + f)] += count[static_cast<std::size_t>(s)];
        count = next;
    }
    return count;
}

inline double positive_items(const Levels &weights)
{
    double n = 0;
    for (const auto &level : weights)
        for (double w : level)
            n += w > 0;
    return n;
}

}

#endif
