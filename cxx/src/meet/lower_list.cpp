// Meet's lower lists built: the lower levels' combinations, pruned by the extreme upper products, their core summed, the rest listed, sorted and summed.
#include "layer/log2.h"
#include "meet/lower_list.h"

#include <cmath>
#include <string>

#include "layer/estimate.h"
#include "layer/exact_sum.h"
#include "layer/tree.h"
#include "meet/list_sort.h"

namespace tarvolo::detail {

namespace {

// A floor that no product reaches (where no upper path exists), or a
// ceiling above every product.
constexpr Scaled unreachable = {1.0, int64_t{1} << 60};

// The products of the largest or smallest values of levels j .. last.
std::vector<Scaled> extreme_products_below(const LevelTable &table, bool largest)
{
    const std::size_t n = table.counts().size();
    std::vector<Scaled> below(n + 1, scaled_one);
    for (std::size_t l = n; l-- > 0;) {
        const std::size_t first = static_cast<std::size_t>(table.offsets()[l]);
        const int32_t count = table.counts()[l];
        const double value = count > 0 ? table.values()[largest ? first : first + static_cast<std::size_t>(count) - 1] : 0.0;
        below[l] = times(below[l + 1], scaled(value));
        if (below[l].m != 0)
            below[l] = widened(below[l], largest ? 0x1p-30 : -0x1p-30);
    }
    return below;
}

// The lower combinations as a tree: a node at lower level j (counted from
// the split) holds the products of the items chosen above it, as scaled
// numbers that neither overflow nor underflow, and where it lies (item i
// of lower level j adds i times the level's stride).  For the upper tail a
// child passes where its value product times the largest of the levels
// below can reach the list's floor (below it, it fails with the largest
// upper product), and children come in item order, the largest value
// first; for the lower tail, where its product times the smallest of the
// levels below stays within the list's ceiling, and they come in reverse,
// the smallest first.  Either way a scan stops at the first that fails.
// Every combination through a node is in the core where its product times
// the other extreme of the levels below (the smallest for the upper tail,
// the largest for the lower) lies beyond the core's limit; in scan order
// the core's children come first.
class ListTree {
public:
    struct Node {
        int32_t level;
        Scaled value;
        Scaled weight;
        uint64_t path;
    };

    ListTree(const LowerList &list, const std::vector<Scaled> &values, const std::vector<Scaled> &weights,
             const std::vector<Scaled> &below, const Scaled &passing_limit, const std::vector<Scaled> &core_below,
             const Scaled &core_limit, const std::vector<char> &core_at)
        : list_(list), values_(values), weights_(weights), below_(below), passing_limit_(passing_limit), core_below_(core_below),
          core_limit_(core_limit), core_at_(core_at), levels_(static_cast<int32_t>(list.counts.size())),
          upper_(list.params.tail == Tail::upper)
    {
    }

    int32_t levels() const { return levels_; }
    static int32_t level(const Node &node) { return node.level; }
    int32_t children(const Node &node) const
    {
        return node.level < levels_ ? list_.counts[static_cast<std::size_t>(node.level)] : 0;
    }
    bool child(const Node &node, int32_t k, Node &out) const
    {
        const std::size_t j = static_cast<std::size_t>(node.level);
        const int32_t i = upper_ ? k : list_.counts[j] - 1 - k;
        const std::size_t at = list_.offsets[j] + static_cast<std::size_t>(i);
        const Scaled value = times(node.value, values_[at]);
        const Scaled reach = times(value, below_[j + 1]);
        if (upper_ ? !at_least(reach, passing_limit_) : !at_least(passing_limit_, reach))
            return false;
        out = {node.level + 1, value, times(weights_[at], node.weight),
               node.path + static_cast<uint64_t>(i) * list_.strides[j]};
        return true;
    }
    // child() at the last level, whose children have no levels below: the
    // reach is the value itself (a product with 1 is exact).
    bool last_child(const Node &node, int32_t k, Node &out) const
    {
        const std::size_t j = static_cast<std::size_t>(node.level);
        const int32_t i = upper_ ? k : list_.counts[j] - 1 - k;
        const std::size_t at = list_.offsets[j] + static_cast<std::size_t>(i);
        const Scaled value = times(node.value, values_[at]);
        if (upper_ ? !at_least(value, passing_limit_) : !at_least(passing_limit_, value))
            return false;
        out = {node.level + 1, value, times(weights_[at], node.weight),
               node.path + static_cast<uint64_t>(i) * list_.strides[j]};
        return true;
    }
    // Whether every combination through the node is in the core.
    bool all_pass(const Node &node) const
    {
        const std::size_t j = static_cast<std::size_t>(node.level);
        if (!core_at_[j])
            return false;
        const Scaled reach = times(node.value, core_below_[j]);
        return upper_ ? at_least(reach, core_limit_) : at_least(core_limit_, reach);
    }

private:
    const LowerList &list_;
    const std::vector<Scaled> &values_;
    const std::vector<Scaled> &weights_;
    const std::vector<Scaled> &below_;
    const Scaled passing_limit_;
    const std::vector<Scaled> &core_below_;
    const Scaled core_limit_;
    const std::vector<char> &core_at_;
    const int32_t levels_;
    const bool upper_;
};

// Everything a list's enumeration reads, made once.
struct Lower {
    LowerList list;
    std::vector<Scaled> scaled_values;
    std::vector<Scaled> scaled_weights;
    // Per lower level, and 1 past the last: the largest products of the
    // levels below (upper tail) or the smallest (lower tail), and the
    // others.
    std::vector<Scaled> below, core_below;
    // The least product listed (upper tail) or the greatest (lower tail:
    // see passing_limit), and the limit of the core (see core_limit); per lower level, and 1
    // past the last, whether a node there can have all of its combinations
    // in the core.
    Scaled passing_limit, core_limit;
    std::vector<char> core_at;
    // Per lower level, and 1 past the last, where the list has a core: the
    // sum of the weight products of every combination of the levels below.
    std::vector<ScaledDoubleDouble> sums_below;
    ListTree tree() const
    {
        return ListTree(list, scaled_values, scaled_weights, below, passing_limit, core_below, core_limit, core_at);
    }
};

// The combinations below `start`, in path order: at(node, true) for each
// node every combination through which is in the core, taken whole, and
// at(node, false) for every other combination; at returns false to stop.
// False when stopped.
template <typename At>
bool enumerate(const ListTree &tree, const ListTree::Node &start, At &&at, Jobs *jobs)
{
    if (tree.all_pass(start))
        return at(start, true);
    // The last level, where the entries are, in a loop of its own over
    // each parent's children, with no frame of the walk each.
    const int32_t last = tree.levels() - 1;
    const auto last_children = [&](const ListTree::Node &parent) {
        ListTree::Node c;
        for (int32_t k = 0, count = tree.children(parent); k < count && tree.last_child(parent, k, c); ++k)
            if (!at(c, tree.all_pass(c)))
                return false;
        return true;
    };
    if (start.level == last)
        return last_children(start);
    return depth_first(
        tree, start, last,
        [&](const ListTree::Node &, int32_t, const ListTree::Node &c) {
            // One above the last level's parents comes only where it is all core.
            if (c.level < last || tree.all_pass(c))
                return at(c, true);
            return last_children(c);
        },
        jobs);
}

int bit_length(uint64_t n) { return n ? 64 - __builtin_clzll(n) : 0; }

// The power of two by which a list's weight products are scaled down (up,
// where it is negative): as far as their magnitudes can add up to less
// than 2^1020, so that no double-double prefix sum of them overflows and
// as few as can be fall among the subnormals, where their products with
// an upper one would lose their relative precision.  A level's finite
// weights add up to less than 2^(bits of its count) 2^e, 2^e above its
// largest; the product of those bounds the sum of the magnitudes of every
// weight product.  From exponents and counts alone: the same on every
// machine.  Scaling by a power of two is exact wherever nothing overflows
// or underflows, and so changes no sum's bits but there.
int64_t weight_scale(const LowerList &list)
{
    int64_t bound = 0;
    for (std::size_t j = 0; j < list.counts.size(); ++j) {
        double largest = 0;
        for (int32_t i = 0; i < list.counts[j]; ++i) {
            const double w = std::fabs(list.weights[list.offsets[j] + static_cast<std::size_t>(i)]);
            if (std::isfinite(w))
                largest = std::max(largest, w);
        }
        if (largest == 0)
            return 0;  // every finite weight product is 0
        int e;
        std::frexp(largest, &e);
        bound += e + bit_length(static_cast<uint64_t>(list.counts[j]));
    }
    return bound - 1020;
}

// The largest (smallest) upper product: the walk's own for the single
// comparison; comparing exactly, the upper levels' extreme values
// multiplied as scaled numbers, each product rounded once, as the exact
// comparison's upper walk multiplies them (rounding is monotone, so no
// upper product lies beyond it).  With `positive`, the smallest of the
// positive products, comparing exactly: the upper tail's walk drops every
// node of product 0, which passes no threshold of its; 0 where some upper
// level has no positive value.
Scaled upper_extreme(const LevelTable &table, const ListParams &params, bool largest, bool positive = false)
{
    if (params.comparison == Comparison::single)
        return scaled(largest ? largest_upper_product(table, params.split) : smallest_upper_product(table, params.split));
    Scaled p = scaled_one;
    for (int32_t l = 0; l < params.split; ++l) {
        const std::size_t first = static_cast<std::size_t>(table.offsets()[static_cast<std::size_t>(l)]);
        int32_t count = table.counts()[static_cast<std::size_t>(l)];
        while (positive && count > 0 && !(table.values()[first + static_cast<std::size_t>(count) - 1] > 0))
            --count;
        p = times(p, scaled(count > 0 ? table.values()[largest ? first : first + static_cast<std::size_t>(count) - 1] : 0.0));
    }
    return p;
}

// The least value product that a lower combination can have and still
// pass with some upper product (upper tail: below it, it fails with the
// largest), or the greatest (lower tail: above it, it fails with the
// smallest).  Zero for lists of everything; beyond every product where
// nothing can pass (upper), or everything (lower, where an upper product
// of 0 passes every lower combination).
Scaled passing_limit(const LevelTable &table, const ListParams &params)
{
    if (params.everything)
        return scaled_zero;
    const double k = list_margin(params, table.nlevels());
    if (params.tail == Tail::upper) {
        const Scaled largest = upper_extreme(table, params, true);
        if (largest.m == 0)
            return unreachable;
        return widened(divided(params.bound, largest), -k);
    }
    // An upper product of 0 passes with every lower combination.
    const Scaled smallest = upper_extreme(table, params, false);
    if (smallest.m == 0)
        return unreachable;
    if (params.bound.m == 0)
        return scaled_zero;  // only products of 0 pass
    return widened(divided(params.bound, smallest), k);
}

// The core's limit: the least value product (upper tail) or the greatest
// (lower) from which a lower combination passes for sure with the extreme
// upper product that the upper walk can reach -- the smallest positive one
// for the upper tail, the largest for the lower -- and so, rounding being
// monotone in the upper product, with every one: the sure decision of a
// lookup (docs/cxx.md, "Deciding each combination as the walk does") at
// that product.  Beyond every product where no upper path reaches the
// split (upper tail), or where every upper product is 0 (lower tail: all
// is core); for the upper tail by the single-precision test, which has no
// core, beyond every product as well.
Scaled core_limit(const LevelTable &table, const ListParams &params)
{
    if (!takes_sure_parts_whole(params.tail, params.comparison))
        return unreachable;
    const double k = list_margin(params, table.nlevels());
    const bool upper = params.tail == Tail::upper;
    const Scaled extreme = upper_extreme(table, params, !upper, upper);
    if (extreme.m == 0)
        return unreachable;
    return widened(divided(params.bound, extreme), upper ? k : -k);
}

// The key's least exponent: that of the list's least product for the upper
// tail; for the lower tail, that of the least product beyond the core (at
// least that of the least positive product of the lower levels), so that
// every listed product has a key of its own.
int64_t key_floor_of(const LevelTable &table, const ListParams &params, const Scaled &limit, const Scaled &core)
{
    if (params.tail == Tail::upper || params.everything)
        return limit.e;
    Scaled least = scaled_one;
    for (std::size_t l = static_cast<std::size_t>(params.split); l < table.counts().size(); ++l) {
        for (int32_t i = table.counts()[l]; i-- > 0;) {
            const double v = table.values()[static_cast<std::size_t>(table.offsets()[l] + i)];
            if (v > 0) {
                least = times(least, scaled(v));
                break;
            }
        }
    }
    const int64_t floor = widened(least, -0x1p-30).e;
    return core.m == 0 ? floor : std::max(floor, core.e);
}

Lower lower_of(const LevelTable &table, const ListParams &params)
{
    if (const char *why = unfit_split(table, params))
        throw input_error(std::string("this list does not fit the table: ") + why);
    Lower lower;
    LowerList &d = lower.list;
    d.params = params;
    d.nlevels = table.nlevels();
    const std::size_t split = static_cast<std::size_t>(params.split), n = table.counts().size();
    const std::vector<Scaled> largest = largest_products_below(table), smallest = smallest_products_below(table);
    const std::vector<Scaled> &below = params.tail == Tail::upper ? largest : smallest;
    const std::vector<Scaled> &core_below = params.tail == Tail::upper ? smallest : largest;
    for (std::size_t l = split; l < n; ++l) {
        const std::size_t first = static_cast<std::size_t>(table.offsets()[l]);
        const std::size_t count = static_cast<std::size_t>(table.counts()[l]);
        d.counts.push_back(table.counts()[l]);
        d.offsets.push_back(d.values.size());
        d.values.insert(d.values.end(), table.values().begin() + first, table.values().begin() + first + count);
        d.weights.insert(d.weights.end(), table.weights().begin() + first, table.weights().begin() + first + count);
        lower.below.push_back(below[l]);
        lower.core_below.push_back(core_below[l]);
    }
    lower.below.push_back(scaled_one);
    lower.core_below.push_back(scaled_one);
    d.strides.assign(d.counts.size(), 1);
    for (std::size_t j = d.counts.size(); j-- > 1;)
        d.strides[j - 1] = d.strides[j] * static_cast<uint64_t>(d.counts[j]);
    for (double v : d.values)
        lower.scaled_values.push_back(scaled(v));
    for (double w : d.weights)
        lower.scaled_weights.push_back(scaled(w));
    d.weight_scale = weight_scale(d);
    lower.passing_limit = passing_limit(table, params);
    lower.core_limit = core_limit(table, params);
    lower.core_at = may_reach(table, params.split, core_below, lower.core_limit, params.tail == Tail::upper);
    if (takes_sure_parts_whole(params.tail, params.comparison)) {
        const std::vector<ScaledDoubleDouble> all = sums_below(table);
        lower.sums_below.assign(all.begin() + params.split, all.end());
    }
    d.key_floor = key_floor_of(table, params, lower.passing_limit, lower.core_limit);
    return lower;
}

// The enumeration's top, expanded into about `wanted` starts where the
// levels allow (the last lower level never), largest first: each start a
// piece of the list, in path order.
std::vector<ListTree::Node> starts_of(const LevelTable &table, const Lower &lower, std::size_t wanted)
{
    const ListTree tree = lower.tree();
    if (tree.levels() == 0)
        return {};
    const ListTree::Node root = {0, scaled_one, scaled(1.0), 0};
    // The listed products lie above the list's least (upper tail) or above
    // the core's limit (lower).
    const Estimate estimate(table, log2_of(lower.list.params.tail == Tail::upper ? lower.passing_limit
                                                                                  : lower.core_limit));
    const std::size_t split = static_cast<std::size_t>(lower.list.params.split);
    const ExpansionLimits limits = {static_cast<double>(wanted), dominant_share(static_cast<double>(wanted)), INFINITY,
                                    tuning::most_meet_tasks};
    return expand(
               tree, root, limits,
               [&](const ListTree::Node &s) {
                   return estimate.leaves_below(split + static_cast<std::size_t>(s.level), log2_of(s.value));
               },
               [&](const ListTree::Node &s) { return s.level + 1 < tree.levels() && !tree.all_pass(s); },
               [](const ListTree::Node &) { return false; })
        .tasks;
}

std::size_t wanted_starts(const LevelTable &table, const ListParams &params, unsigned threads)
{
    return pieces_for(combinations_of(table, params.split, table.nlevels()), threads, tuning::list_pieces_per_thread);
}

// A node every combination through which is in the core: its weight
// product times the sum of every combination's below it, added exactly at
// the list's scale.
void add_core(ExactSum &core, const Lower &lower, const ListTree::Node &node)
{
    const ScaledDoubleDouble &below = lower.sums_below[static_cast<std::size_t>(node.level)];
    core.add_scaled_product(node.weight.m, below.d.hi, below.d.lo, node.weight.e + below.e - lower.list.weight_scale);
}

}

double largest_upper_product(const LevelTable &table, int32_t split)
{
    double p = 1.0;
    for (int32_t l = 0; l < split; ++l) {
        const std::size_t level = static_cast<std::size_t>(l);
        p = p * (table.counts()[level] > 0 ? table.values()[static_cast<std::size_t>(table.offsets()[level])] : 0.0);
    }
    return p;
}

double smallest_upper_product(const LevelTable &table, int32_t split)
{
    double p = 1.0;
    for (int32_t l = 0; l < split; ++l) {
        const std::size_t level = static_cast<std::size_t>(l);
        const int32_t count = table.counts()[level];
        p = p * (count > 0 ? table.values()[static_cast<std::size_t>(table.offsets()[level] + count - 1)] : 0.0);
    }
    return p;
}

std::vector<Scaled> largest_products_below(const LevelTable &table) { return extreme_products_below(table, true); }
std::vector<Scaled> smallest_products_below(const LevelTable &table) { return extreme_products_below(table, false); }

std::vector<char> may_reach(const LevelTable &table, int32_t first, const std::vector<Scaled> &below,
                            const Scaled &limit, bool upper)
{
    std::vector<char> out;
    Scaled above = scaled_one;
    for (std::size_t l = static_cast<std::size_t>(first);; ++l) {
        const Scaled reach = times(above, below[l]);
        out.push_back(upper ? at_least(reach, limit) : at_least(limit, reach));
        if (l == table.counts().size())
            return out;
        const std::size_t at = static_cast<std::size_t>(table.offsets()[l]);
        const int32_t count = table.counts()[l];
        above = times(above, scaled(count > 0 ? table.values()[upper ? at : at + static_cast<std::size_t>(count) - 1] : 0.0));
    }
}

const char *unfit_split(const LevelTable &table, const ListParams &params)
{
    if (!table.built())
        return "raw tables carry no promise";
    const int32_t n = table.nlevels();
    if (params.split < 0 || params.split > n)
        return "its split is not a level of the table";
    if (params.bound.m != 0 && !within_products(params.bound))
        return "its bound lies beyond any product of values";
    // Nothing to list, or nothing to decide: a list of everything is only
    // its total.
    if (params.split == n || params.everything)
        return nullptr;
    const std::size_t split = static_cast<std::size_t>(params.split);
    uint64_t combinations = 1;
    for (std::size_t l = split; l < table.counts().size(); ++l) {
        const uint64_t c = static_cast<uint64_t>(table.counts()[l]);
        if (c > 0 && combinations > (uint64_t{1} << 63) / c)
            return "its lower levels have more than 2^63 combinations";
        combinations *= c;
    }
    // below[l] < 2^(e + 1): it can reach 2^850 where e + 1 does.
    const std::vector<Scaled> below = largest_products_below(table);
    for (std::size_t l = split + 1; l < table.counts().size(); ++l)
        if (below[l].m != 0 && below[l].e + 1 >= tuning::regrowth_that_matters)
            return "values after its lower levels' first can regrow a product by 2^850";
    if (params.comparison == Comparison::single &&
        !(at_least(params.bound, scaled(0x1p-150)) && at_least(scaled(0x1p128), params.bound)))
        return "its bound is no threshold's";
    // Keys must tell apart every product between the key's floor and the
    // largest listed.
    const Scaled limit = passing_limit(table, params);
    const Scaled top = params.tail == Tail::upper ? below[split] : limit;
    if (top.m != 0 && top.e != unreachable.e &&
        top.e - key_floor_of(table, params, limit, core_limit(table, params)) + 1 > tuning::key_exponents)
        return "its lower products span more binades than a key holds";
    return nullptr;
}

std::size_t count_listed(const LevelTable &table, const ListParams &params, std::size_t most, Jobs *jobs)
{
    const Lower lower = lower_of(table, params);
    const ListTree tree = lower.tree();
    std::size_t n = 0;
    if (tree.levels() > 0)
        enumerate(tree, {0, scaled_one, scaled(1.0), 0},
                  [&n, most](const ListTree::Node &, bool core) { return core || ++n <= most; }, jobs);
    return n;
}

unallocated_list::unallocated_list(std::size_t entries, std::size_t bytes)
    : out_of_memory("meet's list of " + std::to_string(entries) + " lower combinations needs " + std::to_string(bytes) +
                    " bytes, which this process could not allocate; give a memory limit below that, so that "
                    "meet lists fewer levels and walks more, or sum by the walk"),
      bytes_(bytes)
{
}

std::size_t list_units(const LevelTable &table, const ListParams &params, unsigned threads)
{
    if (params.everything)
        return 1;
    const Lower lower = lower_of(table, params);
    const std::size_t starts = starts_of(table, lower, wanted_starts(table, params, threads)).size();
    return 2 * starts + sort_units + prefix_units;
}

LowerList build_list(const LevelTable &table, const ListParams &params, std::size_t memory_limit, Jobs &jobs,
                     const std::function<void(std::size_t)> &making_room)
{
    Lower lower = lower_of(table, params);
    LowerList &d = lower.list;
    if (params.everything) {
        d.total = product_of_level_sums(table, params.split, table.nlevels());
        jobs.advance(1);
        return std::move(lower.list);
    }
    const std::vector<ListTree::Node> starts = starts_of(table, lower, wanted_starts(table, params, jobs.threads()));
    const ListTree tree = lower.tree();
    std::vector<std::size_t> counts(starts.size(), 0), first(starts.size() + 1, 0);
    // Each start's part of the core, and whether it has any.
    std::vector<ExactSum> cores(starts.size());
    std::vector<char> in_core(starts.size(), 0);
    const auto fill = [&](std::size_t k, std::size_t at) {
        enumerate(
            tree, starts[k],
            [&](const ListTree::Node &c, bool core) {
                if (core) {
                    add_core(cores[k], lower, c);
                    in_core[k] = 1;
                } else {
                    d.entries[at++] = {d.key(c.value), c.path, to_double(times_power_of_two(c.weight, -d.weight_scale))};
                    ++counts[k];
                }
                return true;
            },
            &jobs);
        jobs.advance(2);
    };
    // Room for every combination below each start, where that is little:
    // the room stays while the sort copies what it holds, so that room and
    // its spare of as many must fit the limit as a list of that many
    // entries does.
    std::vector<double> below(starts.size(), 1);
    double one_pass = 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        for (std::size_t j = static_cast<std::size_t>(starts[k].level); j < d.counts.size(); ++j)
            below[k] *= d.counts[j];
        one_pass += below[k];
    }
    std::vector<std::size_t> room(starts.size() + 1, 0);
    // The sort's scratch, and then the list's keys and prefix sums.  The
    // sort may trade the two, so both hold index_entries of the list.
    Buffer<LowerEntry> spare;
    if (one_pass * sizeof(LowerEntry) <= static_cast<double>(tuning::one_pass_bytes) &&
        one_pass * static_cast<double>(list_bytes(1)) <= static_cast<double>(memory_limit)) {
        for (std::size_t k = 0; k < starts.size(); ++k)
            room[k + 1] = room[k] + static_cast<std::size_t>(below[k]);
        if (making_room)
            making_room(list_bytes(room.back()));
        std::vector<Buffer<LowerEntry>> memory =
            Buffer<LowerEntry>::within({index_entries(room.back()), index_entries(room.back())}, memory_limit);
        if (!memory.empty()) {
            d.entries.swap(memory[0]);
            d.entries.shrink(room.back());
            spare.swap(memory[1]);
        }
    }
    if (d.entries.size() > 0) {
        // One pass fills each start's room, and the rooms close up after.
        jobs.run(starts.size(), [&](std::size_t k, std::size_t) { fill(k, room[k]); });
        for (std::size_t k = 0; k < starts.size(); ++k) {
            first[k + 1] = first[k] + counts[k];
            if (first[k] != room[k])
                std::memmove(static_cast<void *>(&d.entries[first[k]]), &d.entries[room[k]],
                             counts[k] * sizeof(LowerEntry));
        }
        d.entries.shrink(first.back());
    } else {
        // Counted first, then filled where counted.
        jobs.run(starts.size(), [&](std::size_t k, std::size_t) {
            enumerate(
                tree, starts[k], [&](const ListTree::Node &, bool core) { return counts[k] += !core, true; }, &jobs);
        });
        for (std::size_t k = 0; k < starts.size(); ++k)
            first[k + 1] = first[k] + counts[k];
        const std::size_t n = first.back();
        if (list_bytes(n) > memory_limit)
            throw input_error("the list of " + std::to_string(n) + " lower combinations would take " +
                              std::to_string(list_bytes(n)) + " bytes, more than the memory limit of " +
                              std::to_string(memory_limit));
        if (making_room)
            making_room(list_bytes(n));
        std::vector<Buffer<LowerEntry>> memory =
            allocated<LowerEntry>({index_entries(n), index_entries(n)}, n, memory_limit);
        d.entries.swap(memory[0]);
        d.entries.shrink(n);
        spare.swap(memory[1]);
        std::fill(counts.begin(), counts.end(), 0);
        jobs.run(starts.size(), [&](std::size_t k, std::size_t) { fill(k, first[k]); });
    }
    ExactSum core;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        core.add(cores[k]);
        d.has_core = d.has_core || in_core[k];
    }
    // One lower level comes in table order, sorted already.
    if (d.counts.size() > 1)
        sort_entries(d.entries, spare, jobs);
    else
        jobs.advance(sort_units);
    prefix_sums(d, std::move(spare), double_double(core), jobs);
    return std::move(lower.list);
}

}
