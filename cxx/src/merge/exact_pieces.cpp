// Merge's pieces of exact products: the children of a run of products, streams per item ordered by their nearest doubles and exactly where those tie.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "layer/tuning.h"
#include "merge/pieces.h"

namespace tarvolo::detail {

namespace {

// A state out, its big product (if any) moved into the level's list.
// Always inline: called, it costs the binomial's levels of few states a
// few percent.
__attribute__((always_inline)) inline std::size_t emit(ExactLevel &out, uint64_t key, std::optional<ExactProduct> &big,
                                                       const Weight &w)
{
    std::size_t bytes = exact_state_bytes;
    uint32_t index = no_big;
    if (big) {
        index = static_cast<uint32_t>(out.bigs.size());
        bytes += big_bytes(*big);
        out.bigs.push_back(std::move(*big));
        big.reset();
    }
    ExactState &o = out.states.emplace_back();
    o.near = key_of_bits(key);
    o.big = index;
    o.w.hi = w.hi;
    o.w.lo = w.lo;
    o.w.e = w.e;
    o.w.flags = w.flags;
    return bytes;
}

// K streams, K small, as for walk products: heads ordered by their nearest
// doubles, and exactly where those are equal and a big product is among
// them; most products that occur are doubles, and cost a multiplication
// of their odd parts.
template <int K, bool Equal>
bool merge_exact_scanned(const ExactLevel &parents, const Items &items, const Range *ranges, ExactLevel &out,
                         Piecework &work)
{
    const ExactState *p = parents.states.data();
    uint64_t head[K], at[K], end[K];
    double value[K];
    OddValue odd[K];
    Factor factor[K];
    std::optional<ExactProduct> big[K];  // a head's product where no double holds it
    const auto load = [&](int i) {
        if (at[i] >= end[i]) {
            head[i] = no_head;
            big[i].reset();
            return;
        }
        double near;
        if (double_child(p[at[i]], value[i], odd[i], near)) {
            head[i] = key_bits(near);
            big[i].reset();
            return;
        }
        ExactKey k = big_child(parents, at[i], value[i]);
        head[i] = key_bits(k.near);
        big[i] = std::move(k.big);
    };
    const auto term = [&](int i) { return Equal ? p[at[i]].w : times(p[at[i]].w, factor[i]); };
    for (int i = 0; i < K; ++i) {
        value[i] = items.values[static_cast<std::size_t>(i)];
        odd[i] = odd_value(value[i]);
        factor[i] = items.factors[static_cast<std::size_t>(i)];
        at[i] = ranges[i].first;
        end[i] = ranges[i].end;
        load(i);
    }
    std::size_t children = 0, bytes = 0, poll_at = tuning::steps_between_polls + 1;
    for (;;) {
        const uint64_t least = least_head<K>(head);
        if (least == no_head)
            break;
        int first = 0;
        while (head[first] != least)
            ++first;
        // Among heads of this nearest double, the least product exactly:
        // where all are doubles, they are that double.
        bool mixed = false;
        for (int i = first + 1; i < K; ++i)
            mixed = mixed || (head[i] == least && (big[i] || big[first]));
        if (mixed) {
            const auto exact = [&](int i) { return big[i] ? *big[i] : ExactProduct::of(key_of_bits(head[i])); };
            ExactProduct lowest = exact(first);
            for (int i = first + 1; i < K; ++i)
                if (head[i] == least && exact(i).compare(lowest) < 0) {
                    lowest = exact(i);
                    first = i;
                }
        }
        // Taken from the head, which is loaded anew below.
        std::optional<ExactProduct> product = std::move(big[first]);
        // A head of this double is this product where neither is big, or
        // both are and are equal.
        const auto same = [&](int i) {
            return head[i] == least && (big[i] ? product && big[i]->compare(*product) == 0 : !product);
        };
        Weight sum = term(first);
        ++at[first];
        load(first);
        ++children;
        for (int i = first; i < K; ++i)
            while (same(i)) {
                sum = plus(sum, term(i));
                ++at[i];
                load(i);
                ++children;
            }
        bytes += emit(out, least, product, Equal ? times(sum, items.common) : sum);
        // Big products are numbered in 32 bits.
        if (out.bigs.size() + 1 >= no_big)
            work.over.store(true);
        if (children >= poll_at || work.over.load()) {
            poll_at = children + tuning::steps_between_polls + 1;
            if (!work.go_on(bytes))
                return false;
        }
    }
    return true;
}

bool merge_exact_heap(const ExactLevel &parents, const Items &items, const Range *ranges, ExactLevel &out, Piecework &work)
{
    struct Head {
        ExactKey key;
        uint32_t item;
    };
    const auto before = [](const Head &a, const Head &b) {
        const int c = compare(a.key, b.key);
        return c != 0 ? c < 0 : a.item < b.item;
    };
    const std::size_t k = items.values.size();
    std::vector<Head> heap;
    std::vector<std::size_t> at(k);
    for (std::size_t i = 0; i < k; ++i) {
        at[i] = ranges[i].first;
        if (at[i] < ranges[i].end)
            heap.push_back({exact_child(parents, at[i], items.values[i]), static_cast<uint32_t>(i)});
    }
    const auto sift_down = [&](std::size_t j) {
        const std::size_t n = heap.size();
        for (;;) {
            std::size_t c = 2 * j + 1;
            if (c >= n)
                return;
            if (c + 1 < n && before(heap[c + 1], heap[c]))
                ++c;
            if (!before(heap[c], heap[j]))
                return;
            std::swap(heap[j], heap[c]);
            j = c;
        }
    };
    for (std::size_t j = heap.size() / 2; j-- > 0;)
        sift_down(j);
    bool started = false;
    ExactKey last;
    Weight sum = weight_zero;
    std::size_t bytes = 0;
    const auto flush = [&] {
        uint32_t big = no_big;
        if (last.big) {
            big = static_cast<uint32_t>(out.bigs.size());
            bytes += big_bytes(*last.big);
            out.bigs.push_back(std::move(*last.big));
        }
        out.states.push_back({last.near, big, items.equal_weights ? times(sum, items.common) : sum});
        bytes += exact_state_bytes;
    };
    for (std::size_t steps = 1; !heap.empty(); ++steps) {
        Head &h = heap[0];
        const std::size_t i = h.item;
        const std::size_t s = at[i]++;
        const Weight term = items.equal_weights ? parents.states[s].w : times(parents.states[s].w, items.factors[i]);
        if (started && compare(h.key, last) == 0) {
            sum = plus(sum, term);
        } else {
            if (started)
                flush();
            last = std::move(h.key);
            sum = term;
            started = true;
        }
        if (at[i] < ranges[i].end) {
            h.key = exact_child(parents, at[i], items.values[i]);
        } else {
            std::swap(heap[0], heap.back());
            heap.pop_back();
        }
        if (!heap.empty())
            sift_down(0);
        // Big products are numbered in 32 bits.
        if (out.bigs.size() + 1 >= no_big)
            work.over.store(true);
        if ((steps & tuning::steps_between_polls) == 0 && !work.go_on(bytes))
            return false;
    }
    if (started)
        flush();
    return !work.over.load();
}

}

bool merge_piece(const ExactLevel &parents, const Items &items, const Range *ranges, ExactLevel &out, Piecework &work)
{
    return by_streams(items.values.size(), [&](auto streams) {
        constexpr int k = decltype(streams)::value;
        if constexpr (k == 0)
            return merge_exact_heap(parents, items, ranges, out, work);
        else
            return items.equal_weights ? merge_exact_scanned<k, true>(parents, items, ranges, out, work)
                                       : merge_exact_scanned<k, false>(parents, items, ranges, out, work);
    });
}

}
