// A lower list's order and prefix sums: a sample sort into the list's total order, and prefix sums in pieces of a fixed size.
#ifndef TARVOLO_CXX_MEET_LIST_SORT_H
#define TARVOLO_CXX_MEET_LIST_SORT_H

#include <cstddef>

#include "layer/jobs.h"
#include "meet/lower_list.h"

namespace tarvolo::detail {

// Progress units that sorting and summing a list count.
constexpr std::size_t sort_units = tuning::scatter_chunks + tuning::sort_buckets, prefix_units = 2;

// The entries come in order of their paths; a stable sort by key makes them
// the list's total order (keys descending, paths ascending), the same
// however it is cut into pieces.
void sort_entries(Buffer<LowerEntry> &entries, Jobs &jobs);

// list.prefix[k] = start (the core's sum) and the first k weights, in
// double-double, and list.keys: each piece of the list summed from 0 on
// its own, then start and the pieces' sums carried into the pieces after
// them.  The pieces are of one
// size whatever the list's length, so the sums have the same bits on any
// number of threads, and a prefix sum the same bits in every list that
// begins with the same entries.
void prefix_sums(LowerList &list, const DoubleDouble &start, Jobs &jobs);

}

#endif
