// Skewed level tables like the ones users bring: each level's values exp(-6u^2) for uniform u.
#ifndef TARVOLO_TESTS_CXX_LONG_WALKS_H
#define TARVOLO_TESTS_CXX_LONG_WALKS_H

#include <cmath>

#include <tarvolo/tarvolo.hpp>

#include "random_tables.h"

// nlevels levels of `items` items.  At a threshold of 1e-3, 9 levels of 20
// items take seconds on one core and 10 levels minutes.
inline tarvolo::LevelTable skewed_table(int nlevels, int items, uint64_t seed = 31)
{
    Draw d(seed);
    std::vector<std::vector<double>> values(nlevels), weights(nlevels);
    for (int l = 0; l < nlevels; ++l) {
        for (int i = 0; i < items; ++i) {
            const double u = d.unit();
            values[l].push_back(std::exp(-6 * u * u));
            weights[l].push_back(d.unit());
        }
    }
    return tarvolo::LevelTable::build(values, weights);
}

#endif
