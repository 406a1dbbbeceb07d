// One pass of certified bounds: the levels' weights convolved on a grid of scores rounded down, with the bins that cannot matter accumulated or dropped.
#ifndef TARVOLO_CXX_BOUNDS_PASS_H
#define TARVOLO_CXX_BOUNDS_PASS_H

#include <cstdint>
#include <vector>

#include "bounds/grid.h"
#include "layer/jobs.h"
#include "layer/scaled.h"

namespace tarvolo::detail::bounds {

// A pass on the grid of step 2^-k.  Each item's score is rounded down to
// its index c = floor(z_lo 2^k); rounded up it would be d = ceil(z_hi 2^k),
// at most e_l steps above c for the items of level l.  A combination of
// grid score sum c reaching a threshold's `lower` index passes surely; one
// that passes has sum d at least its `upper` index, so sum c at least
// upper - sum e_l: the pass counts both from one convolution.
struct PassInput {
    const Scored *scored;
    int k;
    // Per threshold: the least grid score of the combinations that pass
    // surely, and of those that may (the grid of rounded-up scores').
    std::vector<int64_t> lower, upper;
    // Per threshold, log2 of the mass (in the levels' scaled units) that
    // the pass may leave out at each level: -inf where nothing may be.
    std::vector<double> allowance;
    // The most bins a window may take, its pads of zeros included, and
    // the most grid steps.
    std::size_t most_bins;
    uint64_t most_steps;
};

struct PassResult {
    // Per threshold: bounds on the mass of the combinations that pass, in
    // the levels' scaled units (times 2^scale).
    std::vector<Scaled> lower, upper;
    uint64_t steps = 0;
    std::size_t most_bins = 0;
    bool stopped = false;  // by most_bins or most_steps: the masses mean nothing
};

PassResult run_pass(const PassInput &in, Jobs &jobs);

}

#endif
