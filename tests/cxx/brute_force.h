// The promise of a built table, computed plainly: every combination enumerated, no pruning.
#ifndef TARVOLO_TESTS_CXX_BRUTE_FORCE_H
#define TARVOLO_TESTS_CXX_BRUTE_FORCE_H

#include <cmath>
#include <cstdint>
#include <vector>

#include <tarvolo/tarvolo.hpp>

// The sum of the weight products of exactly the combinations whose value
// product, formed level by level from 1.0, passes the single-precision test,
// each level's contributions added from +0.0 in the table's item order and
// each level's sum entering its parent's whole.
inline double qualifying_sum(const tarvolo::LevelTable &t, double threshold, std::size_t level = 0,
                             double valueprod = 1.0, double weightprod = 1.0)
{
    const std::size_t first = static_cast<std::size_t>(t.offsets()[level]);
    const bool last = level + 1 == t.counts().size();
    double s = 0.0;
    for (int32_t i = 0; i < t.counts()[level]; ++i) {
        const double p = valueprod * t.values()[first + i];
        const double w = weightprod * t.weights()[first + i];
        if (!last)
            s = s + qualifying_sum(t, threshold, level + 1, p, w);
        else if (static_cast<float>(p) >= static_cast<float>(threshold))
            s = s + w;
    }
    return s;
}

// What prodsum gives for a built table: the qualifying sum, or for a NaN
// threshold, which no combination passes, the NaN itself.
inline double promised_sum(const tarvolo::LevelTable &t, double threshold)
{
    return std::isnan(threshold) ? threshold : qualifying_sum(t, threshold);
}

#endif
