// Meet's plan: for each threshold a split and a list, shared where they can be, and the upper walk's tasks against it.
#ifndef TARVOLO_CXX_MEET_MEET_PLAN_H
#define TARVOLO_CXX_MEET_MEET_PLAN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "layer/event.h"
#include "layer/jobs.h"
#include "meet/split.h"
#include "meet/upper_tree.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// Whether a table's walk has few enough nodes, whatever the threshold, that
// meet sums its leaves one by one at a split of nlevels, with no list and
// no thread to set up; not where options.meet_few_nodes is off, which plans
// every table as a large one.
bool few_nodes_only(const LevelTable &table, const MeetLimits &limits);

// One task of a meet: the upper walk below one node, for one threshold,
// against one list.
struct MeetTask {
    std::size_t threshold;
    std::size_t list;
    UpperNode task;
};

// A meet planned: the lists its thresholds need, and the tasks, threshold
// by threshold, each threshold's in walk order.
struct MeetPlan {
    std::vector<Threshold> thresholds;
    Event event;
    std::vector<ListParams> lists;
    std::vector<MeetTask> tasks;
    std::vector<Warning> warnings;
    std::size_t list_limit = 0;
};

std::string bytes_of(std::size_t n);

// The plan for lists of at most `memory_limit` bytes (0: the default size,
// or less where this machine cannot hold it), its parts cut for
// `parallelism` threads, polling `jobs` (if given) while lists are counted.
// `cause` names the limit in the warnings of moved splits (by default
// memory_limit, or this machine's room).
MeetPlan plan(const LevelTable &table, const std::vector<Threshold> &thresholds, const Event &event,
              unsigned parallelism, std::size_t memory_limit, bool few, Jobs *jobs, std::string cause = "");

// Progress units that tasks count on `threads` threads: one a task, and
// for each threshold's tasks one a slot of sum_tasks, whose last chunks
// are looked up after the tasks.
std::size_t task_units(const std::vector<MeetTask> &tasks, unsigned threads);

}

#endif
