// Conversions between R's vectors and the C++ layer's types, R code run from inside the layer, and the end of each call in R.
#include "convert.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <csetjmp>
#include <cstring>

namespace glue {

// The view points into x's own memory, so x must stay reachable for as long as the view is used.
// An integer vector is refused, not coerced: R code has to convert before the call.
Doubles doubles(SEXP x, const char *what)
{
    if (TYPEOF(x) != REALSXP)
        Rf_error("'%s' must be a double vector", what);
    return {REAL(x), static_cast<std::size_t>(XLENGTH(x))};
}

Int32s int32s(SEXP x, const char *what)
{
    if (TYPEOF(x) != INTSXP)
        Rf_error("'%s' must be an integer vector", what);
    // The cast changes only the pointer's type; the header's static_assert guarantees that the
    // sizes match. NA_integer_ is not looked for here and passes through as INT_MIN.
    return {reinterpret_cast<const int32_t *>(INTEGER(x)), static_cast<std::size_t>(XLENGTH(x))};
}

double scalar_double(SEXP x, const char *what)
{
    // Type and length are all that is tested: NA, NaN and infinities pass, so a caller such as
    // memory_limit_of() has to rule them out itself.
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

// `least` must not be negative, since the result is cast to an unsigned type: an accepted -1 would
// turn into a huge count. With least 0, as threads_of() passes, 0 is taken and -1 refused.
std::size_t count_of(SEXP x, const char *what, int least)
{
    const int n = scalar_int(x, what);
    if (n == NA_INTEGER || n < least)
        Rf_error("'%s' must be at least %d", what, least);
    return static_cast<std::size_t>(n);
}

unsigned threads_of(SEXP threads) { return static_cast<unsigned>(count_of(threads, "threads", 0)); }

std::size_t memory_limit_of(SEXP limit)
{
    const double x = scalar_double(limit, "memory_limit");
    // NaN and NA fail x >= 0, and 1.5 fails the floor test. The strict bound of 2^64 is needed
    // beside the last test: where size_t has 64 bits, its largest value rounds up to 2^64 as a
    // double, so <= alone would admit 2^64 (and the cast below would be undefined). Where size_t
    // has 32 bits, the last test is the one that limits.
    if (!(x >= 0 && x == std::floor(x) && x < 18446744073709551616.0 &&
          x <= static_cast<double>(static_cast<std::size_t>(-1))))
        Rf_error("'memory_limit' must be 0 (none) or a whole number of bytes that a size_t holds");
    return static_cast<std::size_t>(x);
}

namespace {

// The one string of a character vector of length 1, or null.
const char *single_string(SEXP x)
{
    // NA_character_ is tested for on its own, as CHAR() of it would read as the text "NA". The
    // pointer returned is into R's string, so it lasts only as long as x does.
    if (TYPEOF(x) == STRSXP && XLENGTH(x) == 1 && STRING_ELT(x, 0) != NA_STRING)
        return CHAR(STRING_ELT(x, 0));
    return nullptr;
}

// names[k] goes with values[k], and sharing N makes the compiler refuse arrays of different
// lengths. An argument that is not a single string ends in the same error as an unknown name;
// Rf_error does not return, so no value is needed after it.
template <typename T, std::size_t N>
T choice_of(SEXP x, const char *what, const char *const (&names)[N], const T (&values)[N], const char *choices)
{
    if (const char *name = single_string(x))
        for (std::size_t k = 0; k < N; ++k)
            if (std::strcmp(name, names[k]) == 0)
                return values[k];
    Rf_error("'%s' must be %s", what, choices);
}

// One of the layer's names of `values` (its table of methods and events),
// or an R error naming the argument and the names there are.
template <typename T>
T named_of(SEXP x, const char *what, const std::vector<T> &values)
{
    if (const char *name = single_string(x))
        for (T v : values)
            if (std::strcmp(name, tarvolo::name_of(v)) == 0)
                return v;
    // Said in a buffer of its own: Rf_error does not return, and would
    // leave a string's memory behind.
    char choices[256] = "";
    // Builds the list as a sentence would have it: names a, b and c become "a", "b" or "c", with
    // no separator before the first and " or " before the last.
    for (std::size_t k = 0; k < values.size(); ++k) {
        // Each name is written over the terminator of the text so far. The room passed is what
        // remains of the buffer, so a list that is too long is cut, not written past the end.
        const std::size_t at = std::strlen(choices);
        std::snprintf(choices + at, sizeof choices - at, "%s\"%s\"",
                      k == 0 ? "" : k + 1 == values.size() ? " or " : ", ", tarvolo::name_of(values[k]));
    }
    Rf_error("'%s' must be %s", what, choices);
}

}

tarvolo::Method method_of(SEXP method) { return named_of(method, "method", tarvolo::methods()); }

const char *method_name(tarvolo::Method method) { return tarvolo::name_of(method); }

tarvolo::Tail tail_of(SEXP tail) { return named_of(tail, "tail", tarvolo::tails()); }

tarvolo::Comparison comparison_of(SEXP comparison)
{
    // "default", which R code passes where the call gave no comparison:
    // exact for a table as level_table() made it, single for one changed
    // since, which is walked as its arrays stand.
    if (const char *name = single_string(comparison); name && std::strcmp(name, "default") == 0)
        return tarvolo::Comparison::automatic;
    // An argument that is not a single string gets here too, and named_of() raises the error for
    // it.
    return named_of(comparison, "comparison", tarvolo::comparisons());
}

// The two arrays run in parallel, and the text of the choices is written out by hand: a new
// alternative needs all three changed.
tarvolo::Alternative alternative_of(SEXP alternative)
{
    static const char *const names[] = {"greater", "less", "two.sided"};
    static const tarvolo::Alternative values[] = {tarvolo::Alternative::greater, tarvolo::Alternative::less,
                                                  tarvolo::Alternative::two_sided};
    return choice_of(alternative, "alternative", names, values, "\"greater\", \"less\" or \"two.sided\"");
}

SEXP function_or_null(SEXP f, const char *what)
{
    if (f != R_NilValue && !Rf_isFunction(f))
        Rf_error("'%s' must be a function or NULL", what);
    return f;
}

RawView raw_bytes(SEXP x, const char *what)
{
    if (TYPEOF(x) != RAWSXP)
        Rf_error("'%s' must be a raw vector", what);
    return {RAW(x), static_cast<std::size_t>(XLENGTH(x))};
}

// Only the pointer is returned, so the caller takes the number of views from the list's length. R
// frees R_alloc memory after an error as well, so a bad element halfway through the loop leaks
// nothing. An empty list still gets room for one view.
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

SEXP list_element(SEXP list, const char *name)
{
    const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP)
        return R_NilValue;
    // Names are compared exactly, without the partial matching of R's $, and the first of several
    // equal names wins.
    for (R_xlen_t k = 0; k < XLENGTH(list) && k < XLENGTH(names); ++k)
        if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0)
            return VECTOR_ELT(list, k);
    return R_NilValue;
}

TableArrays table_arrays(SEXP table)
{
    if (TYPEOF(table) != VECSXP)
        Rf_error("'table' must be a list of counts, values, weights and bounds");
    // An element that is absent comes back as R_NilValue, which has neither type asked for, so the
    // reader raises an error that names it, such as table$counts. Braces evaluate in order, so
    // counts is reported first.
    return {int32s(list_element(table, "counts"), "table$counts"),
            doubles(list_element(table, "values"), "table$values"),
            doubles(list_element(table, "weights"), "table$weights"),
            doubles(list_element(table, "bounds"), "table$bounds")};
}

SEXP distribution_list(const char *point_name, const std::vector<double> &points, const std::vector<double> &weights)
{
    SEXP p = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(points.size())));
    SEXP w = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(weights.size())));
    std::copy(points.begin(), points.end(), REAL(p));
    std::copy(weights.begin(), weights.end(), REAL(w));
    const char *names[] = {point_name, "weight"};
    const SEXP parts[] = {p, w};
    // p and w stay protected until the list holds them, because named_list() allocates before it
    // stores them.
    SEXP result = named_list(names, parts, 2);
    UNPROTECT(2);
    return result;
}

// The caller must keep `vectors` protected during the call, and protect the result before its next
// allocation.
SEXP named_list(const char *const *names, const SEXP *vectors, int n)
{
    SEXP list = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP list_names = PROTECT(Rf_allocVector(STRSXP, n));
    for (int k = 0; k < n; ++k) {
        SET_VECTOR_ELT(list, k, vectors[k]);
        // Rf_mkChar may start a collection, which is why the list and its names are both protected
        // throughout the loop.
        SET_STRING_ELT(list_names, k, Rf_mkChar(names[k]));
    }
    Rf_setAttrib(list, R_NamesSymbol, list_names);
    UNPROTECT(2);
    return list;
}

std::string r_terms(std::string message)
{
    static const char *const names[][2] = {{"Method::walk", "method = \"walk\""},
                                           {"Method::meet", "method = \"meet\""},
                                           {"Method::merge", "method = \"merge\""},
                                           {"Method::automatic", "method = \"auto\""},
                                           {"ScoreOptions::log", "log = TRUE"}};
    for (const auto &name : names) {
        const std::string from = name[0], to = name[1];
        // The search resumes behind the inserted text, so a replacement is never scanned again for
        // the same name. In "use Method::meet" the match at 4 becomes 15 characters, and the
        // search goes on from 19.
        for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size()))
            message.replace(at, from.size(), to);
    }
    return message;
}

// Runs while the layer is working, so it calls nothing of R's and only copies into the fixed
// arrays. `count` must be 0 before the first call, which bounds_in_layer() gets from initializing
// its Notes with {}.
void Notes::add(const tarvolo::Warning &w)
{
    if (count >= most)
        return;
    kinds[count] = w.kind;
    // The message is an argument to "%s" and not the format itself, so a percent sign in it stays
    // plain text. At most 2047 characters and the terminator are kept.
    std::snprintf(messages[count], sizeof messages[count], "%s", r_terms(w.message).c_str());
    ++count;
}

namespace {

const char *kind_name(tarvolo::Warning::Kind kind)
{
    switch (kind) {
    case tarvolo::Warning::Kind::memory:
        return "memory";
    case tarvolo::Warning::Kind::convergence:
        return "convergence";
    case tarvolo::Warning::Kind::bounds:
        return "bounds";
    // A kind without a case of its own is also reported as "precision".
    default:
        return "precision";
    }
}

}

SEXP warning_vector(const Notes &notes)
{
    SEXP messages = PROTECT(Rf_allocVector(STRSXP, notes.count));
    SEXP kinds = PROTECT(Rf_allocVector(STRSXP, notes.count));
    for (int k = 0; k < notes.count; ++k) {
        // The text is marked as UTF-8 so that R can translate it in a session with another
        // encoding.
        SET_STRING_ELT(messages, k, Rf_mkCharCE(notes.messages[k], CE_UTF8));
        SET_STRING_ELT(kinds, k, Rf_mkChar(kind_name(notes.kinds[k])));
    }
    Rf_setAttrib(messages, R_NamesSymbol, kinds);
    UNPROTECT(2);
    return messages;
}

void attach_warnings(SEXP x, const Notes &notes)
{
    // Without warnings no attribute is set, so R code that asks for it finds NULL and not an empty
    // vector.
    if (notes.count > 0)
        Rf_setAttrib(x, Rf_install("warnings"), warning_vector(notes));
}

// Leaves three entries on the protection stack; bounds_in_layer() unprotects four, these and its
// token. The data pointers are taken now, and stay valid because R does not move its vectors, so
// copy_bounds() needs no call of R's.
BoundsVectors protect_bounds_vectors(R_xlen_t n)
{
    BoundsVectors v;
    v.lower = PROTECT(Rf_allocVector(REALSXP, n));
    v.upper = PROTECT(Rf_allocVector(REALSXP, n));
    v.converged = PROTECT(Rf_allocVector(LGLSXP, n));
    v.lower_out = REAL(v.lower);
    v.upper_out = REAL(v.upper);
    v.converged_out = LOGICAL(v.converged);
    return v;
}

// The vectors in b must not be longer than the n given to protect_bounds_vectors(), as the copies
// go by b's lengths.
void copy_bounds(const tarvolo::Bounds &b, const BoundsVectors &v)
{
    std::copy(b.lower.begin(), b.lower.end(), v.lower_out);
    std::copy(b.upper.begin(), b.upper.end(), v.upper_out);
    for (std::size_t k = 0; k < b.converged.size(); ++k)
        v.converged_out[k] = b.converged[k] != 0;
}

SEXP bounds_list(const BoundsVectors &v, const Notes &notes)
{
    const char *names[] = {"lower", "upper", "converged"};
    const SEXP parts[] = {v.lower, v.upper, v.converged};
    SEXP result = PROTECT(named_list(names, parts, 3));
    // Making the warnings allocates, so the new list has to be protected until they are attached.
    attach_warnings(result, notes);
    UNPROTECT(1);
    return result;
}

argument_error refusal_of(const char *argument, const tarvolo::input_error &e, const double *value)
{
    std::string detail = e.detail();
    const std::string nan = "is NaN (";
    const std::size_t at = detail.find(nan);
    // Where the phrase was not found, `end` is npos too, so the one test of `end` below covers a
    // missing phrase and a missing parenthesis.
    const std::size_t end = at == std::string::npos ? at : detail.find(')', at);
    // With R's NA as the value, "p is NaN (nan) here" becomes "p is NA here"; with another NaN it
    // becomes "p is NaN here". R_IsNA tells the two apart, which std::isnan cannot.
    if (value != nullptr && std::isnan(*value) && end != std::string::npos)
        detail = detail.substr(0, at) + (R_IsNA(*value) ? "is NA" : "is NaN") + detail.substr(end + 1);
    // The error is built again around the edited detail so that message(1) can still add level and
    // item counted from 1. The kind comes from e, as the rebuilt error is not given it.
    return argument_error(std::string(argument) + ": " + tarvolo::input_error(detail, e.level(), e.item()).message(1),
                          e.kind());
}

namespace {

// Runs fun(data) as R code that may unwind (an error, an interrupt, a time
// limit reached).  When it does, the unwind is kept in token and false is
// returned, so that it can be resumed once the C++ frames are gone: the
// cleanup jumps back here over R's own frames only.
bool run_r(SEXP (*fun)(void *), void *data, SEXP token)
{
    std::jmp_buf back;
    // setjmp returns a second time, with 1, when the cleanup below jumps, and that is the path on
    // which false is returned.
    if (setjmp(back))
        return false;
    R_UnwindProtect(
        fun, data,
        [](void *jump_back, Rboolean jump) {
            // R calls the cleanup after a normal end as well, with jump false; then it must do
            // nothing.
            if (jump)
                std::longjmp(*static_cast<std::jmp_buf *>(jump_back), 1);
        },
        &back, token);
    // The token holds fun's value until it is cleared.
    SETCAR(token, R_NilValue);
    return true;
}

// R reads the clock for setTimeLimit only at every fifth interrupt check
// (and at most every 50 ms): one check a report would see a time limit up
// to five reports late, half a second.  Five in a row see it at the
// report after it passed.
constexpr int checks_per_report = 5;

SEXP check_interrupt(void *)
{
    for (int k = 0; k < checks_per_report; ++k)
        R_CheckUserInterrupt();
    return R_NilValue;
}

SEXP call_report(void *data)
{
    const Progress &p = *static_cast<const Progress *>(data);
    // The counts go to R as doubles, so totals beyond R's largest integer, 2147483647, can still
    // be reported. The report's return value is ignored: only an error or another unwind from it
    // cancels the call.
    SEXP done = PROTECT(Rf_ScalarReal(p.done));
    SEXP total = PROTECT(Rf_ScalarReal(p.total));
    SEXP call = PROTECT(Rf_lang3(p.report, done, total));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(3);
    return R_NilValue;
}

// R's interrupt check, then the report; false, which cancels the call,
// once R has begun to unwind.
bool on_progress(Progress &p, std::size_t done, std::size_t total)
{
    // The token already holds an unwind that finish_call() has to resume, so no more R code may
    // run with it, however often the layer still calls.
    if (p.unwound)
        return false;
    p.done = static_cast<double>(done);
    p.total = static_cast<double>(total);
    // The order matters: if the interrupt check unwinds, || stops there and the report is not
    // called.
    if (!run_r(check_interrupt, nullptr, p.token) ||
        (p.report != R_NilValue && !run_r(call_report, &p, p.token)))
        p.unwound = true;
    return !p.unwound;
}

}

// The callbacks keep a reference to `progress` and the pointer `notes`, so both must outlive the
// options and any copy of them.
tarvolo::Options options_for(unsigned threads, Progress &progress, Notes *notes)
{
    tarvolo::Options options;
    options.threads = threads;
    options.progress = [&progress](std::size_t done, std::size_t total) { return on_progress(progress, done, total); };
    if (notes != nullptr)
        options.warning = [notes](const tarvolo::Warning &w) { notes->add(w); };
    return options;
}

// Writes these four fields only, so the threads and callbacks from options_for() are kept.
void set_event(tarvolo::Options &options, tarvolo::Method method, tarvolo::Tail tail, tarvolo::Comparison comparison,
               std::size_t memory_limit)
{
    options.method = method;
    options.tail = tail;
    options.comparison = comparison;
    options.memory_limit = memory_limit;
}

namespace {

// The condition classes of an error of each kind, most particular first.
std::vector<const char *> error_classes(tarvolo::ErrorKind kind)
{
    switch (kind) {
    case tarvolo::ErrorKind::observed_pvalue:
        return {"tarvolo_observed_pvalue_error", "tarvolo_input_error"};
    case tarvolo::ErrorKind::null_pvalue:
        return {"tarvolo_null_pvalue_error", "tarvolo_input_error"};
    case tarvolo::ErrorKind::probability:
        return {"tarvolo_probability_error", "tarvolo_input_error"};
    case tarvolo::ErrorKind::weight:
        return {"tarvolo_weight_error", "tarvolo_input_error"};
    case tarvolo::ErrorKind::wire:
        return {"tarvolo_wire_error", "tarvolo_input_error"};
    case tarvolo::ErrorKind::cancelled:
        return {"tarvolo_cancelled_error"};
    case tarvolo::ErrorKind::memory:
        return {"tarvolo_memory_error"};
    case tarvolo::ErrorKind::input:
        // Leaves the switch for the general class below, which a kind without a case gets as well.
        break;
    }
    return {"tarvolo_input_error"};
}

}

void finish_call(const Progress *progress, bool ran, const Failure &failure)
{
    // Tested before `ran`, because an unwind also cancels the layer's call, and the user should
    // see R's own error or interrupt and not the cancellation it caused. R_ContinueUnwind does not
    // return.
    if (progress != nullptr && progress->unwound)
        R_ContinueUnwind(progress->token);
    if (ran)
        return;
    // stop(condition), evaluated in the base environment: an error of R's
    // own, with no call, as Rf_errorcall(R_NilValue, ...) raises.
    const std::vector<const char *> kinds = error_classes(failure.kind);
    // Room for the three general classes after the particular ones. A weight error has two of its
    // own, so nclasses is 5, with tarvolo_error at 2, error at 3 and condition at 4.
    const R_xlen_t nclasses = static_cast<R_xlen_t>(kinds.size()) + 3;
    SEXP classes = PROTECT(Rf_allocVector(STRSXP, nclasses));
    for (std::size_t k = 0; k < kinds.size(); ++k)
        SET_STRING_ELT(classes, static_cast<R_xlen_t>(k), Rf_mkChar(kinds[k]));
    SET_STRING_ELT(classes, nclasses - 3, Rf_mkChar("tarvolo_error"));
    SET_STRING_ELT(classes, nclasses - 2, Rf_mkChar("error"));
    SET_STRING_ELT(classes, nclasses - 1, Rf_mkChar("condition"));
    SEXP message = PROTECT(Rf_mkCharCE(failure.message, CE_UTF8));
    SEXP text = PROTECT(Rf_ScalarString(message));
    const char *names[] = {"message", "call"};
    const SEXP parts[] = {text, R_NilValue};
    SEXP condition = PROTECT(named_list(names, parts, 2));
    Rf_setAttrib(condition, R_ClassSymbol, classes);
    SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
    // Looking stop up from the base environment keeps a user's function of that name from being
    // called instead. It leaves by a jump, and R then resets the protection stack itself.
    Rf_eval(call, R_BaseEnv);
    UNPROTECT(5);
}

}
