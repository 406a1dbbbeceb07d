// Prefix sums of int32 entries, shared by cumsum and the product sum's offsets table.
#ifndef TARVOLO_PREFIX_SUMS_H
#define TARVOLO_PREFIX_SUMS_H

#include <stdint.h>

namespace tarvolo {

// out[0] = 0 before the count is read; then out[i+1] = out[i] + x[i],
// wrapping modulo 2^32 (unsigned arithmetic, so no signed overflow).
// The caller guarantees that out overlaps neither x nor *n.
inline void prefix_sums(const int32_t *x, const int32_t *n, int32_t *out)
{
    out[0] = 0;
    const int32_t count = *n;
    if (count <= 0)
        return;
    const int32_t *__restrict in = x;
    int32_t *__restrict sums = out + 1;
    uint32_t running = 0;
    for (int32_t i = 0; i < count; ++i) {
        running += static_cast<uint32_t>(in[i]);
        sums[i] = static_cast<int32_t>(running);
    }
}

}

#endif
