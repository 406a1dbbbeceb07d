// Score tables on a lattice: every level a dense array of points, children formed as plain doubles in vector registers where their parents share a frame, and in pieces of several levels for the threads.
#include "scores/dense.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define TARVOLO_DENSE_VECTORS 1
// The module's own test of which vectors may run (the layer's sources sit
// beside the module's in every build: CMake's, the Python sdist's, the R
// package's).
#include "../../../src/cpu.h"
#endif

#include "scores/mass.h"
#include "scores/tuning.h"

namespace tarvolo::detail {

namespace {

using u128 = unsigned __int128;

// A dense level's points from `start` on, up to the next segment's start,
// share one frame, but for points of weight 0, whose frame is no matter.
struct Segment {
    std::size_t start;
    int32_t frame;
};

// Appends a segment where the frame changes.
inline void mark(std::vector<Segment> &segments, std::size_t start, int32_t frame)
{
    if (segments.empty() || segments.back().frame != frame)
        segments.push_back({start, frame});
}

// Above every point: the least of none, and what zeros count as.
constexpr double none_above = 0x1p1023;

// The greatest of a run of points and the least of them that is not 0:
// comparisons only, no rounding, so that any order of taking them gives
// the same answer.
struct Extremes {
    double most = 0, least = none_above;
    void note(double x)
    {
        most = std::max(most, x);
        if (x != 0)
            least = std::min(least, x);
    }
    // Whether every point is 0 or within the band [down, up), in its frame.
    bool in_band(double down, double up) const { return most < up && least >= down; }
};

// out[t] = sum over items i, in order, of at[t - steps[i]] w[i], for t in
// [t, n): item 0's product first, then one addition a further item, as
// the children's formula reads (0 + x is x, so a sum that starts from 0
// has the same bits).  at - steps[i] points into the parents for every
// item.  Returns where it stopped; the vector forms do the very same
// operations, a lane a child, and stop where fewer than a step remain.
using Run = std::size_t (*)(double *out, std::size_t t, std::size_t n, const double *at, const uint64_t *steps,
                            const double *w, std::size_t items, Extremes &x);

std::size_t scalar_run(double *out, std::size_t t, std::size_t n, const double *at, const uint64_t *steps,
                       const double *w, std::size_t items, Extremes &x)
{
    for (; t < n; ++t) {
        double a = (at - steps[0])[t] * w[0];
        for (std::size_t i = 1; i < items; ++i)
            a = a + (at - steps[i])[t] * w[i];
        out[t] = a;
        x.note(a);
    }
    return t;
}

#ifdef TARVOLO_DENSE_VECTORS

// Eight children a step in four registers of SSE2 (the x86-64 baseline).
std::size_t sse2_run(double *out, std::size_t t, std::size_t n, const double *at, const uint64_t *steps,
                     const double *w, std::size_t items, Extremes &x)
{
    const __m128d zero = _mm_setzero_pd(), top = _mm_set1_pd(none_above);
    __m128d most = zero, least = top;
    // The least of `least` and the lanes of v that are not 0.
    const auto least_of = [&](__m128d v) {
        const __m128d is_zero = _mm_cmpeq_pd(v, zero);
        least = _mm_min_pd(least, _mm_or_pd(_mm_and_pd(is_zero, top), _mm_andnot_pd(is_zero, v)));
    };
    for (; t + 8 <= n; t += 8) {
        const double *p = at - steps[0] + t;
        __m128d c = _mm_set1_pd(w[0]);
        __m128d a0 = _mm_mul_pd(_mm_loadu_pd(p), c), a1 = _mm_mul_pd(_mm_loadu_pd(p + 2), c);
        __m128d a2 = _mm_mul_pd(_mm_loadu_pd(p + 4), c), a3 = _mm_mul_pd(_mm_loadu_pd(p + 6), c);
        for (std::size_t i = 1; i < items; ++i) {
            p = at - steps[i] + t;
            c = _mm_set1_pd(w[i]);
            a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadu_pd(p), c));
            a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadu_pd(p + 2), c));
            a2 = _mm_add_pd(a2, _mm_mul_pd(_mm_loadu_pd(p + 4), c));
            a3 = _mm_add_pd(a3, _mm_mul_pd(_mm_loadu_pd(p + 6), c));
        }
        _mm_storeu_pd(out + t, a0);
        _mm_storeu_pd(out + t + 2, a1);
        _mm_storeu_pd(out + t + 4, a2);
        _mm_storeu_pd(out + t + 6, a3);
        most = _mm_max_pd(most, _mm_max_pd(_mm_max_pd(a0, a1), _mm_max_pd(a2, a3)));
        least_of(a0);
        least_of(a1);
        least_of(a2);
        least_of(a3);
    }
    double h[2], l[2];
    _mm_storeu_pd(h, most);
    _mm_storeu_pd(l, least);
    x.most = std::max(x.most, std::max(h[0], h[1]));
    x.least = std::min(x.least, std::min(l[0], l[1]));
    return t;
}

// Sixteen children a step in four registers of AVX, where the processor
// has it.
__attribute__((target("avx"))) std::size_t avx_run(double *out, std::size_t t, std::size_t n, const double *at,
                                                    const uint64_t *steps, const double *w, std::size_t items,
                                                    Extremes &x)
{
    const __m256d zero = _mm256_setzero_pd(), top = _mm256_set1_pd(none_above);
    __m256d most = zero, least = top;
    for (; t + 16 <= n; t += 16) {
        const double *p = at - steps[0] + t;
        __m256d c = _mm256_set1_pd(w[0]);
        __m256d a0 = _mm256_mul_pd(_mm256_loadu_pd(p), c), a1 = _mm256_mul_pd(_mm256_loadu_pd(p + 4), c);
        __m256d a2 = _mm256_mul_pd(_mm256_loadu_pd(p + 8), c), a3 = _mm256_mul_pd(_mm256_loadu_pd(p + 12), c);
        for (std::size_t i = 1; i < items; ++i) {
            p = at - steps[i] + t;
            c = _mm256_set1_pd(w[i]);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(p), c));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(p + 4), c));
            a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(p + 8), c));
            a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(p + 12), c));
        }
        _mm256_storeu_pd(out + t, a0);
        _mm256_storeu_pd(out + t + 4, a1);
        _mm256_storeu_pd(out + t + 8, a2);
        _mm256_storeu_pd(out + t + 12, a3);
        most = _mm256_max_pd(most, _mm256_max_pd(_mm256_max_pd(a0, a1), _mm256_max_pd(a2, a3)));
        // Zeros count as top, which the least ignores.
        least = _mm256_min_pd(least, _mm256_blendv_pd(a0, top, _mm256_cmp_pd(a0, zero, _CMP_EQ_OQ)));
        least = _mm256_min_pd(least, _mm256_blendv_pd(a1, top, _mm256_cmp_pd(a1, zero, _CMP_EQ_OQ)));
        least = _mm256_min_pd(least, _mm256_blendv_pd(a2, top, _mm256_cmp_pd(a2, zero, _CMP_EQ_OQ)));
        least = _mm256_min_pd(least, _mm256_blendv_pd(a3, top, _mm256_cmp_pd(a3, zero, _CMP_EQ_OQ)));
    }
    double h[4], l[4];
    _mm256_storeu_pd(h, most);
    _mm256_storeu_pd(l, least);
    for (int i = 0; i < 4; ++i) {
        x.most = std::max(x.most, h[i]);
        x.least = std::min(x.least, l[i]);
    }
    return t;
}

// Every lane: GCC 12's unmasked maximum warns of an uninitialised value in
// its own header.
constexpr __mmask8 all_lanes = 0xFF;

// Thirty-two children a step in four registers of AVX-512F, where the
// processor has it.
__attribute__((target("avx512f"))) std::size_t avx512_run(double *out, std::size_t t, std::size_t n,
                                                           const double *at, const uint64_t *steps, const double *w,
                                                           std::size_t items, Extremes &x)
{
    const __m512d zero = _mm512_setzero_pd();
    __m512d most = zero, least = _mm512_set1_pd(none_above);
    if (items == 2) {
        // Two items (a Poisson-binomial's trials): the same operations,
        // the items' loop unrolled.
        const double *p0 = at - steps[0], *p1 = at - steps[1];
        const __m512d c0 = _mm512_set1_pd(w[0]), c1 = _mm512_set1_pd(w[1]);
        for (; t + 32 <= n; t += 32) {
            const __m512d a0 = _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(p0 + t), c0),
                                             _mm512_mul_pd(_mm512_loadu_pd(p1 + t), c1));
            const __m512d a1 = _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(p0 + t + 8), c0),
                                             _mm512_mul_pd(_mm512_loadu_pd(p1 + t + 8), c1));
            const __m512d a2 = _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(p0 + t + 16), c0),
                                             _mm512_mul_pd(_mm512_loadu_pd(p1 + t + 16), c1));
            const __m512d a3 = _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(p0 + t + 24), c0),
                                             _mm512_mul_pd(_mm512_loadu_pd(p1 + t + 24), c1));
            _mm512_storeu_pd(out + t, a0);
            _mm512_storeu_pd(out + t + 8, a1);
            _mm512_storeu_pd(out + t + 16, a2);
            _mm512_storeu_pd(out + t + 24, a3);
            most = _mm512_maskz_max_pd(all_lanes, most,
                                       _mm512_maskz_max_pd(all_lanes, _mm512_maskz_max_pd(all_lanes, a0, a1),
                                                           _mm512_maskz_max_pd(all_lanes, a2, a3)));
            least = _mm512_mask_min_pd(least, _mm512_cmp_pd_mask(a0, zero, _CMP_NEQ_OQ), least, a0);
            least = _mm512_mask_min_pd(least, _mm512_cmp_pd_mask(a1, zero, _CMP_NEQ_OQ), least, a1);
            least = _mm512_mask_min_pd(least, _mm512_cmp_pd_mask(a2, zero, _CMP_NEQ_OQ), least, a2);
            least = _mm512_mask_min_pd(least, _mm512_cmp_pd_mask(a3, zero, _CMP_NEQ_OQ), least, a3);
        }
    }
    for (; t + 32 <= n; t += 32) {
        const double *p = at - steps[0] + t;
        __m512d c = _mm512_set1_pd(w[0]);
        __m512d a0 = _mm512_mul_pd(_mm512_loadu_pd(p), c), a1 = _mm512_mul_pd(_mm512_loadu_pd(p + 8), c);
        __m512d a2 = _mm512_mul_pd(_mm512_loadu_pd(p + 16), c), a3 = _mm512_mul_pd(_mm512_loadu_pd(p + 24), c);
        for (std::size_t i = 1; i < items; ++i) {
            p = at - steps[i] + t;
            c = _mm512_set1_pd(w[i]);
            a0 = _mm512_add_pd(a0, _mm512_mul_pd(_mm512_loadu_pd(p), c));
            a1 = _mm512_add_pd(a1, _mm512_mul_pd(_mm512_loadu_pd(p + 8), c));
            a2 = _mm512_add_pd(a2, _mm512_mul_pd(_mm512_loadu_pd(p + 16), c));
            a3 = _mm512_add_pd(a3, _mm512_mul_pd(_mm512_loadu_pd(p + 24), c));
        }
        _mm512_storeu_pd(out + t, a0);
        _mm512_storeu_pd(out + t + 8, a1);
        _mm512_storeu_pd(out + t + 16, a2);
        _mm512_storeu_pd(out + t + 24, a3);
        most = _mm512_maskz_max_pd(all_lanes, most,
                                   _mm512_maskz_max_pd(all_lanes, _mm512_maskz_max_pd(all_lanes, a0, a1),
                                                       _mm512_maskz_max_pd(all_lanes, a2, a3)));
        // The least of the lanes that are not 0.
        least = _mm512_mask_min_pd(least, _mm512_cmp_pd_mask(a0, zero, _CMP_NEQ_OQ), least, a0);
        least = _mm512_mask_min_pd(least, _mm512_cmp_pd_mask(a1, zero, _CMP_NEQ_OQ), least, a1);
        least = _mm512_mask_min_pd(least, _mm512_cmp_pd_mask(a2, zero, _CMP_NEQ_OQ), least, a2);
        least = _mm512_mask_min_pd(least, _mm512_cmp_pd_mask(a3, zero, _CMP_NEQ_OQ), least, a3);
    }
    // The last few, eight at a time, the lanes past n masked: masked
    // lanes neither load nor store, and stay 0, which the extremes ignore.
    for (; t < n; t += 8) {
        const __mmask8 lanes = n - t >= 8 ? all_lanes : static_cast<__mmask8>((1u << (n - t)) - 1);
        __m512d a = _mm512_maskz_mul_pd(lanes, _mm512_maskz_loadu_pd(lanes, at - steps[0] + t), _mm512_set1_pd(w[0]));
        for (std::size_t i = 1; i < items; ++i)
            a = _mm512_maskz_add_pd(lanes, a,
                                    _mm512_maskz_mul_pd(lanes, _mm512_maskz_loadu_pd(lanes, at - steps[i] + t),
                                                        _mm512_set1_pd(w[i])));
        _mm512_mask_storeu_pd(out + t, lanes, a);
        most = _mm512_maskz_max_pd(all_lanes, most, a);
        least = _mm512_mask_min_pd(least, _mm512_cmp_pd_mask(a, zero, _CMP_NEQ_OQ), least, a);
    }
    t = n;
    double h[8], l[8];
    _mm512_storeu_pd(h, most);
    _mm512_storeu_pd(l, least);
    for (int i = 0; i < 8; ++i) {
        x.most = std::max(x.most, h[i]);
        x.least = std::min(x.least, l[i]);
    }
    return t;
}

#endif

// frames[0 .. count) = k, four at a time where SSE2 is (compilers at -O2,
// as R builds packages, fill one at a time).
inline void fill_frames(int32_t *frames, std::size_t count, int32_t k)
{
    std::size_t j = 0;
#ifdef TARVOLO_DENSE_VECTORS
    const __m128i four = _mm_set1_epi32(k);
    for (; j + 8 <= count; j += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(frames + j), four);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(frames + j + 4), four);
    }
#endif
    for (; j < count; ++j)
        frames[j] = k;
}

#ifdef TARVOLO_DENSE_VECTORS
// The same, sixteen at a time where AVX-512F is, eight where AVX is.
__attribute__((target("avx512f"))) void avx512_fill_frames(int32_t *frames, std::size_t count, int32_t k)
{
    const __m512i sixteen = _mm512_set1_epi32(k);
    std::size_t j = 0;
    for (; j + 32 <= count; j += 32) {
        _mm512_storeu_si512(frames + j, sixteen);
        _mm512_storeu_si512(frames + j + 16, sixteen);
    }
    if (j < count) {
        const __mmask16 first = count - j >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (count - j)) - 1);
        _mm512_mask_storeu_epi32(frames + j, first, sixteen);
        if (count - j > 16)
            _mm512_mask_storeu_epi32(frames + j + 16, static_cast<__mmask16>((1u << (count - j - 16)) - 1), sixteen);
    }
}

__attribute__((target("avx"))) void avx_fill_frames(int32_t *frames, std::size_t count, int32_t k)
{
    const __m256i eight = _mm256_set1_epi32(k);
    std::size_t j = 0;
    for (; j + 16 <= count; j += 16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(frames + j), eight);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(frames + j + 8), eight);
    }
    for (; j < count; ++j)
        frames[j] = k;
}
#endif

using FillFrames = void (*)(int32_t *frames, std::size_t count, int32_t k);

// The widest run the processor takes, asked once a process (cpuid traps
// in a virtual machine, some 15 us), then SSE2's for what is left, then
// one child at a time.
struct Runs {
    Run widest = nullptr;
    FillFrames widest_fill = fill_frames;
    Runs()
    {
#ifdef TARVOLO_DENSE_VECTORS
        switch (widest_vectors()) {
        case Vectors::avx512f:
            widest = avx512_run;
            widest_fill = avx512_fill_frames;
            break;
        case Vectors::avx:
            widest = avx_run;
            widest_fill = avx_fill_frames;
            break;
        case Vectors::sse2:
            break;
        }
#endif
    }
    void operator()(double *out, std::size_t n, const double *at, const uint64_t *steps, const double *w,
                    std::size_t items, Extremes &x) const
    {
        std::size_t t = 0;
        if (widest)
            t = widest(out, t, n, at, steps, w, items, x);
#ifdef TARVOLO_DENSE_VECTORS
        if (t + 8 <= n)
            t = sse2_run(out, t, n, at, steps, w, items, x);
#endif
        if (t < n)
            scalar_run(out, t, n, at, steps, w, items, x);
    }
    // frames[0 .. count) = k, in the widest stores the processor has.
    void fill(int32_t *frames, std::size_t count, int32_t k) const { widest_fill(frames, count, k); }
};

const Runs &runs()
{
    static const Runs r;
    return r;
}

// A level's items as the dense merge reads them: weights in frames, their
// mantissas apart for the vector runs, and the range of children formed.
struct LevelPlan {
    const ScoreLevel *level;
    const Mass *weights;
    const double *mantissas;
    bool one_weight_frame;
    std::size_t least_step, most_step;
    // The band its parents' mantissas may drift within, [down, up), down
    // at least 2^-1022: their products by the weights normal (down times
    // the least weight's mantissa at least 2^-1021), and their sums below
    // 2^1022 (up times the weights' mantissas summed at most 2^1021, but
    // for that sum's rounding).  The band holds [2^-766, 2^256] whatever
    // the weights (mantissas below 2^256, fewer than 2^500 items), so that
    // points moved into [2^-256, 2^256) lie within it.  A Poisson-binomial
    // level of p = 0.1 takes [2^-1017, 2^1021).  And the band of its
    // children: the next level's parents', or [2^-512, 2^512) for the
    // last.
    double down, up, children_down, children_up;
    std::size_t first, end;  // the children: lattice points [first, end)
    std::size_t work;        // points times items, times 16 where the items' frames differ
};

// One level's points, from lattice point `base` on.
struct Points {
    std::vector<double> m;
    std::vector<int32_t> k;
    std::vector<Segment> segments;
    std::size_t base = 0;
};

// m 2^(512 k), m a normal double (not 0), in the children's band of `level`: m
// itself where it lies within, else moved by exact steps of 2^512 as far
// as the band allows, a point that fell below it to its top 512 bits, one
// that rose above it to its bottom, so that it drifts across the whole
// band before it moves again.  Neighbouring points, which cross the band's
// ends at about the same values, come to the same frames, some 1500 bits
// apart (not 512): few segments a level, whose ends take the children of
// two frames.
inline Mass into_band(double m, int32_t k, const LevelPlan &level)
{
    const double down = level.children_down, up = level.children_up;
    if (m < down) {
        while (m * mass_detail::up < up) {
            m *= mass_detail::up;
            --k;
        }
    } else if (m >= up) {
        while (m * mass_detail::down >= down) {
            m *= mass_detail::down;
            ++k;
        }
    }
    return {m, k};
}

// One dense level: child j is the sum over the level's items i, in order,
// of parent j - step_i times weight i.  j and the parents are lattice
// points: the parents' arrays hold [parent_base, parent_base + parents),
// the children's from child_base on.
struct DenseLevel {
    static constexpr std::size_t block_points = 256;
    const LevelPlan *plan;
    const double *parent_m;
    const int32_t *parent_k;
    std::size_t parent_base, parents, child_base;
    const std::vector<Segment> *parent_segments;
    double *out_m;
    int32_t *out_k;

    // Children [first, end), whose parents' frames (but for those of
    // weight 0) are all `frame`: their products and sums are those of
    // plain doubles, which never leave the normal range on the way
    // (parents within the level's band: products at least 2^-1021, sums
    // below 2^1022), and
    // each rounds as Scaled's times and plus round it: the same bits
    // (scores/mass.h).  The items' weights share one frame.  The children
    // whose every item has a parent in the arrays go to the vector runs,
    // those at the arrays' ends one at a time, skipping the items that
    // have none.
    void plain(std::size_t first, std::size_t end, int32_t frame, std::vector<Segment> &segments) const
    {
        const LevelPlan &p = *plan;
        const std::size_t items = p.level->size();
        const uint64_t *steps = p.level->steps.data();
        double *out = out_m + (first - child_base);
        int32_t *out_frames = out_k + (first - child_base);
        const std::size_t count = end - first;
        const std::size_t inner_first = std::min(end, std::max(first, parent_base + p.most_step));
        const std::size_t inner_end = std::max(inner_first, std::min(end, parent_base + parents + p.least_step));
        Extremes x;
        const auto at_ends = [&](std::size_t from, std::size_t to) {
            for (std::size_t j = from; j < to; ++j) {
                double a = 0;
                for (std::size_t i = 0; i < items; ++i) {
                    const std::size_t s = static_cast<std::size_t>(steps[i]) + parent_base;
                    if (j >= s && j - s < parents)
                        a = a + parent_m[j - s] * p.mantissas[i];
                }
                out[j - first] = a;
                x.note(a);
            }
        };
        at_ends(first, inner_first);
        if (inner_first < inner_end)
            runs()(out + (inner_first - first), inner_end - inner_first, parent_m + (inner_first - parent_base), steps,
                   p.mantissas, items, x);
        at_ends(inner_end, end);
        const int32_t k = frame + p.weights[0].k;
        runs().fill(out_frames, count, k);
        if (x.in_band(p.children_down, p.children_up)) {
            mark(segments, first, k);
            return;
        }
        // The points that drifted out of the band moved back in.
        for (std::size_t j = 0; j < count; ++j) {
            if (out[j] == 0)
                continue;
            const Mass r = into_band(out[j], k, p);
            out[j] = r.m;
            out_frames[j] = r.k;
            mark(segments, first + j, r.k);
        }
    }

    // Child j, whose parents lie in several frames.  Its terms, each a
    // product of mantissas within the band (a normal double below 2^1022,
    // rounded as Scaled's times rounds it), are lined up in the frame of the largest
    // by exact steps of 2^512 (at most four) where each comes out a normal double below
    // 2^1019: then binary64's sums of them round as Scaled's plus would
    // (normal operands, a normal sum below 16 2^1019, no bounds met).
    // Elsewhere, and for levels of many items, the numbers' own
    // operations.  The same bits either way.
    void mixed(std::size_t j, std::vector<Segment> &segments) const
    {
        const ScoreLevel &level = *plan->level;
        const std::size_t items = level.size();
        constexpr std::size_t most_lined_up = 16;
        constexpr int32_t no_term = std::numeric_limits<int32_t>::min();
        if (items <= most_lined_up) {
            double term[most_lined_up];
            int32_t frame[most_lined_up];
            int64_t largest = std::numeric_limits<int64_t>::min();
            int32_t reference = 0;
            for (std::size_t i = 0; i < items; ++i) {
                const std::size_t s = static_cast<std::size_t>(level.steps[i]) + parent_base;
                frame[i] = no_term;
                if (j < s || j - s >= parents || parent_m[j - s] == 0)
                    continue;
                term[i] = parent_m[j - s] * plan->weights[i].m;
                frame[i] = parent_k[j - s] + plan->weights[i].k;
                uint64_t bits;
                std::memcpy(&bits, &term[i], sizeof bits);
                const int64_t size = static_cast<int64_t>(bits >> 52) + 512 * static_cast<int64_t>(frame[i]);
                if (size > largest) {
                    largest = size;
                    reference = frame[i];
                }
            }
            double sum = 0;
            bool lined_up = true;
            for (std::size_t i = 0; i < items && lined_up; ++i) {
                if (frame[i] == no_term)
                    continue;
                // Steps down may pass below the normal range only where
                // the last one ends there, steps up overflow only to an
                // infinity: both are caught at the end.
                const int32_t apart = frame[i] - reference;
                double t = term[i];
                for (int32_t a = 0; a < apart && a < 4; ++a)
                    t *= mass_detail::up;
                for (int32_t a = 0; a > apart && a > -4; --a)
                    t *= mass_detail::down;
                lined_up = apart >= -4 && apart <= 4 && t >= 0x1p-1022 && t < 0x1p1019;
                sum = sum + t;
            }
            if (lined_up) {
                const Mass r = settled(sum, reference);
                out_m[j - child_base] = r.m;
                out_k[j - child_base] = r.k;
                if (r.m != 0)
                    mark(segments, j, r.k);
                return;
            }
        }
        Scaled sum = scaled_zero;
        for (std::size_t i = 0; i < items; ++i) {
            const std::size_t s = static_cast<std::size_t>(level.steps[i]) + parent_base;
            if (j < s || j - s >= parents || parent_m[j - s] == 0)
                continue;
            sum = plus(sum, times(scaled_of({parent_m[j - s], parent_k[j - s]}), level.weights[i]));
        }
        const Mass r = mass_of(sum);
        out_m[j - child_base] = r.m;
        out_k[j - child_base] = r.k;
        if (r.m != 0)
            mark(segments, j, r.k);
    }

    // Children [first, end) by the parents' segments: the children of one
    // segment's parents alone, [start + most_step, next start +
    // least_step), in plain doubles, and the few between, whose parents
    // lie in two segments, by the numbers' own operations.
    void in_segments(std::size_t first, std::size_t end, std::vector<Segment> &segments) const
    {
        using i64 = int64_t;
        constexpr i64 far = i64{1} << 62;
        const std::vector<Segment> &parts = *parent_segments;
        const i64 least = static_cast<i64>(plan->least_step), most = static_cast<i64>(plan->most_step);
        // The last segment that starts at or before the first parent read.
        const i64 first_parent = static_cast<i64>(first) - most;
        std::size_t r = 0;
        for (std::size_t lo = 0, hi = parts.size(); lo < hi;) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (static_cast<i64>(parts[mid].start) <= first_parent) {
                r = mid;
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        std::size_t done = first;
        for (; r < parts.size(); ++r) {
            const i64 a = r == 0 ? -far : static_cast<i64>(parts[r].start);
            const i64 b = r + 1 < parts.size() ? static_cast<i64>(parts[r + 1].start) : far;
            if (a + most >= static_cast<i64>(end))
                break;
            const i64 lo = std::max<i64>(static_cast<i64>(done), a + most);
            const i64 hi = std::min<i64>(static_cast<i64>(end), b + least);
            if (lo >= hi)
                continue;
            for (; done < static_cast<std::size_t>(lo); ++done)
                mixed(done, segments);
            plain(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi), parts[r].frame, segments);
            done = static_cast<std::size_t>(hi);
        }
        for (; done < end; ++done)
            mixed(done, segments);
    }

    // Items whose weights lie in several frames: each child's terms as
    // plain doubles, with the least and the greatest of their frames; a
    // child whose terms share one frame takes the plain sum, as above, and
    // the others the numbers' own operations.
    void with_frames(std::size_t first, std::size_t end, std::vector<Segment> &segments) const
    {
        constexpr int32_t none_above = std::numeric_limits<int32_t>::max(), none_below = std::numeric_limits<int32_t>::min();
        const ScoreLevel &level = *plan->level;
        double sum[block_points];
        int32_t least[block_points], most[block_points];
        const std::size_t count = end - first;
        for (std::size_t j = 0; j < count; ++j) {
            sum[j] = 0;
            least[j] = none_above;
            most[j] = none_below;
        }
        for (std::size_t i = 0; i < level.size(); ++i) {
            const std::size_t s = static_cast<std::size_t>(level.steps[i]) + parent_base;
            const std::size_t lo = std::max(first, s), hi = std::min(end, s + parents);
            const double w = plan->weights[i].m;
            const int32_t wk = plan->weights[i].k;
            for (std::size_t j = lo; j < hi; ++j) {
                const double m = parent_m[j - s];
                const int32_t k = parent_k[j - s] + wk;
                sum[j - first] = sum[j - first] + m * w;
                least[j - first] = m != 0 && k < least[j - first] ? k : least[j - first];
                most[j - first] = m != 0 && k > most[j - first] ? k : most[j - first];
            }
        }
        for (std::size_t j = 0; j < count; ++j) {
            if (least[j] == most[j]) {
                const Mass r = settled(sum[j], least[j]);
                out_m[first + j - child_base] = r.m;
                out_k[first + j - child_base] = r.k;
                mark(segments, first + j, r.k);
            } else if (least[j] == none_above) {
                out_m[first + j - child_base] = 0;
                out_k[first + j - child_base] = 0;
            } else {
                mixed(first + j, segments);
            }
        }
    }

    // Children [first, end), their frames' segments appended.
    void piece(std::size_t first, std::size_t end, std::vector<Segment> &segments) const
    {
        if (plan->one_weight_frame) {
            in_segments(first, end, segments);
            return;
        }
        for (std::size_t b = first; b < end; b += block_points)
            with_frames(b, std::min(end, b + block_points), segments);
    }
};

// Children [first, end) of `level` from `parents` into out_m and out_k,
// lattice point `first` at index 0, the segments into `segments` (from
// `first` on, the points before the first of positive weight in the
// first segment).
void form(const LevelPlan &level, const double *parent_m, const int32_t *parent_k, std::size_t parent_base,
          std::size_t parents, const std::vector<Segment> &parent_segments, std::size_t first, std::size_t end,
          double *out_m, int32_t *out_k, std::vector<Segment> &segments)
{
    const DenseLevel d{&level, parent_m, parent_k, parent_base, parents, first, &parent_segments, out_m, out_k};
    d.piece(first, end, segments);
}

void settle_segments(std::vector<Segment> &segments, std::size_t first)
{
    if (segments.empty())
        segments.push_back({first, 0});
    segments.front().start = first;
}

// What a thread keeps from piece to piece: two levels' points in turn.
struct Scratch {
    Points a, b;
};

}

DenseRunExtremes dense_run(DenseVectors vectors, double *out, std::size_t n, const double *at, const uint64_t *steps,
                           const double *w, std::size_t items)
{
    Extremes x;
    std::size_t t = 0;
#ifdef TARVOLO_DENSE_VECTORS
    if (vectors == DenseVectors::avx512f)
        t = avx512_run(out, t, n, at, steps, w, items, x);
    else if (vectors == DenseVectors::avx)
        t = avx_run(out, t, n, at, steps, w, items, x);
    if (vectors != DenseVectors::scalar)
        t = sse2_run(out, t, n, at, steps, w, items, x);
#else
    (void)vectors;
#endif
    scalar_run(out, t, n, at, steps, w, items, x);
    return {x.most, x.least};
}

ScoreStates dense_states(const ScoreFrame &frame, const Needed &needed, const Options &options, Jobs &jobs)
{
    const std::size_t budget = score_budget(options);
    const std::size_t bytes = 2 * frame.points * (sizeof(double) + sizeof(int32_t));
    const std::size_t n = frame.levels.size();
    if (bytes > budget)
        refuse_memory(bytes, budget, n - 1);
    if (needed.to_active && needed.to.negative())
        return {};
    // The lattice points that some threshold can still take: from `from`
    // (less the most the levels after can add) up to `to`.
    const u128 step = frame.step;
    const auto point = [step](const Fixed &d, bool up) -> std::size_t {
        // Within [0, largest + 1], below 2^127.
        return step ? static_cast<std::size_t>(up ? (low_128(d) + step - 1) / step : low_128(d) / step) : 0;
    };
    const std::size_t from = needed.from_active ? point(needed.from, true) : 0;
    const std::size_t to = needed.to_active && needed.to.compare(frame.largest) < 0 ? point(needed.to, false) : frame.points - 1;
    std::vector<std::size_t> after(n + 1, 0);  // the most steps the levels from l on add
    for (std::size_t l = n; l-- > 0;)
        after[l] = after[l + 1] + static_cast<std::size_t>(frame.levels[l].steps.back());
    // Every level's plan, its weights in frames in one array.
    std::vector<std::size_t> first_item(n + 1, 0);
    for (std::size_t l = 0; l < n; ++l)
        first_item[l + 1] = first_item[l] + frame.levels[l].size();
    std::vector<Mass> masses(first_item[n]);
    std::vector<double> mantissas(first_item[n]);
    std::vector<LevelPlan> plans(n);
    std::size_t base = 0, points = 1;
    for (std::size_t l = 0; l < n; ++l) {
        const ScoreLevel &level = frame.levels[l];
        LevelPlan &p = plans[l];
        Mass *w = masses.data() + first_item[l];
        double *m = mantissas.data() + first_item[l];
        for (std::size_t i = 0; i < level.size(); ++i) {
            w[i] = mass_of(level.weights[i]);
            m[i] = w[i].m;
        }
        p.level = &level;
        p.weights = w;
        p.mantissas = m;
        p.one_weight_frame = std::all_of(w, w + level.size(), [w](const Mass &x) { return x.k == w[0].k; });
        double least = mass_detail::top, total = 0;
        for (std::size_t i = 0; i < level.size(); ++i) {
            least = std::min(least, w[i].m);
            total = total + w[i].m;  // rounded: the margin of 2^1 below covers it
        }
        int least_exponent, total_exponent;
        std::frexp(least, &least_exponent);  // least in [2^(e-1), 2^e)
        std::frexp(total, &total_exponent);  // total below 2^e
        p.down = std::ldexp(1.0, std::max(-1022, -1021 - (least_exponent - 1)));
        p.up = std::ldexp(1.0, std::min(1022, 1021 - total_exponent));
        if (l > 0) {
            plans[l - 1].children_down = p.down;
            plans[l - 1].children_up = p.up;
        }
        p.children_down = mass_detail::down;
        p.children_up = mass_detail::up;
        p.least_step = static_cast<std::size_t>(level.steps.front());
        p.most_step = static_cast<std::size_t>(level.steps.back());
        // The children: those the parents reach, and some threshold can
        // still take.
        p.first = std::max(base + p.least_step, from > after[l + 1] ? from - after[l + 1] : 0);
        p.end = std::min(base + points + p.most_step, to + 1);
        if (p.first >= p.end)
            return {};  // no combination passes any threshold
        p.work = (p.end - p.first) * level.size() * (p.one_weight_frame ? 1 : score_tuning::work_of_several_frames);
        base = p.first;
        points = p.end - p.first;
    }
    // Two levels' points, the parents' and the children's, in turn.
    Points now, next;
    for (Points *q : {&now, &next}) {
        q->m.reserve(frame.points);
        q->k.reserve(frame.points);
    }
    now.m.assign(1, 1.0);
    now.k.assign(1, 0);
    now.segments = {{0, 0}};
    std::vector<Scratch> scratch;
    std::vector<std::vector<Segment>> piece_segments;
    std::size_t work_since_poll = 0;
    const unsigned threads = jobs.threads();
    for (std::size_t l = 0; l < n;) {
        // A phase of levels [l, l + span): the last one's children cut into
        // pieces, each formed with the children of the levels before
        // that it reads, apart.
        std::size_t span = 1, halo = 0, work = plans[l].work;
        if (threads > 1 && work >= score_tuning::work_for_threads) {
            while (span < score_tuning::dense_levels_a_phase && l + span < n &&
                   halo + plans[l + span].most_step - plans[l + span].least_step <= score_tuning::dense_phase_halo) {
                halo += plans[l + span].most_step - plans[l + span].least_step;
                work += plans[l + span].work;
                ++span;
            }
        }
        const LevelPlan &last = plans[l + span - 1];
        const std::size_t count = last.end - last.first;
        next.m.resize(count);
        next.k.resize(count);
        next.segments.clear();
        next.base = last.first;
        const std::size_t piece = std::max(score_tuning::dense_piece_points,
                                           (count + 2 * threads - 1) / (2 * std::size_t{threads}));
        const std::size_t pieces = threads > 1 && work >= span * score_tuning::work_for_threads
                                       ? (count + piece - 1) / piece
                                       : 1;
        if (pieces == 1 && span == 1) {
            form(last, now.m.data(), now.k.data(), now.base, now.m.size(), now.segments, last.first, last.end,
                 next.m.data(), next.k.data(), next.segments);
            work_since_poll += work;
            if (work_since_poll >= score_tuning::dense_work_between_polls) {
                work_since_poll = 0;
                if (!jobs.poll())
                    jobs.throw_if_stopped();
            }
        } else {
            scratch.resize(std::size_t{threads} + 1);
            piece_segments.resize(pieces);
            jobs.run(pieces, [&](std::size_t p, std::size_t slot) {
                // The children each level of the phase forms for this
                // piece: those the next level's read, from the last back.
                const std::size_t a = last.first + p * piece, b = std::min(last.end, a + piece);
                std::size_t lo[score_tuning::dense_levels_a_phase], hi[score_tuning::dense_levels_a_phase];
                lo[span - 1] = a;
                hi[span - 1] = b;
                for (std::size_t i = span - 1; i > 0; --i) {
                    const LevelPlan &child = plans[l + i], &parent = plans[l + i - 1];
                    lo[i - 1] = std::max(parent.first, lo[i] > child.most_step ? lo[i] - child.most_step : 0);
                    hi[i - 1] = std::max(lo[i - 1], std::min(parent.end, hi[i] - child.least_step));
                }
                Points *from = &now, *into = &scratch[slot].a, *spare = &scratch[slot].b;
                for (std::size_t i = 0; i < span; ++i) {
                    const LevelPlan &level = plans[l + i];
                    const bool final = i + 1 == span;
                    std::vector<Segment> &segments = final ? piece_segments[p] : into->segments;
                    segments.clear();
                    double *out_m;
                    int32_t *out_k;
                    if (final) {
                        out_m = next.m.data() + (a - last.first);
                        out_k = next.k.data() + (a - last.first);
                    } else {
                        into->m.resize(hi[i] - lo[i]);
                        into->k.resize(hi[i] - lo[i]);
                        into->base = lo[i];
                        out_m = into->m.data();
                        out_k = into->k.data();
                    }
                    form(level, from->m.data(), from->k.data(), from->base, from->m.size(), from->segments, lo[i],
                         hi[i], out_m, out_k, segments);
                    if (final)
                        break;
                    settle_segments(segments, lo[i]);
                    from = into;
                    std::swap(into, spare);
                }
            });
            for (std::size_t p = 0; p < pieces; ++p)
                for (const Segment &g : piece_segments[p])
                    mark(next.segments, g.start, g.frame);
        }
        // Points before the first of positive weight are 0: the first
        // segment starts with the array.
        settle_segments(next.segments, last.first);
        jobs.advance(span);
        std::swap(now, next);
        l += span;
    }
    ScoreStates states;
    states.base = now.base;
    states.weights.reserve(now.m.size());
    for (std::size_t j = 0; j < now.m.size(); ++j)
        states.weights.push_back(scaled_of({now.m[j], now.k[j]}));
    return states;
}

}
