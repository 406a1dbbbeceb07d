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
#include "layer/scaled.h"
#include "layer/tuning.h"
#include "meet/combinations.h"
#include "meet/double_double.h"
#include "meet/level_sums.h"
#include "meet/list_memory.h"
#include "meet/list_params.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// Keys descending, paths ascending among equal keys: a total order, so
// that every sort gives the same list.
inline bool before(const LowerEntry &a, const LowerEntry &b)
{
    return a.key != b.key ? a.key > b.key : a.path < b.path;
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
    // searches.  Keys and prefix sums lie in `index`, the sort's spare.
    Buffer<LowerEntry> entries, index;
    View<uint64_t> keys;
    View<DoubleDouble> prefix;
    // For a list of everything: the sum of every lower weight product.
    ScaledDoubleDouble total = {};

    std::size_t size() const { return entries.size(); }
    // The memory its entries, keys and prefix sums take.
    std::size_t bytes() const { return (entries.capacity() + index.capacity()) * sizeof(LowerEntry); }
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
