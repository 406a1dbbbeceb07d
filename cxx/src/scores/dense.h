// Score tables on a lattice: every level a dense array of points, merged in vector registers and, for the threads, in pieces of several levels.
#ifndef TARVOLO_CXX_SCORES_DENSE_H
#define TARVOLO_CXX_SCORES_DENSE_H

#include <cstddef>
#include <cstdint>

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

// One run of children, out[t] = sum over items i in order of
// at[t - steps[i]] w[i] for t in [0, n), in the vectors named (then one
// child at a time for what is left), and the greatest of them and the
// least that is not 0 (none_above where every one is): for the tests,
// that every width the processor has gives the same bits.
enum class DenseVectors { scalar, sse2, avx, avx512f };
struct DenseRunExtremes {
    double most, least;
};
DenseRunExtremes dense_run(DenseVectors vectors, double *out, std::size_t n, const double *at, const uint64_t *steps,
                           const double *w, std::size_t items);

}

#endif
