// What a meet's lower list is of: its split, its event and its bound, when lists serve more than one threshold, and the margin of its decisions.
#ifndef TARVOLO_CXX_MEET_LIST_PARAMS_H
#define TARVOLO_CXX_MEET_LIST_PARAMS_H

#include <cstdint>

#include "layer/scaled.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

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

}

#endif
