// Warnings that sums carry: thresholds the single-precision test cannot answer as asked, and thresholds that underflowed.
#ifndef TARVOLO_CXX_WARNINGS_H
#define TARVOLO_CXX_WARNINGS_H

#include <vector>

#include "layer/event.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// For a built table: a warning where positive finite thresholds lie
// outside binary32's normal range, naming the first of them; none
// otherwise.  Raw tables carry no promise to warn about.
std::vector<Warning> precision_warnings(const LevelTable &table, const std::vector<Threshold> &thresholds);

// For a built table whose products reach below binary64's normal range
// (the product of its levels' least positive values below 2^-1022),
// compared exactly: a warning where a threshold given as a double is 0 or
// subnormal, as a product of many small doubles underflows to, naming the
// first such threshold and the way to ask at the exact product; none
// otherwise.  The single-precision test has its own warning there: it
// rounds such thresholds and products alike to binary32's 0.
std::vector<Warning> underflow_warnings(const LevelTable &table, const std::vector<Threshold> &thresholds,
                                        Comparison comparison);

// Hands each warning to options.warning, if it is set.
void issue(const Options &options, const std::vector<Warning> &warnings);

}

#endif
