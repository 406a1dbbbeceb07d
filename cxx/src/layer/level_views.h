// Views of levels given as vectors, for the builders that take views.
#ifndef TARVOLO_CXX_LAYER_LEVEL_VIEWS_H
#define TARVOLO_CXX_LAYER_LEVEL_VIEWS_H

#include <vector>

#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// One view of each level's doubles; valid while `levels` is.
inline std::vector<Doubles> views_of(const std::vector<std::vector<double>> &levels)
{
    std::vector<Doubles> v;
    v.reserve(levels.size());
    for (const std::vector<double> &level : levels)
        v.push_back({level.data(), level.size()});
    return v;
}

}

#endif
