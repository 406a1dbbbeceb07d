// Meet's upper walks: the walk's own nodes down to the split, each looked up in the lower list and summed exactly.
#include "meet/upper_walk.h"

#include <algorithm>
#include <cstring>

#include "layer/tree.h"
#include "meet/radix_sort.h"

namespace tarvolo::detail {

namespace {

// The number of keys at least `key`: keys descend, so these come first.
// Searched from `near`, the last search's answer, by doubling steps and
// then halving, as consecutive searches move little.
std::size_t count_at_least(const Buffer<uint64_t> &keys, uint64_t key, std::size_t near)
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
    while (first < last) {
        const std::size_t mid = first + (last - first) / 2;
        if (keys[mid] >= key)
            first = mid + 1;
        else
            last = mid;
    }
    return first;
}

}

UpperWalk::UpperWalk(const LevelTable &table, const LowerList &list, double threshold, unsigned threads, Jobs *jobs)
    : tree_(table, threshold), list_(list), boundary_(boundary_of(threshold)), split_(list.params.split), jobs_(jobs),
      least_(scaled(boundary_.kind == Boundary::from ? boundary_.least : 1.0)),
      window_(window(table.nlevels() - list.params.split)),
      chunk_limit_(std::clamp<std::size_t>(list.entries.size() / std::max(threads, 1u), tuning::least_chunk,
                                           tuning::most_chunk))
{
}

void UpperWalk::run(const WalkTree::Node &task)
{
    if (task.level == split_) {
        take(task.valueprod, task.weightprod);
        return;
    }
    depth_first(
        tree_, task, split_,
        [this](const WalkTree::Node &parent, int32_t i, const WalkTree::Node &child) {
            if (split_ == list_.nlevels)
                // Splitting at nlevels: the leaves themselves, each weight
                // product taken exactly.
                sum_.add_product(tree_.weight(parent, i), parent.weightprod);
            else
                take(child.valueprod, child.weightprod);
            return true;
        },
        jobs_);
}

void UpperWalk::take(double value, double weight)
{
    if (list_.params.everything) {
        sum_.add_scaled_product(weight, list_.total.hi, list_.total.lo, list_.total_exponent);
        return;
    }
    // A list that stays in the caches is searched at once, from the last
    // search's answers: nodes with one parent come in order.
    if (list_.entries.size() <= tuning::cached_list) {
        look_up({value, weight}, passing_, undecided_);
        return;
    }
    chunk_.push_back({value, weight});
    if (chunk_.size() == chunk_limit_)
        look_up_chunk();
}

// One lookup, its searches started from the last one's answers: the lower
// products q with u q at the boundary, the window around it within which
// u q cannot tell, the prefix sum of those that pass for sure and the
// walk's own test for those in the window.
void UpperWalk::look_up(const Item &item, std::size_t &passing, std::size_t &undecided)
{
    const Scaled q = divided(least_, scaled(item.value));
    passing = count_at_least(list_.keys, list_.clamped_key(widened(q, window_)), passing);
    undecided = count_at_least(list_.keys, list_.clamped_key(widened(q, -window_)), undecided);
    if (passing > 0)
        sum_.add_scaled_product(item.weight, list_.prefix[passing].hi, list_.prefix[passing].lo, list_.weight_scale);
    for (std::size_t k = passing; k < undecided; ++k)
        if (level_by_level(item.value, list_.entries[k].path) >= boundary_.least)
            sum_.add_scaled_product(item.weight, list_.entries[k].weight, 0.0, list_.weight_scale);
}

// The chunk's lookups, largest upper product first: in order of their
// exponents and leading 12 bits (positive doubles order as their bits do),
// which is close enough for the searches.
void UpperWalk::look_up_chunk()
{
    spare_.resize(chunk_.size());
    radix_sort_descending(
        chunk_.data(), chunk_.size(), spare_.data(),
        [](const Item &item) {
            uint64_t bits;
            std::memcpy(&bits, &item.value, sizeof bits);
            return bits;
        },
        5);
    std::size_t passing = list_.entries.size(), undecided = list_.entries.size();
    for (std::size_t k = 0; k < chunk_.size(); ++k) {
        // A chunk takes a while: a run that stops leaves the rest.
        if (jobs_ && (k & tuning::steps_between_polls) == tuning::steps_between_polls && !jobs_->poll())
            break;
        look_up(chunk_[k], passing, undecided);
    }
    chunk_.clear();
}

void UpperWalk::flush()
{
    if (!chunk_.empty())
        look_up_chunk();
}

// The walk's value product of a combination: the upper product times the
// lower items' values, one level at a time.
double UpperWalk::level_by_level(double valueprod, uint64_t path) const
{
    double p = valueprod;
    for (std::size_t j = 0; j < list_.counts.size(); ++j) {
        const uint64_t i = path / list_.strides[j] % static_cast<uint64_t>(list_.counts[j]);
        p = p * list_.values[list_.offsets[j] + i];
    }
    return p;
}

ExactSum leaf_sum(const LevelTable &table, double threshold)
{
    const WalkTree tree(table, threshold);
    ExactSum sum;
    depth_first(
        tree, {0, 1.0, 1.0}, table.nlevels(),
        [&](const WalkTree::Node &parent, int32_t i, const WalkTree::Node &) {
            sum.add_product(tree.weight(parent, i), parent.weightprod);
            return true;
        },
        nullptr);
    return sum;
}

}
