// tarvolo._core: the C++ layer's tables, walks, meets, plans and checked routines, for Python.
//
// Arrays arrive from tarvolo's Python side already converted to contiguous
// float64 and int32; this file only moves them in and out of the layer,
// releases the GIL while the layer works, turns its exceptions into Python
// ones and hands its warnings back for the Python side to issue.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tarvolo/tarvolo.hpp"

namespace py = pybind11;

namespace {

using DoubleArray = py::array_t<double, py::array::c_style>;
using IntArray = py::array_t<int32_t, py::array::c_style>;

// A level table; a pickled one comes back as it was made, built or raw
// (see rebuild).
struct Table {
    tarvolo::LevelTable table;
};

tarvolo::Doubles view(const DoubleArray &a)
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

// What a progress callback met that must reach Python once the walk is
// over: a pending signal's exception (KeyboardInterrupt from Ctrl-C) or
// one that the Python callable raised.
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

    bool pending() const { return pending_.has_value(); }

    // With the GIL held.
    void raise_pending()
    {
        if (pending_) {
            py::error_already_set e = std::move(*pending_);
            pending_.reset();
            throw e;
        }
    }

private:
    py::object report_;
    std::optional<py::error_already_set> pending_;
};

Table build_from_views(const std::vector<tarvolo::Doubles> &values,
                       const std::vector<tarvolo::Doubles> &weights)
{
    py::gil_scoped_release release;
    return {tarvolo::LevelTable::build(values, weights)};
}

// The arrays stay alive in the argument lists while the layer copies them.
Table build(const std::vector<DoubleArray> &values, const std::vector<DoubleArray> &weights)
{
    std::vector<tarvolo::Doubles> v, w;
    for (const DoubleArray &a : values)
        v.push_back(view(a));
    for (const DoubleArray &a : weights)
        w.push_back(view(a));
    return build_from_views(v, w);
}

Table raw(const IntArray &counts, const DoubleArray &values, const DoubleArray &weights,
          const DoubleArray &bounds)
{
    auto c = ints(counts);
    auto v = doubles(values), w = doubles(weights), b = doubles(bounds);
    py::gil_scoped_release release;
    return {tarvolo::LevelTable::raw(std::move(c), std::move(v), std::move(w), std::move(b))};
}

template <typename T>
bool same_bytes(const std::vector<T> &v, const py::array_t<T, py::array::c_style> &a)
{
    return v.size() == static_cast<std::size_t>(a.size()) &&
           (v.empty() || std::memcmp(v.data(), a.data(), v.size() * sizeof(T)) == 0);
}

// A pickled built table is built again from its levels: they are sorted
// already, so the stable sort leaves them as they are and the bounds come
// out the same, and the table keeps the built table's promise (which meet
// relies on).  Arrays that building does not give back are refused.
Table rebuild(const IntArray &counts, const DoubleArray &values, const DoubleArray &weights,
              const DoubleArray &bounds)
{
    const std::string what = "a pickled built table: ";
    const auto items = static_cast<std::size_t>(values.size());
    if (static_cast<std::size_t>(weights.size()) != items)
        throw py::value_error(what + std::to_string(items) + " values but " +
                              std::to_string(weights.size()) + " weights");
    std::vector<tarvolo::Doubles> v, w;
    std::size_t at = 0;
    for (py::ssize_t l = 0; l < counts.size(); ++l) {
        const int32_t n = counts.data()[l];
        if (n < 0 || static_cast<std::size_t>(n) > items - at)
            throw py::value_error(what + "level " + std::to_string(l) + ": " + std::to_string(n) +
                                  " items from offset " + std::to_string(at) + " of " +
                                  std::to_string(items));
        v.push_back({values.data() + at, static_cast<std::size_t>(n)});
        w.push_back({weights.data() + at, static_cast<std::size_t>(n)});
        at += static_cast<std::size_t>(n);
    }
    if (at != items)
        throw py::value_error(what + "its counts add up to " + std::to_string(at) + " items, not " +
                              std::to_string(items));
    Table t = [&] {
        try {
            return build_from_views(v, w);
        } catch (const tarvolo::input_error &e) {
            throw py::value_error(what + e.what());
        }
    }();
    const tarvolo::LevelTable &b = t.table;
    if (!same_bytes(b.counts(), counts) || !same_bytes(b.values(), values) ||
        !same_bytes(b.weights(), weights) || !same_bytes(b.bounds(), bounds))
        throw py::value_error(what + "its arrays are not those that building it from its levels "
                                     "gives (unsorted levels or other bounds)");
    return t;
}

// The layer's warnings as Python takes them: (kind, message) each, for
// tarvolo's Python side to issue as warnings of their own categories.
using WarningTuple = std::tuple<tarvolo::Warning::Kind, std::string>;

std::vector<WarningTuple> warning_tuples(const std::vector<tarvolo::Warning> &warnings)
{
    std::vector<WarningTuple> out;
    for (const tarvolo::Warning &w : warnings)
        out.emplace_back(w.kind, w.message);
    return out;
}

// The sums, and the warnings that the layer gave for them.
std::tuple<py::array_t<double>, std::vector<WarningTuple>>
prodsum(const Table &t, const DoubleArray &thresholds, unsigned threads, py::object report,
        tarvolo::Method method, std::size_t memory_limit)
{
    const std::vector<double> ts = doubles(thresholds);
    Reporter reporter(std::move(report));
    tarvolo::Options options;
    options.threads = threads;
    options.method = method;
    options.memory_limit = memory_limit;
    // Always a callback, so that Ctrl-C is seen during every walk.
    options.progress = [&reporter](std::size_t done, std::size_t total) {
        return reporter(done, total);
    };
    // Called with the GIL released: only kept, for Python to issue.
    std::vector<tarvolo::Warning> warnings;
    options.warning = [&warnings](const tarvolo::Warning &w) { warnings.push_back(w); };
    std::vector<double> sums;
    try {
        py::gil_scoped_release release;
        sums = tarvolo::prodsum(t.table, ts, options);
    } catch (const tarvolo::cancelled &) {
        if (!reporter.pending())
            throw;
    }
    // Also a signal seen in the call at the end, after the last task.
    reporter.raise_pending();
    return {copy_out(sums), warning_tuples(warnings)};
}

// A plan of one walk, with its tasks as three arrays.
struct PlanHandle {
    tarvolo::Plan plan;
};

PlanHandle make_plan(const Table &t, double threshold, unsigned parallelism)
{
    py::gil_scoped_release release;
    return {tarvolo::Plan(t.table, threshold, parallelism)};
}

py::tuple plan_tasks(const PlanHandle &p)
{
    const std::vector<tarvolo::Task> &tasks = p.plan.tasks();
    const auto n = static_cast<py::ssize_t>(tasks.size());
    py::array_t<int32_t> levels(n);
    py::array_t<double> valueprods(n), weightprods(n);
    auto l = levels.mutable_unchecked<1>();
    auto v = valueprods.mutable_unchecked<1>();
    auto w = weightprods.mutable_unchecked<1>();
    for (py::ssize_t k = 0; k < n; ++k) {
        const tarvolo::Task &task = tasks[static_cast<std::size_t>(k)];
        l(k) = task.level;
        v(k) = task.valueprod;
        w(k) = task.weightprod;
    }
    return py::make_tuple(levels, valueprods, weightprods);
}

double plan_fold(const PlanHandle &p, const DoubleArray &results)
{
    const double *r = results.data();
    const auto n = static_cast<std::size_t>(results.size());
    py::gil_scoped_release release;
    return p.plan.fold(r, n);
}

// Tasks of a plan or a meet plan, from three arrays.
std::vector<tarvolo::Task> tasks_of(const IntArray &levels, const DoubleArray &valueprods,
                                    const DoubleArray &weightprods)
{
    if (levels.size() != valueprods.size() || levels.size() != weightprods.size())
        throw py::value_error("tasks: " + std::to_string(levels.size()) + " levels, " +
                              std::to_string(valueprods.size()) + " value products and " +
                              std::to_string(weightprods.size()) + " weight products");
    std::vector<tarvolo::Task> tasks(static_cast<std::size_t>(levels.size()));
    for (std::size_t k = 0; k < tasks.size(); ++k)
        tasks[k] = {levels.data()[k], valueprods.data()[k], weightprods.data()[k]};
    return tasks;
}

py::array_t<double> run_tasks(const Table &t, double threshold, const IntArray &levels,
                              const DoubleArray &valueprods, const DoubleArray &weightprods)
{
    const std::vector<tarvolo::Task> tasks = tasks_of(levels, valueprods, weightprods);
    std::vector<double> results;
    {
        py::gil_scoped_release release;
        results = tarvolo::run_tasks(t.table, threshold, tasks.data(), tasks.size());
    }
    return copy_out(results);
}

// A meet plan over thresholds: its lists as (split, everything, boundary),
// its tasks as five arrays, and the fold of a threshold's exact sum.
struct MeetPlanHandle {
    tarvolo::MeetPlan plan;
};

MeetPlanHandle make_meet_plan(const Table &t, const DoubleArray &thresholds, unsigned parallelism,
                              std::size_t memory_limit)
{
    const std::vector<double> ts = doubles(thresholds);
    py::gil_scoped_release release;
    return {tarvolo::MeetPlan(t.table, ts, parallelism, memory_limit)};
}

// A list's parameters as Python holds them: (split, everything, boundary).
using ParamsTuple = std::tuple<int32_t, bool, double>;

std::vector<ParamsTuple> meet_plan_lists(const MeetPlanHandle &p)
{
    std::vector<ParamsTuple> out;
    for (const tarvolo::ListParams &s : p.plan.lists())
        out.emplace_back(s.split, s.everything, s.boundary);
    return out;
}

py::tuple meet_plan_tasks(const MeetPlanHandle &p)
{
    const std::vector<tarvolo::MeetTask> &tasks = p.plan.tasks();
    const auto n = static_cast<py::ssize_t>(tasks.size());
    py::array_t<int64_t> thresholds(n), lists(n);
    py::array_t<int32_t> levels(n);
    py::array_t<double> valueprods(n), weightprods(n);
    auto t = thresholds.mutable_unchecked<1>();
    auto s = lists.mutable_unchecked<1>();
    auto l = levels.mutable_unchecked<1>();
    auto v = valueprods.mutable_unchecked<1>();
    auto w = weightprods.mutable_unchecked<1>();
    for (py::ssize_t k = 0; k < n; ++k) {
        const tarvolo::MeetTask &task = tasks[static_cast<std::size_t>(k)];
        t(k) = static_cast<int64_t>(task.threshold);
        s(k) = static_cast<int64_t>(task.list);
        l(k) = task.task.level;
        v(k) = task.task.valueprod;
        w(k) = task.task.weightprod;
    }
    return py::make_tuple(thresholds, lists, levels, valueprods, weightprods);
}

tarvolo::LowerList build_lower_list(const Table &t, const ParamsTuple &params, unsigned threads,
                                    std::size_t memory_limit)
{
    tarvolo::Options options;
    options.threads = threads;
    options.memory_limit = memory_limit;
    const tarvolo::ListParams s = {std::get<0>(params), std::get<1>(params), std::get<2>(params)};
    py::gil_scoped_release release;
    return tarvolo::LowerList::build(t.table, s, options);
}

// A batch of one threshold's meet tasks: their exact sum, as bytes.
py::bytes run_meet_tasks(const Table &t, const tarvolo::LowerList &list, double threshold,
                         const IntArray &levels, const DoubleArray &valueprods,
                         const DoubleArray &weightprods, unsigned threads)
{
    const std::vector<tarvolo::Task> tasks = tasks_of(levels, valueprods, weightprods);
    tarvolo::Options options;
    options.threads = threads;
    std::vector<unsigned char> image;
    {
        py::gil_scoped_release release;
        image = tarvolo::run_meet_tasks(t.table, list, threshold, tasks.data(), tasks.size(),
                                        options)
                    .to_bytes();
    }
    return py::bytes(reinterpret_cast<const char *>(image.data()), image.size());
}

tarvolo::ExactSum exact_sum_from_bytes(const py::bytes &image)
{
    const std::string bytes = image;
    return tarvolo::ExactSum::from_bytes(reinterpret_cast<const unsigned char *>(bytes.data()),
                                         bytes.size());
}

double prodrecfunction(double threshold, const DoubleArray &values, const DoubleArray &weights,
                       const IntArray &counts, const DoubleArray &bounds)
{
    const std::vector<int32_t> c = ints(counts);
    py::gil_scoped_release release;
    return tarvolo::checked::prodrecfunction(threshold, view(values), view(weights), c,
                                             view(bounds));
}

double recfun(int32_t level, double valueprod, double weightprod, double threshold,
              const DoubleArray &values, const DoubleArray &weights, const IntArray &counts,
              const IntArray &offsets, const DoubleArray &bounds)
{
    const std::vector<int32_t> c = ints(counts), o = ints(offsets);
    py::gil_scoped_release release;
    return tarvolo::checked::recfun(level, valueprod, weightprod, threshold, view(values),
                                    view(weights), c, o, view(bounds));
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

PYBIND11_MODULE(_core, m)
{
    m.doc() = "The C++ layer of tarvolo; use the tarvolo package, which converts arguments.";

    // The layer's refusals, with its own words: "level L, item I: ...".
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const tarvolo::input_error &e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });

    py::enum_<tarvolo::Warning::Kind>(m, "WarningKind")
        .value("precision", tarvolo::Warning::Kind::precision)
        .value("memory", tarvolo::Warning::Kind::memory);

    py::class_<Table>(m, "Table")
        .def_static("build", &build, py::arg("values"), py::arg("weights"))
        .def_static("raw", &raw, py::arg("counts").noconvert(), py::arg("values").noconvert(),
                    py::arg("weights").noconvert(), py::arg("bounds").noconvert())
        .def_property_readonly("nlevels", [](const Table &t) { return t.table.nlevels(); })
        .def_property_readonly("built", [](const Table &t) { return t.table.built(); })
        .def_property_readonly("counts", [](py::object self) {
            return read_only(self.cast<const Table &>().table.counts(), self);
        })
        .def_property_readonly("offsets", [](py::object self) {
            return read_only(self.cast<const Table &>().table.offsets(), self);
        })
        .def_property_readonly("values", [](py::object self) {
            return read_only(self.cast<const Table &>().table.values(), self);
        })
        .def_property_readonly("weights", [](py::object self) {
            return read_only(self.cast<const Table &>().table.weights(), self);
        })
        .def_property_readonly("bounds", [](py::object self) {
            return read_only(self.cast<const Table &>().table.bounds(), self);
        })
        .def(py::pickle(
            [](const Table &t) {
                return py::make_tuple(copy_out(t.table.counts()), copy_out(t.table.values()),
                                      copy_out(t.table.weights()), copy_out(t.table.bounds()),
                                      t.table.built());
            },
            [](const py::tuple &state) {
                if (state.size() != 5)
                    throw py::value_error("a pickled table has 5 parts");
                const auto counts = state[0].cast<IntArray>();
                const auto values = state[1].cast<DoubleArray>();
                const auto weights = state[2].cast<DoubleArray>();
                const auto bounds = state[3].cast<DoubleArray>();
                return state[4].cast<bool>() ? rebuild(counts, values, weights, bounds)
                                             : raw(counts, values, weights, bounds);
            }));

    py::class_<PlanHandle>(m, "Plan")
        .def(py::init(&make_plan), py::arg("table"), py::arg("threshold"),
             py::arg("parallelism"))
        .def_property_readonly("threshold", [](const PlanHandle &p) { return p.plan.threshold(); })
        .def("tasks", &plan_tasks)
        .def("fold", &plan_fold, py::arg("results").noconvert())
        .def("warnings", [](const PlanHandle &p) { return warning_tuples(p.plan.warnings()); });

    py::enum_<tarvolo::Method>(m, "Method")
        .value("walk", tarvolo::Method::walk)
        .value("meet", tarvolo::Method::meet);

    py::class_<MeetPlanHandle>(m, "MeetPlan")
        .def(py::init(&make_meet_plan), py::arg("table"), py::arg("thresholds").noconvert(),
             py::arg("parallelism"), py::arg("memory_limit"))
        .def("lists", &meet_plan_lists)
        .def("tasks", &meet_plan_tasks)
        .def(
            "fold",
            [](const MeetPlanHandle &p, std::size_t k, const tarvolo::ExactSum &sum) {
                return p.plan.fold(k, sum);
            },
            py::arg("k"), py::arg("sum"))
        .def("warnings", [](const MeetPlanHandle &p) { return warning_tuples(p.plan.warnings()); });

    py::class_<tarvolo::LowerList>(m, "LowerList")
        .def_static("build", &build_lower_list, py::arg("table"), py::arg("params"),
                    py::arg("threads"), py::arg("memory_limit"));

    py::class_<tarvolo::ExactSum>(m, "ExactSum")
        .def(py::init<>())
        .def_static("from_bytes", &exact_sum_from_bytes, py::arg("image"))
        .def("add", py::overload_cast<const tarvolo::ExactSum &>(&tarvolo::ExactSum::add),
             py::arg("other"))
        .def("value", &tarvolo::ExactSum::value);

    m.def("prodsum", &prodsum, py::arg("table"), py::arg("thresholds").noconvert(),
          py::arg("threads"), py::arg("report"), py::arg("method"), py::arg("memory_limit"));
    m.def("run_meet_tasks", &run_meet_tasks, py::arg("table"), py::arg("list"),
          py::arg("threshold"), py::arg("levels").noconvert(), py::arg("valueprods").noconvert(),
          py::arg("weightprods").noconvert(), py::arg("threads"));
    m.def("run_tasks", &run_tasks, py::arg("table"), py::arg("threshold"),
          py::arg("levels").noconvert(), py::arg("valueprods").noconvert(),
          py::arg("weightprods").noconvert());
    m.def("prodrecfunction", &prodrecfunction, py::arg("threshold"),
          py::arg("values").noconvert(), py::arg("weights").noconvert(),
          py::arg("counts").noconvert(), py::arg("bounds").noconvert());
    m.def("recfun", &recfun, py::arg("level"), py::arg("valueprod"), py::arg("weightprod"),
          py::arg("threshold"), py::arg("values").noconvert(), py::arg("weights").noconvert(),
          py::arg("counts").noconvert(), py::arg("offsets").noconvert(),
          py::arg("bounds").noconvert());
    m.def("cumsum", &cumsum, py::arg("x").noconvert());
    m.def("sum", &sum, py::arg("x").noconvert());
    m.def("version", &tarvolo::version);
}
