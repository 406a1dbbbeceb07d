// Merge's pieces: what a level's driver and its two kernels, of walk products and of exact ones, share.
#ifndef TARVOLO_CXX_MERGE_PIECES_H
#define TARVOLO_CXX_MERGE_PIECES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "layer/jobs.h"
#include "merge/keyed.h"
#include "merge/states.h"

namespace tarvolo::detail {

// The parents whose children by one item are taken: [first, end).
struct Range {
    std::size_t first, end;
};

// What a piece's loop reports every so often: whether to go on.  The
// bytes of the children formed so far, by all pieces, count against the
// room the budget leaves them; once they exceed it they exceed it at the
// end too, so stopping early decides as the whole level would.
struct Piecework {
    Jobs &jobs;
    std::atomic<std::size_t> &produced;
    std::atomic<bool> &over;
    std::size_t room;
    std::size_t reported = 0;

    bool go_on(std::size_t bytes)
    {
        const std::size_t added = bytes - reported;
        reported = bytes;
        if (produced.fetch_add(added) + added > room)
            over.store(true);
        return !over.load() && jobs.poll();
    }
};

constexpr uint64_t no_head = ~uint64_t{0};  // above every non-negative double's bits

// The least of K streams' heads (no_head once every stream is done).
template <int K>
inline uint64_t least_head(const uint64_t *head)
{
    uint64_t least = head[0];
    for (int i = 1; i < K; ++i)
        least = head[i] < least ? head[i] : least;
    return least;
}

// f(std::integral_constant<int, K>) for k = K streams from 1 to 8, whose
// heads a merge scans; f(std::integral_constant<int, 0>) for more, which
// it keeps in a heap: each kernel's one choice of its loops.
template <class F>
inline bool by_streams(std::size_t k, F f)
{
    switch (k) {
    case 1: return f(std::integral_constant<int, 1>{});
    case 2: return f(std::integral_constant<int, 2>{});
    case 3: return f(std::integral_constant<int, 3>{});
    case 4: return f(std::integral_constant<int, 4>{});
    case 5: return f(std::integral_constant<int, 5>{});
    case 6: return f(std::integral_constant<int, 6>{});
    case 7: return f(std::integral_constant<int, 7>{});
    case 8: return f(std::integral_constant<int, 8>{});
    default: return f(std::integral_constant<int, 0>{});
    }
}

// The children of parents[ranges[i].first .. ranges[i].end) by item i,
// for every item, merged into `out` in the order (product, item, parent),
// equal products' weights added in that order; false where `work` said to
// stop.
bool merge_piece(const WalkLevel &parents, const Items &items, const Range *ranges, WalkLevel &out, Piecework &work);
bool merge_piece(const ExactLevel &parents, const Items &items, const Range *ranges, ExactLevel &out, Piecework &work);
bool merge_piece(const KeyedLevel &parents, const Items &items, const Range *ranges, KeyedLevel &out, Piecework &work);

}

#endif
