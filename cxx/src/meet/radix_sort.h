// A stable least-significant-digit radix sort by 64-bit keys, descending.
#ifndef TARVOLO_CXX_RADIX_SORT_H
#define TARVOLO_CXX_RADIX_SORT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tarvolo::detail {

// Sorts items[0 .. n) by key(item), largest first; items of equal keys keep
// their order.  One counting pass for all eight bytes, then one scatter
// pass per byte in which the keys differ, between items and spare (n
// items of scratch).  With `from_byte` above 0 the keys' lower bytes are
// left out: items then come in order of the keys' upper bytes alone.
template <typename T, typename Key>
void radix_sort_descending(T *items, std::size_t n, T *spare, Key key, int from_byte = 0)
{
    if (n < 2)
        return;
    if (n <= 64) {
        // Few items: insertion, stable as well.
        for (std::size_t i = 1; i < n; ++i) {
            const T item = items[i];
            const uint64_t k = key(item) >> (8 * from_byte);
            std::size_t j = i;
            for (; j > 0 && (key(items[j - 1]) >> (8 * from_byte)) < k; --j)
                items[j] = items[j - 1];
            items[j] = item;
        }
        return;
    }
    std::size_t counts[8][256] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const uint64_t k = ~key(items[i]);  // ascending in ~key is descending in key
        for (int d = 0; d < 8; ++d)
            ++counts[d][(k >> (8 * d)) & 0xFF];
    }
    T *from = items, *to = spare;
    for (int d = from_byte; d < 8; ++d) {
        std::size_t *c = counts[d];
        bool one_value = false;
        for (int b = 0; b < 256; ++b)
            one_value = one_value || c[b] == n;
        if (one_value)
            continue;
        std::size_t at = 0;
        for (int b = 0; b < 256; ++b) {
            const std::size_t here = c[b];
            c[b] = at;
            at += here;
        }
        for (std::size_t i = 0; i < n; ++i)
            to[c[((~key(from[i])) >> (8 * d)) & 0xFF]++] = from[i];
        std::swap(from, to);
    }
    if (from != items)
        std::memcpy(static_cast<void *>(items), from, n * sizeof(T));
}

}

#endif
