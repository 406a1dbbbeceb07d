// Merge as a method: the levels merged once for every threshold, exact tail sums of the last states, one batch for executors, and the whole distribution.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "layer/exact_sum.h"
#include "layer/jobs.h"
#include "layer/method.h"
#include "layer/tuning.h"
#include "merge/keyed.h"
#include "merge/next_level.h"

namespace tarvolo::detail {

namespace {

// One level without items leaves no combination to multiply, so callers answer without merging. A
// table of no levels is not such a case: any_of over no counts is false, and the root state alone
// is then the result.
bool has_empty_level(const LevelTable &table)
{
    return std::any_of(table.counts().begin(), table.counts().end(), [](int32_t c) { return c <= 0; });
}

template <class Level>
Level root();

template <>
WalkLevel root()
{
    // The product of no items: 1.0 with weight 1, so that the first level's children are its
    // items' own values and weights.
    WalkLevel l;
    l.states.push_back({1.0, weight_of(1.0)});
    return l;
}

template <>
KeyedLevel root()
{
    KeyedLevel l;
    l.states.emplace_back().set(weight_of(1.0));
    l.states[0].key = 0;
    return l;
}

template <>
ExactLevel root()
{
    // A double holds 1.0, so the state refers to no entry of bigs.
    ExactLevel l;
    l.states.push_back({1.0, no_big, weight_of(1.0)});
    return l;
}

// The states after the last level: every level merged in turn.
template <class Level>
Level merged(const LevelTable &table, const Survival &survival, Jobs &jobs, std::size_t budget,
             const ProductKeys *keys = nullptr)
{
    Level states = root<Level>();
    Spare<Level> spare;
    for (int32_t l = 0; l < table.nlevels(); ++l) {
        // Levels of few children poll nowhere else.
        if (!jobs.poll())
            jobs.throw_if_stopped();
        if (states.size() == 0) {
            jobs.advance(units_per_level);
            continue;
        }
        try {
            Items items = items_of(table, l);
            if (keys)
                items.deltas = keys->deltas(l);
            Level next = next_level(states, items, l, survival, jobs, budget, spare);
            spare.joined = std::move(states);
            states = std::move(next);
        } catch (const out_of_memory &) {
            throw;
        } catch (const std::bad_alloc &) {
            throw out_of_memory("merge could not allocate the states of level " + std::to_string(l) + " (" +
                                std::to_string(states.size()) +
                                " states before it): give it a memory_limit that this machine holds, or "
                                "sum the table by meet in the middle");
        }
    }
    return states;
}

// Where the states that pass begin (upper tail) or end (lower tail).
std::size_t cut(const WalkLevel &states, const Passing &p, Tail tail)
{
    // Both searches rely on the states being sorted by key. With keys 1, 2, 3 and bound 2, the
    // upper tail gets 1 (states 1 and 2 pass) and the lower gets 2 (states 0 and 1 pass): a state
    // equal to the bound passes either way.
    const auto key_below = [](const WalkState &s, double b) { return s.key < b; };
    const auto key_above = [](double b, const WalkState &s) { return b < s.key; };
    return static_cast<std::size_t>(
        (tail == Tail::upper ? std::lower_bound(states.states.begin(), states.states.end(), p.bound, key_below)
                             : std::upper_bound(states.states.begin(), states.states.end(), p.bound, key_above)) -
        states.states.begin());
}

std::size_t cut(const ExactLevel &states, const Threshold &t, Tail tail)
{
    // The first state at or above t (upper), or above it (lower).
    std::size_t first = 0, end = states.size();
    // States before first lie before the cut and those from end on lie after it. With no states
    // the loop is skipped and the cut is 0; mid stays below end, so the range shrinks at each step
    // until the two meet.
    while (first < end) {
        const std::size_t mid = first + (end - first) / 2;
        const int c = compare(states, mid, t);
        // A state equal to t passes in both tails, so it stays after the cut for the upper one and
        // before it for the lower.
        if (tail == Tail::upper ? c < 0 : c <= 0)
            first = mid + 1;
        else
            end = mid;
    }
    return first;
}

// The two overloads let tail_sums treat both kinds of level alike: walk states are cut at the
// bound that passing derived, exact ones at the threshold itself.
std::size_t cut_of(const WalkLevel &states, const Threshold &t, const Passing &p, Tail tail)
{
    (void)t;
    return cut(states, p, tail);
}

std::size_t cut_of(const ExactLevel &states, const Threshold &t, const Passing &p, Tail tail)
{
    (void)p;
    return cut(states, t, tail);
}

// Each threshold's sum over the last states that pass it: the states'
// weights added exactly, from the top (upper tail) or the bottom (lower),
// the sum rounded once at each threshold's cut.
template <class Level>
std::vector<double> tail_sums(const Level &states, const std::vector<Threshold> &thresholds, const Event &event,
                              Jobs &jobs)
{
    const bool upper = event.tail == Tail::upper;
    const std::size_t n = states.size();
    std::vector<double> out(thresholds.size(), 0.0);
    std::vector<std::pair<std::size_t, std::size_t>> cuts;  // (states not summed, threshold)
    for (std::size_t k = 0; k < thresholds.size(); ++k) {
        const Passing p = passing(thresholds[k], event);
        if (p.kind == Passing::everything)
            cuts.push_back({0, k});
        else if (p.kind == Passing::beyond) {
            const std::size_t c = cut_of(states, thresholds[k], p, event.tail);
            cuts.push_back({upper ? c : n - c, k});
        }
    }
    std::sort(cuts.begin(), cuts.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    ExactSum sum;
    std::size_t summed = 0;  // from the top or the bottom
    for (const auto &c : cuts) {
        for (; summed < n - c.first; ++summed) {
            add_to(sum, states.states[upper ? n - 1 - summed : summed].w);
            if ((summed & tuning::steps_between_polls) == 0 && !jobs.poll())
                jobs.throw_if_stopped();
        }
        out[c.second] = sum.value();
    }
    return out;
}

template <class Level>
std::vector<double> merge_all(const LevelTable &table, const std::vector<Threshold> &thresholds, const Event &event,
                              const Survival &survival, Jobs &jobs, std::size_t budget)
{
    const Level states = merged<Level>(table, survival, jobs, budget);
    std::vector<double> out = tail_sums(states, thresholds, event, jobs);
    // The last share of progress, for the tail sums: sums counts one share more than there are
    // levels.
    jobs.advance(units_per_level);
    return out;
}

// Whether every state survives: no threshold prunes, or every product
// passes one of them (the least product, upper tail, or the greatest,
// lower, along each level's extreme values, exactly).
bool nothing_pruned(const LevelTable &table, const std::vector<Threshold> &thresholds, const Event &event,
                    const Survival &survival)
{
    if (!survival.prunes())
        return true;
    const bool upper = event.tail == Tail::upper;
    ExactProduct extreme = ExactProduct::of(1.0);
    for (int32_t l = 0; l < table.nlevels(); ++l) {
        const std::size_t at = static_cast<std::size_t>(table.offsets()[static_cast<std::size_t>(l)]);
        const std::size_t count = static_cast<std::size_t>(table.counts()[static_cast<std::size_t>(l)]);
        extreme.times(table.values()[upper ? at + count - 1 : at]);  // values non-increasing
    }
    return std::any_of(thresholds.begin(), thresholds.end(), [&](const Threshold &t) {
        return passing(t, event).kind == Passing::beyond && exact_passes(extreme, t, event.tail);
    });
}

// Keyed exact products' sums: each last state counts the thresholds it
// passes, by its rough log2 against theirs and exactly where the margins
// of both leave it open; the weights of the states that pass c of them
// are added exactly, and each threshold's sum is that of the counts that
// include it, rounded once.  Exact sums do not depend on the order of
// their terms: the sums are those of merge_all<ExactLevel>, whose states
// are these.
std::vector<double> keyed_sums(const LevelTable &table, const ProductKeys &keys, const std::vector<Threshold> &thresholds,
                               const Event &event, Jobs &jobs, std::size_t budget)
{
    const KeyedLevel states = merged<KeyedLevel>(table, Survival(), jobs, budget, &keys);
    const bool upper = event.tail == Tail::upper;
    // The thresholds that pass some products, in increasing order.
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < thresholds.size(); ++k)
        if (passing(thresholds[k], event).kind == Passing::beyond)
            order.push_back(k);
    std::vector<ExactProduct> exact(thresholds.size());
    for (const std::size_t k : order)
        exact[k] = thresholds[k].exact ? *thresholds[k].exact : ExactProduct::of(thresholds[k].value);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return exact[a].compare(exact[b]) < 0; });
    const std::size_t m = order.size();
    std::vector<double> logs(m), margins(m);
    for (std::size_t j = 0; j < m; ++j) {
        const Threshold &t = thresholds[order[j]];
        logs[j] = t.exact ? t.exact->log2() : std::log2(t.value);  // within a few units of 2^-52
        margins[j] = std::isfinite(logs[j]) ? 0x1p-40 * (std::fabs(logs[j]) + 1) : 0;
    }
    // Each state's count of the thresholds it passes (upper tail: the c
    // least; lower: the c greatest), in chunks on the runner.
    const std::size_t n = states.size();
    const std::size_t chunk = std::size_t{1} << 14, chunks = (n + chunk - 1) / chunk;
    const auto count_of = [&](const KeyedState &state, ProductKeys::Run &run) {
        const double l = keys.log2(state.key), margin = keys.log2_margin(state.key);
        // Thresholds surely below the product before `lo`, surely above it
        // from `first_above` on; those between, exactly.
        std::size_t lo = 0, hi = m;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (logs[mid] + margins[mid] + margin < l)
                lo = mid + 1;
            else
                hi = mid;
        }
        std::size_t first_above = lo;
        while (first_above < m && !(logs[first_above] - margins[first_above] - margin > l))
            ++first_above;
        std::size_t count = upper ? lo : m - first_above;
        if (lo < first_above) {
            const ExactProduct &p = keys.product(state.key, run);
            for (std::size_t j = lo; j < first_above; ++j)
                count += exact_passes(p, thresholds[order[j]], event.tail) ? 1 : 0;
        }
        return count;
    };
    // passes[c]: the exact sum of the states that pass c thresholds.  For
    // few thresholds, each chunk's own sums added after; for many (each
    // exact sum is a kilobyte), the states put in order of their counts
    // and added in one pass.
    std::vector<ExactSum> passes(m + 1);
    if (m <= tuning::merge_keyed_sums_per_chunk) {
        std::vector<std::vector<ExactSum>> by_chunk(chunks);
        jobs.run(chunks, [&](std::size_t c, std::size_t) {
            std::vector<ExactSum> &sums = by_chunk[c];
            sums.resize(m + 1);
            ProductKeys::Run run;
            for (std::size_t s = c * chunk; s < std::min(n, (c + 1) * chunk); ++s) {
                add_to(sums[count_of(states.states[s], run)], states.states[s].weight());
                if ((s & tuning::steps_between_polls) == 0 && !jobs.poll())
                    return;
            }
        });
        for (const auto &sums : by_chunk)
            for (std::size_t c = 0; c <= m; ++c)
                passes[c].add(sums[c]);
    } else {
        std::vector<uint32_t> counts(n);
        jobs.run(chunks, [&](std::size_t c, std::size_t) {
            ProductKeys::Run run;
            for (std::size_t s = c * chunk; s < std::min(n, (c + 1) * chunk); ++s) {
                counts[s] = static_cast<uint32_t>(count_of(states.states[s], run));
                if ((s & tuning::steps_between_polls) == 0 && !jobs.poll())
                    return;
            }
        });
        std::vector<std::size_t> first(m + 2, 0);
        for (const uint32_t c : counts)
            ++first[c + 1];
        for (std::size_t c = 0; c <= m; ++c)
            first[c + 1] += first[c];
        std::vector<uint32_t> by_count(n);
        for (std::size_t s = 0; s < n; ++s)
            by_count[first[counts[s]]++] = static_cast<uint32_t>(s);
        // first[c] is now where count c + 1 begins.
        std::size_t s = 0;
        for (std::size_t c = 0; c <= m; ++c)
            for (; s < first[c]; ++s) {
                add_to(passes[c], states.states[by_count[s]].weight());
                if ((s & tuning::steps_between_polls) == 0 && !jobs.poll())
                    jobs.throw_if_stopped();
            }
    }
    // Threshold j (in increasing order) is passed by the states that pass
    // more than j (upper tail) or at least m - j (lower).
    std::vector<double> out(thresholds.size(), 0.0);
    ExactSum sum;
    for (std::size_t c = m + 1; c-- > 0;) {
        sum.add(passes[c]);
        if (c > 0)
            out[order[upper ? c - 1 : m - c]] = sum.value();
    }
    for (std::size_t k = 0; k < thresholds.size(); ++k)
        if (passing(thresholds[k], event).kind == Passing::everything)
            out[k] = sum.value();
    jobs.advance(units_per_level);
    return out;
}

// The sums, or over_budget.
std::vector<double> sums(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options,
                         std::size_t budget, Jobs &jobs)
{
    const Event event = event_of(options);
    const bool needed = !has_empty_level(table) && std::any_of(thresholds.begin(), thresholds.end(), [&](const Threshold &t) {
        return passing(t, event).kind != Passing::nothing;
    });
    jobs.restart(units_per_level * (static_cast<std::size_t>(table.nlevels()) + 1));
    std::vector<double> out;
    if (!needed) {
        // No combination at all, or none that passes.
        out.assign(thresholds.size(), 0.0);
    } else {
        const Survival survival(table, event, thresholds);
        std::optional<ProductKeys> keys;
        if (event.comparison == Comparison::exact) {
            keys = ProductKeys::of(table);
            if (keys && !nothing_pruned(table, thresholds, event, survival))
                keys.reset();
        }
        out = event.comparison == Comparison::single
                  ? merge_all<WalkLevel>(table, thresholds, event, survival, jobs, budget)
              : keys ? keyed_sums(table, *keys, thresholds, event, jobs, budget)
                     : merge_all<ExactLevel>(table, thresholds, event, survival, jobs, budget);
    }
    jobs.finish();
    return out;
}

std::size_t budget_of(std::size_t limit) { return limit ? limit : default_list_bytes; }

[[noreturn]] void refuse_budget(const over_budget &e, std::size_t budget)
{
    throw input_error("merging it would take more than the memory limit of " + std::to_string(budget) +
                          " bytes for merge's states (the " + std::to_string(e.parents()) +
                          " distinct products before it, " +
                          std::to_string(e.state_bytes()) +
                          " bytes each, and those merged from them): where few partial products are equal, "
                          "merging gains little; meet in the middle (Method::meet) and the certified bounds "
                          "of prodsum_bounds scale to such tables",
                      static_cast<std::size_t>(e.level()));
}

// What a plan keeps: the number of thresholds its one batch sums.
class MergeBatches : public MethodPlan {
public:
    explicit MergeBatches(std::size_t thresholds) : thresholds_(thresholds) {}

    std::vector<double> fold(std::vector<ByteReader> &results) const override
    {
        std::vector<double> out;
        if (results.empty())
            return out;
        ByteReader &in = results[0];
        result_count(in, thresholds_, 8);
        for (std::size_t k = 0; k < thresholds_; ++k)
            out.push_back(in.number());
        in.end();
        return out;
    }

private:
    std::size_t thresholds_;
};

}

std::vector<double> merge_sums(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options,
                               Runner &runner)
{
    return merge_sums_on(table, thresholds, options, runner.jobs());
}

std::vector<double> merge_sums_on(const LevelTable &table, const std::vector<Threshold> &thresholds,
                                  const Options &options, Jobs &jobs)
{
    const std::size_t budget = budget_of(options.merge_state_bytes);
    try {
        return sums(table, thresholds, options, budget, jobs);
    } catch (const over_budget &e) {
        refuse_budget(e, budget);
    }
}

std::optional<std::vector<double>> merge_sums_within(const LevelTable &table, const std::vector<Threshold> &thresholds,
                                                     const Options &options, std::size_t budget, Jobs &jobs)
{
    try {
        return sums(table, thresholds, options, budget, jobs);
    } catch (const over_budget &) {
        return std::nullopt;
    }
}

PlannedSum plan_merge(const LevelTable &, const std::vector<Threshold> &thresholds, const Options &options,
                      const Workers &, Jobs &)
{
    PlannedSum out;
    // The whole merge is one batch: its states are formed once for every
    // threshold, on the worker's threads.
    if (!thresholds.empty()) {
        ByteWriter bytes;
        write_event(bytes, event_of(options));
        bytes.word(options.merge_state_bytes);
        bytes.word(thresholds.size());
        for (const Threshold &t : thresholds)
            bytes.number(t.value);
        out.batches.push_back({bytes.take(), 1});
    }
    out.method = std::make_shared<MergeBatches>(thresholds.size());
    return out;
}

std::vector<unsigned char> run_merge_batch(const BatchSite &site, ByteReader &in, const Options &options, Jobs &jobs)
{
    Options o = options;
    const Event event = read_event(in);
    o.tail = event.tail;
    o.comparison = event.comparison;
    // The batch's limit, within the worker's own: merge's sums do not
    // depend on it, only whether it refuses the table.
    o.merge_state_bytes =
        std::min(budget_of(static_cast<std::size_t>(in.word())), budget_of(site.memory_limit));
    std::vector<Threshold> thresholds(in.count(8));
    for (Threshold &t : thresholds)
        t = {in.number(), nullptr};
    in.end();
    const std::vector<double> sums = merge_sums_on(site.table, thresholds, o, jobs);
    ByteWriter out;
    out.word(sums.size());
    for (double s : sums)
        out.number(s);
    return out.take();
}

Distribution merge_distribution(const LevelTable &table, const Options &options, Jobs &jobs)
{
    const std::size_t budget = budget_of(options.merge_state_bytes);
    jobs.restart(units_per_level * (static_cast<std::size_t>(table.nlevels()) + 1));
    Distribution out;
    if (!has_empty_level(table)) {
        try {
            const WalkLevel states = merged<WalkLevel>(table, Survival(), jobs, budget);
            out.products.reserve(states.size());
            out.weights.reserve(states.size());
            for (std::size_t k = 0; k < states.size(); ++k) {
                out.products.push_back(states.states[k].key);
                out.weights.push_back(rounded(states.states[k].w));
                if ((k & tuning::steps_between_polls) == 0 && !jobs.poll())
                    jobs.throw_if_stopped();
            }
            jobs.advance(units_per_level);
        } catch (const over_budget &e) {
            refuse_budget(e, budget);
        }
    }
    jobs.finish();
    return out;
}

}
