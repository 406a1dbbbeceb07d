// Conversions between R's vectors and the C++ layer's types, and the one way every .Call routine runs the layer.
//
// R signals errors and interrupts with longjmp, which must never cross a
// frame that holds C++ objects.  So every routine first takes what it
// needs from R (types, lengths, data pointers) with the functions below,
// which may raise R errors, and allocates its results; then runs the layer
// with call_layer(), whose body turns every exception into a message and
// returns only once its objects are gone; only then does call_layer()
// raise an R error or resume an unwind that R began in a callback.  R code
// that the layer calls back (progress, interrupt checks) runs under
// R_UnwindProtect, and warnings go back to R code with the result, to be
// issued once the native call has returned.
#ifndef TARVOLO_R_CONVERT_H
#define TARVOLO_R_CONVERT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

namespace glue {

using tarvolo::Doubles;
using tarvolo::Int32s;

static_assert(sizeof(int) == sizeof(int32_t), "R's integers are the layer's int32s");

// ---------------------------------------------------------------------------
// From R, before any C++ object exists: these raise R errors
// ---------------------------------------------------------------------------

Doubles doubles(SEXP x, const char *what);
Int32s int32s(SEXP x, const char *what);
double scalar_double(SEXP x, const char *what);
int scalar_int(SEXP x, const char *what);
// A count of at least `least`, from an integer.
std::size_t count_of(SEXP x, const char *what, int least);
// A count of threads, 0 for every core.
unsigned threads_of(SEXP threads);
// A memory limit in bytes: 0 for none, else a whole number of bytes that
// a size_t holds, given as a double so that limits beyond R's integers fit.
std::size_t memory_limit_of(SEXP limit);
// The method named as prodsum()'s choices name it ("auto" for
// Method::automatic), and the name of a method.
tarvolo::Method method_of(SEXP method);
const char *method_name(tarvolo::Method method);
// The tail, comparison and alternative named as the R functions' choices
// name them.
tarvolo::Tail tail_of(SEXP tail);
tarvolo::Comparison comparison_of(SEXP comparison);
tarvolo::Alternative alternative_of(SEXP alternative);
// A function, or NULL.
SEXP function_or_null(SEXP f, const char *what);

// The bytes of a raw vector.
struct RawView {
    const unsigned char *data;
    std::size_t size;
};
RawView raw_bytes(SEXP x, const char *what);

// A list's double vectors as views, in memory that R frees at the end of
// the call.
Doubles *level_views(SEXP list, const char *what);

// The element of a list named `name`, or R_NilValue.
SEXP list_element(SEXP list, const char *name);

// The arrays of a level table, list(counts, values, weights, bounds) as
// level_table() makes it.
struct TableArrays {
    Int32s counts;
    Doubles values, weights, bounds;
};
TableArrays table_arrays(SEXP table);

// ---------------------------------------------------------------------------
// To R, once no C++ object is alive: these allocate
// ---------------------------------------------------------------------------

// A list of the vectors given, under the names given.
SEXP named_list(const char *const *names, const SEXP *vectors, int n);

// A distribution as R's list of two numeric vectors, its points (named
// `point_name`) and their weights; unprotected, as named_list's.
SEXP distribution_list(const char *point_name, const std::vector<double> &points, const std::vector<double> &weights);

// The warnings of a call, as the layer hands them over, kept in room of
// their own (they outlive the call's C++ objects) until R code issues
// them.  Warnings beyond `most` are dropped; longer messages are cut.
struct Notes {
    static constexpr int most = 8;
    int count;
    tarvolo::Warning::Kind kinds[most];
    char messages[most][2048];
    void add(const tarvolo::Warning &w);
};

// The warnings as a character vector named by their kinds ("precision",
// "memory", "convergence", "bounds"), for R code to issue (see
// issue_warnings() in R/prodsum.R).
SEXP warning_vector(const Notes &notes);
// Gives `x` (protected) the warnings, where there are any, as its
// attribute "warnings".
void attach_warnings(SEXP x, const Notes &notes);

// The vectors that certified bounds fill, one entry per threshold,
// allocated and protected (three deep, the caller's to unprotect) before
// the layer runs; copy_bounds() fills them inside call_layer(), without
// allocating; bounds_list() then makes list(lower, upper, converged) of
// them, the call's warnings as its attribute "warnings", unprotected.
struct BoundsVectors {
    SEXP lower, upper, converged;
    double *lower_out, *upper_out;
    int *converged_out;
};
BoundsVectors protect_bounds_vectors(R_xlen_t n);
void copy_bounds(const tarvolo::Bounds &b, const BoundsVectors &v);
SEXP bounds_list(const BoundsVectors &v, const Notes &notes);

// ---------------------------------------------------------------------------
// Objects that R holds
// ---------------------------------------------------------------------------

// What R holds between calls, or between a call of the layer and the copy
// of its results into R vectors, is held by an external pointer tagged
// with its kind, whose finalizer deletes it.  delete_held() frees it at
// once.
template <typename T>
void delete_held(SEXP handle)
{
    delete static_cast<T *>(R_ExternalPtrAddr(handle));
    R_ClearExternalPtr(handle);
}

// An external pointer that holds nothing yet, made before the object it is
// to own, so that no allocation by R can fail once that object exists.
template <typename T>
SEXP new_handle(SEXP tag)
{
    SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, tag, R_NilValue));
    R_RegisterCFinalizer(handle, delete_held<T>);
    UNPROTECT(1);
    return handle;
}

// ---------------------------------------------------------------------------
// Calls of the layer
// ---------------------------------------------------------------------------

// A message of the layer in R's terms: the C++ names of the methods
// (Method::meet) as the R argument that chooses them (method = "meet").
std::string r_terms(std::string message);

// Room for the message of a failed call, longer messages cut, and the
// kind of the layer's error, which names its condition class in R (see
// finish_call()).
struct Failure {
    char message[2048];
    tarvolo::ErrorKind kind;
    void set(const std::string &text, tarvolo::ErrorKind of)
    {
        std::snprintf(message, sizeof message, "%s", text.c_str());
        kind = of;
    }
};

// Input that one of an R function's arguments brought in, refused with a
// message that names the argument, of the kind of the layer's refusal.
class argument_error : public std::invalid_argument {
public:
    argument_error(const std::string &message, tarvolo::ErrorKind kind)
        : std::invalid_argument(message), kind_(kind)
    {
    }
    tarvolo::ErrorKind kind() const { return kind_; }

private:
    tarvolo::ErrorKind kind_;
};

// The layer's refusal of an argument's item, as R shows it: the argument
// named first, levels and items counted from 1, and a value that is NaN
// called NA where it is R's NA (the layer, which knows no NA, writes each
// NaN as "NaN (nan)"); `value` is the item refused, or null.
argument_error refusal_of(const char *argument, const tarvolo::input_error &e, const double *value);

// The R side of the layer's progress callback, which the layer calls on
// the calling thread only: R's interrupt check, then report(done, total)
// where a report is given.  An unwind that R begins in either is kept in
// `token` and cancels the call; call_layer() resumes it.
struct Progress {
    SEXP report;  // function(done, total), or R_NilValue
    SEXP token;   // from R_MakeUnwindCont(), protected by the caller
    bool unwound;
    double done, total;
};

// The options of a call that reports to R through `progress`, its
// warnings kept in `notes` where given.  Options hold std::functions: make
// them in a body of call_layer().
tarvolo::Options options_for(unsigned threads, Progress &progress, Notes *notes = nullptr);
// The method, event and memory limit of a sum (the limit of whichever
// method keeps lists or states; 0: as on every machine).
void set_event(tarvolo::Options &options, tarvolo::Method method, tarvolo::Tail tail, tarvolo::Comparison comparison,
               std::size_t memory_limit);

// Runs body, turning any exception into failure's message and kind:
// errors in the input name levels and items counted from 1, as R counts,
// and memory that could not be had says how much and what to do where the
// layer says it.  Returns whether body ran to its end.
template <typename Body>
bool guarded(Failure &failure, Body &&body)
{
    try {
        body();
        return true;
    } catch (const tarvolo::input_error &e) {
        failure.set(r_terms(e.message(1)), e.kind());
    } catch (const argument_error &e) {
        failure.set(e.what(), e.kind());
    } catch (const tarvolo::out_of_memory &e) {
        failure.set(e.what(), tarvolo::out_of_memory::kind);
    } catch (const std::bad_alloc &) {
        failure.set("not enough memory", tarvolo::ErrorKind::memory);
    } catch (const tarvolo::cancelled &e) {
        failure.set(e.what(), tarvolo::cancelled::kind);
    } catch (const std::exception &e) {
        failure.set(e.what(), tarvolo::ErrorKind::input);
    } catch (...) {
        failure.set("an unexpected failure in the C++ layer", tarvolo::ErrorKind::input);
    }
    return false;
}

// Raises the end of a call in R, its C++ objects gone: an unwind that R
// began in a callback goes on (the layer's threads all joined), a failure
// becomes an R error of the condition classes of its kind (see
// error_classes() in convert.cpp): tarvolo_<kind>_error, for refusals of
// input also tarvolo_input_error, then tarvolo_error and error.
void finish_call(const Progress *progress, bool ran, const Failure &failure);

// A call of the layer from a .Call routine: body behind guarded(), then
// its end raised in R.  The body calls nothing of R's but
// R_SetExternalPtrAddr, which only stores an address, to hand what it made
// to a handle; a Progress given is the one its options report to.
template <typename Body>
void call_layer(Body &&body, const Progress *progress = nullptr)
{
    Failure failure;
    const bool ran = guarded(failure, body);
    finish_call(progress, ran, failure);
}

// prodsum_bounds() of a level or a score table once the routine has read
// its own arguments: the bounds' vectors (n entries) and `report`, then
// bound(options) in the layer, the options reporting to R with the tail,
// comparison and window limit given, as bounds_list() gives them.
template <typename Bound>
SEXP bounds_in_layer(R_xlen_t n, SEXP report, unsigned threads, tarvolo::Tail tail, tarvolo::Comparison comparison,
                     std::size_t window_limit, Bound bound)
{
    const BoundsVectors out = protect_bounds_vectors(n);
    SEXP token = PROTECT(R_MakeUnwindCont());
    Progress progress = {function_or_null(report, "report"), token, false, 0, 0};
    Notes notes = {};
    call_layer(
        [&] {
            tarvolo::Options options = options_for(threads, progress, &notes);
            options.tail = tail;
            options.comparison = comparison;
            options.bounds_window_bytes = window_limit;
            copy_bounds(bound(options), out);
        },
        &progress);
    SEXP result = bounds_list(out, notes);
    UNPROTECT(4);
    return result;
}

}

#endif
