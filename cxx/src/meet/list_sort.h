// A lower list's order and prefix sums: a radix sort into the list's total order, and prefix sums in pieces of a fixed size.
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
// however it is cut into pieces.  `spare` holds room for as many entries
// as `entries` holds, its scratch; the two may trade their memory, so that
// where the list's keys and prefix sums go into the spare after, both
// must hold index_entries of it.
void sort_entries(Buffer<LowerEntry> &entries, Buffer<LowerEntry> &spare, Jobs &jobs);

// list.prefix[k] = start (the core's sum) and the first k weights, in
// double-double, and list.keys: each piece of the list summed from 0 on
// its own, then start and the pieces' sums carried into the pieces after
// them.  Both go into `room`, the sort's spare, of index_entries(n)
// entries at least, which the list keeps.  The
// pieces are of one size whatever the list's length, so the sums have the
// same bits on any number of threads, and a prefix sum the same bits in
// every list that begins with the same entries.
void prefix_sums(LowerList &list, Buffer<LowerEntry> room, const DoubleDouble &start, Jobs &jobs);

// The room, in entries, that a list of n entries needs beside them: for
// the sort's scratch, then for its keys and prefix sums.
inline std::size_t index_entries(std::size_t n)
{
    return n + (sizeof(DoubleDouble) + sizeof(LowerEntry) - 1) / sizeof(LowerEntry);
}

}

#endif
