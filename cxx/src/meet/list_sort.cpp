// A lower list's order and prefix sums: a sample sort into the list's total order, and prefix sums in pieces of a fixed size.
#include "meet/list_sort.h"

#include <algorithm>
#include <vector>

#include "meet/radix_sort.h"

namespace tarvolo::detail {

namespace {

uint64_t key_of(const LowerEntry &e) { return e.key; }

}

void sort_entries(Buffer<LowerEntry> &entries, Jobs &jobs)
{
    using namespace tuning;
    const std::size_t n = entries.size();
    if (n <= short_sort) {
        Buffer<LowerEntry> spare = allocated<LowerEntry>(n, n);
        radix_sort_descending(entries.data(), n, spare.data(), key_of);
        jobs.advance(sort_units);
        return;
    }
    // A sample sort: splitters from a sample, every entry scattered into
    // its bucket in order, the buckets sorted side by side, each in the
    // place it had before the scatter.
    std::vector<LowerEntry> sample;
    for (std::size_t k = 0; k < sort_samples; ++k)
        sample.push_back(entries[k * (n / sort_samples)]);
    std::sort(sample.begin(), sample.end(), before);
    std::vector<LowerEntry> splitters;
    for (std::size_t b = 1; b < sort_buckets; ++b)
        splitters.push_back(sample[b * sort_samples / sort_buckets]);
    const auto bucket_of = [&splitters](const LowerEntry &e) {
        return static_cast<std::size_t>(std::upper_bound(splitters.begin(), splitters.end(), e, before) -
                                        splitters.begin());
    };
    const auto chunk_begin = [n](std::size_t c) { return c * n / scatter_chunks; };
    std::vector<std::size_t> counts(scatter_chunks * sort_buckets, 0);
    jobs.run(scatter_chunks, [&](std::size_t c, std::size_t) {
        for (std::size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i)
            ++counts[c * sort_buckets + bucket_of(entries[i])];
    });
    // Bucket by bucket, chunk by chunk.
    std::vector<std::size_t> at(scatter_chunks * sort_buckets), bucket_begin(sort_buckets + 1, 0);
    std::size_t position = 0;
    for (std::size_t b = 0; b < sort_buckets; ++b) {
        bucket_begin[b] = position;
        for (std::size_t c = 0; c < scatter_chunks; ++c) {
            at[c * sort_buckets + b] = position;
            position += counts[c * sort_buckets + b];
        }
    }
    bucket_begin[sort_buckets] = position;
    Buffer<LowerEntry> sorted = allocated<LowerEntry>(n, n);
    jobs.run(scatter_chunks, [&](std::size_t c, std::size_t) {
        for (std::size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i)
            sorted[at[c * sort_buckets + bucket_of(entries[i])]++] = entries[i];
        jobs.advance(1);
    });
    jobs.run(sort_buckets, [&](std::size_t b, std::size_t) {
        radix_sort_descending(sorted.data() + bucket_begin[b], bucket_begin[b + 1] - bucket_begin[b],
                              entries.data() + bucket_begin[b], key_of);
        jobs.advance(1);
    });
    entries.swap(sorted);
}

void prefix_sums(LowerList &list, const DoubleDouble &start, Jobs &jobs)
{
    const std::size_t n = list.entries.size();
    list.prefix = allocated<DoubleDouble>(n + 1, n);
    list.prefix[0] = start;
    const std::size_t piece = tuning::prefix_piece;
    const std::size_t pieces = (n + piece - 1) / piece;
    list.keys = allocated<uint64_t>(n, n);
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
