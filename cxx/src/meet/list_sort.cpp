// A lower list's order and prefix sums: a radix sort into the list's total order, and prefix sums in pieces of a fixed size.
#include "meet/list_sort.h"

#include <algorithm>
#include <vector>

#include "meet/radix_sort.h"

namespace tarvolo::detail {

namespace {

uint64_t key_of(const LowerEntry &e) { return e.key; }

}

void sort_entries(Buffer<LowerEntry> &entries, Buffer<LowerEntry> &spare, Jobs &jobs)
{
    using namespace tuning;
    const std::size_t n = entries.size();
    spare.resize(n);
    if (n <= short_sort) {
        radix_sort_descending(entries.data(), n, spare.data(), key_of);
        jobs.advance(sort_units);
        return;
    }
    // The bits in which keys differ: those above are the same in every key.
    const auto chunk_begin = [n](std::size_t c) { return c * n / scatter_chunks; };
    std::vector<uint64_t> differ(scatter_chunks, 0);
    const uint64_t first_key = entries[0].key;
    jobs.run(scatter_chunks, [&](std::size_t c, std::size_t) {
        uint64_t d = 0;
        for (std::size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i)
            d |= entries[i].key ^ first_key;
        differ[c] = d;
    });
    uint64_t differing = 0;
    for (uint64_t d : differ)
        differing |= d;
    if (differing == 0) {
        jobs.advance(sort_units);  // one key: in path order already
        return;
    }
    // Buckets by the top bits of those, largest keys first (ascending in
    // ~key), each chunk's entries scattered in order after the chunks
    // before it: a stable scatter.
    const int top = 64 - __builtin_clzll(differing);
    const int digit_bits = std::min(top, sort_digit_bits);
    const int shift = top - digit_bits;
    const std::size_t buckets = std::size_t{1} << digit_bits;
    const auto bucket_of = [shift, buckets](const LowerEntry &e) {
        return static_cast<std::size_t>((~e.key >> shift) & (buckets - 1));
    };
    std::vector<std::size_t> at(scatter_chunks * buckets, 0), bucket_begin(buckets + 1, 0);
    jobs.run(scatter_chunks, [&](std::size_t c, std::size_t) {
        std::size_t *counts = &at[c * buckets];
        for (std::size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i)
            ++counts[bucket_of(entries[i])];
    });
    // Bucket by bucket, chunk by chunk.
    std::size_t position = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        bucket_begin[b] = position;
        for (std::size_t c = 0; c < scatter_chunks; ++c) {
            const std::size_t here = at[c * buckets + b];
            at[c * buckets + b] = position;
            position += here;
        }
    }
    bucket_begin[buckets] = position;
    jobs.run(scatter_chunks, [&](std::size_t c, std::size_t) {
        std::size_t *to = &at[c * buckets];
        LowerEntry *sorted = spare.data();
        for (std::size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i)
            sorted[to[bucket_of(entries[i])]++] = entries[i];
        jobs.advance(1);
    });
    // Each bucket sorted in place by the key's lower bits, with its part of
    // the entries as scratch; the bytes that a bucket's keys share are
    // skipped.
    jobs.run(sort_buckets, [&](std::size_t g, std::size_t) {
        for (std::size_t b = g * buckets / sort_buckets; b < (g + 1) * buckets / sort_buckets; ++b)
            radix_sort_descending(spare.data() + bucket_begin[b], bucket_begin[b + 1] - bucket_begin[b],
                                  entries.data() + bucket_begin[b], key_of);
        jobs.advance(1);
    });
    entries.swap(spare);
}

void prefix_sums(LowerList &list, Buffer<LowerEntry> room, const DoubleDouble &start, Jobs &jobs)
{
    const std::size_t n = list.entries.size();
    static_assert(sizeof(LowerEntry) == sizeof(uint64_t) + sizeof(DoubleDouble), "keys and sums fill the room");
    room.resize(index_entries(n));
    list.keys = {reinterpret_cast<uint64_t *>(room.data()), n};
    list.prefix = {reinterpret_cast<DoubleDouble *>(reinterpret_cast<unsigned char *>(room.data()) + n * sizeof(uint64_t)),
                   n + 1};
    list.index.swap(room);
    list.prefix[0] = start;
    const std::size_t piece = tuning::prefix_piece;
    const std::size_t pieces = (n + piece - 1) / piece;
    jobs.run(pieces, [&](std::size_t p, std::size_t) {
        DoubleDouble s;
        for (std::size_t i = p * piece; i < std::min(n, (p + 1) * piece); ++i) {
            s = plus(s, list.entries[i].weight);
            list.prefix[i + 1] = s;
            list.keys[i] = list.entries[i].key;
        }
    });
    std::vector<DoubleDouble> carried(pieces, start);
    for (std::size_t p = 1; p < pieces; ++p)
        carried[p] = plus(carried[p - 1], list.prefix[p * piece]);
    jobs.run(pieces, [&](std::size_t p, std::size_t) {
        // Adding 0 would leave each sum as it is, the parts of a TwoSum.
        if (carried[p].hi == 0 && carried[p].lo == 0)
            return;
        for (std::size_t i = p * piece; i < std::min(n, (p + 1) * piece); ++i)
            list.prefix[i + 1] = plus(carried[p], list.prefix[i + 1]);
    });
    jobs.advance(prefix_units);
}

}
