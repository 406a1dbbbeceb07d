// Score tables on a lattice: every level a dense array of points, merged in vector registers and, for the threads, in pieces of several levels.
#ifndef TARVOLO_CXX_SCORES_DENSE_H
#define TARVOLO_CXX_SCORES_DENSE_H

#include "layer/jobs.h"
#include "scores/frame.h"
#include "scores/states.h"

namespace tarvolo::detail {

// The states of a table on a lattice after its last level, one a point
// from states.base on, pruned as `needed` allows: point j of a level is
// the sum, over the level's items i in order, of the parents' point
// j - steps_i times weight i, each product and sum rounded once to nearest
// as binary64 rounds with no bounds on the exponent; the same bits on
// every thread count, vector width and machine.
ScoreStates dense_states(const ScoreFrame &frame, const Needed &needed, const Options &options, Jobs &jobs);

}

#endif
