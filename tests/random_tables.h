// Random level tables: ordered ones with proper bounds, and wild ones.
#ifndef TARVOLO_TESTS_RANDOM_TABLES_H
#define TARVOLO_TESTS_RANDOM_TABLES_H

#include <stdint.h>

#include <vector>

#include "tables.h"

// Doubles that tests of the routines should meet: zeros of both signs,
// infinities, NaN, subnormals, extremes, and binary32 rounding boundaries.
const std::vector<double> &special_values();

// A small deterministic generator (splitmix64), so that every platform
// draws the same tables from the same seed.
class Draw {
public:
    explicit Draw(uint64_t seed) : state_(seed) {}
    uint64_t next();
    // Uniform in 0 .. n-1.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
    // Any double at all, special values included, often one that sits at a
    // binary32 rounding boundary.
    double wild();

private:
    uint64_t state_;
};

// Levels sorted by non-increasing value in [0, 1], bounds that cover the
// levels below, a threshold near the products that occur.
LevelTable ordered_table(Draw &d);
// Tables whose walks run many sibling calls at the last level, ordered or
// with some items out of order, negative or not numbers.
LevelTable many_sibling_table(Draw &d);
// Anything goes: unsorted items, special values, counts of zero and below,
// bounds too small or not numbers.
LevelTable wild_table(Draw &d);
// A direct recfun call: offsets scattered over the item arrays, any level,
// any starting products.
RecfunCall wild_recfun_call(Draw &d);

#endif
