// Meet's upper walks: the walk's own nodes down to the split, each looked up in the lower list and summed exactly.
#ifndef TARVOLO_CXX_MEET_UPPER_WALK_H
#define TARVOLO_CXX_MEET_UPPER_WALK_H

#include <cstddef>
#include <vector>

#include "layer/exact_sum.h"
#include "layer/jobs.h"
#include "layer/single_precision.h"
#include "layer/walk_tree.h"
#include "meet/lower_list.h"

namespace tarvolo::detail {

// Upper walks against one list for one threshold: every node at the split
// (or, splitting at nlevels, every leaf) below each task run, looked up in
// the list and summed into sum().  The nodes wait in a chunk and are
// looked up in order of their products, so that consecutive searches
// start where the last ended; a chunk as long as the list's share of a
// thread lets them step through the list.
class UpperWalk {
public:
    UpperWalk(const LevelTable &table, const LowerList &list, double threshold, unsigned threads, Jobs *jobs);

    // The walk below one node, at or above the split.
    void run(const WalkTree::Node &task);
    // The nodes still waiting, looked up.
    void flush();
    const ExactSum &sum() const { return sum_; }

private:
    struct Item {
        double value, weight;
    };

    void take(double value, double weight);
    void look_up(const Item &item, std::size_t &passing, std::size_t &undecided);
    void look_up_chunk();
    double level_by_level(double valueprod, uint64_t path) const;

    const WalkTree tree_;
    const LowerList &list_;
    const Boundary boundary_;
    const int32_t split_;
    Jobs *jobs_;
    const Scaled least_;
    const double window_;
    const std::size_t chunk_limit_;
    std::size_t passing_ = 0, undecided_ = 0;
    ExactSum sum_;
    std::vector<Item> chunk_, spare_;
};

// Every leaf of a walk below its root, with the walk's products and tests,
// the weight product of the last item with the product above it added
// exactly: the sum of a meet at nlevels, made on the calling thread.
ExactSum leaf_sum(const LevelTable &table, double threshold);

}

#endif
