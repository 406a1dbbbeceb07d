// A plan of one walk: the top of the walk tree expanded into subtree tasks, and the fold that adds their results as the walk does.
#ifndef TARVOLO_CXX_WALK_PLAN_H
#define TARVOLO_CXX_WALK_PLAN_H

#include <cstddef>
#include <vector>

#include "layer/tree.h"
#include "layer/walk_tree.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// One subtree of a walk: the module's recfun(level, valueprod, weightprod)
// on the table.
using Task = WalkTree::Node;

// The top of one walk expanded with the module's own scans and tests into
// independent tasks, in walk order, and the fold that adds their results in
// exactly the walk's grouping: fold(results of tasks()) has the bits of
// prodrecfunction on the same table and threshold, in the rounding mode in
// force when the plan was made and the tasks ran.  The tasks may run
// anywhere and in any order; only their results matter.  For a built table
// and a NaN threshold the plan has no task and folds to the NaN.
class WalkPlan {
public:
    // Expands until there are about `parallelism` * 64 tasks and no task
    // is expected to hold much more of the work than the others, within a
    // bound on the number of tasks; parallelism 0 counts as 1, which still
    // splits, so that a single thread can report progress and stop between
    // tasks.  A walk is split no further than into tasks of about
    // `least_leaves_per_task` expected leaves each (0: as far as
    // parallelism asks), so that a small walk stays one task.
    WalkPlan(const LevelTable &table, double threshold, unsigned parallelism, double least_leaves_per_task);

    double threshold() const { return threshold_; }
    const std::vector<Task> &tasks() const { return expansion_.tasks; }
    // The leaves the walk is expected to have: a rough figure for sizing
    // the work, not a count.
    double expected_leaves() const { return expected_leaves_; }
    // results[k] is the result of tasks()[k]; throws std::invalid_argument
    // for a count other than tasks().size().
    double fold(const double *results, std::size_t count) const;

private:
    double threshold_;
    double expected_leaves_ = 0;
    bool nan_sum_ = false;
    Expansion<Task> expansion_;
};

// One task: the module's recfun on the table.  Throws input_error for a
// level that no walk of the table reaches.
double run_task(const LevelTable &table, double threshold, const Task &task);

}

#endif
