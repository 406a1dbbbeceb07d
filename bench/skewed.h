// The benchmarks' skewed level tables: most values near 0, a few near 1, as users' tables are.
#ifndef TARVOLO_BENCH_SKEWED_H
#define TARVOLO_BENCH_SKEWED_H

#include <cmath>
#include <random>
#include <vector>

#include <tarvolo/tarvolo.hpp>

// nlevels levels of `items` items, values exp(-6u^2) for uniform u (most
// near 0, a few near 1), weights uniform (or all 1).
inline tarvolo::LevelTable skewed(int nlevels, int items, bool unit_weights = false)
{
    std::mt19937_64 rng(2026);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<std::vector<double>> values(static_cast<std::size_t>(nlevels)),
        weights(static_cast<std::size_t>(nlevels));
    for (auto l = 0u; l < values.size(); ++l) {
        for (int i = 0; i < items; ++i) {
            const double x = u(rng);
            values[l].push_back(std::exp(-6 * x * x));
            const double w = u(rng);
            weights[l].push_back(unit_weights ? 1.0 : w);
        }
    }
    return tarvolo::LevelTable::build(values, weights);
}

#endif
