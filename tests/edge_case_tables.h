// The documented edge cases of every routine, shared by the tests and the fuzzer's seeds.
#ifndef TARVOLO_TESTS_EDGE_CASE_TABLES_H
#define TARVOLO_TESTS_EDGE_CASE_TABLES_H

#include <vector>

#include "tables.h"

struct ProductCase {
    const char *name;
    LevelTable table;
    double expected;
};

struct RecfunCase {
    const char *name;
    RecfunCall call;
    double expected;
};

struct CumsumCase {
    std::vector<int32_t> x;
    int32_t count;
    std::vector<int32_t> before, after;  // the output cells before and after
};

struct SumCase {
    std::vector<double> x;
    int32_t n;
    double expected;
};

const std::vector<ProductCase> &product_cases();
const std::vector<RecfunCase> &recfun_cases();
const std::vector<CumsumCase> &cumsum_cases();
const std::vector<SumCase> &sum_cases();

#endif
