// tarvolo._core: the C++ layer's tables, sums, distributions, bounds, plans, workers, p-values and checked routines, for Python.
//
// Arrays arrive from tarvolo's Python side already converted to contiguous
// float64 and int32, and options as the layer's enums; this file only
// moves them in and out of the layer, releases the GIL while the layer
// works, turns its exceptions into Python ones and hands its warnings back
// for the Python side to issue.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tarvolo/scores.hpp"
#include "tarvolo/tarvolo.hpp"

namespace py = pybind11;

namespace {

using DoubleArray = py::array_t<double, py::array::c_style>;
using IntArray = py::array_t<int32_t, py::array::c_style>;

// A level table, built from items; a pickled one is restored from its
// arrays.
struct Table {
    tarvolo::LevelTable table;
};

tarvolo::Doubles view(const DoubleArray &a)
{
    return {a.data(), static_cast<std::size_t>(a.size())};
}

tarvolo::Int32s view(const IntArray &a)
{
    return {a.data(), static_cast<std::size_t>(a.size())};
}

std::vector<double> doubles(const DoubleArray &a)
{
    return std::vector<double>(a.data(), a.data() + a.size());
}

std::vector<int32_t> ints(const IntArray &a)
{
    return std::vector<int32_t>(a.data(), a.data() + a.size());
}

template <typename T>
py::array_t<T> copy_out(const std::vector<T> &v)
{
    py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
    if (!v.empty())
        std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    return a;
}

// A read-only array over memory that `owner` keeps alive.
template <typename T>
py::array_t<T> read_only(const std::vector<T> &v, py::handle owner)
{
    py::array_t<T> a = v.empty() ? copy_out(v)
                                 : py::array_t<T>(static_cast<py::ssize_t>(v.size()), v.data(), owner);
    a.attr("flags").attr("writeable") = false;
    return a;
}

py::bytes bytes_of(const std::vector<unsigned char> &v)
{
    return py::bytes(reinterpret_cast<const char *>(v.data()), v.size());
}

std::vector<unsigned char> bytes_in(const py::bytes &b)
{
    const std::string_view s = b;
    return std::vector<unsigned char>(s.begin(), s.end());
}

// The layer's refusal of `call()`, said as ValueError with `where` before
// its words, for refusals whose words do not say which argument they
// concern.
template <typename F>
auto refused_as(const std::string &where, F call)
{
    try {
        return call();
    } catch (const tarvolo::input_error &e) {
        throw py::value_error(where + e.what());
    }
}

// A message of the layer in Python's terms: the C++ names of the methods
// and options (Method::meet, ScoreOptions::log) as the keyword arguments
// that choose them (method='meet', log=True).
std::string python_terms(std::string message)
{
    static const char *const names[][2] = {{"Method::walk", "method='walk'"},
                                           {"Method::meet", "method='meet'"},
                                           {"Method::merge", "method='merge'"},
                                           {"Method::automatic", "method='auto'"},
                                           {"ScoreOptions::log", "log=True"}};
    for (const auto &name : names) {
        const std::string from = name[0], to = name[1];
        for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size()))
            message.replace(at, from.size(), to);
    }
    return message;
}

// The Python exception of each kind of the layer's errors.
PyObject *python_exception(tarvolo::ErrorKind kind)
{
    switch (kind) {
    case tarvolo::ErrorKind::memory:
        return PyExc_MemoryError;
    case tarvolo::ErrorKind::cancelled:
        return PyExc_RuntimeError;
    case tarvolo::ErrorKind::input:
    case tarvolo::ErrorKind::observed_pvalue:
    case tarvolo::ErrorKind::null_pvalue:
    case tarvolo::ErrorKind::probability:
    case tarvolo::ErrorKind::weight:
    case tarvolo::ErrorKind::wire:
        break;
    }
    return PyExc_ValueError;
}

// What a progress callback met that must reach Python once the layer's
// call is over: a pending signal's exception (KeyboardInterrupt from
// Ctrl-C) or one that the Python callable raised.
class Reporter {
public:
    explicit Reporter(py::object report) : report_(std::move(report)) {}

    // Called by the layer on the calling thread, with the GIL released.
    bool operator()(std::size_t done, std::size_t total)
    {
        py::gil_scoped_acquire gil;
        if (pending_)
            return false;
        try {
            if (PyErr_CheckSignals() != 0)
                throw py::error_already_set();
            if (!report_.is_none())
                report_(done, total);
        } catch (py::error_already_set &e) {
            pending_.emplace(std::move(e));
            return false;
        }
        return true;
    }

    // With the GIL held.
    void raise_pending()
    {
        if (pending_) {
            py::error_already_set e = std::move(*pending_);
            pending_.reset();
            throw e;
        }
    }

    bool pending() const { return pending_.has_value(); }

private:
    py::object report_;
    std::optional<py::error_already_set> pending_;
};

// The layer's warnings as Python takes them: (kind, message) each, for
// tarvolo's Python side to issue as warnings of their own categories.
using WarningTuple = std::tuple<tarvolo::Warning::Kind, std::string>;

std::vector<WarningTuple> warning_tuples(const std::vector<tarvolo::Warning> &warnings)
{
    std::vector<WarningTuple> out;
    for (const tarvolo::Warning &w : warnings)
        out.emplace_back(w.kind, python_terms(w.message));
    return out;
}

// The options of a sum: its method, its event and the memory limit of
// whichever method keeps lists or states (0: as on every machine).
void set_sum(tarvolo::Options &options, tarvolo::Method method, tarvolo::Tail tail, tarvolo::Comparison comparison,
             std::size_t memory_limit)
{
    options.method = method;
    options.tail = tail;
    options.comparison = comparison;
    options.memory_limit = memory_limit;
}

// The run control of one call, with progress always reported to `reporter`
// (so that Ctrl-C is seen during every call) and warnings kept in
// `warnings` (the layer gives them with the GIL released: only kept, for
// Python to issue); each call sets the rest of `options` that it takes.
// The layer reads `reporter` and `warnings` through references.
struct CallOptions {
    CallOptions(py::object report, unsigned threads) : reporter(std::move(report))
    {
        options.threads = threads;
        options.progress = [this](std::size_t done, std::size_t total) { return reporter(done, total); };
        options.warning = [this](const tarvolo::Warning &w) { warnings.push_back(w); };
    }
    CallOptions(const CallOptions &) = delete;
    CallOptions &operator=(const CallOptions &) = delete;

    // call() with the GIL released; a cancellation that the reporter
    // caused becomes its pending exception, raised here, as is a signal
    // seen at the end of the call, after its last report.
    template <typename F>
    auto run(F call)
    {
        std::optional<decltype(call())> result;
        try {
            py::gil_scoped_release release;
            result.emplace(call());
        } catch (const tarvolo::cancelled &) {
            if (!reporter.pending())
                throw;
        }
        reporter.raise_pending();
        return std::move(*result);
    }

    Reporter reporter;
    tarvolo::Options options;
    std::vector<tarvolo::Warning> warnings;
};

// The arrays stay alive in the argument lists while the layer copies them.
Table build(const std::vector<DoubleArray> &values, const std::vector<DoubleArray> &weights)
{
    std::vector<tarvolo::Doubles> v, w;
    for (const DoubleArray &a : values)
        v.push_back(view(a));
    for (const DoubleArray &a : weights)
        w.push_back(view(a));
    py::gil_scoped_release release;
    return {tarvolo::LevelTable::build(v, w)};
}

// A pickled table: its arrays, from which the layer restores it.
py::tuple table_state(const Table &t)
{
    return py::make_tuple(copy_out(t.table.counts()), copy_out(t.table.values()), copy_out(t.table.weights()),
                          copy_out(t.table.bounds()));
}

Table restore_table(const py::tuple &state)
{
    if (state.size() != 4)
        throw py::value_error("a pickled table has 4 parts, not " + std::to_string(state.size()));
    const auto counts = state[0].cast<IntArray>();
    const auto values = state[1].cast<DoubleArray>(), weights = state[2].cast<DoubleArray>(),
               bounds = state[3].cast<DoubleArray>();
    return refused_as("a pickled built table: ", [&] {
        py::gil_scoped_release release;
        return Table{tarvolo::LevelTable::restore(view(counts), view(values), view(weights), view(bounds))};
    });
}

// The sums, and the warnings that the layer gave for them.
std::tuple<py::array_t<double>, std::vector<WarningTuple>>
prodsum(const Table &t, const DoubleArray &thresholds, unsigned threads, py::object report, tarvolo::Method method,
        tarvolo::Tail tail, tarvolo::Comparison comparison, std::size_t memory_limit)
{
    const std::vector<double> ts = doubles(thresholds);
    CallOptions call(std::move(report), threads);
    set_sum(call.options, method, tail, comparison, memory_limit);
    const std::vector<double> sums = call.run([&] { return tarvolo::prodsum(t.table, ts, call.options); });
    return {copy_out(sums), warning_tuples(call.warnings)};
}

// The method that `method` stands for on this table, thresholds and event.
tarvolo::Method chosen_method(const Table &t, const DoubleArray &thresholds, tarvolo::Method method,
                              tarvolo::Tail tail, tarvolo::Comparison comparison, std::size_t memory_limit)
{
    const std::vector<double> ts = doubles(thresholds);
    tarvolo::Options options;
    set_sum(options, method, tail, comparison, memory_limit);
    py::gil_scoped_release release;
    return tarvolo::chosen_method(t.table, ts, options);
}

// The product's distribution as (products, weights).
std::tuple<py::array_t<double>, py::array_t<double>> distribution(const Table &t, unsigned threads,
                                                                  py::object report, std::size_t memory_limit)
{
    CallOptions call(std::move(report), threads);
    call.options.merge_state_bytes = memory_limit;
    const tarvolo::Distribution d = call.run([&] { return tarvolo::distribution(t.table, call.options); });
    return {copy_out(d.products), copy_out(d.weights)};
}

// A score table, built from items.
struct Scores {
    tarvolo::ScoreTable table;
};

Scores build_scores(const std::vector<DoubleArray> &scores, const std::vector<DoubleArray> &weights)
{
    std::vector<tarvolo::Doubles> s, w;
    for (const DoubleArray &a : scores)
        s.push_back(view(a));
    for (const DoubleArray &a : weights)
        w.push_back(view(a));
    py::gil_scoped_release release;
    return {tarvolo::ScoreTable::build(s, w)};
}

// A score table's sums (their logarithms where `log`), and the warnings
// that the layer gave for them.
std::tuple<py::array_t<double>, std::vector<WarningTuple>>
score_prodsum(const Scores &t, const DoubleArray &thresholds, unsigned threads, py::object report,
              tarvolo::Method method, tarvolo::Tail tail, double atol, bool log, std::size_t memory_limit)
{
    const std::vector<double> ts = doubles(thresholds);
    CallOptions call(std::move(report), threads);
    set_sum(call.options, method, tail, tarvolo::Comparison::exact, memory_limit);
    const std::vector<double> sums =
        call.run([&] { return tarvolo::prodsum(t.table, ts, call.options, tarvolo::ScoreOptions{atol, log}); });
    return {copy_out(sums), warning_tuples(call.warnings)};
}

// A pickled score table: its arrays and its digest, from which the layer
// restores it, refusing arrays that are not those of the digest.
py::tuple score_state(const Scores &t)
{
    return py::make_tuple(copy_out(std::vector<uint64_t>(t.table.offsets().begin(), t.table.offsets().end())),
                          copy_out(t.table.scores()), copy_out(t.table.weights()), t.table.digest());
}

Scores restore_scores(const py::tuple &state)
{
    if (state.size() != 4)
        throw py::value_error("a pickled score table has 4 parts, not " + std::to_string(state.size()));
    const auto offsets = state[0].cast<py::array_t<uint64_t, py::array::c_style>>();
    const auto scores = state[1].cast<DoubleArray>(), weights = state[2].cast<DoubleArray>();
    const std::string digest = state[3].cast<std::string>();
    const std::vector<std::size_t> at(offsets.data(), offsets.data() + offsets.size());
    return refused_as("a pickled score table: ", [&] {
        py::gil_scoped_release release;
        return Scores{tarvolo::ScoreTable::restore(at, view(scores), view(weights), digest)};
    });
}

tarvolo::Method score_chosen_method(const Scores &t, const DoubleArray &thresholds, tarvolo::Method method,
                                    tarvolo::Tail tail, std::size_t memory_limit)
{
    const std::vector<double> ts = doubles(thresholds);
    tarvolo::Options options;
    set_sum(options, method, tail, tarvolo::Comparison::exact, memory_limit);
    py::gil_scoped_release release;
    return tarvolo::chosen_method(t.table, ts, options);
}

// The score's distribution as (scores, weights, parts_first, parts), and
// the warnings that the layer gave for it.
std::tuple<py::array_t<double>, py::array_t<double>, py::array_t<std::size_t>, py::array_t<double>,
           std::vector<WarningTuple>>
score_distribution(const Scores &t, unsigned threads, py::object report, bool log, std::size_t memory_limit)
{
    CallOptions call(std::move(report), threads);
    call.options.memory_limit = memory_limit;
    const tarvolo::ScoreDistribution d = call.run(
        [&] { return tarvolo::distribution(t.table, call.options, tarvolo::ScoreOptions{0, log}); });
    return {copy_out(d.scores), copy_out(d.weights), copy_out(d.parts_first), copy_out(d.parts),
            warning_tuples(call.warnings)};
}

// A distribution's probabilities from its weights (logarithms where
// `log`): (total, log_total, pmf, cdf, sf, log_pmf, log_cdf, log_sf), and
// the warnings that the layer gave for them.
py::tuple distribution_tails(const DoubleArray &weights, bool log)
{
    std::vector<tarvolo::Warning> warnings;
    tarvolo::DistributionTails t;
    {
        py::gil_scoped_release release;
        t = tarvolo::distribution_tails(view(weights), log,
                                        [&warnings](const tarvolo::Warning &w) { warnings.push_back(w); });
    }
    return py::make_tuple(t.total, t.log_total, copy_out(t.pmf), copy_out(t.cdf), copy_out(t.sf),
                          copy_out(t.log_pmf), copy_out(t.log_cdf), copy_out(t.log_sf), warning_tuples(warnings));
}

// (mean, var) of a distribution's weights over its support.
std::tuple<double, double> distribution_moments(const DoubleArray &support, const DoubleArray &weights, bool log)
{
    py::gil_scoped_release release;
    const tarvolo::DistributionMoments m = tarvolo::distribution_moments(view(support), view(weights), log);
    return {m.mean, m.var};
}

// Certified bounds as (lower, upper, converged), and the warnings that the
// layer gave for them.
using BoundsTuple = std::tuple<py::array_t<double>, py::array_t<double>, py::array_t<bool>, std::vector<WarningTuple>>;

BoundsTuple bounds_tuple(const tarvolo::Bounds &b, const CallOptions &call)
{
    py::array_t<bool> converged(static_cast<py::ssize_t>(b.converged.size()));
    for (std::size_t i = 0; i < b.converged.size(); ++i)
        converged.mutable_data()[i] = b.converged[i] != 0;
    return {copy_out(b.lower), copy_out(b.upper), converged, warning_tuples(call.warnings)};
}

BoundsTuple prodsum_bounds(const Table &t, const DoubleArray &thresholds, double rtol, unsigned threads,
                           py::object report, tarvolo::Tail tail, tarvolo::Comparison comparison,
                           std::size_t memory_limit)
{
    const std::vector<double> ts = doubles(thresholds);
    CallOptions call(std::move(report), threads);
    call.options.tail = tail;
    call.options.comparison = comparison;
    call.options.bounds_window_bytes = memory_limit;
    const tarvolo::Bounds b = call.run([&] { return tarvolo::prodsum_bounds(t.table, ts, rtol, call.options); });
    return bounds_tuple(b, call);
}

// A score table's certified bounds (their logarithms where `log`).
BoundsTuple score_prodsum_bounds(const Scores &t, const DoubleArray &thresholds, double rtol, unsigned threads,
                                 py::object report, tarvolo::Tail tail, double atol, bool log,
                                 std::size_t memory_limit)
{
    const std::vector<double> ts = doubles(thresholds);
    CallOptions call(std::move(report), threads);
    call.options.tail = tail;
    call.options.comparison = tarvolo::Comparison::exact;
    call.options.bounds_window_bytes = memory_limit;
    const tarvolo::Bounds b = call.run(
        [&] { return tarvolo::prodsum_bounds(t.table, ts, rtol, call.options, tarvolo::ScoreOptions{atol, log}); });
    return bounds_tuple(b, call);
}

// A plan of a sum in batches for `workers` workers of `worker_threads`
// threads each; its planning reports progress as prodsum's does.
struct PlanHandle {
    tarvolo::Plan plan;
};

PlanHandle make_plan(const Table &t, const DoubleArray &thresholds, py::object report, tarvolo::Method method,
                     tarvolo::Tail tail, tarvolo::Comparison comparison, std::size_t memory_limit,
                     std::size_t workers, unsigned worker_threads, bool table_in_every_batch)
{
    const std::vector<double> ts = doubles(thresholds);
    CallOptions call(std::move(report), 0);
    set_sum(call.options, method, tail, comparison, memory_limit);
    return {call.run([&] {
        return tarvolo::Plan(t.table, ts, call.options, {workers, worker_threads, table_in_every_batch});
    })};
}

// The same of a score table's sums.
PlanHandle make_score_plan(const Scores &t, const DoubleArray &thresholds, py::object report, tarvolo::Method method,
                           tarvolo::Tail tail, double atol, bool log, std::size_t memory_limit, std::size_t workers,
                           unsigned worker_threads, bool table_in_every_batch)
{
    const std::vector<double> ts = doubles(thresholds);
    CallOptions call(std::move(report), 0);
    set_sum(call.options, method, tail, tarvolo::Comparison::exact, memory_limit);
    return {call.run([&] {
        return tarvolo::Plan(t.table, ts, call.options, tarvolo::ScoreOptions{atol, log},
                             {workers, worker_threads, table_in_every_batch});
    })};
}

// The batches as (bytes, tasks) pairs.
std::vector<std::tuple<py::bytes, std::size_t>> plan_batches(const PlanHandle &p)
{
    std::vector<std::tuple<py::bytes, std::size_t>> out;
    for (const tarvolo::Batch &b : p.plan.batches())
        out.emplace_back(bytes_of(b.bytes), b.tasks);
    return out;
}

py::array_t<double> plan_fold(const PlanHandle &p, const std::vector<py::bytes> &results)
{
    std::vector<std::vector<unsigned char>> images;
    for (const py::bytes &r : results)
        images.push_back(bytes_in(r));
    std::vector<double> sums;
    {
        py::gil_scoped_release release;
        sums = p.plan.fold(images);
    }
    return copy_out(sums);
}

// The sums, and the warnings that only the results tell (a score table's
// sums that doubles do not hold).
std::tuple<py::array_t<double>, std::vector<WarningTuple>> plan_fold_warned(const PlanHandle &p,
                                                                            const std::vector<py::bytes> &results)
{
    std::vector<std::vector<unsigned char>> images;
    for (const py::bytes &r : results)
        images.push_back(bytes_in(r));
    std::vector<double> sums;
    std::vector<tarvolo::Warning> after;
    {
        py::gil_scoped_release release;
        sums = p.plan.fold(images, &after);
    }
    return {copy_out(sums), warning_tuples(after)};
}

// A batch's result, on `threads` threads, with the GIL released: any
// number of Python threads may run batches of one worker at once.  The
// same for a level table's Worker and a score table's ScoreWorker.
template <typename AnyWorker>
py::bytes worker_run(const AnyWorker &w, const py::bytes &batch, unsigned threads)
{
    const std::string_view b = batch;
    tarvolo::Options options;
    options.threads = threads;
    std::vector<unsigned char> result;
    {
        py::gil_scoped_release release;
        result = w.run(reinterpret_cast<const unsigned char *>(b.data()), b.size(), options);
    }
    return bytes_of(result);
}

std::tuple<py::array_t<double>, py::array_t<double>> pvalue_level(const DoubleArray &pmf,
                                                                  tarvolo::Alternative alternative, double tie_rtol)
{
    tarvolo::PvalueLevel level;
    try {
        level = tarvolo::pvalue_level(view(pmf), alternative, tie_rtol);
    } catch (const tarvolo::input_error &e) {
        // A refusal of the tolerance names it; those of the pmf name the
        // outcome at fault, the item.
        if (e.kind() != tarvolo::ErrorKind::probability)
            throw;
        const std::string entry =
            e.item() != tarvolo::input_error::npos ? "[" + std::to_string(e.item()) + "]" : std::string();
        throw py::value_error("pmf" + entry + ": " + e.detail());
    }
    return {copy_out(level.pvalues), copy_out(level.probabilities)};
}

// The combined p-value as (statistic, pvalue, lower, upper, exact,
// method), and the warnings that the layer gave for it.
std::tuple<double, double, double, double, bool, std::string, std::vector<WarningTuple>>
combine_pvalues(const DoubleArray &observed, const std::vector<std::pair<DoubleArray, DoubleArray>> &nulls,
                tarvolo::Combination method, std::optional<DoubleArray> weights, unsigned threads, py::object report,
                std::size_t memory_limit, double tie_rtol, double rtol, double max_seconds)
{
    const std::vector<double> p = doubles(observed);
    std::vector<tarvolo::PvalueLevel> levels;
    for (const auto &[pvalues, probabilities] : nulls)
        levels.push_back({doubles(pvalues), doubles(probabilities)});
    tarvolo::CombineOptions combine;
    combine.method = method;
    if (weights)
        combine.weights = doubles(*weights);
    combine.tie_rtol = tie_rtol;
    combine.rtol = rtol;
    combine.max_seconds = max_seconds;
    // The event and the method are the combination's own: the layer sets them.
    CallOptions call(std::move(report), threads);
    call.options.memory_limit = memory_limit;
    const tarvolo::CombinedPvalue c = call.run([&] {
        try {
            return tarvolo::combine_pvalues(p, levels, call.options, combine);
        } catch (const tarvolo::input_error &e) {
            // The layer's levels are the tests, its items the entries of a
            // test's null; its kind says whether an observed p-value is at
            // fault, or a weight.
            if (e.level() == tarvolo::input_error::npos)
                throw;
            const std::string test = "[" + std::to_string(e.level()) + "]";
            const bool observed = e.kind() == tarvolo::ErrorKind::observed_pvalue;
            const bool weight = e.kind() == tarvolo::ErrorKind::weight;
            const std::string entry =
                e.item() != tarvolo::input_error::npos ? ", entry " + std::to_string(e.item()) : std::string();
            throw py::value_error((observed ? "pvalues" + test : weight ? "weights" + test : "nulls" + test + entry) +
                                  ": " + e.detail());
        }
    });
    return {c.statistic, c.pvalue, c.lower, c.upper, c.exact, c.method, warning_tuples(call.warnings)};
}

double prodrecfunction(double threshold, const DoubleArray &values, const DoubleArray &weights,
                       const IntArray &counts, const DoubleArray &bounds)
{
    const std::vector<int32_t> c = ints(counts);
    py::gil_scoped_release release;
    return tarvolo::checked::prodrecfunction(threshold, view(values), view(weights), c, view(bounds));
}

double recfun(int32_t level, double valueprod, double weightprod, double threshold, const DoubleArray &values,
              const DoubleArray &weights, const IntArray &counts, const IntArray &offsets, const DoubleArray &bounds)
{
    const std::vector<int32_t> c = ints(counts), o = ints(offsets);
    py::gil_scoped_release release;
    return tarvolo::checked::recfun(level, valueprod, weightprod, threshold, view(values), view(weights), c, o,
                                    view(bounds));
}

py::array_t<int32_t> cumsum(const IntArray &x)
{
    const std::vector<int32_t> v = ints(x);
    std::vector<int32_t> out;
    {
        py::gil_scoped_release release;
        out = tarvolo::checked::cumsum(v);
    }
    return copy_out(out);
}

double sum(const DoubleArray &x)
{
    py::gil_scoped_release release;
    return tarvolo::checked::sum(view(x));
}

}

// Objects made by __new__ alone (as pickle makes them, before
// __setstate__) hold no value: any use of one raises TypeError, where
// pybind11 would hand the methods memory that was never constructed.
namespace pybind11::detail {

template <typename T>
struct constructed_caster : type_caster_base<T> {
    bool load(handle src, bool convert)
    {
        const type_info *info = get_type_info(typeid(T));
        if (info != nullptr && src && PyObject_TypeCheck(src.ptr(), info->type)) {
            const value_and_holder v = reinterpret_cast<instance *>(src.ptr())->get_value_and_holder(info, false);
            if (!v || !v.holder_constructed())
                throw type_error(std::string("this ") + info->type->tp_name +
                                 " was never made, only allocated by __new__: make one with tarvolo's functions, "
                                 "or unpickle one");
        }
        return type_caster_base<T>::load(src, convert);
    }
};

template <>
struct type_caster<Table> : constructed_caster<Table> {};
template <>
struct type_caster<Scores> : constructed_caster<Scores> {};
template <>
struct type_caster<PlanHandle> : constructed_caster<PlanHandle> {};
template <>
struct type_caster<tarvolo::Worker> : constructed_caster<tarvolo::Worker> {};
template <>
struct type_caster<tarvolo::ScoreWorker> : constructed_caster<tarvolo::ScoreWorker> {};

}

PYBIND11_MODULE(_core, m)
{
    m.doc() = "The C++ layer of tarvolo; use the tarvolo package, which converts arguments.";

    // The layer's errors by their kinds, with its own words ("level L,
    // item I: ..."): every refusal of input is ValueError, memory that
    // could not be had MemoryError, and a cancelled call, which only a
    // callback that raised causes (its exception is raised instead, see
    // CallOptions::run), RuntimeError.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const tarvolo::input_error &e) {
            PyErr_SetString(python_exception(e.kind()), python_terms(e.what()).c_str());
        } catch (const tarvolo::out_of_memory &e) {
            PyErr_SetString(python_exception(tarvolo::out_of_memory::kind), e.what());
        } catch (const tarvolo::cancelled &e) {
            PyErr_SetString(python_exception(tarvolo::cancelled::kind), e.what());
        }
    });

    py::enum_<tarvolo::Warning::Kind>(m, "WarningKind")
        .value("precision", tarvolo::Warning::Kind::precision)
        .value("memory", tarvolo::Warning::Kind::memory)
        .value("convergence", tarvolo::Warning::Kind::convergence)
        .value("bounds", tarvolo::Warning::Kind::bounds);
    // The methods and the parts of events, by the names the layer gives
    // them, in its order: the package takes exactly these.
    py::enum_<tarvolo::Method> method(m, "Method");
    py::list with_memory;
    for (tarvolo::Method k : tarvolo::methods()) {
        method.value(tarvolo::name_of(k), k);
        if (tarvolo::takes_memory_limit(k))
            with_memory.append(tarvolo::name_of(k));
    }
    m.attr("METHODS_WITH_MEMORY") = py::tuple(with_memory);
    py::enum_<tarvolo::Tail> tail(m, "Tail");
    for (tarvolo::Tail k : tarvolo::tails())
        tail.value(tarvolo::name_of(k), k);
    py::enum_<tarvolo::Comparison> comparison(m, "Comparison");
    for (tarvolo::Comparison k : tarvolo::comparisons())
        comparison.value(tarvolo::name_of(k), k);
    py::enum_<tarvolo::Alternative>(m, "Alternative")
        .value("greater", tarvolo::Alternative::greater)
        .value("less", tarvolo::Alternative::less)
        .value("two_sided", tarvolo::Alternative::two_sided);
    py::enum_<tarvolo::Combination>(m, "Combination")
        .value("fisher", tarvolo::Combination::fisher)
        .value("pearson", tarvolo::Combination::pearson)
        .value("tippett", tarvolo::Combination::tippett)
        .value("stouffer", tarvolo::Combination::stouffer)
        .value("mudholkar_george", tarvolo::Combination::mudholkar_george);

    py::class_<Table>(m, "Table")
        .def_static("build", &build, py::arg("values"), py::arg("weights"))
        .def_property_readonly("nlevels", [](const Table &t) { return t.table.nlevels(); })
        .def_property_readonly("digest", [](const Table &t) { return t.table.digest(); })
        .def_property_readonly("counts",
                               [](py::object self) { return read_only(self.cast<const Table &>().table.counts(), self); })
        .def_property_readonly(
            "offsets", [](py::object self) { return read_only(self.cast<const Table &>().table.offsets(), self); })
        .def_property_readonly("values",
                               [](py::object self) { return read_only(self.cast<const Table &>().table.values(), self); })
        .def_property_readonly(
            "weights", [](py::object self) { return read_only(self.cast<const Table &>().table.weights(), self); })
        .def_property_readonly("bounds",
                               [](py::object self) { return read_only(self.cast<const Table &>().table.bounds(), self); })
        .def(py::pickle(&table_state, &restore_table));

    py::class_<Scores>(m, "ScoreTable")
        .def_static("build", &build_scores, py::arg("scores"), py::arg("weights"))
        .def_property_readonly("nlevels", [](const Scores &t) { return t.table.nlevels(); })
        .def_property_readonly(
            "offsets", [](py::object self) { return read_only(self.cast<const Scores &>().table.offsets(), self); })
        .def_property_readonly("scores",
                               [](py::object self) { return read_only(self.cast<const Scores &>().table.scores(), self); })
        .def_property_readonly(
            "weights", [](py::object self) { return read_only(self.cast<const Scores &>().table.weights(), self); })
        .def_property_readonly("lattice_step", [](const Scores &t) { return t.table.lattice_step(); })
        .def_property_readonly("digest", [](const Scores &t) { return t.table.digest(); })
        .def(py::pickle(&score_state, &restore_scores));

    py::class_<PlanHandle>(m, "Plan")
        .def(py::init(&make_plan), py::arg("table"), py::arg("thresholds").noconvert(), py::arg("report"),
             py::arg("method"), py::arg("tail"), py::arg("comparison"), py::arg("memory_limit"), py::arg("workers"),
             py::arg("worker_threads"), py::arg("table_in_every_batch"))
        .def("batches", &plan_batches)
        .def("warnings", [](const PlanHandle &p) { return warning_tuples(p.plan.warnings()); })
        .def_static("of_scores", &make_score_plan, py::arg("table"), py::arg("thresholds").noconvert(),
                    py::arg("report"), py::arg("method"), py::arg("tail"), py::arg("atol"), py::arg("log"),
                    py::arg("memory_limit"), py::arg("workers"), py::arg("worker_threads"),
                    py::arg("table_in_every_batch"))
        .def("fold", &plan_fold, py::arg("results"))
        .def("fold_warned", &plan_fold_warned, py::arg("results"));

    // A score table's worker keeps nothing between batches: one is made
    // for each.
    py::class_<tarvolo::ScoreWorker>(m, "ScoreWorker")
        .def(py::init([](const Scores &t, std::size_t memory_limit) { return tarvolo::ScoreWorker(t.table, memory_limit); }),
             py::arg("table"), py::arg("memory_limit") = 0)
        .def_property_readonly("digest", [](const tarvolo::ScoreWorker &w) { return w.table().digest(); })
        .def("run", &worker_run<tarvolo::ScoreWorker>, py::arg("batch"), py::arg("threads"));

    // Workers are held by shared pointers: the layer keeps those of
    // Worker.kept for the batches after, which never change them.
    py::class_<tarvolo::Worker, std::shared_ptr<tarvolo::Worker>>(m, "Worker")
        .def(py::init([](const Table &t, std::size_t memory_limit) {
                 return std::make_shared<tarvolo::Worker>(t.table, memory_limit);
             }),
             py::arg("table"), py::arg("memory_limit") = 0)
        .def_static(
            "kept",
            [](const Table &t, std::size_t memory_limit) {
                py::gil_scoped_release release;
                return std::const_pointer_cast<tarvolo::Worker>(tarvolo::Worker::kept(t.table, memory_limit));
            },
            py::arg("table"), py::arg("memory_limit"))
        .def_static("kept_digests", &tarvolo::Worker::kept_digests)
        .def_property_readonly("digest", [](const tarvolo::Worker &w) { return w.table().digest(); })
        .def_property_readonly("memory_limit", &tarvolo::Worker::memory_limit)
        .def("holds", [](const tarvolo::Worker &w, const Table &t) { return w.table().same_as(t.table); },
             py::arg("table"))
        .def("run", &worker_run<tarvolo::Worker>, py::arg("batch"), py::arg("threads"));

    m.def("prodsum", &prodsum, py::arg("table"), py::arg("thresholds").noconvert(), py::arg("threads"),
          py::arg("report"), py::arg("method"), py::arg("tail"), py::arg("comparison"), py::arg("memory_limit"));
    m.def("chosen_method", &chosen_method, py::arg("table"), py::arg("thresholds").noconvert(), py::arg("method"),
          py::arg("tail"), py::arg("comparison"), py::arg("memory_limit"));
    m.def("distribution", &distribution, py::arg("table"), py::arg("threads"), py::arg("report"),
          py::arg("memory_limit"));
    m.def("prodsum_bounds", &prodsum_bounds, py::arg("table"), py::arg("thresholds").noconvert(), py::arg("rtol"),
          py::arg("threads"), py::arg("report"), py::arg("tail"), py::arg("comparison"), py::arg("memory_limit"));
    m.def("score_prodsum", &score_prodsum, py::arg("table"), py::arg("thresholds").noconvert(), py::arg("threads"),
          py::arg("report"), py::arg("method"), py::arg("tail"), py::arg("atol"), py::arg("log"),
          py::arg("memory_limit"));
    m.def("score_prodsum_bounds", &score_prodsum_bounds, py::arg("table"), py::arg("thresholds").noconvert(),
          py::arg("rtol"), py::arg("threads"), py::arg("report"), py::arg("tail"), py::arg("atol"), py::arg("log"),
          py::arg("memory_limit"));
    m.def("score_chosen_method", &score_chosen_method, py::arg("table"), py::arg("thresholds").noconvert(),
          py::arg("method"), py::arg("tail"), py::arg("memory_limit"));
    m.def("score_distribution", &score_distribution, py::arg("table"), py::arg("threads"), py::arg("report"),
          py::arg("log"), py::arg("memory_limit"));
    m.def("distribution_tails", &distribution_tails, py::arg("weights").noconvert(), py::arg("log"));
    m.def("distribution_moments", &distribution_moments, py::arg("support").noconvert(),
          py::arg("weights").noconvert(), py::arg("log"));
    m.attr("DEFAULT_TIE_RTOL") = tarvolo::default_tie_rtol;
    m.attr("PMF_TOTAL_SLACK_PER_OUTCOME") = tarvolo::pmf_total_slack_per_outcome;
    m.def("pvalue_level", &pvalue_level, py::arg("pmf").noconvert(), py::arg("alternative"),
          py::arg("tie_rtol"));
    m.def("combine_pvalues", &combine_pvalues, py::arg("observed").noconvert(), py::arg("nulls"), py::arg("method"),
          py::arg("weights").noconvert(), py::arg("threads"), py::arg("report"), py::arg("memory_limit"),
          py::arg("tie_rtol"), py::arg("rtol"), py::arg("max_seconds"));
    m.def("prodrecfunction", &prodrecfunction, py::arg("threshold"), py::arg("values").noconvert(),
          py::arg("weights").noconvert(), py::arg("counts").noconvert(), py::arg("bounds").noconvert());
    m.def("recfun", &recfun, py::arg("level"), py::arg("valueprod"), py::arg("weightprod"), py::arg("threshold"),
          py::arg("values").noconvert(), py::arg("weights").noconvert(), py::arg("counts").noconvert(),
          py::arg("offsets").noconvert(), py::arg("bounds").noconvert());
    m.def("cumsum", &cumsum, py::arg("x").noconvert());
    m.def("sum", &sum, py::arg("x").noconvert());
    m.def("version", &tarvolo::version);
}
