// A plan of one walk: the top of the walk tree expanded into subtree tasks, and the fold that adds their results as the walk does.
#ifndef TARVOLO_CXX_WALK_PLAN_H
#define TARVOLO_CXX_WALK_PLAN_H

#include <cstddef>
#include <memory>
#include <vector>

#include "layer/estimate.h"
#include "layer/jobs.h"
#include "layer/tree.h"
#include "layer/tuning.h"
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
    // Expands until there are about `parallelism` * 64 tasks, no task is
    // expected to hold much more of the work than the others and none to
    // take more than tuning::most_task_ns, within a bound on the number of
    // tasks; parallelism 0 counts as 1, which still
    // splits, so that a single thread can report progress and stop between
    // tasks.  A walk is split no further than into tasks of about
    // `least_leaves_per_task` expected leaves each (0: as far as
    // parallelism asks), so that a small walk stays one task.
    WalkPlan(const LevelTable &table, double threshold, unsigned parallelism, double least_leaves_per_task);

    double threshold() const { return threshold_; }
    const std::vector<Task> &tasks() const { return expansion_.tasks; }
    // The estimate by which task k is to be walked in steps (run_in_steps),
    // where it may take longer than tuning::most_task_ns; else null.
    const Estimate *steps(std::size_t k) const { return in_steps_.empty() || !in_steps_[k] ? nullptr : estimate_.get(); }
    // The leaves the walk is expected to have: a rough figure for sizing
    // the work, not a count.
    double expected_leaves() const { return expected_leaves_; }
    // results[k] is the result of tasks()[k]; throws std::invalid_argument
    // for a count other than tasks().size().
    double fold(const double *results, std::size_t count) const;

private:
    double threshold_;
    double expected_leaves_ = 0;
    Expansion<Task> expansion_;
    // Kept only for a walk that has tasks to walk in steps.
    std::shared_ptr<const Estimate> estimate_;
    std::vector<char> in_steps_;
};

// Whether a task may take longer than tuning::most_task_ns by the estimate.
bool takes_steps(const Estimate &estimate, const Task &task);
// Whether it may by the table's counts alone, whatever the threshold: only
// such a task needs an estimate to tell.
bool may_take_steps(const LevelTable &table, const Task &task);

// One task: the module's recfun on the table.  Throws input_error for a
// level that no walk of the table reaches.
double run_task(const LevelTable &table, double threshold, const Task &task);
// The same sum with the bits of run_task, walked in the layer with the
// module's products and tests from the task down to the nodes that
// `estimate` (of this threshold) bounds within `most_ns`, each
// one run_task, and to the leaves of a last level that is long; the sums
// from +0.0 in item order, complete before they enter their parent's, as
// the module adds them.  It polls `jobs` between them: once that says
// stop, it ends, its result meaningless.
double run_in_steps(const LevelTable &table, double threshold, const Task &task, const Estimate &estimate, Jobs &jobs,
                    double most_ns = tuning::most_task_ns);

}

#endif
