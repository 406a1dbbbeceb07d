// The combination tree, walked depth first or expanded at its top into tasks: written once for every kind of product.
//
// A Tree describes the nodes below a start: Tree::Node, int32_t
// level(node), int32_t children(node) (the items of its level), and
// bool child(node, i, &out), which forms the child of item i and says
// whether it passes its test.  The items of a level are in non-increasing
// order of value, so a scan stops at the first child that fails: no
// later one can pass.  A tree walked depth first also has bool
// all_pass(node): whether every combination through the node passes for
// sure, so that its whole subtree can be taken at once.
#ifndef TARVOLO_CXX_TREE_H
#define TARVOLO_CXX_TREE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <queue>
#include <utility>
#include <vector>

#include "layer/jobs.h"
#include "layer/tuning.h"

namespace tarvolo::detail {

// Depth first below `start` down to level `end`: at_end(parent, i, child)
// for every child of item i that passes and lies at `end`, or above it
// where every combination through it passes (tree.all_pass(child)), in
// walk order; it returns false to stop.  The subtrees of the latter are
// not walked.  Polls `jobs` (if given) as it goes.  False when stopped on
// the way.
template <typename Tree, typename AtEnd>
bool depth_first(const Tree &tree, const typename Tree::Node &start, int32_t end, AtEnd &&at_end, Jobs *jobs)
{
    using Node = typename Tree::Node;
    struct Frame {
        Node node;
        int32_t next, count;
    };
    std::vector<Frame> stack = {{start, 0, tree.children(start)}};
    std::size_t visits = 0;
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (f.next >= f.count) {
            stack.pop_back();
            continue;
        }
        if (jobs && (++visits & tuning::steps_between_polls) == 0 && !jobs->poll())
            return false;
        const int32_t i = f.next++;
        Node child;
        if (!tree.child(f.node, i, child)) {
            f.next = f.count;
            continue;
        }
        if (tree.level(child) == end || tree.all_pass(child)) {
            if (!at_end(f.node, i, child))
                return false;
        } else {
            const int32_t count = tree.children(child);
            stack.push_back({child, 0, count});
        }
    }
    return true;
}

// The top of a tree expanded into tasks: the nodes left unexpanded, in
// walk order, and the expanded part, so that the tasks' results can be
// folded as the walk adds them.
template <typename Node>
struct Expansion {
    // Node k's children are nodes first_child .. first_child + children - 1,
    // in item order; a node without children is task `task`, or adds +0.0
    // where task is -1 (a level without items, or an expanded node all of
    // whose children failed).
    struct Fold {
        int32_t first_child, children, task;
    };
    std::vector<Node> tasks;
    std::vector<Fold> nodes;
};

// How far to expand: into about `wanted` tasks where no task is expected to
// hold more than `dominant_share` of the work nor `most_work`, within
// `most_tasks`; nodes for which expandable(node) is false stay tasks.
struct ExpansionLimits {
    double wanted;
    double dominant_share;
    double most_work;
    std::size_t most_tasks;
};

// The share of all the work above which a task is split further, for
// `wanted` tasks: that of a sixteenth of a thread's tasks, however few.
inline double dominant_share(double wanted)
{
    const double most = tuning::walk_tasks_per_thread * tuning::walk_dominant_share;
    return most / std::max(wanted, most);
}

// Expands the node expected to hold the most work (work(node)) first; a node
// below which nothing can pass (`empty(node)`: a level without items) is no
// task.  Whatever the estimate says, the tasks cover the tree below `root`
// exactly.
template <typename Tree, typename Work, typename Expandable, typename Empty>
Expansion<typename Tree::Node> expand(const Tree &tree, const typename Tree::Node &root, const ExpansionLimits &limits,
                                      Work &&work, Expandable &&expandable, Empty &&empty)
{
    using Node = typename Tree::Node;
    Expansion<Node> out;
    std::vector<Node> nodes = {root};
    // task -2 marks a node not expanded (yet).
    constexpr int32_t unexpanded = -2;
    out.nodes.push_back({0, 0, unexpanded});
    std::priority_queue<std::pair<double, std::size_t>> queue;
    double total = 0;  // the work of all nodes not expanded
    const auto consider = [&](std::size_t k) {
        if (!expandable(nodes[k]))
            return;
        const double w = work(nodes[k]);
        queue.push({w, k});
        total += w;
    };
    // A walk too small to split for the threads is split all the same
    // where it holds more work than a task may.
    if (limits.wanted >= 2 || (expandable(nodes[0]) && work(nodes[0]) > limits.most_work))
        consider(0);
    const double dominant = limits.dominant_share;
    std::size_t left = 1;  // nodes not expanded
    while (!queue.empty()) {
        const auto [w, k] = queue.top();
        const Node node = nodes[k];
        const int32_t count = tree.children(node);
        if (left >= limits.wanted && w <= dominant * total && w <= limits.most_work)
            break;
        if (left + static_cast<std::size_t>(count) > limits.most_tasks)
            break;
        queue.pop();
        total -= w;
        const int32_t first_child = static_cast<int32_t>(nodes.size());
        int32_t children = 0;
        for (int32_t i = 0; i < count; ++i) {
            Node child;
            if (!tree.child(node, i, child))
                break;
            nodes.push_back(child);
            out.nodes.push_back({0, 0, unexpanded});
            ++children;
        }
        out.nodes[k] = {first_child, children, -1};
        left += static_cast<std::size_t>(children);
        --left;
        for (int32_t c = 0; c < children; ++c)
            consider(static_cast<std::size_t>(first_child + c));
    }
    // Tasks in walk order: the nodes not expanded, depth first.
    std::vector<std::size_t> stack = {0};
    while (!stack.empty()) {
        const std::size_t k = stack.back();
        stack.pop_back();
        auto &fold = out.nodes[k];
        if (fold.task == -1) {
            for (int32_t c = fold.children; c-- > 0;)
                stack.push_back(static_cast<std::size_t>(fold.first_child + c));
            continue;
        }
        if (empty(nodes[k])) {
            fold = {0, 0, -1};
            continue;
        }
        fold = {0, 0, static_cast<int32_t>(out.tasks.size())};
        out.tasks.push_back(nodes[k]);
    }
    return out;
}

}

#endif
