// The fuzzer's byte format: one call of one routine, decoded from any bytes at all.
#ifndef TARVOLO_TESTS_FUZZ_INPUT_H
#define TARVOLO_TESTS_FUZZ_INPUT_H

#include <stdint.h>

#include <vector>

#include "tables.h"

// op, rounding mode, then the routine's arguments (see decode); each
// double is a tag byte naming a special value or announcing eight raw
// bytes.  Missing bytes read as zeros, so every input decodes to a call
// within the routines' guarantees.
struct FuzzInput {
    enum Op : uint8_t { product, direct, prefix, total };
    Op op = product;
    uint8_t rounding = 0;       // index into rounding_modes()
    RecfunCall call;            // product: the table; direct: the whole call
    std::vector<int32_t> ints;  // prefix: the entries
    std::vector<double> doubles;  // total: the entries
    int32_t n = 0;              // prefix and total: the count
};

FuzzInput decode(const uint8_t *data, size_t size);
std::vector<uint8_t> encode(const FuzzInput &input);

#endif
