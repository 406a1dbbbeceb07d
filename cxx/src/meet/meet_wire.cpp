// Meet's batches as bytes: a batch's threshold, its list's parameters and its tasks, and the checks that what a worker reads fits its table.
#include "meet/meet_wire.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "layer/table_internals.h"
#include "layer/walk_size.h"
#include "meet/split.h"

namespace tarvolo::detail {

void write_threshold(ByteWriter &out, const Threshold &t)
{
    out.number(t.value);
    // The flag tells read_threshold whether an exact product follows.
    out.word(t.exact ? 1 : 0);
    if (t.exact)
        t.exact->write(out);
}

// Reads in the order write_threshold writes; the two must change together.
Threshold read_threshold(ByteReader &in)
{
    Threshold t{in.number(), nullptr};
    const uint64_t exact = in.word();
    // Refused before the flag is used, so that no other word passes for "exact".
    if (exact > 1)
        in.fail("a threshold is neither a double nor an exact product");
    if (exact)
        t.exact = std::make_shared<const ExactProduct>(ExactProduct::read(in));
    return t;
}

void write_params(ByteWriter &out, const ListParams &params)
{
    out.signed_word(params.split);
    out.word(params.everything ? 1 : 0);
    write_event(out, {params.tail, params.comparison});
    out.number(params.bound.m);
    out.signed_word(params.bound.e);
}

ListParams read_params(ByteReader &in, const LevelTable &table)
{
    ListParams params;
    const int64_t split = in.signed_word();
    // Checked while still 64 bits wide, as narrowing first could turn 2^32 + 3 into level 3. A
    // split equal to nlevels is valid and means no level is listed.
    if (split < 0 || split > table.nlevels())
        in.fail("its split is not a level of its table");
    params.split = static_cast<int32_t>(split);
    const uint64_t everything = in.word();
    if (everything > 1)
        in.fail("its list's kind is unknown");
    params.everything = everything != 0;
    const Event event = read_event(in);
    params.tail = event.tail;
    params.comparison = event.comparison;
    params.bound.m = in.number();
    params.bound.e = in.signed_word();
    // Written as a negated condition so that a NaN, for which every comparison is false, is
    // refused too.
    if (!(params.bound.m == 0 || (params.bound.m >= 1 && params.bound.m < 2)))
        in.fail("its list's bound is not a scaled number");
    // One form for 0 matters because check_serves may compare bounds by mantissa and exponent.
    params.bound = normalized(params.bound.m, params.bound.e);  // 0 in its one form
    return params;
}

void write_task(ByteWriter &out, const UpperNode &task)
{
    out.signed_word(task.level);
    out.number(task.valueprod);
    out.number(task.value.m);
    out.signed_word(task.value.e);
    out.number(task.weightprod);
    out.word(task.path);
}

UpperNode read_task(ByteReader &in)
{
    UpperNode task;
    // Without a table here, only the fit into 32 bits is checked. Whether the level suits the
    // table and split is left to check_meet_task.
    const int64_t level = in.signed_word();
    if (level < INT32_MIN || level > INT32_MAX)
        in.fail("a task names no level of its table");
    task.level = static_cast<int32_t>(level);
    task.valueprod = in.number();
    task.value.m = in.number();
    task.value.e = in.signed_word();
    task.value = normalized(task.value.m, task.value.e);  // 0 in its one form; check_meet_task checks the rest
    task.weightprod = in.number();
    task.path = in.word();
    return task;
}

// Compares the list's levels with the table's from the split down: counts, values and weights.
// With 5 levels and a split of 3 the list must have 2, its level 0 matching the table's level 3.
void check_list(const LevelTable &table, const LowerList &list)
{
    const std::size_t split = static_cast<std::size_t>(list.params.split);
    // The split is compared with the table's size before the subtraction, which is unsigned and
    // would wrap round for a larger split.
    bool same = list.nlevels == table.nlevels() && split <= table.counts().size() &&
                list.counts.size() == table.counts().size() - split;
    for (std::size_t j = 0; same && j < list.counts.size(); ++j) {
        const std::size_t first = static_cast<std::size_t>(table.offsets()[split + j]);
        const std::size_t count = static_cast<std::size_t>(list.counts[j]);
        // The counts are compared first, so that the value and weight ranges, measured by the
        // list's count, do not run past the table's level.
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
}

// Derives from the threshold what its list would need and compares that with what params promise,
// by the same list_bound that planning uses.
void check_serves(const LevelTable &table, const ListParams &params, const Threshold &threshold, const Event &event)
{
    const Passing p = passing(threshold, event);
    // A split at nlevels lists nothing, and serves every threshold.
    if (p.kind == Passing::nothing || params.split == table.nlevels())
        return;
    // A list with a core serves the thresholds of its own bound alone; one
    // without (the upper tail's by the single-precision test), those of
    // its bound or a tighter one.
    const auto within = [&](const Scaled &bound) {
        const Scaled &b = params.bound;
        // In the upper tail's case a list bound of 4 serves a threshold whose bound is 8, but not
        // one at 2, whose combinations between 2 and 4 it may lack. Where sure parts are taken
        // whole, even a looser list would not do, so mantissa and exponent must both match.
        return takes_sure_parts_whole(event.tail, event.comparison) ? bound.m == b.m && bound.e == b.e
                                                                    : at_least(bound, b);
    };
    // The kinds must agree both ways: a list of everything serves only a threshold that everything
    // passes. The bound is looked at only where the threshold has one to compare.
    const bool serves = params.tail == event.tail && params.comparison == event.comparison &&
                        (p.kind == Passing::everything) == params.everything &&
                        (p.kind != Passing::beyond || within(list_bound(threshold, p, event)));
    if (!serves)
        throw input_error("the list does not hold every lower combination that can pass this threshold");
}

void check_meet_task(const LevelTable &table, const ListParams &params, const UpperNode &task)
{
    check_task_level(table, task.level);
    // The same depth that expand_upper keeps to: with 5 levels and a split of 5, a task at level 4
    // is the deepest allowed.
    if (task.level > std::min(params.split, table.nlevels() - 1))
        throw input_error("a meet task at level " + std::to_string(task.level) +
                          " lies below the list's split at level " + std::to_string(params.split));
    // A product of 0 has no exponent to judge, so only others are held to the range that products
    // of values can reach.
    if (task.value.m != 0 && !within_products(task.value))
        throw input_error("a meet task's product is no product of values");
    // Exact tasks carry a path that numbers combinations of the first path_levels levels only, the
    // limit upper_tasks sets when it cuts them.
    if (params.comparison == Comparison::exact && task.level > path_levels(table, params.split))
        throw input_error("a meet task at level " + std::to_string(task.level) +
                          " lies below the levels whose combinations its path numbers");
}

}
