// A literal build of the routines' design, the yardstick of the benchmark.
#ifndef TARVOLO_BENCH_BASELINE_H
#define TARVOLO_BENCH_BASELINE_H

#include <alloca.h>
#include <stdint.h>
#include <stdlib.h>

#include "reference_model.h"

namespace baseline {

// The array routines are the reference model's, which is their design
// written plainly; the product sum differs from the model only in taking
// its scratch arrays from the stack, as the design does, where the model
// takes them from the heap to walk tables that no stack could hold.
using model::cumsum;
using model::sum;

// One call per node, a scratch array of one double per item on the stack,
// cleared first and summed in full.
inline double recfun(int32_t level, double valueprod, double weightprod,
                     const double *threshold, const double *values,
                     const double *weights, const int32_t *nlevels,
                     const int32_t *counts, const int32_t *offsets,
                     const double *bounds)
{
    const int32_t count = counts[level];
    if (count <= 0)
        return 0.0;
    double *scratch = static_cast<double *>(alloca(sizeof(double) * count));
    for (int32_t i = 0; i < count; ++i)
        scratch[i] = 0.0;
    const float t = static_cast<float>(*threshold);
    const int32_t offset = offsets[level];
    if (level != *nlevels - 1) {
        const double bound = bounds[level + 1];
        for (int32_t i = 0; i < count; ++i) {
            const double p = valueprod * values[offset + i];
            if (!(static_cast<float>(p * bound) >= t))
                break;
            scratch[i] = recfun(level + 1, p, weights[offset + i] * weightprod,
                                threshold, values, weights, nlevels, counts,
                                offsets, bounds);
        }
    } else {
        for (int32_t i = 0; i < count; ++i) {
            const double p = values[offset + i] * valueprod;
            if (!(static_cast<float>(p) >= t))
                break;
            scratch[i] = weights[offset + i] * weightprod;
        }
    }
    double s = 0.0;
    for (int32_t i = 0; i < count; ++i)
        s = s + scratch[i];
    return s;
}

inline void prodrecfunction(double *result, const double *threshold,
                            const double *values, const double *weights,
                            const int32_t *nlevels, const int32_t *counts,
                            const double *bounds)
{
    int32_t *offsets = static_cast<int32_t *>(malloc(sizeof(int32_t) * (*nlevels + 1)));
    cumsum(counts, nlevels, offsets);
    *result = recfun(0, 1.0, 1.0, threshold, values, weights, nlevels, counts,
                     offsets, bounds);
    free(offsets);
}

}

#endif
