// The walk's own tree over a table: its products, formed as the module forms them, and its tests.
#ifndef TARVOLO_CXX_WALK_TREE_H
#define TARVOLO_CXX_WALK_TREE_H

#include <cstddef>
#include <cstdint>

#include "layer/single_precision.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// A node at `level` holds the value and weight products of the items
// chosen above it; a node past the last level is a leaf, a combination.
// The child of item i of an inner level passes its bound test, the
// single-precision test of its value product times the bound factor of
// the levels below; that of the last level passes the test of its value
// product itself.  Operands in the module's order, so that every product
// has the module's bits.
class WalkTree {
public:
    struct Node {
        int32_t level;
        double valueprod, weightprod;
    };

    WalkTree(const LevelTable &table, double threshold)
        : counts_(table.counts().data()), offsets_(table.offsets().data()), values_(table.values().data()),
          weights_(table.weights().data()), bounds_(table.bounds().data()), last_(table.nlevels() - 1),
          threshold_(static_cast<float>(threshold))
    {
    }

    static int32_t level(const Node &node) { return node.level; }
    int32_t children(const Node &node) const { return node.level > last_ ? 0 : counts_[node.level]; }
    bool child(const Node &node, int32_t i, Node &out) const
    {
        const std::size_t at = static_cast<std::size_t>(offsets_[node.level]) + static_cast<std::size_t>(i);
        if (node.level == last_) {
            const double p = values_[at] * node.valueprod;
            if (!passes(p, threshold_))
                return false;
            out = {node.level + 1, p, weights_[at] * node.weightprod};
            return true;
        }
        const double q = node.valueprod * values_[at];
        if (!passes(q * bounds_[node.level + 1], threshold_))
            return false;
        out = {node.level + 1, q, weights_[at] * node.weightprod};
        return true;
    }
    // The weight of item i below a node: for sums that take the last
    // level's products exactly.
    double weight(const Node &node, int32_t i) const
    {
        return weights_[static_cast<std::size_t>(offsets_[node.level]) + static_cast<std::size_t>(i)];
    }

private:
    const int32_t *counts_, *offsets_;
    const double *values_, *weights_, *bounds_;
    const int32_t last_;
    const float threshold_;
};

}

#endif
