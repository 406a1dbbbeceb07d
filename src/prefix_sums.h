// Prefix sums of int32 entries, shared by cumsum and the product sum's offsets table.
#ifndef TARVOLO_PREFIX_SUMS_H
#define TARVOLO_PREFIX_SUMS_H

#include <stdint.h>

namespace tarvolo {

// out[0] = 0 before the count is read; then out[i+1] = out[i] + x[i],
// wrapping modulo 2^32.  The caller guarantees that out overlaps neither x
// nor *n.
void prefix_sums(const int32_t *x, const int32_t *n, int32_t *out);

}

#endif
