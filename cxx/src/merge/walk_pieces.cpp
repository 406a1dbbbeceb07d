// Merge's pieces of walk products and of keyed exact ones: the children of a run of states, streams per item merged a key at a time, equal keys' weights added.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "layer/tuning.h"
#include "merge/keyed.h"
#include "merge/pieces.h"

namespace tarvolo::detail {

namespace {

// How a kernel forms a child's key from its parent's (the walk's product,
// rounded, whose bits order as the product does; or a keyed product's key
// plus its item's delta), reads a state's weight and writes a state out:
// field by field, as a copy of the whole would load the sum back from
// memory as wider words than were stored, and wait for the stores to
// retire.
struct WalkProducts {
    using Level = WalkLevel;
    static uint64_t child(const WalkState &s, double value, uint64_t) { return key_bits(s.key * value); }
    static const Weight &weight(const WalkState &s) { return s.w; }
    static void emit(WalkState &o, uint64_t key, const Weight &w)
    {
        o.key = key_of_bits(key);
        o.w.hi = w.hi;
        o.w.lo = w.lo;
        o.w.e = w.e;
        o.w.flags = w.flags;
    }
    static constexpr std::size_t state_bytes = walk_state_bytes;
};
struct KeyedProducts {
    using Level = KeyedLevel;
    static uint64_t child(const KeyedState &s, double, uint64_t delta) { return s.key + delta; }
    static Weight weight(const KeyedState &s) { return s.weight(); }
    static void emit(KeyedState &o, uint64_t key, const Weight &w)
    {
        o.key = static_cast<uint32_t>(key);
        o.set(w);
    }
    static constexpr std::size_t state_bytes = keyed_state_bytes;
};

// An item's delta (keyed products; 0 for walk products).
inline uint64_t delta_of(const Items &items, std::size_t i) { return items.deltas.empty() ? 0 : items.deltas[i]; }

// K streams, K small: a product at a time, the least of the heads found
// by a scan; then the children of that product, item by item and in each
// item's stream parent by parent (consecutive parents can have one
// product), their weights added in that order.
template <class P, int K, bool Equal>
bool merge_scanned(const typename P::Level &parents, const Items &items, const Range *ranges, typename P::Level &out,
                   Piecework &work)
{
    const auto *p = parents.states.data();
    uint64_t head[K], at[K], end[K], delta[K];
    double value[K];
    Factor factor[K];
    const auto advance = [&](int i) {
        ++at[i];
        head[i] = at[i] < end[i] ? P::child(p[at[i]], value[i], delta[i]) : no_head;
    };
    const auto term = [&](int i) { return Equal ? Weight(P::weight(p[at[i]])) : times(P::weight(p[at[i]]), factor[i]); };
    for (int i = 0; i < K; ++i) {
        value[i] = items.values[static_cast<std::size_t>(i)];
        delta[i] = delta_of(items, static_cast<std::size_t>(i));
        factor[i] = items.factors[static_cast<std::size_t>(i)];
        at[i] = ranges[i].first;
        end[i] = ranges[i].end;
        head[i] = at[i] < end[i] ? P::child(p[at[i]], value[i], delta[i]) : no_head;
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
        P::emit(out.states.emplace_back(), least, Equal ? times(sum, items.common) : sum);
        if (children >= poll_at) {
            poll_at = children + tuning::steps_between_polls + 1;
            if (!work.go_on(P::state_bytes * out.size()))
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
template <class P, bool Equal>
bool merge_two(const typename P::Level &parents, const Items &items, const Range *ranges, typename P::Level &out,
               Piecework &work)
{
    using State = typename std::remove_reference_t<decltype(out.states[0])>;
    const State *p = parents.states.data();
    const State *a = p + ranges[0].first, *a_end = p + ranges[0].end;
    const State *b = p + ranges[1].first, *b_end = p + ranges[1].end;
    const double va = items.values[0], vb = items.values[1];
    const uint64_t da = delta_of(items, 0), db = delta_of(items, 1);
    const Factor fa = items.factors[0], fb = items.factors[1], common = items.common;
    const auto head = [](const State *s, const State *end, double v, uint64_t d) {
        return s < end ? P::child(*s, v, d) : no_head;
    };
    uint64_t ha = head(a, a_end, va, da), hb = head(b, b_end, vb, db);
    const std::size_t before = out.size(), children = static_cast<std::size_t>((a_end - a) + (b_end - b));
    if (out.states.capacity() < before + children)
        out.states.reserve(before + children);
    out.states.resize(before + children);  // left unfilled
    State *const first = out.states.data() + before;
    State *o = first;
    State *poll_at = first + tuning::steps_between_polls + 1;
    for (;;) {
        const uint64_t least = ha < hb ? ha : hb;
        if (least == no_head)
            break;
        Weight sum;
        if (ha == least) {
            sum = Equal ? Weight(P::weight(*a)) : times(P::weight(*a), fa);
            ++a;
            ha = head(a, a_end, va, da);
            while (ha == least) {
                sum = plus(sum, Equal ? Weight(P::weight(*a)) : times(P::weight(*a), fa));
                ++a;
                ha = head(a, a_end, va, da);
            }
            if (hb == least) {
                sum = plus(sum, Equal ? Weight(P::weight(*b)) : times(P::weight(*b), fb));
                ++b;
                hb = head(b, b_end, vb, db);
            }
        } else {
            sum = Equal ? Weight(P::weight(*b)) : times(P::weight(*b), fb);
            ++b;
            hb = head(b, b_end, vb, db);
        }
        while (hb == least) {
            sum = plus(sum, Equal ? Weight(P::weight(*b)) : times(P::weight(*b), fb));
            ++b;
            hb = head(b, b_end, vb, db);
        }
        if (Equal)
            sum = times(sum, common);
        P::emit(*o, least, sum);
        ++o;
        if (o >= poll_at) {
            poll_at = o + tuning::steps_between_polls + 1;
            if (!work.go_on(P::state_bytes * (before + static_cast<std::size_t>(o - first)))) {
                out.states.resize(before + static_cast<std::size_t>(o - first));
                return false;
            }
        }
    }
    out.states.resize(before + static_cast<std::size_t>(o - first));
    return true;
}

// Many streams: a binary heap of heads ordered by (product, item).
template <class P, bool Equal>
bool merge_heap(const typename P::Level &parents, const Items &items, const Range *ranges, typename P::Level &out,
                Piecework &work)
{
    struct Head {
        uint64_t key;
        uint32_t item;
        bool operator<(const Head &o) const { return key != o.key ? key < o.key : item < o.item; }
    };
    const auto *p = parents.states.data();
    const std::size_t k = items.values.size();
    std::vector<Head> heap;
    std::vector<std::size_t> at(k);
    for (std::size_t i = 0; i < k; ++i) {
        at[i] = ranges[i].first;
        if (at[i] < ranges[i].end)
            heap.push_back({P::child(p[at[i]], items.values[i], delta_of(items, i)), static_cast<uint32_t>(i)});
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
        const Weight term = Equal ? Weight(P::weight(p[s])) : times(P::weight(p[s]), items.factors[i]);
        if (heap[0].key == last) {
            sum = plus(sum, term);
        } else {
            if (last != no_head)
                P::emit(out.states.emplace_back(), last, Equal ? times(sum, items.common) : sum);
            last = heap[0].key;
            sum = term;
        }
        if (at[i] < ranges[i].end) {
            heap[0].key = P::child(p[at[i]], items.values[i], delta_of(items, i));
        } else {
            heap[0] = heap.back();
            heap.pop_back();
        }
        if (!heap.empty())
            sift_down(0);
        if ((steps & tuning::steps_between_polls) == 0 && !work.go_on(P::state_bytes * out.size()))
            return false;
    }
    if (last != no_head)
        P::emit(out.states.emplace_back(), last, Equal ? times(sum, items.common) : sum);
    return true;
}

template <class P>
bool merge_streams(const typename P::Level &parents, const Items &items, const Range *ranges, typename P::Level &out,
                   Piecework &work)
{
    return by_streams(items.values.size(), [&](auto streams) {
        constexpr int k = decltype(streams)::value;
        if constexpr (k == 0)
            return items.equal_weights ? merge_heap<P, true>(parents, items, ranges, out, work)
                                       : merge_heap<P, false>(parents, items, ranges, out, work);
        else if constexpr (k == 2)
            return items.equal_weights ? merge_two<P, true>(parents, items, ranges, out, work)
                                       : merge_two<P, false>(parents, items, ranges, out, work);
        else
            return items.equal_weights ? merge_scanned<P, k, true>(parents, items, ranges, out, work)
                                       : merge_scanned<P, k, false>(parents, items, ranges, out, work);
    });
}

}

bool merge_piece(const WalkLevel &parents, const Items &items, const Range *ranges, WalkLevel &out, Piecework &work)
{
    return merge_streams<WalkProducts>(parents, items, ranges, out, work);
}

bool merge_piece(const KeyedLevel &parents, const Items &items, const Range *ranges, KeyedLevel &out, Piecework &work)
{
    return merge_streams<KeyedProducts>(parents, items, ranges, out, work);
}

}
