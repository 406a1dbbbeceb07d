// The package's .Call routines: R vectors handed to tarvolo's C++ layer, its refusals as R errors.
//
// R signals errors and interrupts with longjmp, which must never cross a
// frame that holds C++ objects.  So every entry point below first takes
// what it needs from R (types, lengths, data pointers) and allocates its
// results, then runs the layer in a separate function that turns every
// exception into a message and returns only once its objects are gone;
// only then does the entry point raise an R error or resume an unwind.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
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

// Room for the warnings of a call, kept as the layer hands them over and
// given to R with the call's result, for R code to issue once the native
// call has returned: a warning that options(warn = 2) turns into an error
// must not unwind through the layer.  Warnings beyond `most` are dropped.
struct Notes {
    static constexpr int most = 8;
    int count;
    tarvolo::Warning::Kind kinds[most];
    char messages[most][2048];
    void add(const tarvolo::Warning &w)
    {
        if (count >= most)
            return;
        kinds[count] = w.kind;
        std::snprintf(messages[count], sizeof messages[count], "%s", w.message.c_str());
        ++count;
    }
};

// Input that one of an R function's arguments brought in, refused with a
// message that names the argument.
class argument_error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The layer's refusal of an argument's item, as R shows it: the argument
// named first, levels and items counted from 1, and a value that is NaN
// called NA where it is R's NA (the layer, which knows no NA, writes each
// NaN as "NaN (nan)"); `value` is the item refused, or null.
argument_error refusal_of(const char *argument, const tarvolo::input_error &e,
                          const double *value)
{
    std::string detail = e.detail();
    const std::string nan = "is NaN (";
    const std::size_t at = detail.find(nan);
    const std::size_t end = at == std::string::npos ? at : detail.find(')', at);
    if (value != nullptr && std::isnan(*value) && end != std::string::npos)
        detail = detail.substr(0, at) + (R_IsNA(*value) ? "is NA" : "is NaN") + detail.substr(end + 1);
    return argument_error(std::string(argument) + ": " +
                          tarvolo::input_error(detail, e.level(), e.item()).message(1));
}

// Runs body, turning any exception into failure's message: errors in the
// input name levels and items counted from 1, as R counts, and memory that
// could not be had says how much and what to do where the layer says it.
// Returns whether body ran to its end.
template <typename Body>
bool guarded(Failure &failure, Body &&body)
{
    try {
        body();
        return true;
    } catch (const tarvolo::input_error &e) {
        failure.set(e.message(1));
    } catch (const tarvolo::out_of_memory &e) {
        failure.set(e.what());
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

// The options of a call of the layer that reports to R through `progress`,
// its warnings kept in `notes` (where given) for R to issue afterwards.
tarvolo::Options options_for(unsigned threads, Progress &progress, Notes *notes = nullptr)
{
    tarvolo::Options options;
    options.threads = threads;
    options.progress = [&progress](std::size_t done, std::size_t total) {
        return on_progress(progress, done, total);
    };
    if (notes != nullptr)
        options.warning = [notes](const tarvolo::Warning &w) { notes->add(w); };
    return options;
}

// LevelTable::build on the levels of an R argument, its refusals naming
// `argument`, or `both` where the fault lies in how values and weights
// pair up (their numbers of levels, or of items in the level refused).
tarvolo::LevelTable build_levels(const char *argument, const char *both,
                                 const std::vector<Doubles> &values,
                                 const std::vector<Doubles> &weights)
{
    try {
        return tarvolo::LevelTable::build(values, weights);
    } catch (const tarvolo::input_error &e) {
        const std::size_t l = e.level(), i = e.item();
        const bool pairing = values.size() != weights.size() ||
                             (l < values.size() && values[l].size != weights[l].size);
        const double *value = l < values.size() && i < values[l].size ? values[l].data + i : nullptr;
        throw refusal_of(pairing ? both : argument, e, value);
    }
}

// ---------------------------------------------------------------------------
// The layer's calls, each behind guarded()
// ---------------------------------------------------------------------------

bool build_table(const Doubles *values, std::size_t nvalues, const Doubles *weights,
                 std::size_t nweights, int *counts, double *sorted_values,
                 double *sorted_weights, double *bounds, Failure &failure)
{
    return guarded(failure, [&] {
        const tarvolo::LevelTable table =
            build_levels("'values'", "'values' and 'weights'",
                         std::vector<Doubles>(values, values + nvalues),
                         std::vector<Doubles>(weights, weights + nweights));
        // The caller sized the results for the table that the items make.
        std::copy(table.counts().begin(), table.counts().end(), counts);
        std::copy(table.values().begin(), table.values().end(), sorted_values);
        std::copy(table.weights().begin(), table.weights().end(), sorted_weights);
        std::copy(table.bounds().begin(), table.bounds().end(), bounds);
    });
}

// The arrays of rebuilt_table(), checked and built: a refusal of the build
// is the argument's already.
tarvolo::LevelTable rebuilt_arrays(IntView counts, Doubles values, Doubles weights,
                                   Doubles bounds)
{
    std::vector<Doubles> level_values, level_weights;
    std::size_t first = 0;
    for (std::size_t l = 0; l < counts.size; ++l) {
        if (counts.data[l] < 0)
            throw tarvolo::input_error("a count of " + std::to_string(counts.data[l]) + " items", l);
        const std::size_t n = static_cast<std::size_t>(counts.data[l]);
        const std::string items = "its " + std::to_string(n) + " items from offset " +
                                  std::to_string(first);
        if (n > values.size - first)
            throw tarvolo::input_error(items + " reach past the end of values (" +
                                       std::to_string(values.size) + " entries)", l);
        if (n > weights.size - first)
            throw tarvolo::input_error(items + " reach past the end of weights (" +
                                       std::to_string(weights.size) + " entries)", l);
        level_values.push_back({values.data + first, n});
        level_weights.push_back({weights.data + first, n});
        first += n;
    }
    if (first != values.size || first != weights.size)
        throw tarvolo::input_error("the counts add up to " + std::to_string(first) +
                                   " items, but values has " + std::to_string(values.size) +
                                   " entries and weights " + std::to_string(weights.size));
    tarvolo::LevelTable table = build_levels("'table'", "'table'", level_values, level_weights);
    const auto same = [](const double *a, const double *b, std::size_t n) {
        return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
    };
    if (bounds.size != counts.size)
        throw tarvolo::input_error("bounds has " + std::to_string(bounds.size) +
                                   " entries but the table has " + std::to_string(counts.size) +
                                   " levels");
    for (std::size_t l = 0; l < counts.size; ++l) {
        const std::size_t at = static_cast<std::size_t>(table.offsets()[l]);
        const std::size_t n = static_cast<std::size_t>(table.counts()[l]);
        if (!same(table.values().data() + at, values.data + at, n) ||
            !same(table.weights().data() + at, weights.data + at, n) ||
            !same(table.bounds().data() + l, bounds.data + l, 1))
            throw tarvolo::input_error(
                "its items or its bound are not as level_table() made them: the table is "
                "built anew from its items, which must give the same table",
                l);
    }
    return table;
}

// The built table of an R table's arrays, which level_table() made: its
// levels, sorted already, sort to themselves, and its bounds come out the
// same.  Arrays that do not, or whose counts do not match their items, are
// refused as the argument 'table', so that the table summed is the very
// table that level_table() built, with a built table's promises.
tarvolo::LevelTable rebuilt_table(IntView counts, Doubles values, Doubles weights,
                                  Doubles bounds)
{
    try {
        return rebuilt_arrays(counts, values, weights, bounds);
    } catch (const tarvolo::input_error &e) {
        throw refusal_of("'table'", e, nullptr);
    }
}

// The table of an R table's arrays, built anew from them: the table that
// level_table() made, with the bits of its arrays and a built table's
// promises (a NaN threshold sums to NaN, thresholds the single-precision
// test cannot answer warn).  For the walk, arrays that do not build to
// themselves -- changed since level_table() made them -- are walked as
// they stand, as the module walks raw arrays; meet in the middle, which
// needs a built table, refuses them.
tarvolo::LevelTable table_for(tarvolo::Method method, IntView counts, Doubles values,
                              Doubles weights, Doubles bounds)
{
    if (method == tarvolo::Method::meet)
        return rebuilt_table(counts, values, weights, bounds);
    try {
        return rebuilt_table(counts, values, weights, bounds);
    } catch (const argument_error &) {
    }
    try {
        return tarvolo::LevelTable::raw(
            int32s(counts), std::vector<double>(values.data, values.data + values.size),
            std::vector<double>(weights.data, weights.data + weights.size),
            std::vector<double>(bounds.data, bounds.data + bounds.size));
    } catch (const tarvolo::input_error &e) {
        throw refusal_of("'table'", e, nullptr);
    }
}

// The sums of an R table's arrays, by the walk or by meet in the middle.
bool run_prodsum(IntView counts, Doubles values, Doubles weights, Doubles bounds,
                 Doubles thresholds, unsigned threads, tarvolo::Method method,
                 std::size_t memory_limit, Progress &progress, Notes &notes, double *sums,
                 Failure &failure)
{
    return guarded(failure, [&] {
        const tarvolo::LevelTable table = table_for(method, counts, values, weights, bounds);
        tarvolo::Options options = options_for(threads, progress, &notes);
        options.method = method;
        options.memory_limit = memory_limit;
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
// finalizer deletes it (or release(), at once).  A pointer saved and
// loaded again, or sent to another process, arrives with a null address
// and is refused.
SEXP plan_tag() { return Rf_install("tarvolo_plan"); }
SEXP table_tag() { return Rf_install("tarvolo_table"); }
SEXP list_tag() { return Rf_install("tarvolo_lower_list"); }
SEXP meet_plan_tag() { return Rf_install("tarvolo_meet_plan"); }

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

void delete_list(SEXP handle)
{
    delete static_cast<tarvolo::LowerList *>(R_ExternalPtrAddr(handle));
    R_ClearExternalPtr(handle);
}

void delete_meet_plan(SEXP handle)
{
    delete static_cast<tarvolo::MeetPlan *>(R_ExternalPtrAddr(handle));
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
        Rf_error("'%s' is no longer valid: it was released, or made in another R session", what);
    return *static_cast<const T *>(object);
}

// Plans of the walk for each threshold, into plans[0 .. thresholds.size):
// all made, or none left.
bool make_plans(IntView counts, Doubles values, Doubles weights, Doubles bounds,
                Doubles thresholds, unsigned parallelism, tarvolo::Plan **plans, Failure &failure)
{
    std::size_t made = 0;
    const bool ran = guarded(failure, [&] {
        const tarvolo::LevelTable table =
            table_for(tarvolo::Method::walk, counts, values, weights, bounds);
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

bool make_table(tarvolo::Method method, IntView counts, Doubles values, Doubles weights,
                Doubles bounds, tarvolo::LevelTable *&table, Failure &failure)
{
    return guarded(failure, [&] {
        table = new tarvolo::LevelTable(table_for(method, counts, values, weights, bounds));
    });
}

// Tasks from three vectors of one length.
std::vector<tarvolo::Task> tasks_of(IntView levels, Doubles valueprods, Doubles weightprods)
{
    std::vector<tarvolo::Task> tasks(levels.size);
    for (std::size_t k = 0; k < tasks.size(); ++k)
        tasks[k] = {levels.data[k], valueprods.data[k], weightprods.data[k]};
    return tasks;
}

bool run_plan_tasks(const tarvolo::LevelTable &table, double threshold, IntView levels,
                    Doubles valueprods, Doubles weightprods, unsigned threads, Progress &progress,
                    double *results, Failure &failure)
{
    return guarded(failure, [&] {
        const std::vector<tarvolo::Task> tasks = tasks_of(levels, valueprods, weightprods);
        const std::vector<double> r = tarvolo::run_tasks(table, threshold, tasks.data(), tasks.size(),
                                                         options_for(threads, progress));
        std::copy(r.begin(), r.end(), results);
    });
}

// The meet's plan over the thresholds, of the table of an R table's arrays.
bool make_meet_plan(IntView counts, Doubles values, Doubles weights, Doubles bounds,
                    Doubles thresholds, unsigned parallelism, std::size_t memory_limit,
                    tarvolo::MeetPlan *&plan, Failure &failure)
{
    return guarded(failure, [&] {
        const tarvolo::LevelTable table = rebuilt_table(counts, values, weights, bounds);
        plan = new tarvolo::MeetPlan(
            table, std::vector<double>(thresholds.data, thresholds.data + thresholds.size),
            parallelism, memory_limit);
    });
}

bool make_lower_list(const tarvolo::LevelTable &table, const tarvolo::ListParams &params,
                     unsigned threads, std::size_t memory_limit, Progress &progress,
                     tarvolo::LowerList *&list, Failure &failure)
{
    return guarded(failure, [&] {
        tarvolo::Options options = options_for(threads, progress);
        options.memory_limit = memory_limit;
        list = new tarvolo::LowerList(tarvolo::LowerList::build(table, params, options));
    });
}

// The size of an exact sum's image.
bool exact_sum_image_size(std::size_t &size, Failure &failure)
{
    return guarded(failure, [&] { size = tarvolo::ExactSum().to_bytes().size(); });
}

// The exact sum of a batch of one threshold's tasks, as its image.
bool run_meet_batch(const tarvolo::LevelTable &table, const tarvolo::LowerList &list,
                    double threshold, IntView levels, Doubles valueprods, Doubles weightprods,
                    unsigned threads, Progress &progress, unsigned char *image,
                    std::size_t image_size, Failure &failure)
{
    return guarded(failure, [&] {
        const std::vector<tarvolo::Task> tasks = tasks_of(levels, valueprods, weightprods);
        const std::vector<unsigned char> bytes =
            tarvolo::run_meet_tasks(table, list, threshold, tasks.data(), tasks.size(),
                                    options_for(threads, progress))
                .to_bytes();
        if (bytes.size() != image_size)
            throw std::logic_error("an exact sum's image is not of the size the package expects");
        std::copy(bytes.begin(), bytes.end(), image);
    });
}

// Threshold k's partial sums (their images) added up, and its sum as the
// plan gives it.
bool fold_exact_sums(const tarvolo::MeetPlan &plan, std::size_t threshold,
                     const unsigned char *const *images, const std::size_t *sizes,
                     std::size_t count, double *sum, Failure &failure)
{
    std::size_t k = 0;
    const bool ran = guarded(failure, [&] {
        tarvolo::ExactSum total;
        for (; k < count; ++k)
            total.add(tarvolo::ExactSum::from_bytes(images[k], sizes[k]));
        *sum = plan.fold(threshold, total);
    });
    if (!ran && k < count) {
        const std::string detail = failure.message;
        failure.set("partial sum " + std::to_string(k + 1) + ": " + detail);
    }
    return ran;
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

// A list of the vectors given, under the names given.
SEXP named_list(const char *const *names, const SEXP *vectors, int n)
{
    SEXP list = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP list_names = PROTECT(Rf_allocVector(STRSXP, n));
    for (int k = 0; k < n; ++k) {
        SET_VECTOR_ELT(list, k, vectors[k]);
        SET_STRING_ELT(list_names, k, Rf_mkChar(names[k]));
    }
    Rf_setAttrib(list, R_NamesSymbol, list_names);
    UNPROTECT(2);
    return list;
}

// A memory limit in bytes from R: 0 for none (a double, so that limits
// beyond R's integers can be given), else a whole number of bytes.
std::size_t memory_limit_of(SEXP limit)
{
    const double x = scalar_double(limit, "memory_limit");
    if (!(x >= 0 && x == std::floor(x) && x < 18446744073709551616.0 &&
          x <= static_cast<double>(static_cast<std::size_t>(-1))))
        Rf_error("'memory_limit' must be 0 (none) or a whole number of bytes that a size_t holds");
    return static_cast<std::size_t>(x);
}

// The warnings of a call, as a character vector whose names are their
// kinds ("precision", "memory"), set as the attribute "warnings" of its
// result for R code to issue.
void attach_notes(SEXP result, const Notes &notes)
{
    if (notes.count == 0)
        return;
    SEXP messages = PROTECT(Rf_allocVector(STRSXP, notes.count));
    SEXP kinds = PROTECT(Rf_allocVector(STRSXP, notes.count));
    for (int k = 0; k < notes.count; ++k) {
        SET_STRING_ELT(messages, k, Rf_mkCharCE(notes.messages[k], CE_UTF8));
        SET_STRING_ELT(kinds, k, Rf_mkChar(notes.kinds[k] == tarvolo::Warning::Kind::memory
                                               ? "memory" : "precision"));
    }
    Rf_setAttrib(messages, R_NamesSymbol, kinds);
    Rf_setAttrib(result, Rf_install("warnings"), messages);
    UNPROTECT(2);
}

// A plan's warnings (held by the plan, which a handle owns), as
// attach_notes() gives a call's.
SEXP plan_warnings(const std::vector<tarvolo::Warning> &warnings)
{
    const R_xlen_t n = static_cast<R_xlen_t>(warnings.size());
    SEXP messages = PROTECT(Rf_allocVector(STRSXP, n));
    SEXP kinds = PROTECT(Rf_allocVector(STRSXP, n));
    for (R_xlen_t k = 0; k < n; ++k) {
        const tarvolo::Warning &w = warnings[static_cast<std::size_t>(k)];
        SET_STRING_ELT(messages, k, Rf_mkCharCE(w.message.c_str(), CE_UTF8));
        SET_STRING_ELT(kinds, k, Rf_mkChar(w.kind == tarvolo::Warning::Kind::memory ? "memory" : "precision"));
    }
    Rf_setAttrib(messages, R_NamesSymbol, kinds);
    UNPROTECT(2);
    return messages;
}

// A count of threads from R, 0 for every core.
unsigned threads_of(SEXP threads)
{
    const int n = scalar_int(threads, "threads");
    if (n < 0)
        Rf_error("'threads' must not be negative");
    return static_cast<unsigned>(n);
}

// The three vectors of a batch of tasks, checked to be of one length.
void check_tasks(IntView levels, Doubles valueprods, Doubles weightprods)
{
    if (valueprods.size != levels.size || weightprods.size != levels.size)
        Rf_error("'levels', 'valueprods' and 'weightprods' must have one entry per task");
}

// The end of a call that R can interrupt: an interrupt or error in R that
// stopped it (or came with its last report) goes on, the threads all
// joined; a failure of the call becomes an R error.
void end_call(const Progress &progress, bool ran, const Failure &failure)
{
    if (progress.unwound)
        R_ContinueUnwind(progress.token);
    if (!ran)
        Rf_errorcall(R_NilValue, "%s", failure.message);
}

// A table held for many calls, as the walk or meet in the middle takes it.
SEXP held_table(SEXP counts, SEXP values, SEXP weights, SEXP bounds, tarvolo::Method method)
{
    const IntView c = ints(counts, "counts");
    const Doubles v = doubles(values, "values"), w = doubles(weights, "weights");
    const Doubles b = doubles(bounds, "bounds");
    SEXP handle = PROTECT(new_handle(table_tag(), delete_table));
    tarvolo::LevelTable *table = nullptr;
    Failure failure;
    if (!make_table(method, c, v, w, b, table, failure))
        Rf_errorcall(R_NilValue, "%s", failure.message);
    R_SetExternalPtrAddr(handle, table);
    UNPROTECT(1);
    return handle;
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

// The sums of prodsum() and of prodsum(method = "meet"), with the
// warnings of the call as their attribute "warnings".
static SEXP sums_of(SEXP counts, SEXP values, SEXP weights, SEXP bounds, SEXP thresholds, SEXP threads,
             SEXP report, tarvolo::Method method, std::size_t memory_limit)
{
    const IntView c = ints(counts, "counts");
    const Doubles v = doubles(values, "values"), w = doubles(weights, "weights");
    const Doubles b = doubles(bounds, "bounds"), t = doubles(thresholds, "threshold");
    const unsigned nthreads = threads_of(threads);
    if (report != R_NilValue && !Rf_isFunction(report))
        Rf_error("'report' must be a function or NULL");
    SEXP sums = PROTECT(Rf_allocVector(REALSXP, XLENGTH(thresholds)));
    SEXP token = PROTECT(R_MakeUnwindCont());
    Progress progress = {report, token, false, 0, 0};
    Notes notes = {};
    Failure failure;
    const bool ran = run_prodsum(c, v, w, b, t, nthreads, method, memory_limit, progress, notes,
                                 REAL(sums), failure);
    end_call(progress, ran, failure);
    attach_notes(sums, notes);
    UNPROTECT(2);
    return sums;
}

// prodsum(counts, values, weights, bounds, thresholds, threads, report):
// one walk per threshold on as many threads (0: every core), report
// (function(done, total) or NULL) called with the walk's progress.
SEXP tarvolo_prodsum(SEXP counts, SEXP values, SEXP weights, SEXP bounds, SEXP thresholds,
                     SEXP threads, SEXP report)
{
    return sums_of(counts, values, weights, bounds, thresholds, threads, report,
                   tarvolo::Method::walk, 0);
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
// weightprods, expected_leaves, warnings): the plan for fold(), its tasks
// in walk order, their levels counted from 0 as the layer counts them, and
// what prodsum() would warn of for the threshold, as sums_of() gives it.
// The table is the walk's, as prodsum() takes it.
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
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 6));
    SET_STRING_ELT(names, 0, Rf_mkChar("plan"));
    SET_STRING_ELT(names, 1, Rf_mkChar("levels"));
    SET_STRING_ELT(names, 2, Rf_mkChar("valueprods"));
    SET_STRING_ELT(names, 3, Rf_mkChar("weightprods"));
    SET_STRING_ELT(names, 4, Rf_mkChar("expected_leaves"));
    SET_STRING_ELT(names, 5, Rf_mkChar("warnings"));
    for (R_xlen_t k = 0; k < n; ++k) {
        const std::vector<tarvolo::Task> &tasks = plans[k]->tasks();
        const R_xlen_t ntasks = static_cast<R_xlen_t>(tasks.size());
        SEXP entry = PROTECT(Rf_allocVector(VECSXP, 6));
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
        SET_VECTOR_ELT(entry, 5, plan_warnings(plans[k]->warnings()));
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
    return held_table(counts, values, weights, bounds, tarvolo::Method::walk);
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
    check_tasks(l, v, w);
    const unsigned nthreads = threads_of(threads);
    SEXP results = PROTECT(Rf_allocVector(REALSXP, XLENGTH(levels)));
    SEXP token = PROTECT(R_MakeUnwindCont());
    Progress progress = {R_NilValue, token, false, 0, 0};
    Failure failure;
    const bool ran = run_plan_tasks(t, th, l, v, w, nthreads, progress,
                                    REAL(results), failure);
    end_call(progress, ran, failure);
    UNPROTECT(2);
    return results;
}

// meet(counts, values, weights, bounds, thresholds, threads, report,
// memory_limit): the arrays of a table that level_table() made, summed as
// prodsum() sums them but by meet in the middle, on a table built anew
// from them, its lists within memory_limit bytes (0: as on every machine).
SEXP tarvolo_meet(SEXP counts, SEXP values, SEXP weights, SEXP bounds, SEXP thresholds,
                  SEXP threads, SEXP report, SEXP memory_limit)
{
    const std::size_t limit = memory_limit_of(memory_limit);
    return sums_of(counts, values, weights, bounds, thresholds, threads, report,
                   tarvolo::Method::meet, limit);
}

// meet_plan(counts, values, weights, bounds, thresholds, parallelism,
// memory_limit): the plan of a meet in the middle over the thresholds, of
// the table as for meet(), its upper walks cut for `parallelism` threads
// in all, its lists within memory_limit bytes (0: as on every machine).
// Gives list(plan, lists = list(splits, everything, boundaries), tasks =
// list(thresholds, lists, levels, valueprods, weightprods), warnings): the
// plan for meet_fold(), each list's parameters, the tasks threshold by
// threshold, the threshold and the list of each counted from 1 as R counts
// them, its level from 0 as the layer does, and what prodsum() would warn
// of, as sums_of() gives it.
SEXP tarvolo_meet_plan(SEXP counts, SEXP values, SEXP weights, SEXP bounds, SEXP thresholds,
                       SEXP parallelism, SEXP memory_limit)
{
    const IntView c = ints(counts, "counts");
    const Doubles v = doubles(values, "values"), w = doubles(weights, "weights");
    const Doubles b = doubles(bounds, "bounds"), t = doubles(thresholds, "threshold");
    if (XLENGTH(thresholds) > 2147483647)
        Rf_error("'threshold' has more entries than an R index of a plan holds");
    const int p = scalar_int(parallelism, "parallelism");
    if (p < 0)
        Rf_error("'parallelism' must not be negative");
    const std::size_t limit = memory_limit_of(memory_limit);
    // The handle owns the plan once it is made, so that no allocation by R
    // below can lose it.
    SEXP handle = PROTECT(new_handle(meet_plan_tag(), delete_meet_plan));
    tarvolo::MeetPlan *plan = nullptr;
    Failure failure;
    if (!make_meet_plan(c, v, w, b, t, static_cast<unsigned>(p), limit, plan, failure))
        Rf_errorcall(R_NilValue, "%s", failure.message);
    R_SetExternalPtrAddr(handle, plan);

    const std::vector<tarvolo::ListParams> &list_params = plan->lists();
    const R_xlen_t nlists = static_cast<R_xlen_t>(list_params.size());
    SEXP splits = PROTECT(Rf_allocVector(INTSXP, nlists));
    SEXP everything = PROTECT(Rf_allocVector(LGLSXP, nlists));
    SEXP boundaries = PROTECT(Rf_allocVector(REALSXP, nlists));
    for (R_xlen_t j = 0; j < nlists; ++j) {
        INTEGER(splits)[j] = list_params[static_cast<std::size_t>(j)].split;
        LOGICAL(everything)[j] = list_params[static_cast<std::size_t>(j)].everything;
        REAL(boundaries)[j] = list_params[static_cast<std::size_t>(j)].boundary;
    }
    const char *list_names[] = {"splits", "everything", "boundaries"};
    const SEXP list_parts[] = {splits, everything, boundaries};
    SEXP lists = PROTECT(named_list(list_names, list_parts, 3));

    const std::vector<tarvolo::MeetTask> &tasks = plan->tasks();
    const R_xlen_t ntasks = static_cast<R_xlen_t>(tasks.size());
    SEXP task_thresholds = PROTECT(Rf_allocVector(INTSXP, ntasks));
    SEXP task_lists = PROTECT(Rf_allocVector(INTSXP, ntasks));
    SEXP levels = PROTECT(Rf_allocVector(INTSXP, ntasks));
    SEXP valueprods = PROTECT(Rf_allocVector(REALSXP, ntasks));
    SEXP weightprods = PROTECT(Rf_allocVector(REALSXP, ntasks));
    for (R_xlen_t k = 0; k < ntasks; ++k) {
        const tarvolo::MeetTask &task = tasks[static_cast<std::size_t>(k)];
        INTEGER(task_thresholds)[k] = static_cast<int>(task.threshold) + 1;
        INTEGER(task_lists)[k] = static_cast<int>(task.list) + 1;
        INTEGER(levels)[k] = task.task.level;
        REAL(valueprods)[k] = task.task.valueprod;
        REAL(weightprods)[k] = task.task.weightprod;
    }
    const char *task_names[] = {"thresholds", "lists", "levels", "valueprods", "weightprods"};
    const SEXP task_parts[] = {task_thresholds, task_lists, levels, valueprods, weightprods};
    SEXP task_list = PROTECT(named_list(task_names, task_parts, 5));

    SEXP warnings = PROTECT(plan_warnings(plan->warnings()));

    const char *names[] = {"plan", "lists", "tasks", "warnings"};
    const SEXP parts[] = {handle, lists, task_list, warnings};
    SEXP result = named_list(names, parts, 4);
    UNPROTECT(12);
    return result;
}

// built_table(counts, values, weights, bounds): the table built anew as
// for meet(), held for the batches of a meet on it.
SEXP tarvolo_built_table(SEXP counts, SEXP values, SEXP weights, SEXP bounds)
{
    return held_table(counts, values, weights, bounds, tarvolo::Method::meet);
}

// lower_list(table, split, everything, boundary, threads, memory_limit):
// the list of a meet plan's parameters, built on the held table on as many
// threads (0: every core) within memory_limit bytes (0: as on every
// machine, the limit that the plan was made with), held for the batches
// that need it.  R's interrupts stop it as they stop prodsum.
SEXP tarvolo_lower_list(SEXP table, SEXP split, SEXP everything, SEXP boundary, SEXP threads,
                        SEXP memory_limit)
{
    const tarvolo::LevelTable &t = held<tarvolo::LevelTable>(table, table_tag(), "table");
    const int s = scalar_int(split, "split");
    if (TYPEOF(everything) != LGLSXP || XLENGTH(everything) != 1 ||
        LOGICAL(everything)[0] == NA_LOGICAL)
        Rf_error("'everything' must be TRUE or FALSE");
    const tarvolo::ListParams params = {s, LOGICAL(everything)[0] != 0,
                                    scalar_double(boundary, "boundary")};
    const unsigned nthreads = threads_of(threads);
    const std::size_t limit = memory_limit_of(memory_limit);
    SEXP handle = PROTECT(new_handle(list_tag(), delete_list));
    SEXP token = PROTECT(R_MakeUnwindCont());
    Progress progress = {R_NilValue, token, false, 0, 0};
    tarvolo::LowerList *list = nullptr;
    Failure failure;
    const bool ran =
        make_lower_list(t, params, nthreads, limit, progress, list, failure);
    // A list made before an unwind is the handle's, freed when R collects it.
    R_SetExternalPtrAddr(handle, list);
    end_call(progress, ran, failure);
    UNPROTECT(2);
    return handle;
}

// run_meet_tasks(table, list, threshold, levels, valueprods, weightprods,
// threads): a batch of one threshold's tasks (levels counted from 0) on
// the held table and list, on as many threads (0: every core); the image
// of their exact sum, a raw vector.  R's interrupts stop it as they stop
// prodsum.
SEXP tarvolo_run_meet_tasks(SEXP table, SEXP list, SEXP threshold, SEXP levels,
                            SEXP valueprods, SEXP weightprods, SEXP threads)
{
    const tarvolo::LevelTable &t = held<tarvolo::LevelTable>(table, table_tag(), "table");
    const tarvolo::LowerList &l = held<tarvolo::LowerList>(list, list_tag(), "list");
    const double th = scalar_double(threshold, "threshold");
    const IntView lv = ints(levels, "levels");
    const Doubles v = doubles(valueprods, "valueprods"), w = doubles(weightprods, "weightprods");
    check_tasks(lv, v, w);
    const unsigned nthreads = threads_of(threads);
    std::size_t size = 0;
    Failure failure;
    if (!exact_sum_image_size(size, failure))
        Rf_errorcall(R_NilValue, "%s", failure.message);
    SEXP image = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size)));
    SEXP token = PROTECT(R_MakeUnwindCont());
    Progress progress = {R_NilValue, token, false, 0, 0};
    const bool ran = run_meet_batch(t, l, th, lv, v, w, nthreads, progress,
                                    RAW(image), size, failure);
    end_call(progress, ran, failure);
    UNPROTECT(2);
    return image;
}

// meet_fold(plan, threshold, images): the sum of threshold `threshold` of
// the meet plan (counted from 1) from the partial sums of its batches,
// images as run_meet_tasks() gives them: their exact sum rounded (+0.0 for
// none), or NaN for a NaN threshold, as the plan gives it.
SEXP tarvolo_meet_fold(SEXP plan, SEXP threshold, SEXP images)
{
    const tarvolo::MeetPlan &p = held<tarvolo::MeetPlan>(plan, meet_plan_tag(), "plan");
    const int which = scalar_int(threshold, "threshold");
    if (which < 1 || static_cast<std::size_t>(which) > p.thresholds().size())
        Rf_error("'threshold' must count one of the plan's %.0f thresholds from 1",
                 static_cast<double>(p.thresholds().size()));
    if (TYPEOF(images) != VECSXP)
        Rf_error("'images' must be a list of raw vectors");
    const R_xlen_t n = XLENGTH(images);
    const unsigned char **data = reinterpret_cast<const unsigned char **>(
        R_alloc(static_cast<std::size_t>(std::max<R_xlen_t>(n, 1)), sizeof(unsigned char *)));
    std::size_t *sizes = reinterpret_cast<std::size_t *>(
        R_alloc(static_cast<std::size_t>(std::max<R_xlen_t>(n, 1)), sizeof(std::size_t)));
    for (R_xlen_t k = 0; k < n; ++k) {
        SEXP image = VECTOR_ELT(images, k);
        if (TYPEOF(image) != RAWSXP)
            Rf_error("'images': partial sum %.0f is not a raw vector", static_cast<double>(k + 1));
        data[k] = RAW(image);
        sizes[k] = static_cast<std::size_t>(XLENGTH(image));
    }
    SEXP sum = PROTECT(Rf_allocVector(REALSXP, 1));
    Failure failure;
    if (!fold_exact_sums(p, static_cast<std::size_t>(which - 1), data, sizes,
                         static_cast<std::size_t>(n), REAL(sum), failure))
        Rf_errorcall(R_NilValue, "%s", failure.message);
    UNPROTECT(1);
    return sum;
}

// release(handle): frees what a held table, list or meet plan holds now,
// rather than when R collects the handle, which is then no longer valid.
SEXP tarvolo_release(SEXP handle)
{
    if (TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrTag(handle) == table_tag())
        delete_table(handle);
    else if (TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrTag(handle) == list_tag())
        delete_list(handle);
    else if (TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrTag(handle) == meet_plan_tag())
        delete_meet_plan(handle);
    else
        Rf_error("'handle' must be a table, a list or a meet plan held by this package");
    return R_NilValue;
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
    {"meet", reinterpret_cast<DL_FUNC>(&tarvolo_meet), 8},
    {"meet_plan", reinterpret_cast<DL_FUNC>(&tarvolo_meet_plan), 7},
    {"built_table", reinterpret_cast<DL_FUNC>(&tarvolo_built_table), 4},
    {"lower_list", reinterpret_cast<DL_FUNC>(&tarvolo_lower_list), 6},
    {"run_meet_tasks", reinterpret_cast<DL_FUNC>(&tarvolo_run_meet_tasks), 7},
    {"meet_fold", reinterpret_cast<DL_FUNC>(&tarvolo_meet_fold), 3},
    {"release", reinterpret_cast<DL_FUNC>(&tarvolo_release), 1},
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
