// Threshold-pruned product sum: an iterative depth-first walk over a level table.
#include "tarvolo.h"

#include <immintrin.h>
#include <stddef.h>
#include <stdlib.h>

#include "cpu.h"
#include "prefix_sums.h"

namespace {

// A call's sum is defined over one entry per item of its level, from +0.0
// in item order, with +0.0 for every item that does not pass.  Adding +0.0
// never changes a running sum that starts at +0.0: that sum is never -0.0
// except in round-toward-negative, where -0.0 + +0.0 is -0.0 again.  So
// each call's sum is formed as its contributions arrive, and the entries
// past the stop need not exist.  That leaves per level only the state
// below, which waits in one block of frames instead of on the call stack.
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

    // Whether to run lanes in AVX registers.  The processor is asked once
    // the walk has run enough lanes for the question to cost little
    // beside them, and the answer lasts for the walk.
    bool wide_lanes()
    {
        if (groups_before_asking_ > 0 && --groups_before_asking_ == 0)
            wide_lanes_ = tarvolo::cpu_has_avx();
        return wide_lanes_;
    }

    // Whether items 0 .. end-1 are finite and in non-increasing order.
    bool descending_through(int32_t end)
    {
        const double *values = located().values_;
        while (run_ < end && !run_ended_) {
            const double v = values[run_];
            if (!(v <= __DBL_MAX__ && v >= -__DBL_MAX__) ||
                (run_ > 0 && !(values[run_ - 1] >= v)))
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
    int groups_before_asking_ = 64;
    bool wide_lanes_ = false;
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

// Sibling calls at the last level run side by side in lanes, eight at a
// time (see leaf_lanes.inc).
constexpr int lanes = 8;

// The lanes in SSE2 registers, two doubles each: the baseline.
namespace sse2 {

struct Quad {
    __m128d lo, hi;
};

inline Quad quad_zero() { return {_mm_setzero_pd(), _mm_setzero_pd()}; }
inline Quad quad_broadcast(double x) { return {_mm_set1_pd(x), _mm_set1_pd(x)}; }
// Loaded one double at a time, as the lanes' products were stored, so
// that each load takes its value straight from its store.
inline Quad quad_load(const double *p) { return {_mm_set_pd(p[1], p[0]), _mm_set_pd(p[3], p[2])}; }
inline void quad_store(double *p, Quad a)
{
    _mm_storeu_pd(p, a.lo);
    _mm_storeu_pd(p + 2, a.hi);
}
inline Quad mul(Quad a, Quad b) { return {_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
inline Quad add_quads(Quad a, Quad b) { return {_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
inline Quad masked(Quad a, Quad keep) { return {_mm_and_pd(a.lo, keep.lo), _mm_and_pd(a.hi, keep.hi)}; }
inline __m128 to_binary32(Quad a) { return _mm_movelh_ps(_mm_cvtpd_ps(a.lo), _mm_cvtpd_ps(a.hi)); }
// Four binary32 lane masks as four binary64 lane masks.
inline Quad widen(__m128 m)
{
    return {_mm_castps_pd(_mm_unpacklo_ps(m, m)), _mm_castps_pd(_mm_unpackhi_ps(m, m))};
}
// Whether some lane is negative, infinite or NaN.
inline bool improper(Quad a)
{
    const __m128d zero = _mm_setzero_pd(), top = _mm_set1_pd(__DBL_MAX__);
    const __m128d bad = _mm_or_pd(_mm_or_pd(_mm_cmpnge_pd(a.lo, zero), _mm_cmpnle_pd(a.lo, top)),
                                  _mm_or_pd(_mm_cmpnge_pd(a.hi, zero), _mm_cmpnle_pd(a.hi, top)));
    return _mm_movemask_pd(bad) != 0;
}
inline Quad lower(Quad a, Quad b) { return {_mm_min_pd(a.lo, b.lo), _mm_min_pd(a.hi, b.hi)}; }
inline Quad higher(Quad a, Quad b) { return {_mm_max_pd(a.lo, b.lo), _mm_max_pd(a.hi, b.hi)}; }
inline double least(Quad a)
{
    const __m128d m = _mm_min_pd(a.lo, a.hi);
    return _mm_cvtsd_f64(_mm_min_sd(m, _mm_unpackhi_pd(m, m)));
}
inline double greatest(Quad a)
{
    const __m128d m = _mm_max_pd(a.lo, a.hi);
    return _mm_cvtsd_f64(_mm_max_sd(m, _mm_unpackhi_pd(m, m)));
}

#include "leaf_lanes.inc"

}

// The same lanes in AVX registers, four doubles each, for processors that
// have them; the operations per lane are the same.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx")
#endif
namespace avx {

struct Quad {
    __m256d v;
};

inline Quad quad_zero() { return {_mm256_setzero_pd()}; }
inline Quad quad_broadcast(double x) { return {_mm256_set1_pd(x)}; }
inline Quad quad_load(const double *p) { return {_mm256_loadu_pd(p)}; }
inline void quad_store(double *p, Quad a) { _mm256_storeu_pd(p, a.v); }
inline Quad mul(Quad a, Quad b) { return {_mm256_mul_pd(a.v, b.v)}; }
inline Quad add_quads(Quad a, Quad b) { return {_mm256_add_pd(a.v, b.v)}; }
inline Quad masked(Quad a, Quad keep) { return {_mm256_and_pd(a.v, keep.v)}; }
inline __m128 to_binary32(Quad a) { return _mm256_cvtpd_ps(a.v); }
inline Quad widen(__m128 m)
{
    return {_mm256_castps_pd(_mm256_insertf128_ps(_mm256_castps128_ps256(_mm_unpacklo_ps(m, m)),
                                                  _mm_unpackhi_ps(m, m), 1))};
}
inline bool improper(Quad a)
{
    const __m256d bad = _mm256_or_pd(_mm256_cmp_pd(a.v, _mm256_setzero_pd(), _CMP_NGE_UQ),
                                     _mm256_cmp_pd(a.v, _mm256_set1_pd(__DBL_MAX__), _CMP_NLE_UQ));
    return _mm256_movemask_pd(bad) != 0;
}
inline Quad lower(Quad a, Quad b) { return {_mm256_min_pd(a.v, b.v)}; }
inline Quad higher(Quad a, Quad b) { return {_mm256_max_pd(a.v, b.v)}; }
inline double least(Quad a)
{
    const __m128d m = _mm_min_pd(_mm256_castpd256_pd128(a.v), _mm256_extractf128_pd(a.v, 1));
    return _mm_cvtsd_f64(_mm_min_sd(m, _mm_unpackhi_pd(m, m)));
}
inline double greatest(Quad a)
{
    const __m128d m = _mm_max_pd(_mm256_castpd256_pd128(a.v), _mm256_extractf128_pd(a.v, 1));
    return _mm_cvtsd_f64(_mm_max_sd(m, _mm_unpackhi_pd(m, m)));
}

#include "leaf_lanes.inc"

}
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// One call at the level above the last: its scan, with the last-level
// calls of the items that pass run a lane group at a time.  Their results
// enter the sum one by one in item order, as the calls would return them.
double penultimate_sum(const Table &t, LastLevel &last, const double *values,
                       const double *weights, int32_t count, double valueprod,
                       double weightprod, double bound)
{
    double s = 0.0;
    double vp[lanes] = {}, wp[lanes] = {};
    int32_t i = 0;
    bool stopped = false;
    while (!stopped && i < count) {
        // Up to one call per lane: the next items that pass.  Pairs of
        // items go two at a time, with the same products and tests as one
        // at a time, while both pass; a pair where one fails is gone over
        // again item by item.
        int calls = 0;
        for (; calls + 2 <= lanes && i + 2 <= count; i += 2, calls += 2) {
            const __m128d p = _mm_mul_pd(_mm_set1_pd(valueprod), _mm_loadu_pd(values + i));
            const __m128 lhs = _mm_cvtpd_ps(_mm_mul_pd(p, _mm_set1_pd(bound)));
            if ((_mm_movemask_ps(_mm_cmple_ps(_mm_set1_ps(t.threshold), lhs)) & 3) != 3)
                break;
            _mm_storeu_pd(vp + calls, p);
            _mm_storeu_pd(wp + calls, _mm_mul_pd(_mm_loadu_pd(weights + i), _mm_set1_pd(weightprod)));
        }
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
        else if (last.wide_lanes())
            avx::leaf_sums(last, vp, wp, calls, t.threshold, sums);
        else
            sse2::leaf_sums(last, vp, wp, calls, t.threshold, sums);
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
