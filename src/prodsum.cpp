// Threshold-pruned product sum: an iterative depth-first walk over a level table.
#include "tarvolo.h"

#include <stddef.h>
#include <stdlib.h>

#include "prefix_sums.h"

namespace {

// The design sums one scratch array per call, with an entry per item that
// is +0.0 unless the item passed.  Adding +0.0 never changes a running sum
// that starts at +0.0: that sum is never -0.0 except in round-toward-
// negative, where -0.0 + +0.0 is -0.0 again.  So each call's sum can be
// formed as its contributions arrive, in item order, and the entries past
// the stop need not exist.  That leaves per level only the state below,
// kept in one caller-provided block instead of on the call stack.
struct Frame {
    const double *values;  // this level's items
    const double *weights;
    double valueprod;      // products of the items chosen above this level
    double weightprod;
    double bound;          // bound factor of the levels below
    double sum;            // contributions so far, from +0.0 in item order
    int32_t count;
    int32_t next;          // the next item to test
};

struct Table {
    float threshold;       // read and rounded once per walk
    const double *values;
    const double *weights;
    const int32_t *counts;
    const int32_t *offsets;
    const double *bounds;
    int32_t last;          // nlevels - 1
};

inline Table table_of(const double *threshold, const double *values,
                      const double *weights, int32_t nlevels,
                      const int32_t *counts, const int32_t *offsets,
                      const double *bounds)
{
    return {static_cast<float>(*threshold), values, weights, counts, offsets,
            bounds, nlevels - 1};
}

const double quiet_nan = __builtin_nan("");

// Both tests round each side to binary32 on its own; a NaN fails.
inline bool passes(double lhs, float threshold)
{
    return static_cast<float>(lhs) >= threshold;
}

// One call at the last level: contributions from +0.0 until the first fail.
double leaf_sum(const double *values, const double *weights, int32_t count,
                double valueprod, double weightprod, float threshold)
{
    double s = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        if (!passes(values[i] * valueprod, threshold))
            break;
        s = s + weights[i] * weightprod;
    }
    return s;
}

inline void enter(Frame *f, const Table &t, int32_t level, int32_t count,
                  double valueprod, double weightprod)
{
    const int32_t offset = t.offsets[level];
    f->values = t.values + offset;
    f->weights = t.weights + offset;
    f->valueprod = valueprod;
    f->weightprod = weightprod;
    f->bound = t.bounds[level + 1];
    f->sum = 0.0;
    f->count = count;
    f->next = 0;
}

// Number of frames a walk from `level` may need: one per inner level.
inline size_t frames_needed(int32_t level, int32_t last)
{
    return static_cast<size_t>(last - level);
}

// The walk from `level`, whose count is positive.  `frames` has room for
// frames_needed(level, t.last) entries.
double walk(const Table &t, int32_t level, int32_t count, double valueprod,
            double weightprod, Frame *frames)
{
    if (level == t.last)
        return leaf_sum(t.values + t.offsets[level],
                        t.weights + t.offsets[level], count, valueprod,
                        weightprod, t.threshold);

    // A last level without items gives every walk the sum +0.0.
    const int32_t leaf_count = t.counts[t.last];
    if (leaf_count <= 0)
        return 0.0;

    Frame *top = frames;
    int32_t child = level + 1;  // the level below top
    enter(top, t, level, count, valueprod, weightprod);
    for (;;) {
        if (top->next < top->count) {
            const int32_t i = top->next;
            const double p = top->valueprod * top->values[i];
            if (!passes(p * top->bound, t.threshold)) {
                top->next = top->count;
                continue;
            }
            const double w = top->weights[i] * top->weightprod;
            top->next = i + 1;
            if (child == t.last) {
                // The last level's offset is read where the walk reaches
                // it: a level without items above it may keep it unused.
                const int32_t offset = t.offsets[t.last];
                top->sum = top->sum + leaf_sum(t.values + offset,
                                               t.weights + offset, leaf_count,
                                               p, w, t.threshold);
                continue;
            }
            // A child without items returns +0.0, which changes no sum.
            const int32_t child_count = t.counts[child];
            if (child_count <= 0)
                continue;
            ++top;
            enter(top, t, child, child_count, p, w);
            ++child;
            continue;
        }
        const double r = top->sum;
        if (top == frames)
            return r;
        --top;
        --child;
        top->sum = top->sum + r;
    }
}

}

extern "C" double recfun(int32_t level, double valueprod, double weightprod,
                         const double *threshold, const double *values,
                         const double *weights, const int32_t *nlevels,
                         const int32_t *counts, const int32_t *offsets,
                         const double *bounds)
{
    const int32_t n = *nlevels;
    if (level < 0 || level >= n)
        return quiet_nan;
    const int32_t count = counts[level];
    if (count <= 0)
        return 0.0;
    const Table t =
        table_of(threshold, values, weights, n, counts, offsets, bounds);

    // Shallow walks keep their frames here; deeper ones borrow the heap.
    enum { stack_frames = 32 };
    Frame local[stack_frames];
    const size_t needed = frames_needed(level, t.last);
    Frame *frames = local;
    if (needed > stack_frames) {
        frames = static_cast<Frame *>(malloc(needed * sizeof(Frame)));
        if (!frames)
            return quiet_nan;
    }
    const double r = walk(t, level, count, valueprod, weightprod, frames);
    if (frames != local)
        free(frames);
    return r;
}

extern "C" void prodrecfunction(double *result, const double *threshold,
                                const double *values, const double *weights,
                                const int32_t *nlevels, const int32_t *counts,
                                const double *bounds)
{
    const int32_t n = *nlevels;
    if (n < 1) {
        *result = quiet_nan;
        return;
    }
    // One block: the walk's frames, then the offsets table of n + 1 entries.
    // The sizes are formed in size_t, where n + 1 cannot overflow.
    const size_t frame_count = frames_needed(0, n - 1);
    const size_t entries = static_cast<size_t>(n) + 1;
    void *block = malloc(frame_count * sizeof(Frame) + entries * sizeof(int32_t));
    if (!block) {
        *result = quiet_nan;
        return;
    }
    Frame *frames = static_cast<Frame *>(block);
    int32_t *offsets = reinterpret_cast<int32_t *>(frames + frame_count);
    tarvolo::prefix_sums(counts, nlevels, offsets);

    const int32_t count = counts[0];
    *result = count > 0 ? walk(table_of(threshold, values, weights, n, counts,
                                        offsets, bounds),
                               0, count, 1.0, 1.0, frames)
                        : 0.0;
    free(block);
}
