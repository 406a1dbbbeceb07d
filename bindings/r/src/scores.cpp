// Score tables from R: score_table() builds one from items, held behind an external pointer; prodsum(), chosen_method(), distribution() and prodsum_bounds() on it.
#include <algorithm>
#include <cstdio>
#include <string>

#include "tarvolo/scores.hpp"

#include "entries.h"
#include "convert.h"
#include "tables.h"

using namespace glue;

namespace {

SEXP score_table_tag() { return Rf_install("tarvolo_score_table"); }
SEXP score_distribution_tag() { return Rf_install("tarvolo_score_distribution"); }

// ScoreTable::build on the levels of R's arguments, its refusals naming
// 'scores' or 'weights' by what the layer refused, or both where the fault
// lies in how they pair up (their numbers of levels, or of items in the
// level refused).
tarvolo::ScoreTable build_scores(const std::vector<Doubles> &scores, const std::vector<Doubles> &weights)
{
    try {
        return tarvolo::ScoreTable::build(scores, weights);
    } catch (const tarvolo::input_error &e) {
        const std::size_t l = e.level(), i = e.item();
        const bool pairing = scores.size() != weights.size() || (l < scores.size() && scores[l].size != weights[l].size);
        const bool of_weight = std::string(e.detail()).find("weight") != std::string::npos;
        const std::vector<Doubles> &side = of_weight ? weights : scores;
        const double *value = l < side.size() && i < side[l].size ? side[l].data + i : nullptr;
        throw refusal_of(pairing ? "'scores' and 'weights'" : of_weight ? "'weights'" : "'scores'", e, value);
    }
}

[[noreturn]] void refuse_no_score_table()
{
    Rf_error("'table' must be a score table made by score_table(scores, weights): make one from the items");
}

}

// The layer's table of an R score table, list(scores, weights, pointer) as
// score_table() made it: the pointer's table, or, where the pointer holds
// none (the table unserialized in another process), the one built anew
// from the lists it came with, once.  Lists that are not those it was made
// with (changed since) are refused.  Call it first: it raises R errors.
const tarvolo::ScoreTable &glue::score_table_of(SEXP table)
{
    if (TYPEOF(table) != VECSXP || !Rf_inherits(table, "tarvolo_score_table"))
        refuse_no_score_table();
    SEXP pointer = list_element(table, "pointer");
    if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrTag(pointer) != score_table_tag())
        refuse_no_score_table();
    SEXP scores = list_element(table, "scores"), weights = list_element(table, "weights");
    if (R_ExternalPtrAddr(pointer) != nullptr) {
        const SEXP kept = R_ExternalPtrProtected(pointer);
        if (TYPEOF(kept) != VECSXP || XLENGTH(kept) != 2 || VECTOR_ELT(kept, 0) != scores ||
            VECTOR_ELT(kept, 1) != weights)
            Rf_error("'table': its scores or weights are not those score_table() made it with: a score table is "
                     "not changed; make a new one from the changed items with score_table()");
        return *static_cast<const tarvolo::ScoreTable *>(R_ExternalPtrAddr(pointer));
    }
    const Doubles *s = level_views(scores, "scores");
    const Doubles *w = level_views(weights, "weights");
    const R_xlen_t ns = XLENGTH(scores), nw = XLENGTH(weights);
    SEXP kept = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(kept, 0, scores);
    SET_VECTOR_ELT(kept, 1, weights);
    R_RegisterCFinalizer(pointer, delete_held<tarvolo::ScoreTable>);
    call_layer([&] {
        R_SetExternalPtrAddr(pointer, new tarvolo::ScoreTable(build_scores(std::vector<Doubles>(s, s + ns),
                                                                           std::vector<Doubles>(w, w + nw))));
    });
    R_SetExternalPtrProtected(pointer, kept);
    UNPROTECT(1);
    return *static_cast<const tarvolo::ScoreTable *>(R_ExternalPtrAddr(pointer));
}

// score_table(scores, weights): lists of double vectors, one per level.
// Gives list(scores, weights, pointer), the lists as given and an external
// pointer to the built table, which keeps them.
SEXP tarvolo_score_table(SEXP scores, SEXP weights)
{
    const Doubles *s = level_views(scores, "scores");
    const Doubles *w = level_views(weights, "weights");
    const R_xlen_t ns = XLENGTH(scores), nw = XLENGTH(weights);
    SEXP pointer = PROTECT(new_handle<tarvolo::ScoreTable>(score_table_tag()));
    SEXP kept = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(kept, 0, scores);
    SET_VECTOR_ELT(kept, 1, weights);
    R_SetExternalPtrProtected(pointer, kept);
    call_layer([&] {
        R_SetExternalPtrAddr(pointer, new tarvolo::ScoreTable(build_scores(std::vector<Doubles>(s, s + ns),
                                                                           std::vector<Doubles>(w, w + nw))));
    });
    const char *names[] = {"scores", "weights", "pointer"};
    const SEXP parts[] = {scores, weights, pointer};
    SEXP table = named_list(names, parts, 3);
    UNPROTECT(2);
    return table;
}

// score_digest(table): the score table's digest, 64 hex digits, which
// names it to a cluster's workers.
SEXP tarvolo_score_digest(SEXP table)
{
    const tarvolo::ScoreTable &scores = score_table_of(table);
    char digest[65] = {};
    call_layer([&] { std::snprintf(digest, sizeof digest, "%s", scores.digest().c_str()); });
    return Rf_mkString(digest);
}

// score_prodsum(table, thresholds, method, tail, atol, log, threads,
// memory_limit, report): a score table's sums (their natural logarithms
// where log) by "merge", "meet" or "auto", S >= s - atol ("upper") or
// S <= s + atol ("lower"), with the call's warnings as the attribute
// "warnings", as prodsum() gives them.
SEXP tarvolo_score_prodsum(SEXP table, SEXP thresholds, SEXP method, SEXP tail, SEXP atol, SEXP log, SEXP threads,
                           SEXP memory_limit, SEXP report)
{
    const tarvolo::ScoreTable &levels = score_table_of(table);
    const Doubles t = doubles(thresholds, "threshold");
    const tarvolo::Method m = method_of(method);
    const tarvolo::Tail side = tail_of(tail);
    const double tolerance = scalar_double(atol, "atol");
    const bool logs = scalar_int(log, "log") != 0;
    const unsigned nthreads = threads_of(threads);
    const std::size_t limit = memory_limit_of(memory_limit);
    SEXP sums = PROTECT(Rf_allocVector(REALSXP, XLENGTH(thresholds)));
    double *out = REAL(sums);
    SEXP token = PROTECT(R_MakeUnwindCont());
    Progress progress = {function_or_null(report, "report"), token, false, 0, 0};
    Notes notes = {};
    call_layer(
        [&] {
            tarvolo::Options options = options_for(nthreads, progress, &notes);
            set_event(options, m, side, tarvolo::Comparison::exact, limit);
            const std::vector<double> results = tarvolo::prodsum(
                levels, std::vector<double>(t.data, t.data + t.size), options, tarvolo::ScoreOptions{tolerance, logs});
            std::copy(results.begin(), results.end(), out);
        },
        &progress);
    attach_warnings(sums, notes);
    UNPROTECT(2);
    return sums;
}

// score_chosen_method(table, thresholds, method, tail, memory_limit): the
// method ("merge" or "meet") that prodsum() sums the score table by.
SEXP tarvolo_score_chosen_method(SEXP table, SEXP thresholds, SEXP method, SEXP tail, SEXP memory_limit)
{
    const tarvolo::ScoreTable &levels = score_table_of(table);
    const Doubles t = doubles(thresholds, "threshold");
    const tarvolo::Method m = method_of(method);
    const tarvolo::Tail side = tail_of(tail);
    const std::size_t limit = memory_limit_of(memory_limit);
    tarvolo::Method chosen = m;
    call_layer([&] {
        tarvolo::Options options;
        set_event(options, m, side, tarvolo::Comparison::exact, limit);
        chosen = tarvolo::chosen_method(levels, std::vector<double>(t.data, t.data + t.size), options);
    });
    return Rf_mkString(method_name(chosen));
}

// score_distribution(table, log, threads, memory_limit, report): every sum
// of positive weight, ascending, with its summed weight (its logarithm
// where log), list(score, weight), with the exact sums' parts as the
// attributes "parts_first" and "parts" and the call's warnings as the
// attribute "warnings".
SEXP tarvolo_score_distribution(SEXP table, SEXP log, SEXP threads, SEXP memory_limit, SEXP report)
{
    const tarvolo::ScoreTable &levels = score_table_of(table);
    const bool logs = scalar_int(log, "log") != 0;
    const unsigned nthreads = threads_of(threads);
    const std::size_t limit = memory_limit_of(memory_limit);
    SEXP owner = PROTECT(new_handle<tarvolo::ScoreDistribution>(score_distribution_tag()));
    SEXP token = PROTECT(R_MakeUnwindCont());
    Progress progress = {function_or_null(report, "report"), token, false, 0, 0};
    Notes notes = {};
    tarvolo::ScoreDistribution *d = nullptr;
    call_layer(
        [&] {
            tarvolo::Options options = options_for(nthreads, progress, &notes);
            options.memory_limit = limit;
            d = new tarvolo::ScoreDistribution(tarvolo::distribution(levels, options, tarvolo::ScoreOptions{0, logs}));
            R_SetExternalPtrAddr(owner, d);
        },
        &progress);
    SEXP result = PROTECT(distribution_list("score", d->scores, d->weights));
    // The exact sums: sum i is parts[parts_first[i] + 1 .. parts_first[i + 1]]
    // (counted from 1) added up exactly.
    SEXP first = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(d->parts_first.size())));
    std::copy(d->parts_first.begin(), d->parts_first.end(), REAL(first));
    SEXP parts = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(d->parts.size())));
    std::copy(d->parts.begin(), d->parts.end(), REAL(parts));
    Rf_setAttrib(result, Rf_install("parts_first"), first);
    Rf_setAttrib(result, Rf_install("parts"), parts);
    UNPROTECT(2);
    delete_held<tarvolo::ScoreDistribution>(owner);
    attach_warnings(result, notes);
    UNPROTECT(3);
    return result;
}

// score_prodsum_bounds(table, thresholds, rtol, tail, atol, log, threads,
// memory_limit, report): certified bounds of a score table's exact sums
// (their natural logarithms where log), S >= s - atol ("upper") or
// S <= s + atol ("lower"), list(lower, upper, converged), with the call's
// warnings as the attribute "warnings".
SEXP tarvolo_score_prodsum_bounds(SEXP table, SEXP thresholds, SEXP rtol, SEXP tail, SEXP atol, SEXP log,
                                  SEXP threads, SEXP memory_limit, SEXP report)
{
    const tarvolo::ScoreTable &levels = score_table_of(table);
    const Doubles t = doubles(thresholds, "threshold");
    const double tolerance = scalar_double(rtol, "rtol");
    const tarvolo::Tail side = tail_of(tail);
    const double within = scalar_double(atol, "atol");
    const bool logs = scalar_int(log, "log") != 0;
    const unsigned nthreads = threads_of(threads);
    const std::size_t limit = memory_limit_of(memory_limit);
    return bounds_in_layer(XLENGTH(thresholds), report, nthreads, side, tarvolo::Comparison::exact, limit,
                           [&](const tarvolo::Options &options) {
                               return tarvolo::prodsum_bounds(levels, std::vector<double>(t.data, t.data + t.size),
                                                              tolerance, options,
                                                              tarvolo::ScoreOptions{within, logs});
                           });
}
