// Meet's upper walks: the upper tree's nodes down to the split, each looked up in the lower list and summed exactly.
#include "meet/upper_walk.h"

#include <algorithm>
#include <cstring>

#include "layer/tree.h"
#include "meet/radix_sort.h"
#include "meet/split.h"

namespace tarvolo::detail {

namespace {

// The number of keys at least `key`: keys descend, so these come first.
// Searched from `near`, the last search's answer, by doubling steps and
// then halving, as consecutive searches move little.
std::size_t count_at_least(const View<uint64_t> &keys, uint64_t key, std::size_t near)
{
    const std::size_t n = keys.size();
    near = std::min(near, n);
    std::size_t first, last;  // the answer lies in [first, last]
    if (near < n && keys[near] >= key) {
        first = near + 1;
        last = n;
        for (std::size_t step = 1; near + step < n; step *= 2) {
            if (keys[near + step] < key) {
                last = near + step;
                break;
            }
            first = near + step + 1;
        }
    } else {
        first = 0;
        last = near;
        for (std::size_t step = 1; step <= near; step *= 2) {
            if (keys[near - step] >= key) {
                first = near - step + 1;
                break;
            }
            last = near - step;
        }
    }
    // Halving without branches, which would be taken either way as often:
    // the answer lies in [base, base + len].
    const uint64_t *base = &keys[0] + first;
    std::size_t len = last - first;
    while (len > 1) {
        const std::size_t half = len / 2;
        base = base[half - 1] >= key ? base + half : base;
        len -= half;
    }
    return static_cast<std::size_t>(base - &keys[0]) + (len == 1 && *base >= key);
}

// What a threshold's bound is where everything passes: below every
// product (upper tail) or above (lower).
Scaled bound_of(const Threshold &threshold, const Passing &passing, const Event &event)
{
    if (passing.kind == Passing::everything)
        return event.tail == Tail::upper ? scaled_zero : Scaled{1.0, int64_t{1} << 60};
    return list_bound(threshold, passing, event);
}

// The exact comparison's tree, recording the place of each item it forms a
// child of: walked depth first, the last child formed at each level above
// a node is that node's ancestor, so that the record holds its path.
struct RecordingTree {
    using Node = UpperNode;
    const ExactTree &tree;
    std::vector<int32_t> &items;
    static int32_t level(const UpperNode &node) { return node.level; }
    int32_t children(const UpperNode &node) const { return tree.children(node); }
    bool child(const UpperNode &node, int32_t k, UpperNode &out) const
    {
        items[static_cast<std::size_t>(node.level)] = tree.item_in_level(node, k);
        return tree.child(node, k, out);
    }
    double weight(const UpperNode &node, int32_t k) const { return tree.weight(node, k); }
    bool all_pass(const UpperNode &node) const { return tree.all_pass(node); }
};

}

std::size_t UpperWalk::chunk_nodes(std::size_t list_size, unsigned threads, std::size_t node_bytes)
{
    // A slot for the calling thread and each worker, each with a chunk and
    // its sort's spare.
    const std::size_t slots = std::size_t{std::max(threads, 1u)} + 1;
    const std::size_t share = std::min(list_size / (slots - 1), tuning::most_chunk);
    const std::size_t room = tuning::most_chunks_bytes / (slots * 2 * node_bytes);
    return std::max(std::min(share, room), tuning::least_chunk);
}

UpperWalk::UpperWalk(const LevelTable &table, const LowerList &list, const Threshold &threshold, unsigned threads,
                     Jobs *jobs)
    : list_(list), threshold_(threshold), event_{list.params.tail, list.params.comparison},
      passing_(passing(threshold, event_)), bound_(bound_of(threshold, passing_, event_)),
      split_(list.params.split), jobs_(jobs), margin_(list_margin(list.params, table.nlevels())),
      chunk_limit_(chunk_nodes(list.entries.size(), threads,
                               list.params.comparison == Comparison::exact ? sizeof(Item) : sizeof(SingleItem))),
      sums_below_(takes_sure_parts_whole(event_.tail, event_.comparison) ? sums_below(table)
                                                                         : std::vector<ScaledDoubleDouble>())
{
    if (event_.comparison == Comparison::exact) {
        exact_.emplace(table, split_, event_.tail, bound_);
        items_.assign(static_cast<std::size_t>(table.nlevels()), 0);
        paths_whole_ = exact_->path_levels() == split_;
    } else if (event_.tail == Tail::upper)
        single_upper_.emplace(table, threshold.value);
    else
        single_lower_.emplace(table, passing_.kind == Passing::everything ? INFINITY : passing_.bound);
    // Room for the whole chunk at once: grown by doubling, it could take
    // nearly twice that.
    if (list.entries.size() > tuning::cached_list) {
        if (exact_)
            chunk_.reserve(chunk_limit_);
        else
            single_chunk_.reserve(chunk_limit_);
    }
}

void UpperWalk::run(const UpperNode &task)
{
    if (exact_)
        walk(RecordingTree{*exact_, items_}, task);
    else if (single_upper_)
        walk(*single_upper_, task);
    else
        walk(*single_lower_, task);
}

// Below the task (or the task itself), every node through which every
// combination passes is taken whole, and the other nodes at the split are
// looked up (splitting at nlevels, the leaves summed).  A node is taken
// the same way whether it is a task or lies below one, so that the sum
// does not depend on how the walk is cut into tasks.  A list of everything
// is its own total, which the node at the split takes.
template <typename Tree>
void UpperWalk::walk(const Tree &tree, const UpperNode &task)
{
    const auto at_split = [&](const UpperNode &node) {
        if (!list_.params.everything && tree.all_pass(node))
            take_whole(node);
        else
            take(node);
    };
    if (task.level == split_) {
        at_split(task);
        return;
    }
    if (tree.all_pass(task)) {
        take_whole(task);
        return;
    }
    depth_first(
        tree, task, split_,
        [&](const UpperNode &parent, int32_t i, const UpperNode &child) {
            if (child.level < split_)
                take_whole(child);  // every combination through it passes
            else if (split_ == list_.nlevels)
                leaf(parent.weightprod, tree.weight(parent, i), parent, i, child);
            else
                at_split(child);
            return true;
        },
        jobs_);
}

// A node through which every combination passes: its weight product times
// the sum of every combination's weight product below it, added exactly.
void UpperWalk::take_whole(const UpperNode &node)
{
    const ScaledDoubleDouble &below = sums_below_[static_cast<std::size_t>(node.level)];
    sum_.add_scaled_product(node.weightprod, below.d.hi, below.d.lo, below.e);
}

// Splitting at nlevels: the leaves themselves, each weight product taken
// exactly.  The single comparison's trees test the leaf's product itself;
// the exact one's keeps those near the threshold, decided exactly here.
void UpperWalk::leaf(double weight_above, double weight, const UpperNode &, int32_t, const UpperNode &child)
{
    if (exact_) {
        const Scaled reach = child.value;
        const bool sure = event_.tail == Tail::upper ? at_least(widened(reach, -margin_), bound_)
                                                     : at_least(bound_, widened(reach, margin_));
        if (!sure && !exact_passes(exact_->exact(child.path, items_, split_), threshold_, event_.tail))
            return;
    }
    sum_.add_product(weight, weight_above);
}

void UpperWalk::take(const UpperNode &node)
{
    if (!still_running())
        return;
    if (list_.params.everything) {
        sum_.add_scaled_product(node.weightprod, list_.total.d.hi, list_.total.d.lo, list_.total.e);
        return;
    }
    const Item item = {exact_ ? node.value : scaled(node.valueprod), node.valueprod, node.path, node.weightprod};
    // A list that stays in the caches is searched at once, from the last
    // search's answers: nodes with one parent come in order.  So is every
    // list where a node's path does not number all its items.
    if (list_.entries.size() <= tuning::cached_list || !paths_whole_) {
        look_up(item, passing_at_, undecided_at_);
        return;
    }
    if (exact_) {
        chunk_.push_back(item);
        if (chunk_.size() == chunk_limit_)
            look_up_chunk();
    } else {
        single_chunk_.push_back({node.valueprod, node.weightprod});
        if (single_chunk_.size() == chunk_limit_)
            look_up_chunk();
    }
}

// One lookup, its searches started from the last one's answers: the lower
// products q with u q at the threshold's bound, the window around it within
// which u q cannot tell, the prefix sum of the core and of those that pass
// for sure, and the exact decision for those in the window.  The list's
// keys put the passing side first, whichever the tail.
void UpperWalk::look_up(const Item &item, std::size_t &passing, std::size_t &undecided)
{
    find(item, passing, undecided);
    add_found(item, passing, undecided);
}

// The searches of a lookup; none for an upper product of 0.
void UpperWalk::find(const Item &item, std::size_t &passing, std::size_t &undecided) const
{
    if (item.value.m == 0)
        return;
    const Scaled q = divided(bound_, item.value);
    const double sure = event_.tail == Tail::upper ? margin_ : -margin_;
    // The window lies at or after the passing part, a few entries at most
    // but where products tie: searched from it.
    passing = count_at_least(list_.keys, list_.key(widened(q, sure)), passing);
    undecided = count_at_least(list_.keys, list_.key(widened(q, -sure)), passing);
}

// What a lookup adds, its searches' answers found.
void UpperWalk::add_found(const Item &item, std::size_t passing, std::size_t undecided)
{
    if (item.value.m == 0) {
        // An upper product of 0: every lower combination gives 0, which
        // passes the lower tail (the list then holds all, in its core and
        // its entries) and never the upper's bound.
        if (event_.tail == Tail::lower && (list_.entries.size() > 0 || list_.has_core))
            sum_.add_scaled_product(item.weight, list_.prefix[list_.entries.size()].hi,
                                    list_.prefix[list_.entries.size()].lo, list_.weight_scale);
        return;
    }
    if (passing > 0 || list_.has_core)
        sum_.add_scaled_product(item.weight, list_.prefix[passing].hi, list_.prefix[passing].lo, list_.weight_scale);
    // The windows can hold millions of entries where products tie (the
    // exact comparison decides each on its own, by big products), a few
    // thousand a lookup or many at once: the steps are counted across
    // lookups, and a run that stops leaves the rest, here and at every
    // lookup after.
    for (std::size_t k = passing; k < undecided; ++k) {
        if (!still_running())
            return;
        if (passes(item, list_.entries[k].path))
            sum_.add_scaled_product(item.weight, list_.entries[k].weight, 0.0, list_.weight_scale);
    }
}

bool UpperWalk::still_running()
{
    if (jobs_ && !stopped_ && (++steps_ & tuning::steps_between_polls) == 0 && !jobs_->poll())
        stopped_ = true;
    return !stopped_;
}

// A combination of the window decided as the event decides it: by the
// walk's own product, the upper product times the lower items' values one
// level at a time, or by the exact product.
bool UpperWalk::passes(const Item &item, uint64_t lower_path) const
{
    if (exact_) {
        ExactProduct p = exact_->exact(item.path, items_, split_);
        for (std::size_t j = 0; j < list_.counts.size(); ++j) {
            const uint64_t i = lower_path / list_.strides[j] % static_cast<uint64_t>(list_.counts[j]);
            p.times(list_.values[list_.offsets[j] + i]);
        }
        return exact_passes(p, threshold_, event_.tail);
    }
    double p = item.valueprod;
    for (std::size_t j = 0; j < list_.counts.size(); ++j) {
        const uint64_t i = lower_path / list_.strides[j] % static_cast<uint64_t>(list_.counts[j]);
        p = p * list_.values[list_.offsets[j] + i];
    }
    return event_.tail == Tail::upper ? p >= passing_.bound : p <= passing_.bound;
}

namespace {

// A chunk's rough order: by the upper product's exponent and leading bits.
uint64_t rough_key(const Scaled &value)
{
    if (value.m == 0)
        return 0;
    uint64_t bits;
    std::memcpy(&bits, &value.m, sizeof bits);
    const int64_t e = std::clamp<int64_t>(value.e, -2047, 2047);
    return static_cast<uint64_t>(e + 2048) << 52 | (bits & ((uint64_t{1} << 52) - 1));
}

}

// The chunk's lookups, largest upper product first: in order of their
// exponents and leading bits, which is close enough for the searches.
// Each lookup's searches run `ahead` lookups before what it adds, and
// fetch the prefix sum it reads meanwhile: a list beyond the caches has
// every lookup wait for memory, and so the waits overlap.  The sum is
// exact, so the order of what is added changes no bits.
template <typename Waiting, typename ItemOf, typename KeyOf>
void UpperWalk::look_up_chunk(std::vector<Waiting> &chunk, std::vector<Waiting> &spare, ItemOf item_of, KeyOf key_of)
{
    spare.resize(chunk.size());
    radix_sort_descending(chunk.data(), chunk.size(), spare.data(), key_of, 4);
    constexpr std::size_t ahead = 16;
    struct Found {
        std::size_t passing, undecided;
    } found[ahead];
    std::size_t passing = list_.entries.size(), undecided = list_.entries.size(), k = 0;
    for (; k < chunk.size(); ++k) {
        // A chunk takes a while: a run that stops leaves the rest.
        if (!still_running())
            break;
        find(item_of(chunk[k]), passing, undecided);
        __builtin_prefetch(&list_.prefix[passing]);
        Found &f = found[k % ahead];
        if (k >= ahead)
            add_found(item_of(chunk[k - ahead]), f.passing, f.undecided);
        f = {passing, undecided};
    }
    for (std::size_t j = k > ahead ? k - ahead : 0; j < k; ++j)
        add_found(item_of(chunk[j]), found[j % ahead].passing, found[j % ahead].undecided);
    chunk.clear();
}

void UpperWalk::look_up_chunk()
{
    if (exact_)
        look_up_chunk(
            chunk_, spare_, [](const Item &item) -> const Item & { return item; },
            [](const Item &item) { return rough_key(item.value); });
    else
        look_up_chunk(
            single_chunk_, single_spare_,
            [](const SingleItem &item) { return Item{scaled(item.valueprod), item.valueprod, 0, item.weight}; },
            [](const SingleItem &item) {
                // Products are not negative: their bits order them.
                uint64_t bits;
                std::memcpy(&bits, &item.valueprod, sizeof bits);
                return bits;
            });
}

void UpperWalk::flush()
{
    if (!chunk_.empty() || !single_chunk_.empty())
        look_up_chunk();
}

ExactSum leaf_sum(const LevelTable &table, const Threshold &threshold, const Event &event)
{
    const Passing p = passing(threshold, event);
    ExactSum sum;
    if (p.kind == Passing::nothing)
        return sum;
    LowerList nothing_listed;
    nothing_listed.params = {table.nlevels(), false, event.tail, event.comparison, bound_of(threshold, p, event)};
    nothing_listed.nlevels = table.nlevels();
    UpperWalk leaves(table, nothing_listed, threshold, 1, nullptr);
    leaves.run(upper_root());
    return leaves.sum();
}

}
