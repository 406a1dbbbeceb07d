// The convolution's inner loops: a window's bins from the old ones and a level's weights, and a chunk of them scaled and summed; on SSE2, or AVX and AVX-512 where the processor has them, with the bits of scalar code.
#ifndef TARVOLO_CXX_BOUNDS_KERNEL_H
#define TARVOLO_CXX_BOUNDS_KERNEL_H

#include <cstddef>

#include "bounds/sums.h"

namespace tarvolo::detail::bounds {

// The widest vectors that this processor and its system run: the module's
// own test, asked once a pass (cpuid is slow).
enum class Vectors { sse2, avx, avx512 };
Vectors widest_available();

// Below this a bin or a sum may hold the errors of products that landed
// among the subnormals, m 2^-1075 for m products, which A counts; above
// it they are below 2^-55 of it (m < 2^52), within one more rounding.
constexpr double least_relative = 0x1p-968;

// A chunk of bins scaled by a power of two (exact), in place, with their
// compensated sum, their largest and how many were below least_relative
// before the scaling (those may carry their products' absolute errors).
// Four lanes, bin t in lane t mod 4, merged in order: chains a quarter as
// long, and the same operations on every processor.
struct ChunkSum {
    Compensated sum;
    double most;
    std::size_t tiny;
};
ChunkSum scale_and_sum(double *out, std::size_t len, double scale);

// out[t] = sum_i src_i[t] w_i for t < len, the terms added from 0 in item
// order, then scale_and_sum of those bins: the same operations on
// AVX-512's eight lanes or AVX's four (where `vectors`, at most
// widest_available(), says so), in one pass, each group of four new bins
// scaled and summed while it is still in a register, eight registers a
// pass over the items so that the additions of different bins overlap;
// or SSE2's two as one at a time, so that the bits do not depend on the
// processor.
ChunkSum convolve_scale_and_sum(double *out, std::size_t len, const double *const *src, const double *w,
                                std::size_t m, double scale, Vectors vectors);

}

#endif
