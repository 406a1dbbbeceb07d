// The call front: every route into the methods, each call prepared once for the method that answers it.
#include "layer/front.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "bounds/bounds.h"
#include "layer/automatic.h"
#include "layer/text.h"
#include "layer/warnings.h"

namespace tarvolo::detail {

namespace {

// Each method's memory limit left 0 taken from memory_limit, which no
// method reads itself.
Options with_own_limits(const Options &options)
{
    Options out = options;
    for (std::size_t *limit : {&out.meet_list_bytes, &out.merge_state_bytes, &out.bounds_window_bytes})
        if (*limit == 0)
            *limit = options.memory_limit;
    out.memory_limit = 0;
    return out;
}

}

Options resolved(const LevelTable &table, const Options &options)
{
    if (!(options.least_leaves_per_task >= 0))
        throw input_error("least_leaves_per_task must be a number of leaves, at least 0: it is " +
                          number(options.least_leaves_per_task));
    Options out = with_own_limits(options);
    if (out.comparison == Comparison::automatic)
        out.comparison = table.built() ? Comparison::exact : Comparison::single;
    return out;
}

namespace {

// The thresholds a method receives: those of a built table that are not
// NaN (each of which gives NaN, the threshold's own), all of a raw one,
// whose walk gives the module's 0; and where each stands among all (none
// listed where all are answered, the common case, which copies nothing).
struct Answered {
    const std::vector<Threshold> &all;
    std::vector<Threshold> kept;
    std::vector<std::size_t> at;
    bool every = true;
    const std::vector<Threshold> &thresholds() const { return every ? all : kept; }
};

Answered answered(const std::vector<Threshold> &thresholds)
{
    Answered out{thresholds, {}, {}, true};
    if (std::none_of(thresholds.begin(), thresholds.end(), [](const Threshold &t) { return std::isnan(t.value); }))
        return out;
    out.every = false;
    for (std::size_t k = 0; k < thresholds.size(); ++k)
        if (!std::isnan(thresholds[k].value)) {
            out.kept.push_back(thresholds[k]);
            out.at.push_back(k);
        }
    return out;
}

Answered answered(const LevelTable &table, const std::vector<Threshold> &thresholds)
{
    return table.built() ? answered(thresholds) : Answered{thresholds, {}, {}, true};
}

// The sums of all thresholds from those of the answered ones.
std::vector<double> with_nans(const std::vector<Threshold> &all, const Answered &a, std::vector<double> sums)
{
    if (a.every)
        return sums;
    std::vector<double> out;
    for (const Threshold &t : all)
        out.push_back(t.value);  // NaN where no sum replaces it
    for (std::size_t k = 0; k < a.at.size(); ++k)
        out[a.at[k]] = sums[k];
    return out;
}

// What the event warns of: the single-precision test's thresholds beyond
// binary32's normal range, the exact comparison's underflowed thresholds.
std::vector<Warning> event_warnings(const LevelTable &table, const std::vector<Threshold> &thresholds,
                                    const Event &event)
{
    return event.comparison == Comparison::exact ? underflow_warnings(table, thresholds, event.comparison)
                                                 : precision_warnings(table, thresholds);
}

// The row of a method that is no automatic choice, checked against the
// table and the event.
const MethodRow &checked_row(Method method, const LevelTable &table, const Event &event)
{
    const MethodRow &row = row_of(method);
    check_answers(row, event);
    check_takes(row, table, row.title);
    return row;
}

// A folded plan's sums with the NaN thresholds put back.
class WithNans : public MethodPlan {
public:
    WithNans(std::shared_ptr<const MethodPlan> inner, std::vector<Threshold> all, std::vector<std::size_t> at)
        : inner_(std::move(inner)), all_(std::move(all)), at_(std::move(at))
    {
    }
    std::vector<double> fold(std::vector<ByteReader> &results) const override
    {
        return with_nans(all_, {all_, {}, at_, false}, inner_->fold(results));
    }

private:
    std::shared_ptr<const MethodPlan> inner_;
    std::vector<Threshold> all_;
    std::vector<std::size_t> at_;
};

}

Method method_for(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &resolved)
{
    if (resolved.method != Method::automatic) {
        checked_row(resolved.method, table, event_of(resolved));
        return resolved.method;
    }
    const Method chosen = choose_method(table, answered(table, thresholds).thresholds(), resolved).method;
    checked_row(chosen, table, event_of(resolved));
    return chosen;
}

std::vector<double> sums_of(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options)
{
    Options o = resolved(table, options);
    const Event event = event_of(o);
    const MethodRow *row = o.method == Method::automatic ? nullptr : &checked_row(o.method, table, event);
    issue(o, event_warnings(table, thresholds, event));
    const Answered a = answered(table, thresholds);
    if (!row) {
        Choice choice = choose_method(table, a.thresholds(), o);
        if (choice.sums)
            return with_nans(thresholds, a, std::move(*choice.sums));
        o.method = choice.method;
        row = &checked_row(o.method, table, event);
    }
    return with_nans(thresholds, a,
                     run_as(*row, o, [&](Runner &runner) { return row->sums(table, a.thresholds(), o, runner); }));
}

PlannedSum planned_sum(const LevelTable &table, const std::vector<double> &thresholds, const Options &options,
                       const Workers &workers, Method &method)
{
    Options o = resolved(table, options);
    const std::vector<Threshold> all = thresholds_of(thresholds);
    // Refused as prodsum refuses it, before any planning; Method::automatic
    // is planned as the method it stands for, as prodsum sums it.
    o.method = method = method_for(table, all, o);
    const MethodRow &row = row_of(method);
    const Answered a = answered(table, all);
    PlannedSum planned =
        run_as(row, o, [&](Runner &runner) { return row.plan(table, a.thresholds(), o, workers, runner.jobs()); });
    std::vector<Warning> warnings = event_warnings(table, all, event_of(o));
    warnings.insert(warnings.end(), planned.warnings.begin(), planned.warnings.end());
    planned.warnings = std::move(warnings);
    if (!a.every)
        planned.method = std::make_shared<WithNans>(std::move(planned.method), all, a.at);
    return planned;
}

std::optional<std::vector<double>> merge_trial(const LevelTable &table, const std::vector<Threshold> &thresholds,
                                               const Options &options, std::size_t budget)
{
    Options o = resolved(table, options);
    o.method = Method::merge;
    const MethodRow &row = checked_row(Method::merge, table, event_of(o));
    return run_as(row, o, [&](Runner &runner) { return merge_sums_within(table, thresholds, o, budget, runner.jobs()); });
}

namespace {

void check_rtol(double rtol)
{
    if (!(rtol > 0 && rtol < 1))
        throw input_error("rtol must lie in (0, 1): it is " + number(rtol));
}

// The bounds of all thresholds from those of the answered ones: a NaN
// threshold's are the NaN itself.
Bounds bounds_with_nans(const std::vector<Threshold> &all, const Answered &a, Bounds b)
{
    if (a.every)
        return b;
    Bounds out;
    for (const Threshold &t : all) {
        out.lower.push_back(t.value);
        out.upper.push_back(t.value);
        out.converged.push_back(1);
    }
    for (std::size_t k = 0; k < a.at.size(); ++k) {
        out.lower[a.at[k]] = b.lower[k];
        out.upper[a.at[k]] = b.upper[k];
        out.converged[a.at[k]] = b.converged[k];
    }
    return out;
}

}

Bounds certified_bounds(const LevelTable &table, const std::vector<Threshold> &thresholds, double rtol, const Options &options)
{
    const Options o = resolved(table, options);
    const MethodRow &row = route_row("bounds");
    check_takes(row, table, "prodsum_bounds");
    check_rtol(rtol);
    issue(o, event_warnings(table, thresholds, event_of(o)));
    const Answered a = answered(table, thresholds);
    Bounds b = run_as(row, o, [&](Runner &runner) { return prodsum_bounds(table, a.thresholds(), rtol, o, runner.jobs()); });
    return bounds_with_nans(thresholds, a, std::move(b));
}

Bounds certified_bounds(const ScoreTable &table, const std::vector<double> &thresholds, double rtol,
                        const Options &options, const ScoreOptions &score_options)
{
    const Options o = with_own_limits(options);
    if (o.comparison == Comparison::single)
        throw input_error("score tables compare sums exactly: Comparison::single is for products of level tables");
    if (!std::isfinite(score_options.atol) || score_options.atol < 0)
        throw input_error("atol is " + number(score_options.atol) + "; it must be finite and at least 0");
    check_rtol(rtol);
    // Score tables hold their items as given, like built tables: NaN
    // thresholds are taken out.
    const std::vector<Threshold> all = thresholds_of(thresholds);
    const Answered a = answered(all);
    std::vector<double> kept;
    for (const Threshold &t : a.thresholds())
        kept.push_back(t.value);
    const MethodRow &row = route_row("bounds");
    Bounds b = run_as(row, o, [&](Runner &runner) { return prodsum_bounds(table, kept, rtol, o, score_options, runner.jobs()); });
    return bounds_with_nans(all, a, std::move(b));
}

}

namespace tarvolo {

std::vector<double> prodsum(const LevelTable &table, const std::vector<double> &thresholds, const Options &options)
{
    return detail::sums_of(table, detail::thresholds_of(thresholds), options);
}

double prodsum(const LevelTable &table, double threshold, const Options &options)
{
    return prodsum(table, std::vector<double>{threshold}, options).front();
}

Method chosen_method(const LevelTable &table, const std::vector<double> &thresholds, const Options &options)
{
    return detail::method_for(table, detail::thresholds_of(thresholds), detail::resolved(table, options));
}

Bounds prodsum_bounds(const LevelTable &table, const std::vector<double> &thresholds, double rtol,
                      const Options &options)
{
    return detail::certified_bounds(table, detail::thresholds_of(thresholds), rtol, options);
}

Bounds prodsum_bounds(const ScoreTable &table, const std::vector<double> &thresholds, double rtol,
                      const Options &options, const ScoreOptions &score_options)
{
    return detail::certified_bounds(table, thresholds, rtol, options, score_options);
}

Distribution distribution(const LevelTable &table, const Options &options)
{
    const Options o = detail::resolved(table, options);
    const detail::MethodRow &row = detail::row_of(Method::merge);
    detail::check_takes(row, table, "the distribution");
    return detail::run_as(row, o, [&](detail::Runner &runner) { return detail::merge_distribution(table, o, runner.jobs()); });
}

}
