// Meet's batches as bytes: a batch's threshold, its list's parameters and its tasks, and the checks that what a worker reads fits its table.
#ifndef TARVOLO_CXX_MEET_MEET_WIRE_H
#define TARVOLO_CXX_MEET_MEET_WIRE_H

#include "layer/bytes.h"
#include "layer/event.h"
#include "meet/lower_list.h"
#include "meet/upper_tree.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

void write_threshold(ByteWriter &out, const Threshold &t);
Threshold read_threshold(ByteReader &in);
void write_params(ByteWriter &out, const ListParams &params);
// Parameters for `table`: a split among its levels, a known kind of list,
// a bound of the scaled form.
ListParams read_params(ByteReader &in, const LevelTable &table);
void write_task(ByteWriter &out, const UpperNode &task);
UpperNode read_task(ByteReader &in);

// That a list a worker keeps is the one of its table and parameters.
void check_list(const LevelTable &table, const LowerList &list);
// That a list of `params` serves the threshold: checked against the
// parameters alone, before the list is built.
void check_serves(const LevelTable &table, const ListParams &params, const Threshold &threshold, const Event &event);
// That a task lies within the table and above the list's split, its
// product one that values can have.
void check_meet_task(const LevelTable &table, const ListParams &params, const UpperNode &task);

}

#endif
