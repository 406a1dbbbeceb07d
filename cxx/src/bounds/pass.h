// One pass of certified bounds: the levels' weights convolved on a grid of scores rounded one way, with the bins that cannot matter accumulated or dropped.
#ifndef TARVOLO_CXX_BOUNDS_PASS_H
#define TARVOLO_CXX_BOUNDS_PASS_H

#include <cstdint>
#include <vector>

#include "bounds/directed.h"
#include "bounds/grid.h"
#include "layer/jobs.h"

namespace tarvolo::detail::bounds {

// A pass on the grid of step 2^-k.  The lower pass (Dir::down) rounds
// scores down, so that a combination whose grid score reaches K passes
// surely; the upper pass (Dir::up) rounds them up, so that none that
// misses it can pass; each rounds its weights and arithmetic its own way.
struct PassInput {
    const Scored *scored;
    Dir dir;
    int k;
    // The thresholds' grid indices, ascending, and for each the log2 of the
    // mass (in the levels' scaled units) that the pass may leave out at
    // each level: -inf where nothing may be.
    std::vector<int64_t> K;
    std::vector<double> allowance;
    // The most bins, and grid steps, it may take.
    std::size_t most_bins;
    uint64_t most_steps;
};

struct PassResult {
    // Per threshold (in the order of K): a bound on the mass of the
    // combinations that pass, in the levels' scaled units (times 2^scale).
    std::vector<Big> mass;
    uint64_t steps = 0;
    std::size_t most_bins = 0;
    bool stopped = false;  // by most_bins or most_steps: mass means nothing
};

PassResult run_pass(const PassInput &in, Jobs &jobs);

}

#endif
