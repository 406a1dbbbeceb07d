// The package's .Call routines: R vectors handed to tarvolo's C++ layer, its refusals as R errors.
//
// R signals errors and interrupts with longjmp, which must never cross a
// frame that holds C++ objects.  So every entry point below first takes
// what it needs from R (types, lengths, data pointers) and allocates its
// results, then runs the layer in a separate function that turns every
// exception into a message and returns only once its objects are gone;
// only then does the entry point raise an R error or resume an unwind.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "tarvolo/tarvolo.hpp"

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

namespace {

using tarvolo::Doubles;

// Vectors' data as taken from R before any C++ object exists.
Doubles doubles(SEXP x, const char *what)
{
    if (TYPEOF(x) != REALSXP)
        Rf_error("'%s' must be a double vector", what);
    return {REAL(x), static_cast<std::size_t>(XLENGTH(x))};
}

struct IntView {
    const int *data;
    std::size_t size;
};

IntView ints(SEXP x, const char *what)
{
    if (TYPEOF(x) != INTSXP)
        Rf_error("'%s' must be an integer vector", what);
    return {INTEGER(x), static_cast<std::size_t>(XLENGTH(x))};
}

double scalar_double(SEXP x, const char *what)
{
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1)
        Rf_error("'%s' must be a single double", what);
    return REAL(x)[0];
}

int scalar_int(SEXP x, const char *what)
{
    if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1)
        Rf_error("'%s' must be a single integer", what);
    return INTEGER(x)[0];
}

std::vector<int32_t> int32s(IntView v) { return std::vector<int32_t>(v.data, v.data + v.size); }

// Room for the message of a failed call; longer messages are cut.
struct Failure {
    char message[2048];
    void set(const std::string &text)
    {
        std::snprintf(message, sizeof message, "%s", text.c_str());
    }
};

// Runs body, turning any exception into failure's message: errors in the
// input name levels and items counted from 1, as R counts.  Returns
// whether body ran to its end.
template <typename Body>
bool guarded(Failure &failure, Body &&body)
{
    try {
        body();
        return true;
    } catch (const tarvolo::input_error &e) {
        failure.set(e.message(1));
    } catch (const std::bad_alloc &) {
        failure.set("not enough memory");
    } catch (const std::exception &e) {
        failure.set(e.what());
    } catch (...) {
        failure.set("an unexpected failure in the walk");
    }
    return false;
}

// ---------------------------------------------------------------------------
// R code run from inside a walk
// ---------------------------------------------------------------------------

// Runs fun(data) as R code that may unwind (an error, an interrupt, a time
// limit reached).  When it does, the unwind is kept in token and false is
// returned, so that it can be resumed once the C++ frames are gone: the
// cleanup jumps back here over R's own frames only.
bool run_r(SEXP (*fun)(void *), void *data, SEXP token)
{
    std::jmp_buf back;
    if (setjmp(back))
        return false;
    R_UnwindProtect(
        fun, data,
        [](void *jump_back, Rboolean jump) {
            if (jump)
                std::longjmp(*static_cast<std::jmp_buf *>(jump_back), 1);
        },
        &back, token);
    // The token holds fun's value until it is cleared.
    SETCAR(token, R_NilValue);
    return true;
}

// The R side of a walk's progress callback, which the layer calls on the
// calling thread only.
struct Progress {
    SEXP report;      // function(done, total), or NULL
    SEXP token;       // an unwind that R began in the callback
    bool unwound;
    double done, total;
};

SEXP check_interrupt(void *)
{
    R_CheckUserInterrupt();
    return R_NilValue;
}

SEXP call_report(void *data)
{
    const Progress &p = *static_cast<const Progress *>(data);
    SEXP done = PROTECT(Rf_ScalarReal(p.done));
    SEXP total = PROTECT(Rf_ScalarReal(p.total));
    SEXP call = PROTECT(Rf_lang3(p.report, done, total));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(3);
    return R_NilValue;
}

// R's interrupt check, then the report; false, which cancels the walk,
// once R has begun to unwind.
bool on_progress(Progress &p, std::size_t done, std::size_t total)
{
    if (p.unwound)
        return false;
    p.done = static_cast<double>(done);
    p.total = static_cast<double>(total);
    if (!run_r(check_interrupt, nullptr, p.token) ||
        (p.report != R_NilValue && !run_r(call_report, &p, p.token)))
        p.unwound = true;
    return !p.unwound;
}

// ---------------------------------------------------------------------------
// The layer's calls, each behind guarded()
// ---------------------------------------------------------------------------

bool build_table(const Doubles *values, std::size_t nvalues, const Doubles *weights,
                 std::size_t nweights, int *counts, double *sorted_values,
                 double *sorted_weights, double *bounds, Failure &failure)
{
    return guarded(failure, [&] {
        const tarvolo::LevelTable table = tarvolo::LevelTable::build(
            std::vector<Doubles>(values, values + nvalues),
            std::vector<Doubles>(weights, weights + nweights));
        // The caller sized the results for the table that the items make.
        std::copy(table.counts().begin(), table.counts().end(), counts);
        std::copy(table.values().begin(), table.values().end(), sorted_values);
        std::copy(table.weights().begin(), table.weights().end(), sorted_weights);
        std::copy(table.bounds().begin(), table.bounds().end(), bounds);
    });
}

bool run_prodsum(IntView counts, Doubles values, Doubles weights, Doubles bounds,
                 Doubles thresholds, unsigned threads, Progress &progress, double *sums,
                 Failure &failure)
{
    return guarded(failure, [&] {
        const tarvolo::LevelTable table = tarvolo::LevelTable::raw(
            int32s(counts), std::vector<double>(values.data, values.data + values.size),
            std::vector<double>(weights.data, weights.data + weights.size),
            std::vector<double>(bounds.data, bounds.data + bounds.size));
        tarvolo::Options options;
        options.threads = threads;
        options.progress = [&progress](std::size_t done, std::size_t total) {
            return on_progress(progress, done, total);
        };
        const std::vector<double> results = tarvolo::prodsum(
            table, std::vector<double>(thresholds.data, thresholds.data + thresholds.size),
            options);
        std::copy(results.begin(), results.end(), sums);
    });
}

bool run_prodrecfunction(double threshold, Doubles values, Doubles weights, IntView counts,
                         Doubles bounds, double *result, Failure &failure)
{
    return guarded(failure, [&] {
        *result = tarvolo::checked::prodrecfunction(threshold, values, weights,
                                                    int32s(counts), bounds);
    });
}

bool run_recfun(int level, double valueprod, double weightprod, double threshold, Doubles values,
                Doubles weights, IntView counts, IntView offsets, Doubles bounds, double *result,
                Failure &failure)
{
    return guarded(failure, [&] {
        *result = tarvolo::checked::recfun(level, valueprod, weightprod, threshold, values,
                                           weights, int32s(counts), int32s(offsets), bounds);
    });
}

// ---------------------------------------------------------------------------
// Plans and tables that R holds between calls, for walks on a cluster
// ---------------------------------------------------------------------------

// Each is held by an external pointer tagged with its kind, whose
// finalizer deletes it.  A pointer saved and loaded again, or sent to
// another process, arrives with a null address and is refused.
SEXP plan_tag() { return Rf_install("tarvolo_plan"); }
SEXP table_tag() { return Rf_install("tarvolo_table"); }

void delete_plan(SEXP handle)
{
    delete static_cast<tarvolo::Plan *>(R_ExternalPtrAddr(handle));
    R_ClearExternalPtr(handle);
}

void delete_table(SEXP handle)
{
    delete static_cast<tarvolo::LevelTable *>(R_ExternalPtrAddr(handle));
    R_ClearExternalPtr(handle);
}

// An external pointer that holds nothing yet, made before the object it is
// to own, so that no allocation by R can fail once that object exists.
SEXP new_handle(SEXP tag, R_CFinalizer_t finalizer)
{
    SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, tag, R_NilValue));
    R_RegisterCFinalizer(handle, finalizer);
    UNPROTECT(1);
    return handle;
}

template <typename T>
const T &held(SEXP handle, SEXP tag, const char *what)
{
    if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != tag)
        Rf_error("'%s' must be a %s made by this package", what, what);
    const void *object = R_ExternalPtrAddr(handle);
    if (object == nullptr)
        Rf_error("'%s' was made in another R session and is no longer valid", what);
    return *static_cast<const T *>(object);
}

// Plans of the walk for each threshold, into plans[0 .. thresholds.size):
// all made, or none left.
bool make_plans(IntView counts, Doubles values, Doubles weights, Doubles bounds,
                Doubles thresholds, unsigned parallelism, tarvolo::Plan **plans, Failure &failure)
{
    std::size_t made = 0;
    const bool ran = guarded(failure, [&] {
        const tarvolo::LevelTable table = tarvolo::LevelTable::raw(
            int32s(counts), std::vector<double>(values.data, values.data + values.size),
            std::vector<double>(weights.data, weights.data + weights.size),
            std::vector<double>(bounds.data, bounds.data + bounds.size));
        for (; made < thresholds.size; ++made)
            plans[made] = new tarvolo::Plan(table, thresholds.data[made], parallelism);
    });
    if (!ran)
        for (std::size_t k = 0; k < made; ++k)
            delete plans[k];
    return ran;
}

bool fold_plan(const tarvolo::Plan &plan, Doubles results, double *sum, Failure &failure)
{
    return guarded(failure, [&] { *sum = plan.fold(results.data, results.size); });
}

bool make_table(IntView counts, Doubles values, Doubles weights, Doubles bounds,
                tarvolo::LevelTable *&table, Failure &failure)
{
    return guarded(failure, [&] {
        table = new tarvolo::LevelTable(tarvolo::LevelTable::raw(
            int32s(counts), std::vector<double>(values.data, values.data + values.size),
            std::vector<double>(weights.data, weights.data + weights.size),
            std::vector<double>(bounds.data, bounds.data + bounds.size)));
    });
}

bool run_plan_tasks(const tarvolo::LevelTable &table, double threshold, IntView levels,
                    Doubles valueprods, Doubles weightprods, unsigned threads, Progress &progress,
                    double *results, Failure &failure)
{
    return guarded(failure, [&] {
        std::vector<tarvolo::Task> tasks(levels.size);
        for (std::size_t k = 0; k < tasks.size(); ++k)
            tasks[k] = {levels.data[k], valueprods.data[k], weightprods.data[k]};
        tarvolo::Options options;
        options.threads = threads;
        options.progress = [&progress](std::size_t done, std::size_t total) {
            return on_progress(progress, done, total);
        };
        const std::vector<double> r =
            tarvolo::run_tasks(table, threshold, tasks.data(), tasks.size(), options);
        std::copy(r.begin(), r.end(), results);
    });
}

// A list of vectors, each a double vector, as views.
Doubles *level_views(SEXP list, const char *what)
{
    if (TYPEOF(list) != VECSXP)
        Rf_error("'%s' must be a list", what);
    const R_xlen_t n = XLENGTH(list);
    Doubles *views = reinterpret_cast<Doubles *>(
        R_alloc(static_cast<std::size_t>(std::max<R_xlen_t>(n, 1)), sizeof(Doubles)));
    for (R_xlen_t l = 0; l < n; ++l)
        views[l] = doubles(VECTOR_ELT(list, l), what);
    return views;
}

}

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

extern "C" {

// level_table(values, weights): lists of double vectors, one per level.
// Gives list(counts, values, weights, bounds) of the sorted, bounded table.
SEXP tarvolo_level_table(SEXP values, SEXP weights)
{
    const Doubles *v = level_views(values, "values");
    const Doubles *w = level_views(weights, "weights");
    const R_xlen_t nlevels = XLENGTH(values);
    double total = 0;
    for (R_xlen_t l = 0; l < nlevels; ++l)
        total += static_cast<double>(v[l].size);
    // A table of more items than int32 offsets locate is refused below
    // before these are written; no vector longer than that is needed.
    const R_xlen_t items = total > 2147483647.0 ? 0 : static_cast<R_xlen_t>(total);
    SEXP table = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP counts = SET_VECTOR_ELT(table, 0, Rf_allocVector(INTSXP, nlevels));
    SEXP sorted_values = SET_VECTOR_ELT(table, 1, Rf_allocVector(REALSXP, items));
    SEXP sorted_weights = SET_VECTOR_ELT(table, 2, Rf_allocVector(REALSXP, items));
    SEXP bounds = SET_VECTOR_ELT(table, 3, Rf_allocVector(REALSXP, nlevels));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
    SET_STRING_ELT(names, 0, Rf_mkChar("counts"));
    SET_STRING_ELT(names, 1, Rf_mkChar("values"));
    SET_STRING_ELT(names, 2, Rf_mkChar("weights"));
    SET_STRING_ELT(names, 3, Rf_mkChar("bounds"));
    Rf_setAttrib(table, R_NamesSymbol, names);
    Failure failure;
    if (!build_table(v, static_cast<std::size_t>(nlevels), w,
                     static_cast<std::size_t>(XLENGTH(weights)), INTEGER(counts),
                     REAL(sorted_values), REAL(sorted_weights), REAL(bounds), failure))
        Rf_errorcall(R_NilValue, "%s", failure.message);
    UNPROTECT(2);
    return table;
}

// prodsum(counts, values, weights, bounds, thresholds, threads, report):
// one walk per threshold on as many threads (0: every core), report
// (function(done, total) or NULL) called with the walk's progress.
SEXP tarvolo_prodsum(SEXP counts, SEXP values, SEXP weights, SEXP bounds, SEXP thresholds,
                     SEXP threads, SEXP report)
{
    const IntView c = ints(counts, "counts");
    const Doubles v = doubles(values, "values"), w = doubles(weights, "weights");
    const Doubles b = doubles(bounds, "bounds"), t = doubles(thresholds, "threshold");
    const int nthreads = scalar_int(threads, "threads");
    if (nthreads < 0)
        Rf_error("'threads' must not be negative");
    if (report != R_NilValue && !Rf_isFunction(report))
        Rf_error("'report' must be a function or NULL");
    SEXP sums = PROTECT(Rf_allocVector(REALSXP, XLENGTH(thresholds)));
    SEXP token = PROTECT(R_MakeUnwindCont());
    Progress progress = {report, token, false, 0, 0};
    Failure failure;
    const bool ran = run_prodsum(c, v, w, b, t, static_cast<unsigned>(nthreads), progress,
                                 REAL(sums), failure);
    // An interrupt or error in R stopped the walk (or came with its last
    // report): R goes on with it, the walk's threads all joined.
    if (progress.unwound)
        R_ContinueUnwind(token);
    if (!ran)
        Rf_errorcall(R_NilValue, "%s", failure.message);
    UNPROTECT(2);
    return sums;
}

SEXP tarvolo_prodrecfunction(SEXP threshold, SEXP values, SEXP weights, SEXP counts,
                             SEXP bounds)
{
    const double t = scalar_double(threshold, "threshold");
    const Doubles v = doubles(values, "values"), w = doubles(weights, "weights");
    const IntView c = ints(counts, "counts");
    const Doubles b = doubles(bounds, "bounds");
    SEXP result = PROTECT(Rf_allocVector(REALSXP, 1));
    Failure failure;
    if (!run_prodrecfunction(t, v, w, c, b, REAL(result), failure))
        Rf_errorcall(R_NilValue, "%s", failure.message);
    UNPROTECT(1);
    return result;
}

// recfun with level counted from 0, as the layer takes it.
SEXP tarvolo_recfun(SEXP level, SEXP valueprod, SEXP weightprod, SEXP threshold, SEXP values,
                    SEXP weights, SEXP counts, SEXP offsets, SEXP bounds)
{
    const int l = scalar_int(level, "level");
    const double vp = scalar_double(valueprod, "valueprod");
    const double wp = scalar_double(weightprod, "weightprod");
    const double t = scalar_double(threshold, "threshold");
    const Doubles v = doubles(values, "values"), w = doubles(weights, "weights");
    const IntView c = ints(counts, "counts"), o = ints(offsets, "offsets");
    const Doubles b = doubles(bounds, "bounds");
    SEXP result = PROTECT(Rf_allocVector(REALSXP, 1));
    Failure failure;
    if (!run_recfun(l, vp, wp, t, v, w, c, o, b, REAL(result), failure))
        Rf_errorcall(R_NilValue, "%s", failure.message);
    UNPROTECT(1);
    return result;
}

// plans(counts, values, weights, bounds, thresholds, parallelism): the plan
// of the walk for each threshold, split for `parallelism` threads in all.
// Gives a list with, per threshold, list(plan, levels, valueprods,
// weightprods, expected_leaves): the plan for fold(), and its tasks in walk
// order, their levels counted from 0 as the layer counts them.
SEXP tarvolo_plans(SEXP counts, SEXP values, SEXP weights, SEXP bounds, SEXP thresholds,
                   SEXP parallelism)
{
    const IntView c = ints(counts, "counts");
    const Doubles v = doubles(values, "values"), w = doubles(weights, "weights");
    const Doubles b = doubles(bounds, "bounds"), t = doubles(thresholds, "threshold");
    const int p = scalar_int(parallelism, "parallelism");
    if (p < 0)
        Rf_error("'parallelism' must not be negative");
    const R_xlen_t n = XLENGTH(thresholds);
    SEXP handles = PROTECT(Rf_allocVector(VECSXP, n));
    for (R_xlen_t k = 0; k < n; ++k)
        SET_VECTOR_ELT(handles, k, new_handle(plan_tag(), delete_plan));
    tarvolo::Plan **plans = reinterpret_cast<tarvolo::Plan **>(
        R_alloc(static_cast<std::size_t>(std::max<R_xlen_t>(n, 1)), sizeof(tarvolo::Plan *)));
    Failure failure;
    if (!make_plans(c, v, w, b, t, static_cast<unsigned>(p), plans, failure))
        Rf_errorcall(R_NilValue, "%s", failure.message);
    // From here on the handles own the plans.
    for (R_xlen_t k = 0; k < n; ++k)
        R_SetExternalPtrAddr(VECTOR_ELT(handles, k), plans[k]);
    SEXP result = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
    SET_STRING_ELT(names, 0, Rf_mkChar("plan"));
    SET_STRING_ELT(names, 1, Rf_mkChar("levels"));
    SET_STRING_ELT(names, 2, Rf_mkChar("valueprods"));
    SET_STRING_ELT(names, 3, Rf_mkChar("weightprods"));
    SET_STRING_ELT(names, 4, Rf_mkChar("expected_leaves"));
    for (R_xlen_t k = 0; k < n; ++k) {
        const std::vector<tarvolo::Task> &tasks = plans[k]->tasks();
        const R_xlen_t ntasks = static_cast<R_xlen_t>(tasks.size());
        SEXP entry = PROTECT(Rf_allocVector(VECSXP, 5));
        SET_VECTOR_ELT(entry, 0, VECTOR_ELT(handles, k));
        int *levels = INTEGER(SET_VECTOR_ELT(entry, 1, Rf_allocVector(INTSXP, ntasks)));
        double *valueprods = REAL(SET_VECTOR_ELT(entry, 2, Rf_allocVector(REALSXP, ntasks)));
        double *weightprods = REAL(SET_VECTOR_ELT(entry, 3, Rf_allocVector(REALSXP, ntasks)));
        for (R_xlen_t j = 0; j < ntasks; ++j) {
            levels[j] = tasks[j].level;
            valueprods[j] = tasks[j].valueprod;
            weightprods[j] = tasks[j].weightprod;
        }
        SET_VECTOR_ELT(entry, 4, Rf_ScalarReal(plans[k]->expected_leaves()));
        Rf_setAttrib(entry, R_NamesSymbol, names);
        SET_VECTOR_ELT(result, k, entry);
        UNPROTECT(1);
    }
    UNPROTECT(3);
    return result;
}

// fold(plan, results): the walk's sum from its tasks' results, in walk order.
SEXP tarvolo_fold(SEXP plan, SEXP results)
{
    const tarvolo::Plan &p = held<tarvolo::Plan>(plan, plan_tag(), "plan");
    const Doubles r = doubles(results, "results");
    SEXP sum = PROTECT(Rf_allocVector(REALSXP, 1));
    Failure failure;
    if (!fold_plan(p, r, REAL(sum), failure))
        Rf_errorcall(R_NilValue, "%s", failure.message);
    UNPROTECT(1);
    return sum;
}

// table(counts, values, weights, bounds): the table held for the tasks of
// walks on it, made once for many calls of run_tasks.
SEXP tarvolo_table(SEXP counts, SEXP values, SEXP weights, SEXP bounds)
{
    const IntView c = ints(counts, "counts");
    const Doubles v = doubles(values, "values"), w = doubles(weights, "weights");
    const Doubles b = doubles(bounds, "bounds");
    SEXP handle = PROTECT(new_handle(table_tag(), delete_table));
    tarvolo::LevelTable *table = nullptr;
    Failure failure;
    if (!make_table(c, v, w, b, table, failure))
        Rf_errorcall(R_NilValue, "%s", failure.message);
    R_SetExternalPtrAddr(handle, table);
    UNPROTECT(1);
    return handle;
}

// run_tasks(table, threshold, levels, valueprods, weightprods, threads): a
// plan's tasks (levels counted from 0) on the held table, on as many
// threads (0: every core); their results, bit for bit one by one.  R's
// interrupts stop it as they stop prodsum.
SEXP tarvolo_run_tasks(SEXP table, SEXP threshold, SEXP levels, SEXP valueprods,
                       SEXP weightprods, SEXP threads)
{
    const tarvolo::LevelTable &t = held<tarvolo::LevelTable>(table, table_tag(), "table");
    const double th = scalar_double(threshold, "threshold");
    const IntView l = ints(levels, "levels");
    const Doubles v = doubles(valueprods, "valueprods"), w = doubles(weightprods, "weightprods");
    if (v.size != l.size || w.size != l.size)
        Rf_error("'levels', 'valueprods' and 'weightprods' must have one entry per task");
    const int nthreads = scalar_int(threads, "threads");
    if (nthreads < 0)
        Rf_error("'threads' must not be negative");
    SEXP results = PROTECT(Rf_allocVector(REALSXP, XLENGTH(levels)));
    SEXP token = PROTECT(R_MakeUnwindCont());
    Progress progress = {R_NilValue, token, false, 0, 0};
    Failure failure;
    const bool ran = run_plan_tasks(t, th, l, v, w, static_cast<unsigned>(nthreads), progress,
                                    REAL(results), failure);
    if (progress.unwound)
        R_ContinueUnwind(token);
    if (!ran)
        Rf_errorcall(R_NilValue, "%s", failure.message);
    UNPROTECT(2);
    return results;
}

// thread_count(): the threads that threads = 0 stands for on this machine.
SEXP tarvolo_thread_count(void)
{
    const unsigned threads = tarvolo::thread_count(0);
    return Rf_ScalarInteger(static_cast<int>(std::min(threads, 2147483647u)));
}

SEXP tarvolo_version(void) { return Rf_mkString(tarvolo::version()); }

static const R_CallMethodDef call_methods[] = {
    {"level_table", reinterpret_cast<DL_FUNC>(&tarvolo_level_table), 2},
    {"prodsum", reinterpret_cast<DL_FUNC>(&tarvolo_prodsum), 7},
    {"prodrecfunction", reinterpret_cast<DL_FUNC>(&tarvolo_prodrecfunction), 5},
    {"recfun", reinterpret_cast<DL_FUNC>(&tarvolo_recfun), 9},
    {"plans", reinterpret_cast<DL_FUNC>(&tarvolo_plans), 6},
    {"fold", reinterpret_cast<DL_FUNC>(&tarvolo_fold), 2},
    {"table", reinterpret_cast<DL_FUNC>(&tarvolo_table), 4},
    {"run_tasks", reinterpret_cast<DL_FUNC>(&tarvolo_run_tasks), 6},
    {"thread_count", reinterpret_cast<DL_FUNC>(&tarvolo_thread_count), 0},
    {"version", reinterpret_cast<DL_FUNC>(&tarvolo_version), 0},
    {nullptr, nullptr, 0},
};

attribute_visible void R_init_tarvolo(DllInfo *dll)
{
    R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}

}
