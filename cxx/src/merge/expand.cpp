// One level of merge: surviving children found by search, merged from per-item streams in pieces of the product range, joined.
#include "merge/expand.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <utility>

#include "layer/tuning.h"

namespace tarvolo::detail {

namespace {

// The parents whose children by one item are taken: [first, end).
struct Range {
    std::size_t first, end;
};

template <class Level>
struct Keys;

// Walk products: a child's product is the parent's times the value,
// rounded to nearest, as the walk forms it.
template <>
struct Keys<WalkLevel> {
    using Key = double;
    static Key child(const WalkLevel &p, std::size_t s, double v) { return p.states[s].key * v; }
    static bool less(const Key &a, const Key &b) { return a < b; }
    static std::size_t bytes(const WalkLevel &level) { return walk_state_bytes * level.size(); }
    static std::size_t bigs(const WalkLevel &) { return 0; }
};

template <>
struct Keys<ExactLevel> {
    using Key = ExactKey;
    static Key child(const ExactLevel &p, std::size_t s, double v) { return exact_child(p, s, v); }
    static bool less(const Key &a, const Key &b) { return compare(a, b) < 0; }
    static std::size_t bytes(const ExactLevel &level)
    {
        std::size_t b = exact_state_bytes * level.size();
        for (const ExactProduct &p : level.bigs)
            b += big_bytes(p);
        return b;
    }
    static std::size_t bigs(const ExactLevel &level) { return level.bigs.size(); }
};

// The first s in [first, end) whose child by value v is not below `key`
// (end if none): children of one item are sorted as their parents are.
template <class Level>
std::size_t first_not_below(const Level &parents, double v, std::size_t first, std::size_t end,
                            const typename Keys<Level>::Key &key)
{
    while (first < end) {
        const std::size_t mid = first + (end - first) / 2;
        if (Keys<Level>::less(Keys<Level>::child(parents, mid, v), key))
            first = mid + 1;
        else
            end = mid;
    }
    return first;
}

// The parents whose children by value v survive into level `next`: a run
// from the first (lower tail) or to the last (upper tail), the test being
// monotone in the product.
template <class Level>
Range surviving(const Level &parents, double v, int32_t next, const Survival &survival, Tail tail)
{
    const std::size_t n = parents.size();
    if (n == 0 || !survival.prunes())
        return {0, n};
    const auto keeps = [&](std::size_t s) { return survival.keeps(next, Keys<Level>::child(parents, s, v)); };
    if (tail == Tail::upper) {
        if (keeps(0))
            return {0, n};
        if (!keeps(n - 1))
            return {n, n};
        std::size_t lo = 0, hi = n - 1;  // fails at lo, keeps at hi
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            (keeps(mid) ? hi : lo) = mid;
        }
        return {hi, n};
    }
    if (keeps(n - 1))
        return {0, n};
    if (!keeps(0))
        return {0, 0};
    std::size_t lo = 0, hi = n - 1;  // keeps at lo, fails at hi
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (keeps(mid) ? lo : hi) = mid;
    }
    return {0, hi};
}

// What a piece's loop reports every so often: whether to go on.  The
// bytes of the children formed so far, by all pieces, count against the
// room the budget leaves them; once they exceed it they exceed it at the
// end too, so stopping early decides as the whole level would.
struct Piecework {
    Jobs &jobs;
    std::atomic<std::size_t> &produced;
    std::atomic<bool> &over;
    std::size_t room;
    std::size_t reported = 0;

    bool go_on(std::size_t bytes)
    {
        const std::size_t added = bytes - reported;
        reported = bytes;
        if (produced.fetch_add(added) + added > room)
            over.store(true);
        return !over.load() && jobs.poll();
    }
};

// --- Walk products -----------------------------------------------------------

constexpr uint64_t no_head = ~uint64_t{0};  // above every non-negative double's bits

// A state out, field by field: a copy of the whole would load the sum
// back from memory as wider words than were stored, and wait for the
// stores to retire.
inline void emit(States<WalkState> &out, uint64_t key, const Weight &w)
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
        uint64_t least = head[0];
        for (int i = 1; i < K; ++i)
            least = head[i] < least ? head[i] : least;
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

template <bool Equal>
bool merge_walk(const WalkLevel &parents, const Items &items, const Range *ranges, WalkLevel &out, Piecework &work)
{
    switch (items.values.size()) {
    case 1: return merge_scanned<1, Equal>(parents, items, ranges, out, work);
    case 2: return merge_scanned<2, Equal>(parents, items, ranges, out, work);
    case 3: return merge_scanned<3, Equal>(parents, items, ranges, out, work);
    case 4: return merge_scanned<4, Equal>(parents, items, ranges, out, work);
    case 5: return merge_scanned<5, Equal>(parents, items, ranges, out, work);
    case 6: return merge_scanned<6, Equal>(parents, items, ranges, out, work);
    case 7: return merge_scanned<7, Equal>(parents, items, ranges, out, work);
    case 8: return merge_scanned<8, Equal>(parents, items, ranges, out, work);
    default: return merge_heap<Equal>(parents, items, ranges, out, work);
    }
}

bool merge_piece(const WalkLevel &parents, const Items &items, const Range *ranges, WalkLevel &out, Piecework &work)
{
    return items.equal_weights ? merge_walk<true>(parents, items, ranges, out, work)
                               : merge_walk<false>(parents, items, ranges, out, work);
}

// --- Exact products ----------------------------------------------------------

// A state out, its big product (if any) moved into the level's list.
inline std::size_t emit(ExactLevel &out, uint64_t key, std::optional<ExactProduct> &big, const Weight &w)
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
        uint64_t least = head[0];
        for (int i = 1; i < K; ++i)
            least = head[i] < least ? head[i] : least;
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

template <bool Equal>
bool merge_exact(const ExactLevel &parents, const Items &items, const Range *ranges, ExactLevel &out, Piecework &work)
{
    switch (items.values.size()) {
    case 1: return merge_exact_scanned<1, Equal>(parents, items, ranges, out, work);
    case 2: return merge_exact_scanned<2, Equal>(parents, items, ranges, out, work);
    case 3: return merge_exact_scanned<3, Equal>(parents, items, ranges, out, work);
    case 4: return merge_exact_scanned<4, Equal>(parents, items, ranges, out, work);
    case 5: return merge_exact_scanned<5, Equal>(parents, items, ranges, out, work);
    case 6: return merge_exact_scanned<6, Equal>(parents, items, ranges, out, work);
    case 7: return merge_exact_scanned<7, Equal>(parents, items, ranges, out, work);
    case 8: return merge_exact_scanned<8, Equal>(parents, items, ranges, out, work);
    default: return merge_exact_heap(parents, items, ranges, out, work);
    }
}

bool merge_piece(const ExactLevel &parents, const Items &items, const Range *ranges, ExactLevel &out, Piecework &work)
{
    return items.equal_weights ? merge_exact<true>(parents, items, ranges, out, work)
                               : merge_exact<false>(parents, items, ranges, out, work);
}

// --- Joining pieces ----------------------------------------------------------

void append(WalkLevel &to, const WalkLevel &piece, std::size_t at)
{
    std::copy(piece.states.begin(), piece.states.end(), to.states.begin() + static_cast<std::ptrdiff_t>(at));
}

void append(ExactLevel &to, ExactLevel &piece, std::size_t at, std::size_t big_at)
{
    for (std::size_t s = 0; s < piece.states.size(); ++s) {
        ExactState state = piece.states[s];
        if (state.big != no_big)
            state.big += static_cast<uint32_t>(big_at);
        to.states[at + s] = state;
    }
    for (std::size_t b = 0; b < piece.bigs.size(); ++b)
        to.bigs[big_at + b] = std::move(piece.bigs[b]);
}

void clear(WalkLevel &level) { level.states.clear(); }
void clear(ExactLevel &level)
{
    level.states.clear();
    level.bigs.clear();
}

// Room for n states and a quarter more, so that the levels after, which
// reuse the array, seldom ask for more memory: new memory is faulted in
// page by page, and threads that fault at once wait for each other.
template <class T>
void make_room(States<T> &states, std::size_t n)
{
    if (states.capacity() < n)
        states.reserve(n + n / 4);
}

void joined(std::vector<WalkLevel> &pieces, std::size_t count, WalkLevel &out, Jobs &jobs)
{
    std::vector<std::size_t> at(count + 1, 0);
    for (std::size_t j = 0; j < count; ++j)
        at[j + 1] = at[j] + pieces[j].size();
    make_room(out.states, at.back());
    out.states.resize(at.back());
    jobs.run(count, [&](std::size_t j, std::size_t) { append(out, pieces[j], at[j]); });
}

void joined(std::vector<ExactLevel> &pieces, std::size_t count, ExactLevel &out, Jobs &jobs)
{
    std::vector<std::size_t> at(count + 1, 0), big_at(count + 1, 0);
    for (std::size_t j = 0; j < count; ++j) {
        at[j + 1] = at[j] + pieces[j].size();
        big_at[j + 1] = big_at[j] + pieces[j].bigs.size();
    }
    make_room(out.states, at.back());
    out.states.resize(at.back());
    out.bigs.resize(big_at.back());
    jobs.run(count, [&](std::size_t j, std::size_t) { append(out, pieces[j], at[j], big_at[j]); });
}

// Splitting products for `count` pieces of about equal numbers of
// children: quantiles of a sample of each stream's children.  Equal
// splitters are dropped, so that each piece's range is not empty.
template <class Level>
std::vector<typename Keys<Level>::Key> splitters(const Level &parents, const Items &items,
                                                 const std::vector<Range> &ranges, std::size_t children,
                                                 std::size_t count)
{
    using Key = typename Keys<Level>::Key;
    std::vector<Key> sample;
    const double per_child = static_cast<double>(count * tuning::merge_samples_per_piece) / static_cast<double>(children);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const std::size_t length = ranges[i].end - ranges[i].first;
        if (length == 0)
            continue;
        const std::size_t q = std::min(length, static_cast<std::size_t>(std::ceil(per_child * static_cast<double>(length))));
        for (std::size_t j = 0; j < q; ++j)
            sample.push_back(Keys<Level>::child(parents, ranges[i].first + (length * (2 * j + 1)) / (2 * q),
                                                items.values[i]));
    }
    std::sort(sample.begin(), sample.end(), Keys<Level>::less);
    std::vector<Key> out;
    for (std::size_t j = 1; j < count; ++j) {
        const Key &k = sample[(sample.size() * j) / count];
        if (out.empty() || Keys<Level>::less(out.back(), k))
            out.push_back(k);
    }
    return out;
}

}

template <class Level>
Level expand(const Level &parents, const Items &items, int32_t level, const Survival &survival, Jobs &jobs,
             std::size_t budget, Spare<Level> &spare)
{
    Level out = std::move(spare.joined);
    clear(out);
    const std::size_t k = items.values.size();
    std::vector<Range> ranges;
    std::size_t children = 0;
    for (std::size_t i = 0; i < k; ++i) {
        ranges.push_back(surviving(parents, items.values[i], level + 1, survival, survival.tail()));
        children += ranges.back().end - ranges.back().first;
    }
    const std::size_t held = Keys<Level>::bytes(parents);
    if (held > budget)
        throw over_budget(level, parents.size());
    std::atomic<std::size_t> produced{0};
    std::atomic<bool> over{false};
    const std::size_t room = (budget - held) / 2;
    const unsigned threads = jobs.threads();
    std::size_t count = 1;
    if (threads > 1 && children > tuning::merge_alone_children) {
        // Each piece searches every stream for its range: pieces of at
        // least merge_least_piece children, and of more than the searches.
        const double searches = static_cast<double>(k) * (1 + std::log2(static_cast<double>(parents.size())));
        const double least = std::max<double>(tuning::merge_least_piece, 8 * searches);
        count = static_cast<std::size_t>(std::min<double>(static_cast<double>(threads) * tuning::merge_pieces_per_thread,
                                                          std::floor(static_cast<double>(children) / least)));
        count = std::max<std::size_t>(count, 1);
    }
    // No reservation beyond what the budget leaves room for: the states
    // can never fill it, and one of parents times items (10^12 for two
    // levels of 10^6 values) cannot be allocated at all.
    const std::size_t most_states = room / sizeof(*out.states.data());
    const auto expected = [&](std::size_t formed, double share) {
        return static_cast<std::size_t>(std::min(share * static_cast<double>(formed), static_cast<double>(most_states)));
    };
    if (count == 1) {
        make_room(out.states, expected(children, spare.share));
        Piecework work{jobs, produced, over, room};
        const bool done = children == 0 || merge_piece(parents, items, ranges.data(), out, work);
        if (!done) {
            jobs.throw_if_stopped();
            throw over_budget(level, parents.size());
        }
        if (Keys<Level>::bytes(out) > room)
            throw over_budget(level, parents.size());
        if (children)
            spare.share = static_cast<double>(out.size()) / static_cast<double>(children);
        jobs.advance(units_per_level);
        return out;
    }
    using Key = typename Keys<Level>::Key;
    const std::vector<Key> split = splitters(parents, items, ranges, children, count);
    const std::size_t pieces = split.size() + 1;
    std::vector<Level> &made = spare.pieces;
    if (made.size() < pieces)
        made.resize(pieces);
    const double share = spare.share;
    jobs.run(pieces, [&](std::size_t j, std::size_t) {
        // The children of products in [split[j-1], split[j]).
        std::vector<Range> mine(k);
        for (std::size_t i = 0; i < k; ++i) {
            const Range &r = ranges[i];
            mine[i].first = j == 0 ? r.first : first_not_below(parents, items.values[i], r.first, r.end, split[j - 1]);
            mine[i].end = j + 1 == pieces ? r.end : first_not_below(parents, items.values[i], mine[i].first, r.end, split[j]);
        }
        // The piece's own arrays, apart from the others' while they grow:
        // their ends side by side in `made` would share a cache line.
        Level piece = std::move(made[j]);
        clear(piece);
        std::size_t formed = 0;
        for (const Range &r : mine)
            formed += r.end - r.first;
        make_room(piece.states, expected(formed, share));
        Piecework work{jobs, produced, over, room};
        merge_piece(parents, items, mine.data(), piece, work);
        made[j] = std::move(piece);
        jobs.advance((units_per_level * (j + 1)) / pieces - (units_per_level * j) / pieces);
    });
    if (over.load())
        throw over_budget(level, parents.size());
    // Big products are numbered in 32 bits.
    std::size_t bytes = 0, bigs = 0;
    for (std::size_t j = 0; j < pieces; ++j) {
        bytes += Keys<Level>::bytes(made[j]);
        bigs += Keys<Level>::bigs(made[j]);
    }
    if (bytes > room || bigs >= no_big)
        throw over_budget(level, parents.size());
    joined(made, pieces, out, jobs);
    spare.share = static_cast<double>(out.size()) / static_cast<double>(children);
    return out;
}

template WalkLevel expand(const WalkLevel &, const Items &, int32_t, const Survival &, Jobs &, std::size_t,
                          Spare<WalkLevel> &);
template ExactLevel expand(const ExactLevel &, const Items &, int32_t, const Survival &, Jobs &, std::size_t,
                           Spare<ExactLevel> &);

}
