// Prefix sums of int32 entries, shared by cumsum and the product sum's offsets table.
#ifndef TARVOLO_PREFIX_SUMS_H
#define TARVOLO_PREFIX_SUMS_H

#include <stdint.h>

#include "cpu.h"

namespace tarvolo {

// out[0] = 0 before the count is read; then out[i+1] = out[i] + x[i],
// wrapping modulo 2^32.  The caller guarantees that out overlaps neither x
// nor *n.
void prefix_sums(const int32_t *x, const int32_t *n, int32_t *out);

// sums[i] = x[0] + ... + x[i] for 0 <= i < count, wrapping, formed in
// registers of the width given, which the processor must have; nothing
// for a count of 0 or less.  prefix_sums chooses the width (AVX and wider
// only for outputs long enough to be streamed past the caches); the tests
// call this to run each width on every length.
void running_sums(Vectors width, const int32_t *x, int32_t count, int32_t *sums);

}

#endif
