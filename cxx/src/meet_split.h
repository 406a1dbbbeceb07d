// Where meet can split a table for a threshold, and the lower lists' shared set-up.
#ifndef TARVOLO_CXX_MEET_SPLIT_H
#define TARVOLO_CXX_MEET_SPLIT_H

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "jobs.h"
#include "meet_core.h"
#include "tarvolo/tarvolo.hpp"
#include "walk_size.h"

namespace tarvolo::detail {

// The relative half-width of the window around a threshold's boundary
// within which an upper product times a lower one cannot tell a
// combination's fate, for `steps` lower levels (see docs/cxx.md):
// K 2^-52 with K = 2 steps + 8.
inline double window(int64_t steps) { return static_cast<double>(2 * steps + 8) * 0x1p-52; }

// The walk's product of the largest values of levels 0 .. split-1, rounded
// at each step: the largest upper product there is.
double largest_upper_product(const LevelTable &table, int32_t split);

// Why a split cannot serve a threshold, or nullptr where it can: its lower
// combinations must be numbered within 64 bits, their products must not
// regrow by 2^850 after a level (where a product of the walk could have
// underflowed on the way), and their keys must span no more exponents
// than a key holds.
const char *unfit_split(const LevelTable &table, const ListParams &params);

// The least value product that a lower combination can have and still
// pass with some upper product: below it, it fails with the largest.
// Zero for lists of everything, +inf where nothing can pass.
Scaled list_floor(const LevelTable &table, const ListParams &params);

// The number of lower combinations the list of these parameters holds, counted on
// the calling thread, polling `jobs` (if given); stops counting beyond `most`,
// or when the jobs stop.
std::size_t count_listed(const LevelTable &table, const ListParams &params, std::size_t most, Jobs *jobs);

// Whether the table's walk has few enough nodes, whatever the threshold,
// that meet sums its leaves one by one, at a split of nlevels, with no
// list and no thread to set up: 1024 nodes take a few microseconds.
inline bool few_nodes_only(const LevelTable &table) { return at_most_nodes(table, 1024); }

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
    return static_cast<std::size_t>(std::max(1.0, std::min(most, combinations / 4096)));
}

// Bytes a list of n entries takes at most while it is built.
inline std::size_t list_bytes(std::size_t n) { return n * (2 * sizeof(LowerEntry)); }

// The most bytes a list may take on this machine: half its physical
// memory, and half of what an address-space limit leaves this process.
std::size_t machine_list_bytes();

// The bytes lists may take: memory_limit, or without one (0) the default
// size where this machine can hold it, and what it can hold where not.
inline std::size_t list_limit(std::size_t memory_limit)
{
    return memory_limit ? memory_limit : std::min(default_list_bytes, machine_list_bytes());
}

// A list of `bytes` that could not be allocated.
class unallocated_list : public out_of_memory {
public:
    unallocated_list(std::size_t entries, std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

private:
    std::size_t bytes_;
};

// Progress units that building a list counts, on `threads` threads.
std::size_t list_units(const LevelTable &table, const ListParams &params, unsigned threads);
LowerList build_list(const LevelTable &table, const ListParams &params, std::size_t memory_limit,
                     Jobs &jobs);

// prodsum with Method::meet.
std::vector<double> meet(const LevelTable &table, const std::vector<double> &thresholds,
                         const Options &options);

}

#endif
