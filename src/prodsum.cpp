// Threshold-pruned product sum: an iterative depth-first walk over a level table.
#include "tarvolo.h"

#include <emmintrin.h>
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

// The last level, located where the walk first reaches it.  Its leading
// run of finite items in non-increasing order is found as far as the
// walk needs it.
class LastLevel {
public:
    LastLevel(const Table &t, int32_t count) : t_(t), count_(count) {}

    int32_t count() const { return count_; }
    const double *values() { return located().values_; }
    const double *weights() { return located().weights_; }

    // Whether items 0 .. end-1 are finite and in non-increasing order.
    bool descending_through(int32_t end)
    {
        while (run_ < end && !run_ended_) {
            const double v = values_[run_];
            if (!(v <= __DBL_MAX__ && v >= -__DBL_MAX__) ||
                (run_ > 0 && !(values_[run_ - 1] >= v)))
                run_ended_ = true;
            else
                ++run_;
        }
        return run_ >= end;
    }

private:
    // The offset is read only once the walk gets here: a level without
    // items above the last may leave it unused.
    LastLevel &located()
    {
        if (!values_) {
            const int32_t offset = t_.offsets[t_.last];
            values_ = t_.values + offset;
            weights_ = t_.weights + offset;
        }
        return *this;
    }

    const Table &t_;
    const double *values_ = nullptr;
    const double *weights_ = nullptr;
    int32_t count_;
    int32_t run_ = 0;
    bool run_ended_ = false;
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

// Lanes of the last-level kernel: pairs in SSE2 registers, and groups of
// four that share one binary32 comparison.
enum { lanes = 8, pairs = lanes / 2, quads = lanes / 4 };

// Up to eight sibling calls at the last level, which scan the same items
// with their own products, side by side: one call per lane, each lane
// doing exactly the operations of leaf_sum (cvtpd2ps rounds as cvtsd2ss
// does, and cmpleps fails on a NaN as the scalar comparison does).  A lane
// whose scan has stopped, or that holds no call, adds +0.0, which changes
// no sum (see Frame).
class LeafLanes {
public:
    LeafLanes(const double valueprod[lanes], const double weightprod[lanes],
              int calls, float threshold)
        : threshold_(threshold), t_(_mm_set1_ps(threshold))
    {
#pragma GCC unroll 4
        for (int k = 0; k < pairs; ++k) {
            vp_[k] = _mm_loadu_pd(valueprod + 2 * k);
            wp_[k] = _mm_loadu_pd(weightprod + 2 * k);
            sum_[k] = _mm_setzero_pd();
        }
#pragma GCC unroll 4
        for (int q = 0; q < quads; ++q) {
            const __m128i lane = _mm_set_epi32(4 * q + 3, 4 * q + 2, 4 * q + 1, 4 * q);
            running_[q] = _mm_castsi128_ps(_mm_cmplt_epi32(lane, _mm_set1_epi32(calls)));
        }
        // Lanes without a call repeat lane 0's products (see
        // penultimate_sum), so they change neither finding.
        __m128d bad = _mm_setzero_pd(), least = vp_[0], greatest = vp_[0];
        const __m128d zero = _mm_setzero_pd(), top = _mm_set1_pd(__DBL_MAX__);
#pragma GCC unroll 4
        for (int k = 0; k < pairs; ++k) {
            bad = _mm_or_pd(bad, _mm_or_pd(_mm_cmpnge_pd(vp_[k], zero), _mm_cmpnle_pd(vp_[k], top)));
            least = _mm_min_pd(least, vp_[k]);
            greatest = _mm_max_pd(greatest, vp_[k]);
        }
        monotone_ = _mm_movemask_pd(bad) == 0;
        least_ = _mm_cvtsd_f64(_mm_min_sd(least, _mm_unpackhi_pd(least, least)));
        greatest_ = _mm_cvtsd_f64(_mm_max_sd(greatest, _mm_unpackhi_pd(greatest, greatest)));
    }

    // Whether the lanes' tests can only get worse along items of finite,
    // non-increasing value: every lane's value product is finite and not
    // negative, so its rounded products do not increase either.
    bool monotone() const { return monotone_; }

    // Tests one item and stops the lanes that fail it; false once no lane
    // runs any more.
    bool step(double v)
    {
        const __m128d value = _mm_set1_pd(v);
        __m128 stopped = _mm_setzero_ps(), any = _mm_setzero_ps();
#pragma GCC unroll 4
        for (int q = 0; q < quads; ++q) {
            const __m128 p = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(value, vp_[2 * q])),
                                           _mm_cvtpd_ps(_mm_mul_pd(value, vp_[2 * q + 1])));
            const __m128 passed = _mm_cmple_ps(t_, p);
            stopped = _mm_or_ps(stopped, _mm_andnot_ps(passed, running_[q]));
            running_[q] = _mm_and_ps(running_[q], passed);
            any = _mm_or_ps(any, running_[q]);
        }
        intact_ = intact_ && _mm_movemask_ps(stopped) == 0;
        return _mm_movemask_ps(any) != 0;
    }

    // For monotone lanes: whether every running lane passes the test at
    // an item of finite value v.  While every lane runs, the exact product
    // v * p does not decrease with p when v >= 0 and does not increase when
    // v < 0, and rounding keeps that order, so the lane with the least (or
    // greatest) value product has the worst test, which decides for all.
    bool all_pass(double v) const
    {
        if (intact_)
            return passes(v * (v >= 0 ? least_ : greatest_), threshold_);
        const __m128d value = _mm_set1_pd(v);
        __m128 failed = _mm_setzero_ps();
#pragma GCC unroll 4
        for (int q = 0; q < quads; ++q) {
            const __m128 p = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(value, vp_[2 * q])),
                                           _mm_cvtpd_ps(_mm_mul_pd(value, vp_[2 * q + 1])));
            failed = _mm_or_ps(failed, _mm_andnot_ps(_mm_cmple_ps(t_, p), running_[q]));
        }
        return _mm_movemask_ps(failed) == 0;
    }

    // Adds the contributions of weights w[0 .. n-1] in the running lanes.
    // Until a lane stops, no lane needs masking: the lanes without a call
    // add to sums that nobody reads.
    void add(const double *w, int n)
    {
        if (intact_) {
#pragma GCC unroll 2
            for (int j = 0; j < n; ++j) {
                const __m128d weight = _mm_set1_pd(w[j]);
#pragma GCC unroll 4
                for (int k = 0; k < pairs; ++k)
                    sum_[k] = _mm_add_pd(sum_[k], _mm_mul_pd(weight, wp_[k]));
            }
            return;
        }
        __m128d keep[pairs];
#pragma GCC unroll 4
        for (int q = 0; q < quads; ++q) {
            keep[2 * q] = _mm_castps_pd(_mm_unpacklo_ps(running_[q], running_[q]));
            keep[2 * q + 1] = _mm_castps_pd(_mm_unpackhi_ps(running_[q], running_[q]));
        }
        for (int j = 0; j < n; ++j) {
            const __m128d weight = _mm_set1_pd(w[j]);
#pragma GCC unroll 4
            for (int k = 0; k < pairs; ++k)
                sum_[k] = _mm_add_pd(sum_[k], _mm_and_pd(_mm_mul_pd(weight, wp_[k]), keep[k]));
        }
    }

    void store(double sums[lanes]) const
    {
#pragma GCC unroll 4
        for (int k = 0; k < pairs; ++k)
            _mm_storeu_pd(sums + 2 * k, sum_[k]);
    }

private:
    float threshold_;
    __m128 t_;
    __m128d vp_[pairs], wp_[pairs], sum_[pairs];
    __m128 running_[quads];
    double least_, greatest_;  // the lanes' extreme value products
    bool monotone_;
    bool intact_ = true;  // no lane with a call has stopped yet
};

void leaf_sums(LastLevel &last, const double valueprod[lanes],
               const double weightprod[lanes], int calls, float threshold,
               double sums[lanes])
{
    enum { block = 16 };
    const double *values = last.values();
    const double *weights = last.weights();
    const int32_t count = last.count();
    LeafLanes l(valueprod, weightprod, calls, threshold);
    // Where items are finite and descending and every lane's tests can
    // only get worse along them, a lane that passes the last item of a
    // block passes all of it: one test covers the block.  A block where
    // some lane may stop is tested item by item.
    const bool monotone = l.monotone();
    int32_t i = 0;
    while (i < count) {
        const int32_t end = count - i < block ? count : i + block;
        if (monotone && last.descending_through(end) && l.all_pass(values[end - 1])) {
            l.add(weights + i, static_cast<int>(end - i));
            i = end;
            continue;
        }
        for (; i < end; ++i) {
            if (!l.step(values[i])) {
                l.store(sums);
                return;
            }
            l.add(weights + i, 1);
        }
    }
    l.store(sums);
}

// One call at the level above the last: its scan, with the last-level
// calls of the items that pass run four at a time.  Their results enter
// the sum one by one in item order, as the calls would return them.
double penultimate_sum(const Table &t, LastLevel &last, const double *values,
                       const double *weights, int32_t count, double valueprod,
                       double weightprod, double bound)
{
    double s = 0.0;
    double vp[lanes] = {}, wp[lanes] = {};
    int32_t i = 0;
    bool stopped = false;
    while (!stopped && i < count) {
        // Up to one call per lane: the next items that pass.
        int calls = 0;
        for (; calls < lanes && i < count; ++i) {
            const double p = valueprod * values[i];
            if (!passes(p * bound, t.threshold)) {
                stopped = true;
                break;
            }
            vp[calls] = p;
            wp[calls] = weights[i] * weightprod;
            ++calls;
        }
        if (calls == 0)
            break;
        for (int k = calls; k < lanes; ++k)
            vp[k] = vp[0];
        double sums[lanes];
        if (calls == 1)
            sums[0] = leaf_sum(last.values(), last.weights(), last.count(),
                               vp[0], wp[0], t.threshold);
        else
            leaf_sums(last, vp, wp, calls, t.threshold, sums);
        for (int k = 0; k < calls; ++k)
            s = s + sums[k];
    }
    return s;
}

// Frames a walk from `level` needs: one per level that can be suspended
// below the one being scanned, above the last two, which have no frames.
inline size_t frames_needed(int32_t level, int32_t last)
{
    return level < last - 2 ? static_cast<size_t>(last - 2 - level) : 0;
}

// The walk from `level`, whose count is positive.  `frames` has room for
// frames_needed(level, t.last) entries.
double walk(const Table &t, int32_t level, int32_t count, double valueprod,
            double weightprod, Frame *frames)
{
    const double *values = t.values + t.offsets[level];
    const double *weights = t.weights + t.offsets[level];
    if (level == t.last)
        return leaf_sum(values, weights, count, valueprod, weightprod,
                        t.threshold);

    // A last level without items gives every walk the sum +0.0.
    const int32_t leaf_count = t.counts[t.last];
    if (leaf_count <= 0)
        return 0.0;
    LastLevel last(t, leaf_count);
    const int32_t penultimate = t.last - 1;
    const double leaf_bound = t.bounds[t.last];
    if (level == penultimate)
        return penultimate_sum(t, last, values, weights, count, valueprod,
                               weightprod, leaf_bound);

    // The level being scanned lives in these variables; the levels above
    // it wait in frames.
    Frame current = {values, weights, valueprod, weightprod,
                     t.bounds[level + 1], 0.0, count, 0};
    Frame *suspended = frames;
    for (;;) {
        if (current.next < current.count) {
            const int32_t i = current.next;
            const double p = current.valueprod * current.values[i];
            if (!passes(p * current.bound, t.threshold)) {
                current.next = current.count;
                continue;
            }
            const double w = current.weights[i] * current.weightprod;
            current.next = i + 1;
            // A child without items returns +0.0, which changes no sum.
            const int32_t child = level + 1;
            const int32_t child_count = t.counts[child];
            if (child_count <= 0)
                continue;
            const int32_t offset = t.offsets[child];
            if (child == penultimate) {
                current.sum = current.sum +
                              penultimate_sum(t, last, t.values + offset,
                                              t.weights + offset, child_count,
                                              p, w, leaf_bound);
                continue;
            }
            *suspended++ = current;
            current = {t.values + offset, t.weights + offset, p, w,
                       t.bounds[child + 1], 0.0, child_count, 0};
            level = child;
            continue;
        }
        if (suspended == frames)
            return current.sum;
        const double r = current.sum;
        current = *--suspended;
        --level;
        current.sum = current.sum + r;
    }
}

// The working memory of one call: the walk's frames and, for
// prodrecfunction, the offsets table.  A small walk keeps it here, on the
// stack, in a fixed amount whatever the table; a larger one takes a single
// heap block.
class Workspace {
public:
    Workspace() = default;
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;
    ~Workspace() { free(heap_); }

    // Room for `frames` frames followed by `entries` int32 entries; false
    // when the heap cannot supply it.
    bool reserve(size_t frames, size_t entries)
    {
        const size_t bytes = frames * sizeof(Frame) + entries * sizeof(int32_t);
        void *base = local_;
        if (bytes > sizeof local_) {
            base = heap_ = malloc(bytes);
            if (!base)
                return false;
        }
        frames_ = static_cast<Frame *>(base);
        offsets_ = reinterpret_cast<int32_t *>(frames_ + frames);
        return true;
    }
    Frame *frames() const { return frames_; }
    int32_t *offsets() const { return offsets_; }

private:
    alignas(Frame) unsigned char local_[2048];
    void *heap_ = nullptr;
    Frame *frames_ = nullptr;
    int32_t *offsets_ = nullptr;
};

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
    Workspace space;
    if (!space.reserve(frames_needed(level, t.last), 0))
        return quiet_nan;
    return walk(t, level, count, valueprod, weightprod, space.frames());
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
    // The offsets table has n + 1 entries; sizes are formed in size_t, where
    // n + 1 cannot overflow.
    Workspace space;
    if (!space.reserve(frames_needed(0, n - 1), static_cast<size_t>(n) + 1)) {
        *result = quiet_nan;
        return;
    }
    int32_t *offsets = space.offsets();
    tarvolo::prefix_sums(counts, nlevels, offsets);
    const int32_t count = counts[0];
    *result = count > 0 ? walk(table_of(threshold, values, weights, n, counts,
                                        offsets, bounds),
                               0, count, 1.0, 1.0, space.frames())
                        : 0.0;
}
