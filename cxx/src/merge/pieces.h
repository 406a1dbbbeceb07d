// Merge's pieces: what a level's driver and its two kernels, of walk products and of exact ones, share.
#ifndef TARVOLO_CXX_MERGE_PIECES_H
#define TARVOLO_CXX_MERGE_PIECES_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "layer/jobs.h"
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

// The children of parents[ranges[i].first .. ranges[i].end) by item i,
// for every item, merged into `out` in the order (product, item, parent),
// equal products' weights added in that order; false where `work` said to
// stop.
bool merge_piece(const WalkLevel &parents, const Items &items, const Range *ranges, WalkLevel &out, Piecework &work);
bool merge_piece(const ExactLevel &parents, const Items &items, const Range *ranges, ExactLevel &out, Piecework &work);

}

#endif
