// Meet in the middle: upper walks against sorted lower lists, planned per threshold, summed exactly.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "meet_split.h"
#include "radix_sort.h"
#include "table_internals.h"
#include "walk_size.h"
#include "warnings.h"

namespace tarvolo {

namespace detail {

Boundary boundary_of(double threshold)
{
    const float t = static_cast<float>(threshold);
    if (std::isnan(t))
        return {Boundary::nothing, 0};
    if (t <= 0)
        return {Boundary::everything, 0};
    // Halfway between t and the binary32 value below it (exact in binary64);
    // whether the halfway point itself rounds up to t depends on t's last
    // bit.  Above FLT_MAX, halfway to 2^128.
    const double below = static_cast<double>(std::nextafter(t, 0.0f));
    const double halfway = std::isinf(t) ? static_cast<double>(FLT_MAX) + 0x1p103
                                         : (below + static_cast<double>(t)) / 2;
    const double least = static_cast<float>(halfway) >= t
                             ? halfway
                             : std::nextafter(halfway, std::numeric_limits<double>::infinity());
    return {Boundary::from, least};
}

namespace {

// The single-precision test, as the module makes it.
inline bool passes(double lhs, float threshold) { return static_cast<float>(lhs) >= threshold; }

// Lists this short (256 KiB of keys) are searched node by node as the upper
// walk reaches them; longer ones in chunks of nodes sorted by product.
constexpr std::size_t short_list = 1 << 15;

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

// Upper walks against one list for one threshold: every node at the
// split (or, splitting at nlevels, every leaf) of each task run, looked
// up in the list and summed into sum().  The nodes wait in a chunk and are
// looked up in order of their products, so that consecutive searches
// start where the last ended; a chunk as long as the list's share of a
// thread lets them step through the list.
class UpperWalk {
public:
    UpperWalk(const LevelTable &table, const LowerList::Data &list, double threshold, unsigned threads,
              Jobs *jobs)
        : table_(table), list_(list), threshold_(static_cast<float>(threshold)),
          boundary_(boundary_of(threshold)), split_(list.params.split), jobs_(jobs),
          least_(scaled(boundary_.kind == Boundary::from ? boundary_.least : 1.0)),
          window_(window(table.nlevels() - list.params.split)),
          chunk_limit_(std::clamp<std::size_t>(list.entries.size() / std::max(threads, 1u), 1 << 12, 1 << 22))
    {
    }

    // False when the run stopped on the way.
    bool run(const Task &task) { return walk(task); }
    // The nodes still waiting, looked up.
    void flush();
    const ExactSum &sum() const { return sum_; }

private:
    struct Item {
        double value, weight;
    };

    // Depth first from the task, with the walk's own products and tests.
    bool walk(const Task &task)
    {
        if (task.level == split_) {
            take(task.valueprod, task.weightprod);
            return true;
        }
        struct Frame {
            int32_t level;
            double valueprod, weightprod;
            int32_t next;
        };
        const int32_t last = table_.nlevels() - 1;
        std::vector<Frame> stack = {{task.level, task.valueprod, task.weightprod, 0}};
        std::size_t visits = 0;
        while (!stack.empty()) {
            Frame &f = stack.back();
            const std::size_t level = static_cast<std::size_t>(f.level);
            const int32_t count = table_.counts()[level];
            if (f.next >= count) {
                stack.pop_back();
                continue;
            }
            if (jobs_ && (++visits & 4095) == 0 && !jobs_->poll())
                return false;
            const std::size_t at = static_cast<std::size_t>(table_.offsets()[level]) + static_cast<std::size_t>(f.next++);
            if (f.level == last) {
                // Splitting at nlevels: the leaves themselves.
                if (!passes(table_.values()[at] * f.valueprod, threshold_)) {
                    f.next = count;
                    continue;
                }
                sum_.add_product(table_.weights()[at], f.weightprod);
                continue;
            }
            const double q = f.valueprod * table_.values()[at];
            if (!passes(q * table_.bounds()[level + 1], threshold_)) {
                f.next = count;
                continue;
            }
            const double w = table_.weights()[at] * f.weightprod;
            if (f.level + 1 == split_)
                take(q, w);
            else
                stack.push_back({f.level + 1, q, w, 0});
        }
        return true;
    }

    void take(double value, double weight)
    {
        if (list_.params.everything) {
            sum_.add_scaled_product(weight, list_.total.hi, list_.total.lo, list_.total_exponent);
            return;
        }
        // A list that stays in the caches is searched at once, from the
        // last search's answers: nodes with one parent come in order.
        if (list_.entries.size() <= short_list) {
            look_up({value, weight}, passing_, undecided_);
            return;
        }
        chunk_.push_back({value, weight});
        if (chunk_.size() == chunk_limit_)
            look_up();
    }

    // One lookup, its searches started from the last one's answers: the
    // lower products q with u q at the boundary, the window around it
    // within which u q cannot tell, the prefix sum of those that pass for
    // sure and the walk's own test for those in the window.
    void look_up(const Item &item, std::size_t &passing, std::size_t &undecided)
    {
        const Scaled q = divided(least_, scaled(item.value));
        passing = count_at_least(list_.keys, list_.clamped_key(widened(q, window_)), passing);
        undecided = count_at_least(list_.keys, list_.clamped_key(widened(q, -window_)), undecided);
        if (passing > 0)
            sum_.add_scaled_product(item.weight, list_.prefix[passing].hi, list_.prefix[passing].lo,
                                    list_.weight_scale);
        for (std::size_t k = passing; k < undecided; ++k)
            if (level_by_level(item.value, list_.entries[k].path) >= boundary_.least)
                sum_.add_scaled_product(item.weight, list_.entries[k].weight, 0.0, list_.weight_scale);
    }

    // The chunk's lookups, largest upper product first: in order of their
    // exponents and leading 12 bits (positive doubles order as their bits
    // do), which is close enough for the searches.
    void look_up()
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
            if (jobs_ && (k & 4095) == 4095 && !jobs_->poll())
                break;
            look_up(chunk_[k], passing, undecided);
        }
        chunk_.clear();
    }

    // The walk's value product of a combination: the upper product times
    // the lower items' values, one level at a time.
    double level_by_level(double valueprod, uint64_t path) const
    {
        double p = valueprod;
        for (std::size_t j = 0; j < list_.counts.size(); ++j) {
            const uint64_t i = path / list_.strides[j] % static_cast<uint64_t>(list_.counts[j]);
            p = p * list_.values[list_.offsets[j] + i];
        }
        return p;
    }

    const LevelTable &table_;
    const LowerList::Data &list_;
    const float threshold_;
    const Boundary boundary_;
    const int32_t split_;
    Jobs *jobs_;
    const Scaled least_;
    const double window_;
    const std::size_t chunk_limit_;
    std::size_t passing_ = 0, undecided_ = 0;
    ExactSum sum_;
    std::vector<Item> chunk_, spare_;
};

void UpperWalk::flush()
{
    if (!chunk_.empty())
        look_up();
}

// The split whose upper and lower levels have the most even numbers of
// combinations; the later one where two are as even.
int32_t balanced_split(const LevelTable &table)
{
    const int32_t n = table.nlevels();
    std::vector<double> log_below(static_cast<std::size_t>(n) + 1, 0);
    for (int32_t l = n; l-- > 0;)
        log_below[static_cast<std::size_t>(l)] =
            log_below[static_cast<std::size_t>(l) + 1] + std::log2(std::max(table.counts()[static_cast<std::size_t>(l)], 1));
    int32_t best = n - 1;
    double best_gap = std::numeric_limits<double>::infinity();
    for (int32_t s = n - 1; s >= 1; --s) {
        const double above = log_below[0] - log_below[static_cast<std::size_t>(s)];
        const double gap = std::fabs(above - log_below[static_cast<std::size_t>(s)]);
        if (gap < best_gap) {
            best_gap = gap;
            best = s;
        }
    }
    return best;
}

// Rough numbers of the upper nodes at each split and of the lower
// combinations a list holds there, from each level's spread of values:
// those whose log2 deficits from the level maxima add up to no more than
// the budget log2(product of all maxima / boundary).  They only choose
// between splits; the sums are exact whatever they say.
class SplitSizes {
public:
    static constexpr std::size_t bins = 64;

    SplitSizes(const LevelTable &table, double least)
    {
        using T = TableInternals;
        const std::size_t n = table.counts().size();
        double budget = -std::log2(least);
        for (double l : T::log2_largest(table))
            budget += l;
        const double width = budget > 0 ? budget / bins : 1;
        const auto level_step = [&](std::vector<double> h, std::size_t l) {
            std::vector<double> out(bins, 0);
            if (budget < 0)
                return out;
            for (std::size_t p = T::spread_first(table)[l]; p < T::spread_first(table)[l + 1]; ++p) {
                const double shift = std::floor(T::spread_deficit(table)[p] / width);
                if (!(shift < bins))
                    continue;
                for (std::size_t b = 0; b + static_cast<std::size_t>(shift) < bins; ++b)
                    out[b + static_cast<std::size_t>(shift)] += h[b] * T::spread_weight(table)[p];
            }
            return out;
        };
        std::vector<double> one(bins, 0);
        one[0] = 1;
        above_.assign(n + 1, 0);
        below_.assign(n + 1, 0);
        std::vector<double> h = one;
        above_[0] = 1;
        for (std::size_t l = 0; l < n; ++l) {
            h = level_step(h, l);
            for (double c : h)
                above_[l + 1] += c;
        }
        h = one;
        below_[n] = 1;
        for (std::size_t l = n; l-- > 0;) {
            h = level_step(h, l);
            for (double c : h)
                below_[l] += c;
        }
    }

    // A rough cost of meeting at a split, in nanoseconds as measured on
    // one core: a listed combination is enumerated twice, sorted and
    // summed; a level that is the whole list is sorted already; an upper
    // node is enumerated, sorted roughly and looked up.
    double cost(int32_t split, int32_t nlevels) const
    {
        const double upper = above_[static_cast<std::size_t>(split)];
        const double lower = below_[static_cast<std::size_t>(split)];
        return (split + 1 == nlevels ? 10 : 70) * lower + 50 * upper;
    }

private:
    std::vector<double> above_, below_;
};

// Which lists fit the memory, as far as counted: a list holds fewer
// combinations the higher its boundary, so the boundaries that fit at a
// split lie above those that do not, and a count answers for every
// boundary beyond it.
class Fits {
public:
    Fits(const LevelTable &table, std::size_t memory_limit, Jobs *jobs)
        : table_(table), most_(memory_limit / list_bytes(1)), jobs_(jobs),
          fit_from_(static_cast<std::size_t>(table.nlevels()), std::numeric_limits<double>::infinity()),
          unfit_to_(static_cast<std::size_t>(table.nlevels()), -std::numeric_limits<double>::infinity())
    {
    }

    bool operator()(const ListParams &params)
    {
        const std::size_t s = static_cast<std::size_t>(params.split);
        if (combinations_of(table_, params.split, table_.nlevels()) <= static_cast<double>(most_) ||
            params.boundary >= fit_from_[s])
            return true;
        if (params.boundary <= unfit_to_[s])
            return false;
        const bool fits = count_listed(table_, params, most_, jobs_) <= most_;
        if (fits)
            fit_from_[s] = params.boundary;
        else
            unfit_to_[s] = params.boundary;
        return fits;
    }

private:
    const LevelTable &table_;
    const std::size_t most_;
    Jobs *jobs_;
    std::vector<double> fit_from_, unfit_to_;
};

// The split for a threshold whose passing products start at `least`: the
// cheaper of the balanced one and the last level, moved down towards the
// last level where a list does not fit the table or the memory, and
// nlevels (every leaf summed on its own) where not even that one fits.
int32_t split_for(const LevelTable &table, double least, int32_t balanced, Fits &fits)
{
    const int32_t n = table.nlevels();
    int32_t first = n == 1 ? 0 : n - 1;
    // Small tables meet at the last level: no estimate pays for itself.
    if (n > 1 && balanced < n - 1 && combinations_of(table, 0, n) > 0x1p10) {
        const SplitSizes sizes(table, least);
        if (sizes.cost(balanced, n) < sizes.cost(n - 1, n))
            first = balanced;
    }
    for (int32_t s = first; s < n; ++s) {
        const ListParams params = {s, false, least};
        if (!unfit_split(table, params) && fits(params))
            return s;
    }
    return n;
}

// The upper walk's top, expanded level by level with the walk's own tests
// into at least `wanted` tasks where it can, no deeper than the split
// (nor, splitting at nlevels, than the last level), and into no more than
// a bounded number.
std::vector<Task> upper_tasks(const LevelTable &table, double threshold, int32_t split, std::size_t wanted)
{
    constexpr std::size_t most_tasks = 1 << 16;
    const int32_t deepest = std::min(split, table.nlevels() - 1);
    const float t = static_cast<float>(threshold);
    std::vector<Task> tasks = {{0, 1.0, 1.0}};
    while (tasks.size() < wanted && tasks.front().level < deepest) {
        std::vector<Task> next;
        for (const Task &task : tasks) {
            const std::size_t level = static_cast<std::size_t>(task.level);
            const std::size_t first = static_cast<std::size_t>(table.offsets()[level]);
            for (int32_t i = 0; i < table.counts()[level]; ++i) {
                const double q = task.valueprod * table.values()[first + static_cast<std::size_t>(i)];
                if (!passes(q * table.bounds()[level + 1], t))
                    break;
                next.push_back({task.level + 1, q, table.weights()[first + static_cast<std::size_t>(i)] * task.weightprod});
            }
            if (next.size() > most_tasks)
                return tasks;
        }
        tasks.swap(next);
        if (tasks.empty())
            break;
    }
    return tasks;
}

// Refuses a list that was not built from this table's lower levels, or a
// threshold that the list does not serve.
void check_list(const LevelTable &table, const LowerList::Data &list, const Boundary &boundary)
{
    const std::size_t split = static_cast<std::size_t>(list.params.split);
    bool same = list.nlevels == table.nlevels() && split <= table.counts().size() &&
                list.counts.size() == table.counts().size() - split;
    for (std::size_t j = 0; same && j < list.counts.size(); ++j) {
        const std::size_t first = static_cast<std::size_t>(table.offsets()[split + j]);
        const std::size_t count = static_cast<std::size_t>(list.counts[j]);
        same = list.counts[j] == table.counts()[split + j] &&
               std::equal(list.values.begin() + static_cast<std::ptrdiff_t>(list.offsets[j]),
                          list.values.begin() + static_cast<std::ptrdiff_t>(list.offsets[j] + count),
                          table.values().begin() + static_cast<std::ptrdiff_t>(first)) &&
               std::equal(list.weights.begin() + static_cast<std::ptrdiff_t>(list.offsets[j]),
                          list.weights.begin() + static_cast<std::ptrdiff_t>(list.offsets[j] + count),
                          table.weights().begin() + static_cast<std::ptrdiff_t>(first));
    }
    if (!same)
        throw input_error("the list was not built from this table");
    // A split at nlevels lists nothing, and serves every threshold.
    if (boundary.kind == Boundary::nothing || list.params.split == table.nlevels())
        return;
    if ((boundary.kind == Boundary::everything) != list.params.everything ||
        (boundary.kind == Boundary::from && boundary.least < list.params.boundary))
        throw input_error("the list does not hold every lower combination that can pass this threshold");
}

void check_meet_task(const LevelTable &table, const LowerList::Data &list, const Task &task)
{
    check_task_level(table, task);
    if (task.level > std::min(list.params.split, table.nlevels() - 1))
        throw input_error("a meet task at level " + std::to_string(task.level) +
                          " lies below the list's split at level " + std::to_string(list.params.split));
}

void refuse_raw(const LevelTable &table)
{
    if (!table.built())
        throw input_error("meet in the middle sums built tables only: a raw table carries no promise "
                          "that its levels are sorted and its bounds hold, on which the meet relies");
}

}

}

namespace detail {

namespace {

// The list each threshold needs with lists of at most `memory_limit`
// bytes: a split for each, or none where no combination can pass.
std::vector<std::optional<ListParams>> lists_for(const LevelTable &table, const std::vector<double> &thresholds,
                                                 std::size_t memory_limit, bool few, Jobs *jobs)
{
    const int32_t n = table.nlevels();
    const bool empty_level = std::any_of(table.counts().begin(), table.counts().end(), [](int32_t c) { return c <= 0; });
    const int32_t balanced = n == 1 ? 0 : balanced_split(table);
    Fits fits(table, memory_limit, jobs);
    std::vector<std::optional<ListParams>> out;
    for (double threshold : thresholds) {
        const Boundary b = boundary_of(threshold);
        if (b.kind == Boundary::nothing || empty_level) {
            out.emplace_back();
            continue;
        }
        // Tables of a few nodes sum their leaves one by one, whatever the
        // threshold: any list costs more than it saves.
        if (few) {
            out.push_back(ListParams{n, false, b.kind == Boundary::from ? b.least : 0.0});
            continue;
        }
        // Where everything passes, the sum is the product of the levels'
        // sums: one list of every level, and one task above it.
        out.push_back(b.kind == Boundary::everything ? ListParams{0, true, 0}
                                                     : ListParams{split_for(table, b.least, balanced, fits), false, b.least});
        if (jobs)
            jobs->throw_if_stopped();
    }
    return out;
}

std::string bytes_of(std::size_t n) { return std::to_string(n) + " bytes"; }

// Where lists of `memory_limit` bytes move splits away from those of the
// default size: a warning that names the first such threshold.
std::vector<Warning> moved_splits(const std::vector<double> &thresholds,
                                  const std::vector<std::optional<ListParams>> &chosen,
                                  const std::vector<std::optional<ListParams>> &by_default, const std::string &cause)
{
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        if (!chosen[k] || chosen[k]->split == by_default[k]->split)
            continue;
        const int32_t from = by_default[k]->split, to = chosen[k]->split;
        char threshold[32];
        std::snprintf(threshold, sizeof threshold, "%.17g", thresholds[k]);
        return {{Warning::Kind::memory,
                 cause + " moves meet's split for the threshold " + threshold + " from level " +
                     std::to_string(from) + " to level " + std::to_string(to) + ": " +
                     (to > from ? "more levels are walked and fewer listed, which can be far slower"
                                : "fewer levels are walked and more listed") +
                     ", and the sums are added in another order than on every machine without a memory "
                     "limit, so that their last bits may differ"}};
    }
    return {};
}

}

struct MeetPlanning {
    // The plan for lists of at most `memory_limit` bytes (0: the default
    // size, or less where this machine cannot hold it), polling `jobs`
    // (if given) while lists are counted.  Without `shortcut`, a table of
    // few nodes is planned as any other.
    static MeetPlan make(const LevelTable &table, const std::vector<double> &thresholds, unsigned parallelism,
                         std::size_t memory_limit, bool shortcut, Jobs *jobs, std::string cause = "")
    {
        const bool few = shortcut && few_nodes_only(table);
        refuse_raw(table);
        RoundToNearest nearest;
        MeetPlan plan;
        plan.thresholds_ = thresholds;
        plan.warnings_ = precision_warnings(table, thresholds);
        const std::size_t limit = list_limit(memory_limit);
        if (cause.empty())
            cause = memory_limit ? "the memory limit of " + bytes_of(limit)
                                 : "this machine's room for lists, " + bytes_of(limit) +
                                       " (its memory or address-space limit), less than the " +
                                       bytes_of(default_list_bytes) + " that meet takes without a memory limit,";
        const std::vector<std::optional<ListParams>> chosen = lists_for(table, thresholds, limit, few, jobs);
        if (limit != default_list_bytes) {
            const auto warnings =
                moved_splits(thresholds, chosen, lists_for(table, thresholds, default_list_bytes, few, jobs), cause);
            plan.warnings_.insert(plan.warnings_.end(), warnings.begin(), warnings.end());
        }
        const int32_t n = table.nlevels();
        for (std::size_t k = 0; k < thresholds.size(); ++k) {
            if (!chosen[k])
                continue;
            const ListParams &params = *chosen[k];
            // Thresholds of one split share a list: that of the lowest boundary.
            std::size_t list = 0;
            while (list < plan.lists_.size() &&
                   (plan.lists_[list].split != params.split || plan.lists_[list].everything != params.everything))
                ++list;
            if (list == plan.lists_.size())
                plan.lists_.push_back(params);
            else if (!params.everything)
                plan.lists_[list].boundary = std::min(plan.lists_[list].boundary, params.boundary);
            const std::size_t wanted = pieces_for(combinations_of(table, 0, std::min(params.split, n - 1)),
                                                  std::max(parallelism, 1u), 64);
            for (const Task &task : upper_tasks(table, thresholds[k], params.split, wanted))
                plan.tasks_.push_back({k, list, task});
        }
        return plan;
    }
};

}

MeetPlan::MeetPlan(const LevelTable &table, const std::vector<double> &thresholds, unsigned parallelism,
                   std::size_t memory_limit)
    : MeetPlan(detail::MeetPlanning::make(table, thresholds, parallelism, memory_limit, true, nullptr))
{
}

double MeetPlan::fold(std::size_t k, const ExactSum &sum) const
{
    if (k >= thresholds_.size())
        throw std::invalid_argument("a meet plan of " + std::to_string(thresholds_.size()) +
                                    " thresholds has no threshold " + std::to_string(k));
    // No combination of a built table passes a NaN threshold; its sum is
    // the NaN, where 0 would read as a sum over combinations that failed.
    return std::isnan(thresholds_[k]) ? thresholds_[k] : sum.value();
}

namespace detail {

namespace {

// Tasks of one threshold against its list on the jobs' threads: the sum.
ExactSum sum_tasks(const LevelTable &table, const LowerList::Data &list, double threshold,
                   const MeetTask *tasks, const Task *plain, std::size_t count, Jobs &jobs)
{
    std::vector<std::unique_ptr<UpperWalk>> walks(jobs.threads());
    jobs.run_in_slots(count, [&](std::size_t k, std::size_t slot) {
        if (!walks[slot])
            walks[slot] = std::make_unique<UpperWalk>(table, list, threshold, jobs.threads(), &jobs);
        walks[slot]->run(tasks ? tasks[k].task : plain[k]);
        jobs.advance(1);
    });
    jobs.run(walks.size(), [&](std::size_t slot) {
        if (walks[slot])
            walks[slot]->flush();
    });
    ExactSum sum;
    for (const auto &w : walks)
        if (w)
            sum.add(w->sum());
    return sum;
}

}

// The leaves below a node of the walk, with the walk's own products and
// tests, their weight products added to `sum` exactly: what an upper walk
// of a split at nlevels adds.
void add_leaves(const LevelTable &table, float threshold, std::size_t level, double valueprod, double weightprod,
                ExactSum &sum)
{
    const std::size_t first = static_cast<std::size_t>(table.offsets()[level]);
    const double *values = table.values().data() + first, *weights = table.weights().data() + first;
    const int32_t count = table.counts()[level];
    if (level + 1 == table.counts().size()) {
        for (int32_t i = 0; i < count && passes(values[i] * valueprod, threshold); ++i)
            sum.add_product(weights[i], weightprod);
        return;
    }
    const double bound = table.bounds()[level + 1];
    for (int32_t i = 0; i < count; ++i) {
        const double q = valueprod * values[i];
        if (!passes(q * bound, threshold))
            break;
        add_leaves(table, threshold, level + 1, q, weights[i] * weightprod, sum);
    }
}

// A table of few nodes, met at nlevels as its plan meets it: each
// threshold's leaves summed one by one on the calling thread, with no
// plan, list or thread to set up.
std::vector<double> few_leaves(const LevelTable &table, const std::vector<double> &thresholds,
                               const Options &options)
{
    refuse_raw(table);
    issue(options, precision_warnings(table, thresholds));
    RoundToNearest nearest;
    std::vector<double> sums;
    for (double threshold : thresholds) {
        if (std::isnan(threshold)) {
            sums.push_back(threshold);
            continue;
        }
        ExactSum sum;
        add_leaves(table, static_cast<float>(threshold), 0, 1.0, 1.0, sum);
        sums.push_back(sum.value());
    }
    if (options.progress)
        options.progress(thresholds.size(), thresholds.size());
    return sums;
}

std::vector<double> meet(const LevelTable &table, const std::vector<double> &thresholds, const Options &options)
{
    const bool shortcut = options.least_leaves_per_task > 0;
    if (shortcut && few_nodes_only(table))
        return few_leaves(table, thresholds, options);
    RoundToNearest nearest;
    const unsigned threads = thread_count(options.threads);
    Jobs jobs(options, 0);
    std::size_t limit = options.memory_limit;
    std::string cause;
    MeetPlan plan = MeetPlanning::make(table, thresholds, threads, limit, shortcut, &jobs);
    std::vector<LowerList> lists;
    // A list that this process cannot allocate moves the split as a list
    // over the limit does, with a limit just below it.
    for (;;) {
        std::size_t units = plan.tasks().size();
        for (const ListParams &params : plan.lists())
            units += list_units(table, params, threads);
        jobs.set_total(units);
        try {
            lists.clear();
            for (const ListParams &params : plan.lists())
                lists.push_back(build_list(table, params, list_limit(limit), jobs));
            break;
        } catch (const unallocated_list &e) {
            lists.clear();
            limit = std::min(list_limit(limit), e.bytes() - 1);
            cause = "this process's room for lists, less than the " + bytes_of(e.bytes()) +
                    " it could not allocate for one,";
            plan = MeetPlanning::make(table, thresholds, threads, limit, shortcut, &jobs, cause);
        }
    }
    issue(options, plan.warnings());
    // The plan's tasks come threshold by threshold.
    std::vector<double> sums(thresholds.size(), 0.0);
    const std::vector<MeetTask> &tasks = plan.tasks();
    for (std::size_t first = 0; first < tasks.size();) {
        std::size_t end = first;
        while (end < tasks.size() && tasks[end].threshold == tasks[first].threshold)
            ++end;
        const MeetTask &t = tasks[first];
        sums[t.threshold] = sum_tasks(table, lists[t.list].data(), thresholds[t.threshold], &tasks[first],
                                      nullptr, end - first, jobs)
                                .value();
        first = end;
    }
    for (std::size_t k = 0; k < thresholds.size(); ++k)
        if (std::isnan(thresholds[k]))
            sums[k] = thresholds[k];
    jobs.finish();
    return sums;
}

}

ExactSum run_meet_tasks(const LevelTable &table, const LowerList &list, double threshold, const Task *tasks,
                        std::size_t count, const Options &options)
{
    using namespace detail;
    refuse_raw(table);
    RoundToNearest nearest;
    check_list(table, list.data(), boundary_of(threshold));
    for (std::size_t k = 0; k < count; ++k)
        check_meet_task(table, list.data(), tasks[k]);
    Jobs jobs(options, count);
    const ExactSum sum = sum_tasks(table, list.data(), threshold, nullptr, tasks, count, jobs);
    jobs.finish();
    return sum;
}

}
