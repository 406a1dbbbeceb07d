// Merge's pieces of walk products: the children of a run of products, streams per item merged a product at a time, equal products' weights added.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "layer/tuning.h"
#include "merge/pieces.h"

namespace tarvolo::detail {

namespace {

// A state out, field by field: a copy of the whole would load the sum
// back from memory as wider words than were stored, and wait for the
// stores to retire.
__attribute__((always_inline)) inline void emit(States<WalkState> &out, uint64_t key, const Weight &w)
{
    WalkState &o = out.emplace_back();
    o.key = key_of_bits(key);
    o.w.hi = w.hi;
    o.w.lo = w.lo;
    o.w.e = w.e;
    o.w.flags = w.flags;
}

// K streams, K small: a product at a time, the least of the heads found
// by a scan; then the children of that product, item by item and in each
// item's stream parent by parent (consecutive parents can have one
// product), their weights added in that order.
template <int K, bool Equal>
bool merge_scanned(const WalkLevel &parents, const Items &items, const Range *ranges, WalkLevel &out,
                   Piecework &work)
{
    const WalkState *p = parents.states.data();
    uint64_t head[K], at[K], end[K];
    double value[K];
    Factor factor[K];
    const auto advance = [&](int i) {
        ++at[i];
        head[i] = at[i] < end[i] ? key_bits(p[at[i]].key * value[i]) : no_head;
    };
    const auto term = [&](int i) { return Equal ? p[at[i]].w : times(p[at[i]].w, factor[i]); };
    for (int i = 0; i < K; ++i) {
        value[i] = items.values[static_cast<std::size_t>(i)];
        factor[i] = items.factors[static_cast<std::size_t>(i)];
        at[i] = ranges[i].first;
        end[i] = ranges[i].end;
        head[i] = at[i] < end[i] ? key_bits(p[at[i]].key * value[i]) : no_head;
    }
    std::size_t children = 0, poll_at = tuning::steps_between_polls + 1;
    for (;;) {
        const uint64_t least = least_head<K>(head);
        if (least == no_head)
            break;
        int i = 0;
        while (head[i] != least)
            ++i;
        Weight sum = term(i);
        advance(i);
        ++children;
        for (; i < K; ++i)
            while (head[i] == least) {
                sum = plus(sum, term(i));
                advance(i);
                ++children;
            }
        emit(out.states, least, Equal ? times(sum, items.common) : sum);
        if (children >= poll_at) {
            poll_at = children + tuning::steps_between_polls + 1;
            if (!work.go_on(walk_state_bytes * out.size()))
                return false;
        }
    }
    return true;
}

// Two streams, the most common level (a binomial's): the same order as
// merge_scanned, its streams' positions and heads in registers and the
// states written through a pointer into room made for all the children
// (a level has no more states than children), so that a child costs its
// product, its weight's product and, where it joins another, a sum.
template <bool Equal>
bool merge_two(const WalkLevel &parents, const Items &items, const Range *ranges, WalkLevel &out, Piecework &work)
{
    const WalkState *p = parents.states.data();
    const WalkState *a = p + ranges[0].first, *a_end = p + ranges[0].end;
    const WalkState *b = p + ranges[1].first, *b_end = p + ranges[1].end;
    const double va = items.values[0], vb = items.values[1];
    const Factor fa = items.factors[0], fb = items.factors[1], common = items.common;
    const auto head = [](const WalkState *s, const WalkState *end, double v) {
        return s < end ? key_bits(s->key * v) : no_head;
    };
    uint64_t ha = head(a, a_end, va), hb = head(b, b_end, vb);
    const std::size_t before = out.size(), children = static_cast<std::size_t>((a_end - a) + (b_end - b));
    if (out.states.capacity() < before + children)
        out.states.reserve(before + children);
    out.states.resize(before + children);  // left unfilled
    WalkState *const first = out.states.data() + before;
    WalkState *o = first;
    WalkState *poll_at = first + tuning::steps_between_polls + 1;
    for (;;) {
        const uint64_t least = ha < hb ? ha : hb;
        if (least == no_head)
            break;
        Weight sum;
        if (ha == least) {
            sum = Equal ? a->w : times(a->w, fa);
            ++a;
            ha = head(a, a_end, va);
            while (ha == least) {
                sum = plus(sum, Equal ? a->w : times(a->w, fa));
                ++a;
                ha = head(a, a_end, va);
            }
            if (hb == least) {
                sum = plus(sum, Equal ? b->w : times(b->w, fb));
                ++b;
                hb = head(b, b_end, vb);
            }
        } else {
            sum = Equal ? b->w : times(b->w, fb);
            ++b;
            hb = head(b, b_end, vb);
        }
        while (hb == least) {
            sum = plus(sum, Equal ? b->w : times(b->w, fb));
            ++b;
            hb = head(b, b_end, vb);
        }
        if (Equal)
            sum = times(sum, common);
        o->key = key_of_bits(least);
        o->w.hi = sum.hi;
        o->w.lo = sum.lo;
        o->w.e = sum.e;
        o->w.flags = sum.flags;
        ++o;
        if (o >= poll_at) {
            poll_at = o + tuning::steps_between_polls + 1;
            if (!work.go_on(walk_state_bytes * (before + static_cast<std::size_t>(o - first)))) {
                out.states.resize(before + static_cast<std::size_t>(o - first));
                return false;
            }
        }
    }
    out.states.resize(before + static_cast<std::size_t>(o - first));
    return true;
}

// Many streams: a binary heap of heads ordered by (product, item).
template <bool Equal>
bool merge_heap(const WalkLevel &parents, const Items &items, const Range *ranges, WalkLevel &out, Piecework &work)
{
    struct Head {
        uint64_t key;
        uint32_t item;
        bool operator<(const Head &o) const { return key != o.key ? key < o.key : item < o.item; }
    };
    const WalkState *p = parents.states.data();
    const std::size_t k = items.values.size();
    std::vector<Head> heap;
    std::vector<std::size_t> at(k);
    for (std::size_t i = 0; i < k; ++i) {
        at[i] = ranges[i].first;
        if (at[i] < ranges[i].end)
            heap.push_back({key_bits(p[at[i]].key * items.values[i]), static_cast<uint32_t>(i)});
    }
    const auto sift_down = [&heap](std::size_t j) {
        const std::size_t n = heap.size();
        const Head h = heap[j];
        for (;;) {
            std::size_t c = 2 * j + 1;
            if (c >= n)
                break;
            if (c + 1 < n && heap[c + 1] < heap[c])
                ++c;
            if (!(heap[c] < h))
                break;
            heap[j] = heap[c];
            j = c;
        }
        heap[j] = h;
    };
    for (std::size_t j = heap.size() / 2; j-- > 0;)
        sift_down(j);
    uint64_t last = no_head;
    Weight sum = weight_zero;
    for (std::size_t steps = 1; !heap.empty(); ++steps) {
        const std::size_t i = heap[0].item;
        const std::size_t s = at[i]++;
        const Weight term = Equal ? p[s].w : times(p[s].w, items.factors[i]);
        if (heap[0].key == last) {
            sum = plus(sum, term);
        } else {
            if (last != no_head)
                emit(out.states, last, Equal ? times(sum, items.common) : sum);
            last = heap[0].key;
            sum = term;
        }
        if (at[i] < ranges[i].end) {
            heap[0].key = key_bits(p[at[i]].key * items.values[i]);
        } else {
            heap[0] = heap.back();
            heap.pop_back();
        }
        if (!heap.empty())
            sift_down(0);
        if ((steps & tuning::steps_between_polls) == 0 && !work.go_on(walk_state_bytes * out.size()))
            return false;
    }
    if (last != no_head)
        emit(out.states, last, Equal ? times(sum, items.common) : sum);
    return true;
}

}

bool merge_piece(const WalkLevel &parents, const Items &items, const Range *ranges, WalkLevel &out, Piecework &work)
{
    return by_streams(items.values.size(), [&](auto streams) {
        constexpr int k = decltype(streams)::value;
        if constexpr (k == 0)
            return items.equal_weights ? merge_heap<true>(parents, items, ranges, out, work)
                                       : merge_heap<false>(parents, items, ranges, out, work);
        else if constexpr (k == 2)
            return items.equal_weights ? merge_two<true>(parents, items, ranges, out, work)
                                       : merge_two<false>(parents, items, ranges, out, work);
        else
            return items.equal_weights ? merge_scanned<k, true>(parents, items, ranges, out, work)
                                       : merge_scanned<k, false>(parents, items, ranges, out, work);
    });
}

}
