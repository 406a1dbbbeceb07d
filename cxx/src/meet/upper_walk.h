// Meet's upper walks: the upper tree's nodes down to the split, each looked up in the lower list and summed exactly.
#ifndef TARVOLO_CXX_MEET_UPPER_WALK_H
#define TARVOLO_CXX_MEET_UPPER_WALK_H

#include <cstddef>
#include <optional>
#include <vector>

#include "layer/event.h"
#include "layer/exact_sum.h"
#include "layer/jobs.h"
#include "meet/level_sums.h"
#include "meet/lower_list.h"
#include "meet/upper_tree.h"

namespace tarvolo::detail {

// Upper walks against one list for one threshold: every node at the split
// (or, splitting at nlevels, every leaf) below each task run, looked up in
// the list and summed into sum().  The nodes wait in a chunk and are
// looked up in order of their products, so that consecutive searches
// start where the last ended; a chunk as long as the list's share of a
// thread lets them step through the list.  A node above the split through
// which every combination passes (the tree's all_pass) is not walked: it
// adds its weight product times the sum over every combination below it.
class UpperWalk {
public:
    UpperWalk(const LevelTable &table, const LowerList &list, const Threshold &threshold, unsigned threads,
              Jobs *jobs);

    // The walk below one node, at or above the split.
    void run(const UpperNode &task);
    // The nodes still waiting, looked up.
    void flush();
    const ExactSum &sum() const { return sum_; }
    // The nodes a chunk holds against a list of `list_size` entries, with
    // `threads` threads: a thread's share of the list, within the bounds
    // of tuning::least_chunk and most_chunk, and every thread's chunks,
    // of `node_bytes` a node and as much for their sort's spare, within
    // tuning::most_chunks_bytes.
    static std::size_t chunk_nodes(std::size_t list_size, unsigned threads, std::size_t node_bytes);

private:
    struct Item {
        Scaled value;
        double valueprod;  // the walk's own, comparing in single precision
        uint64_t path;     // comparing exactly
        double weight;
    };
    // A node waiting in the chunk of the single comparison, whose value is
    // the walk's product itself: a third of the memory, so that chunks
    // hold more nodes and their searches move less.
    struct SingleItem {
        double valueprod;
        double weight;
    };

    template <typename Tree>
    void walk(const Tree &tree, const UpperNode &task);
    void leaf(double weight_above, double weight, const UpperNode &parent, int32_t i, const UpperNode &child);
    void take(const UpperNode &node);
    void take_whole(const UpperNode &node);
    void look_up(const Item &item, std::size_t &passing, std::size_t &undecided);
    void find(const Item &item, std::size_t &passing, std::size_t &undecided) const;
    void add_found(const Item &item, std::size_t passing, std::size_t undecided);
    void look_up_chunk();
    template <typename Waiting, typename ItemOf, typename KeyOf>
    void look_up_chunk(std::vector<Waiting> &chunk, std::vector<Waiting> &spare, ItemOf item_of, KeyOf key_of);
    bool passes(const Item &item, uint64_t lower_path) const;
    // Counts a step, polling the run every tuning::steps_between_polls + 1
    // of them: false, from then on, once it is stopping.
    bool still_running();

    const LowerList &list_;
    const Threshold threshold_;
    const Event event_;
    const Passing passing_;
    const Scaled bound_;
    const int32_t split_;
    Jobs *jobs_;
    const double margin_;
    const std::size_t chunk_limit_;
    std::optional<SingleUpperTree> single_upper_;
    std::optional<SingleLowerTree> single_lower_;
    std::optional<ExactTree> exact_;
    // Per level: the sum of the weight products of every combination of
    // the levels from it on (where nodes are taken whole).
    const std::vector<ScaledDoubleDouble> sums_below_;
    // Comparing exactly, below the levels that a path numbers: the place
    // within its level of each item of the path walked last, and whether
    // paths number every level to the split, without which a node is
    // looked up at once, while these are its own.
    std::vector<int32_t> items_;
    bool paths_whole_ = true;
    std::size_t passing_at_ = 0, undecided_at_ = 0;
    ExactSum sum_;
    std::vector<Item> chunk_, spare_;
    std::vector<SingleItem> single_chunk_, single_spare_;
    std::size_t steps_ = 0;
    bool stopped_ = false;
};

// The first node of every upper walk.
inline UpperNode upper_root() { return {0, 1.0, {1.0, 0}, 1.0, 0}; }

// Every leaf of a walk below its root, by the event's own tree and test,
// the weight product of the last item with the product above it added
// exactly: the sum of a meet at nlevels, made on the calling thread.
ExactSum leaf_sum(const LevelTable &table, const Threshold &threshold, const Event &event);

}

#endif
