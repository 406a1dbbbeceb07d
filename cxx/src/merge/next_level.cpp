// One level of merge: surviving children found by search, the product range cut into pieces merged on the runner, the pieces joined.
#include "merge/next_level.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <type_traits>
#include <utility>

#include "layer/tuning.h"
#include "merge/pieces.h"

namespace tarvolo::detail {

namespace {

template <class Level>
struct Keys;

// Walk products: a child's product is the parent's times the value,
// rounded to nearest, as the walk forms it.
template <>
struct Keys<WalkLevel> {
    using Key = double;
    static Key child(const WalkLevel &p, std::size_t s, const Items &items, std::size_t i)
    {
        return p.states[s].key * items.values[i];
    }
    static bool less(const Key &a, const Key &b) { return a < b; }
    static std::size_t bytes(const WalkLevel &level) { return walk_state_bytes * level.size(); }
    static std::size_t bigs(const WalkLevel &) { return 0; }
};

template <>
struct Keys<ExactLevel> {
    using Key = ExactKey;
    static Key child(const ExactLevel &p, std::size_t s, const Items &items, std::size_t i)
    {
        return exact_child(p, s, items.values[i]);
    }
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

// Keyed exact products: a child's key is its parent's plus the item's
// delta.  Keys are not ordered as products, so nothing is pruned by them.
template <>
struct Keys<KeyedLevel> {
    using Key = uint64_t;
    static Key child(const KeyedLevel &p, std::size_t s, const Items &items, std::size_t i)
    {
        return p.states[s].key + items.deltas[i];
    }
    static bool less(const Key &a, const Key &b) { return a < b; }
    static std::size_t bytes(const KeyedLevel &level) { return keyed_state_bytes * level.size(); }
    static std::size_t bigs(const KeyedLevel &) { return 0; }
};

// The first s in [first, end) whose child by item i is not below `key`
// (end if none): children of one item are sorted as their parents are.
template <class Level>
std::size_t first_not_below(const Level &parents, const Items &items, std::size_t i, std::size_t first,
                            std::size_t end, const typename Keys<Level>::Key &key)
{
    while (first < end) {
        const std::size_t mid = first + (end - first) / 2;
        if (Keys<Level>::less(Keys<Level>::child(parents, mid, items, i), key))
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
Range surviving(const Level &parents, const Items &items, std::size_t i, int32_t next, const Survival &survival,
                Tail tail)
{
    const std::size_t n = parents.size();
    if constexpr (std::is_same_v<Level, KeyedLevel>) {
        return {0, n};
    } else {
        if (n == 0 || !survival.prunes())
            return {0, n};
        const auto keeps = [&](std::size_t s) { return survival.keeps(next, Keys<Level>::child(parents, s, items, i)); };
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
}

template <class Level>
void append(Level &to, const Level &piece, std::size_t at)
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
void clear(KeyedLevel &level) { level.states.clear(); }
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

template <class Level>
void joined(std::vector<Level> &pieces, std::size_t count, Level &out, Jobs &jobs)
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
            sample.push_back(Keys<Level>::child(parents, ranges[i].first + (length * (2 * j + 1)) / (2 * q), items, i));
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
Level next_level(const Level &parents, const Items &items, int32_t level, const Survival &survival, Jobs &jobs,
             std::size_t budget, Spare<Level> &spare)
{
    Level out = std::move(spare.joined);
    clear(out);
    const std::size_t k = items.values.size();
    std::vector<Range> ranges;
    std::size_t children = 0;
    for (std::size_t i = 0; i < k; ++i) {
        ranges.push_back(surviving(parents, items, i, level + 1, survival, survival.tail()));
        children += ranges.back().end - ranges.back().first;
    }
    const std::size_t held = Keys<Level>::bytes(parents);
    if (held > budget)
        throw over_budget(level, parents.size(), sizeof(*parents.states.data()));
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
            throw over_budget(level, parents.size(), sizeof(*parents.states.data()));
        }
        if (Keys<Level>::bytes(out) > room)
            throw over_budget(level, parents.size(), sizeof(*parents.states.data()));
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
            mine[i].first = j == 0 ? r.first : first_not_below(parents, items, i, r.first, r.end, split[j - 1]);
            mine[i].end = j + 1 == pieces ? r.end : first_not_below(parents, items, i, mine[i].first, r.end, split[j]);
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
        throw over_budget(level, parents.size(), sizeof(*parents.states.data()));
    // Big products are numbered in 32 bits.
    std::size_t bytes = 0, bigs = 0;
    for (std::size_t j = 0; j < pieces; ++j) {
        bytes += Keys<Level>::bytes(made[j]);
        bigs += Keys<Level>::bigs(made[j]);
    }
    if (bytes > room || bigs >= no_big)
        throw over_budget(level, parents.size(), sizeof(*parents.states.data()));
    joined(made, pieces, out, jobs);
    spare.share = static_cast<double>(out.size()) / static_cast<double>(children);
    return out;
}

template WalkLevel next_level(const WalkLevel &, const Items &, int32_t, const Survival &, Jobs &, std::size_t,
                              Spare<WalkLevel> &);
template KeyedLevel next_level(const KeyedLevel &, const Items &, int32_t, const Survival &, Jobs &, std::size_t,
                               Spare<KeyedLevel> &);
template ExactLevel next_level(const ExactLevel &, const Items &, int32_t, const Survival &, Jobs &, std::size_t,
                               Spare<ExactLevel> &);

}
