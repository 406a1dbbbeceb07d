// Meet's lower lists: the combinations of the levels below a split, sorted by value product, with prefix sums of their weights.
#ifndef TARVOLO_CXX_MEET_LOWER_LIST_H
#define TARVOLO_CXX_MEET_LOWER_LIST_H

#include <algorithm>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "layer/jobs.h"
#include "layer/tuning.h"
#include "meet/level_sums.h"
#include "layer/scaled.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// An array of trivially copyable items that is not cleared when it is
// made: a list's own memory, written before it is read.
template <typename T>
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::size_t n) : items_(new T[n]), size_(n) {}
    std::size_t size() const { return size_; }
    T *data() { return items_.get(); }
    const T *data() const { return items_.get(); }
    T &operator[](std::size_t i) { return items_[i]; }
    const T &operator[](std::size_t i) const { return items_[i]; }
    // Keeps the first n items, and the memory.
    void shrink(std::size_t n) { size_ = n < size_ ? n : size_; }
    void swap(Buffer &other)
    {
        items_.swap(other.items_);
        std::swap(size_, other.size_);
    }

private:
    std::unique_ptr<T[]> items_;
    std::size_t size_ = 0;
};

// One lower combination: its value product as a sort key, where it lies
// (item i of lower level j adds i times the level's stride), and its
// weight product.  Keys order value products: the exponent above the
// list's least, then the mantissa's fraction bits.
struct LowerEntry {
    uint64_t key;
    uint64_t path;
    double weight;
};

// Keys descending, paths ascending among equal keys: a total order, so
// that every sort gives the same list.
inline bool before(const LowerEntry &a, const LowerEntry &b)
{
    return a.key != b.key ? a.key > b.key : a.path < b.path;
}

// Where meet splits a table for one kind of threshold: levels 0 .. split-1
// are walked, the combinations of levels split .. last listed.  A split of
// nlevels lists nothing: the whole walk's leaves are summed one by one.
struct ListParams {
    int32_t split;
    // The sum of every lower combination (a threshold that everything
    // passes), or a list of those that can pass with some upper path at
    // thresholds whose bound -- the least product that passes (upper tail)
    // or the greatest (lower tail), in single precision, or the threshold
    // itself, comparing exactly -- lies beyond `bound`: at least it for the
    // upper tail, at most for the lower; where the list has a core, at it.
    bool everything;
    Tail tail;
    Comparison comparison;
    Scaled bound;
};

inline bool operator==(const ListParams &a, const ListParams &b)
{
    return a.split == b.split && a.everything == b.everything && a.tail == b.tail &&
           a.comparison == b.comparison && a.bound.m == b.bound.m && a.bound.e == b.bound.e;
}

// Whether sums of an event take whole what passes for sure: a list's core,
// the lower combinations that pass with every upper product, summed rather
// than listed, and the upper nodes through which every combination passes,
// each added as its weight product times the sum of everything below it.
// Not the upper tail by the single-precision test, the walk's own event,
// whose sums keep the bits of lists of every combination that can pass and
// of upper walks of every node down to the split (tests/cxx/corpus_test.cpp
// holds them).
inline bool takes_sure_parts_whole(Tail tail, Comparison comparison)
{
    return tail != Tail::upper || comparison != Comparison::single;
}

// Whether the list of `list` serves thresholds of `params` once its bound
// is the looser of the two: the same split and event, and, for a list with
// a core, whose extent depends on the bound, the same bound.  The list of
// a looser bound without a core begins with the list of a tighter one.
inline bool shares_list(const ListParams &list, const ListParams &params)
{
    return list.split == params.split && list.everything == params.everything && list.tail == params.tail &&
           list.comparison == params.comparison &&
           (!takes_sure_parts_whole(list.tail, list.comparison) || list == params);
}

// The lower combinations of a split, sorted by value product, with the
// prefix sums of their weight products; built once per table and split,
// and shared by the thresholds that use it.
struct LowerList {
    ListParams params;
    int32_t nlevels = 0;
    // The lower levels (split .. last), copied from the table: the items
    // every window check reads, and what a task's table must match.
    std::vector<int32_t> counts;
    std::vector<std::size_t> offsets;  // into values and weights, per lower level
    std::vector<double> values, weights;
    std::vector<uint64_t> strides;     // per lower level
    // Positive keys hold exponents from key_floor on.
    int64_t key_floor = 0;
    // Each entry's weight and the prefix sums are the weight products times
    // 2^-weight_scale (see weight_scale in lower_list.cpp), so that no
    // prefix sum overflows and as few products as can be underflow.
    int64_t weight_scale = 0;
    // Whether the list has a core: combinations that pass with every upper
    // product, which are not listed but summed (see core_limit in
    // lower_list.cpp).
    bool has_core = false;
    // The listed combinations, sorted by before(); prefix[k] is the sum of
    // the core's weights, rounded once to a double-double, and of the first
    // k entries' weights.  keys[k] is entries[k].key, apart, for the
    // searches.
    Buffer<LowerEntry> entries;
    Buffer<uint64_t> keys;
    Buffer<DoubleDouble> prefix;
    // For a list of everything: the sum of every lower weight product.
    ScaledDoubleDouble total = {};

    std::size_t size() const { return entries.size(); }
    // The memory its entries, keys and prefix sums take.
    std::size_t bytes() const
    {
        return entries.size() * sizeof(LowerEntry) + keys.size() * sizeof(uint64_t) +
               prefix.size() * sizeof(DoubleDouble);
    }
    // The key of a value product q: its exponent above the list's least,
    // then its mantissa's fraction bits, so that keys order products; 0 for
    // products below the least exponent (0 among them), all ones above the
    // most.  For the lower tail the list's keys are the complements, so
    // that, sorted descending, the passing side comes first either way.
    uint64_t key(const Scaled &q) const
    {
        uint64_t k;
        if (q.m == 0 || q.e < key_floor) {
            k = 0;
        } else if (q.e - key_floor + 1 > tuning::key_exponents) {
            k = std::numeric_limits<uint64_t>::max();
        } else {
            uint64_t bits;
            std::memcpy(&bits, &q.m, sizeof bits);
            k = static_cast<uint64_t>(q.e - key_floor + 1) << 52 | (bits & ((uint64_t{1} << 52) - 1));
        }
        return params.tail == Tail::upper ? k : ~k;
    }
};

// The relative half-width of the window around a threshold's boundary
// within which an upper product times a lower one cannot tell a
// combination's fate, for `steps` lower levels (see docs/cxx.md):
// K 2^-52 with K = 2 steps + 8.
inline double window(int64_t steps) { return static_cast<double>(2 * steps + 8) * 0x1p-52; }

// The relative margin of a list's decisions on a table of n levels.  In
// single precision the walk's product and the upper product are the same
// (the upper walk forms the walk's own), so only the lower levels' steps
// count; comparing exactly, both halves are scaled products that round
// once a step, over n levels in all, and the threshold's scaled form
// rounds once more.
inline double list_margin(const ListParams &params, int32_t n)
{
    return params.comparison == Comparison::single ? window(n - params.split) : window(n) + 0x1p-51;
}

// The walk's product of the largest (smallest) values of levels 0 ..
// split-1, rounded at each step: the largest (smallest) upper product of
// the walk there is, rounding being monotone.
double largest_upper_product(const LevelTable &table, int32_t split);
double smallest_upper_product(const LevelTable &table, int32_t split);

// The products of the largest and of the smallest values of levels l ..
// last, per level l (and 1 past the last), widened outwards by 2^-30: well
// beyond the roundings of any product of those levels' values, so that no
// combination lies outside them.
std::vector<Scaled> largest_products_below(const LevelTable &table);
std::vector<Scaled> smallest_products_below(const LevelTable &table);

// Per level l from `first` on, and 1 past the last: whether some node at l
// of a tree from `first` can have its product times below[l] reach `limit`
// (upper: at least it; lower: at most).  Node products are scaled ones
// from 1 level by level, so none lies beyond that of the largest (upper)
// or smallest (lower) values: where that one cannot, no node can.
std::vector<char> may_reach(const LevelTable &table, int32_t first, const std::vector<Scaled> &below,
                            const Scaled &limit, bool upper);

// Why a split cannot serve a threshold, or nullptr where it can: its lower
// combinations must be numbered within 64 bits, their products must not
// regrow by 2^850 after a level (where a product of the walk could have
// underflowed on the way), and their keys must span no more exponents
// than a key holds.
const char *unfit_split(const LevelTable &table, const ListParams &params);

// The number of lower combinations the list of these parameters holds,
// counted on the calling thread, polling `jobs` (if given); stops counting
// beyond `most`, or when the jobs stop.
std::size_t count_listed(const LevelTable &table, const ListParams &params, std::size_t most, Jobs *jobs);

// The number of combinations of levels first .. end-1, as a double.
inline double combinations_of(const LevelTable &table, int32_t first, int32_t end)
{
    double c = 1;
    for (int32_t l = first; l < end; ++l)
        c *= table.counts()[static_cast<std::size_t>(l)];
    return c;
}

// How many pieces to cut work over `combinations` into for `threads`
// threads: enough for them to share it, none so small that its set-up
// costs more than it does.
inline std::size_t pieces_for(double combinations, unsigned threads, std::size_t per_thread)
{
    const double most = static_cast<double>(per_thread) * threads;
    return static_cast<std::size_t>(std::max(1.0, std::min(most, combinations / tuning::least_piece)));
}

// Bytes a list of n entries takes at most while it is built.
inline std::size_t list_bytes(std::size_t n) { return n * (2 * sizeof(LowerEntry)); }

// A list of `bytes` that could not be allocated.
class unallocated_list : public out_of_memory {
public:
    unallocated_list(std::size_t entries, std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

private:
    std::size_t bytes_;
};

// n items of the memory of a list of `entries` entries: where it cannot
// be had, the list does not fit this process, which the list's limit,
// list_bytes of its entries, then says.
template <typename T>
Buffer<T> allocated(std::size_t n, std::size_t entries)
{
    try {
        return Buffer<T>(n);
    } catch (const std::bad_alloc &) {
        throw unallocated_list(entries, list_bytes(std::max<std::size_t>(entries, 1)));
    }
}

// Progress units that building a list counts, on `threads` threads.
std::size_t list_units(const LevelTable &table, const ListParams &params, unsigned threads);
// The list on the jobs' threads, taking at most memory_limit bytes: throws
// input_error for parameters that do not fit the table or a list over the
// limit, unallocated_list where the memory cannot be had.  `making_room`,
// where given, hears the bytes the list's entries are about to take, before
// they are allocated (a cache lets go of lists it keeps).  In
// round-to-nearest.
LowerList build_list(const LevelTable &table, const ListParams &params, std::size_t memory_limit, Jobs &jobs,
                     const std::function<void(std::size_t)> &making_room = {});

}

#endif
