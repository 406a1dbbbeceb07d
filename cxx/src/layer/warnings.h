// Warnings that sums carry: thresholds the single-precision test cannot answer as asked.
#ifndef TARVOLO_CXX_WARNINGS_H
#define TARVOLO_CXX_WARNINGS_H

#include <vector>

#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// For a built table: a warning where positive finite thresholds lie
// outside binary32's normal range, naming the first of them; none
// otherwise.  Raw tables carry no promise to warn about.
std::vector<Warning> precision_warnings(const LevelTable &table, const std::vector<double> &thresholds);

// Hands each warning to options.warning, if it is set.
void issue(const Options &options, const std::vector<Warning> &warnings);

}

#endif
