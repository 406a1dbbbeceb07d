// Sums on clusters: the layer's Plan of a sum, its batches and the fold of their results, and the Workers that the layer keeps for the tables whose batches a process runs.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "entries.h"
#include "tables.h"

using namespace glue;

namespace {

// Plans and workers are held by R (see new_handle()) until R collects
// them, or release() frees them.  A pointer saved and loaded again, or sent
// to another process, arrives with a null address and is refused.
SEXP plan_tag() { return Rf_install("tarvolo_plan"); }
SEXP worker_tag() { return Rf_install("tarvolo_worker"); }
SEXP score_worker_tag() { return Rf_install("tarvolo_score_worker"); }
// A batch's result, between the layer's call and its copy into R.
SEXP result_tag() { return Rf_install("tarvolo_result"); }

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

// list(plan, batches, tasks, warnings, method) of a plan that `handle`
// owns: its batches as raw vectors and the tasks of each, what prodsum()
// would warn of before the work, and the name of the method planned.
SEXP planned_list(SEXP handle, const tarvolo::Plan &plan, tarvolo::Method planned)
{
    const std::vector<tarvolo::Batch> &batches = plan.batches();
    const R_xlen_t n = static_cast<R_xlen_t>(batches.size());
    SEXP bytes = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP tasks = PROTECT(Rf_allocVector(REALSXP, n));
    for (R_xlen_t b = 0; b < n; ++b) {
        const tarvolo::Batch &batch = batches[static_cast<std::size_t>(b)];
        SEXP raw = SET_VECTOR_ELT(bytes, b, Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(batch.bytes.size())));
        if (!batch.bytes.empty())
            std::memcpy(RAW(raw), batch.bytes.data(), batch.bytes.size());
        REAL(tasks)[b] = static_cast<double>(batch.tasks);
    }
    Notes notes = {};
    for (const tarvolo::Warning &w : plan.warnings())
        notes.add(w);
    SEXP warnings = PROTECT(warning_vector(notes));
    SEXP method_planned = PROTECT(Rf_mkString(method_name(planned)));
    const char *names[] = {"plan", "batches", "tasks", "warnings", "method"};
    const SEXP parts[] = {handle, bytes, tasks, warnings, method_planned};
    SEXP result = named_list(names, parts, 5);
    UNPROTECT(4);
    return result;
}

// plan() and score_plan() once their table's arguments are read: the
// workers and threads, then the plan that make_plan(options, where,
// planned) makes in the layer (it returns the new plan and sets the method
// planned), owned by a handle at once, as planned_list() gives it.
template <typename MakePlan>
SEXP plan_list(SEXP workers, SEXP worker_threads, SEXP threads, MakePlan make_plan)
{
    const tarvolo::Workers where = {count_of(workers, "workers", 1),
                                    static_cast<unsigned>(count_of(worker_threads, "worker_threads", 1)), false};
    const unsigned nthreads = threads_of(threads);
    SEXP handle = PROTECT(new_handle<tarvolo::Plan>(plan_tag()));
    SEXP token = PROTECT(R_MakeUnwindCont());
    Progress progress = {R_NilValue, token, false, 0, 0};
    tarvolo::Plan *plan = nullptr;
    tarvolo::Method planned = tarvolo::Method::automatic;
    call_layer(
        [&] {
            tarvolo::Options options = options_for(nthreads, progress);
            plan = make_plan(options, where, planned);
            R_SetExternalPtrAddr(handle, plan);
        },
        &progress);
    // The handle owns the plan now, whatever R does next.
    SEXP result = planned_list(handle, *plan, planned);
    UNPROTECT(2);
    return result;
}

}

// plan(table, thresholds, method, tail, comparison, memory_limit, workers,
// worker_threads, threads): the sums of prodsum(table, thresholds, method =
// method, tail = tail, comparison = comparison) as the layer plans them for
// `workers` workers of `worker_threads` threads each, the method that
// "auto" stands for chosen first, as prodsum() chooses it; planned here on
// `threads` threads (0: every core), where R's interrupts stop the
// planning.  Gives list(plan, batches, tasks, warnings, method): the plan
// for fold(), its batches as raw vectors and the tasks of each, what
// prodsum() would warn of (as it gives it), and the name of the method
// planned.
SEXP tarvolo_plan(SEXP table, SEXP thresholds, SEXP method, SEXP tail, SEXP comparison, SEXP memory_limit,
                  SEXP workers, SEXP worker_threads, SEXP threads)
{
    const tarvolo::LevelTable &levels = table_of(table);
    const Doubles t = doubles(thresholds, "threshold");
    const tarvolo::Method m = method_of(method);
    const tarvolo::Tail side = tail_of(tail);
    const tarvolo::Comparison how = comparison_of(comparison);
    const std::size_t limit = memory_limit_of(memory_limit);
    return plan_list(workers, worker_threads, threads,
                     [&](tarvolo::Options &options, const tarvolo::Workers &where, tarvolo::Method &planned) {
                         const std::vector<double> values(t.data, t.data + t.size);
                         set_event(options, m, side, how, limit);
                         // A plan is made for the method itself, which
                         // prodsum() would choose here.
                         planned = options.method = tarvolo::chosen_method(levels, values, options);
                         return new tarvolo::Plan(levels, values, options, where);
                     });
}

// score_plan(table, thresholds, method, tail, atol, log, memory_limit,
// workers, worker_threads, threads): the same of a score table's
// prodsum(table, thresholds, tail = tail, method = method, atol = atol,
// log = log), the method chosen as prodsum() chooses it: merge is one
// batch, meet one a worker, each with some of the thresholds.
SEXP tarvolo_score_plan(SEXP table, SEXP thresholds, SEXP method, SEXP tail, SEXP atol, SEXP log, SEXP memory_limit,
                        SEXP workers, SEXP worker_threads, SEXP threads)
{
    const tarvolo::ScoreTable &scores = score_table_of(table);
    const Doubles t = doubles(thresholds, "threshold");
    const tarvolo::Method m = method_of(method);
    const tarvolo::Tail side = tail_of(tail);
    const tarvolo::ScoreOptions score_options = {scalar_double(atol, "atol"), scalar_int(log, "log") != 0};
    const std::size_t limit = memory_limit_of(memory_limit);
    return plan_list(workers, worker_threads, threads,
                     [&](tarvolo::Options &options, const tarvolo::Workers &where, tarvolo::Method &planned) {
                         const std::vector<double> values(t.data, t.data + t.size);
                         set_event(options, m, side, tarvolo::Comparison::exact, limit);
                         planned = tarvolo::chosen_method(scores, values, options, score_options);
                         return new tarvolo::Plan(scores, values, options, score_options, where);
                     });
}

// fold(plan, results): the plan's sums from its batches' results, results[[b]]
// the raw vector of batch b's: prodsum()'s bits, with what only the results
// tell (a score table's sums that doubles do not hold) as their attribute
// "warnings".
SEXP tarvolo_fold(SEXP plan, SEXP results)
{
    const tarvolo::Plan &p = held<tarvolo::Plan>(plan, plan_tag(), "plan");
    if (TYPEOF(results) != VECSXP)
        Rf_error("'results' must be a list of raw vectors");
    const R_xlen_t n = XLENGTH(results);
    RawView *views =
        reinterpret_cast<RawView *>(R_alloc(static_cast<std::size_t>(std::max<R_xlen_t>(n, 1)), sizeof(RawView)));
    for (R_xlen_t b = 0; b < n; ++b)
        views[b] = raw_bytes(VECTOR_ELT(results, b), "results");
    SEXP sums = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(p.thresholds().size())));
    double *out = REAL(sums);
    Notes notes = {};
    call_layer([&] {
        std::vector<std::vector<unsigned char>> bytes;
        for (R_xlen_t b = 0; b < n; ++b)
            bytes.emplace_back(views[b].data, views[b].data + views[b].size);
        std::vector<tarvolo::Warning> after;
        const std::vector<double> s = p.fold(bytes, &after);
        std::copy(s.begin(), s.end(), out);
        for (const tarvolo::Warning &w : after)
            notes.add(w);
    });
    attach_warnings(sums, notes);
    UNPROTECT(1);
    return sums;
}

// A Worker as R holds it: the layer's, which it keeps for the calls after.
using HeldWorker = std::shared_ptr<const tarvolo::Worker>;

// worker(sent, memory_limit): this process's Worker (Worker::kept) of the
// table whose arrays and digest a caller sent, list(counts, values,
// weights, bounds, digest), restored from them (see table_sent()); its
// batches' lists and states take at most memory_limit bytes (0: as
// prodsum() takes 0), whatever they ask for.
SEXP tarvolo_worker(SEXP sent, SEXP memory_limit)
{
    const TableArrays arrays = table_arrays(sent);
    const std::string digest = digest_of(sent);
    const std::size_t limit = memory_limit_of(memory_limit);
    SEXP handle = PROTECT(new_handle<HeldWorker>(worker_tag()));
    call_layer([&] {
        R_SetExternalPtrAddr(handle, new HeldWorker(tarvolo::Worker::kept(table_sent(arrays, digest), limit)));
    });
    UNPROTECT(1);
    return handle;
}

// score_worker(sent, memory_limit): a ScoreWorker of the score table whose
// arrays and digest a caller sent, list(offsets, scores, weights, digest),
// restored from them and refused (ErrorKind::wire) unless they have that
// digest; its batches' states take at most memory_limit bytes.  It keeps
// nothing between batches, and is made for each call.
SEXP tarvolo_score_worker(SEXP sent, SEXP memory_limit)
{
    if (TYPEOF(sent) != VECSXP)
        Rf_error("'sent' must be a score table's arrays and digest");
    const SEXP offsets = list_element(sent, "offsets");
    if (TYPEOF(offsets) != REALSXP)
        Rf_error("'sent' must carry a score table's offsets as doubles");
    const Doubles scores = doubles(list_element(sent, "scores"), "scores");
    const Doubles weights = doubles(list_element(sent, "weights"), "weights");
    const std::string digest = digest_of(sent);
    const std::size_t limit = memory_limit_of(memory_limit);
    std::vector<std::size_t> at;
    for (R_xlen_t k = 0; k < XLENGTH(offsets); ++k) {
        const double o = REAL(offsets)[k];
        if (!(o >= 0 && o <= 9007199254740992.0) || o != std::floor(o))
            Rf_error("'sent': its offsets are not those of a score table");
        at.push_back(static_cast<std::size_t>(o));
    }
    SEXP handle = PROTECT(new_handle<tarvolo::ScoreWorker>(score_worker_tag()));
    call_layer([&] {
        R_SetExternalPtrAddr(handle, new tarvolo::ScoreWorker(tarvolo::ScoreTable::restore(at, scores, weights, digest),
                                                              limit));
    });
    UNPROTECT(1);
    return handle;
}

// kept_worker(digest, memory_limit): the Worker this process keeps for the
// table of that digest within that memory limit, or NULL.
SEXP tarvolo_kept_worker(SEXP digest, SEXP memory_limit)
{
    if (TYPEOF(digest) != STRSXP || XLENGTH(digest) != 1 || STRING_ELT(digest, 0) == NA_STRING)
        Rf_error("'digest' must be a single string");
    const char *name = CHAR(STRING_ELT(digest, 0));
    const std::size_t limit = memory_limit_of(memory_limit);
    SEXP handle = PROTECT(new_handle<HeldWorker>(worker_tag()));
    bool found = false;
    call_layer([&] {
        HeldWorker kept = tarvolo::Worker::kept(std::string(name), limit);
        if (kept) {
            R_SetExternalPtrAddr(handle, new HeldWorker(std::move(kept)));
            found = true;
        }
    });
    UNPROTECT(1);
    return found ? handle : R_NilValue;
}

// kept_digests(): the digests of the tables whose Workers this process
// keeps, the most recently used first.
SEXP tarvolo_kept_digests(void)
{
    char digests[tarvolo::Worker::kept_tables][65] = {};
    std::size_t n = 0;
    call_layer([&] {
        for (const std::string &d : tarvolo::Worker::kept_digests())
            if (n < tarvolo::Worker::kept_tables)
                std::snprintf(digests[n++], sizeof digests[0], "%s", d.c_str());
    });
    SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(n)));
    for (std::size_t k = 0; k < n; ++k)
        SET_STRING_ELT(out, static_cast<R_xlen_t>(k), Rf_mkChar(digests[k]));
    UNPROTECT(1);
    return out;
}

// run_batch(worker, batch, threads): a plan's batch (a raw vector) run by the
// worker (a level table's or a score table's) on as many threads (0: every
// core), its result a raw vector.  R's interrupts stop it as they stop
// prodsum().
SEXP tarvolo_run_batch(SEXP worker, SEXP batch, SEXP threads)
{
    const bool scores = TYPEOF(worker) == EXTPTRSXP && R_ExternalPtrTag(worker) == score_worker_tag();
    const tarvolo::ScoreWorker *score_worker =
        scores ? &held<tarvolo::ScoreWorker>(worker, score_worker_tag(), "worker") : nullptr;
    const tarvolo::Worker *level_worker = scores ? nullptr : held<HeldWorker>(worker, worker_tag(), "worker").get();
    const RawView b = raw_bytes(batch, "batch");
    const unsigned nthreads = threads_of(threads);
    SEXP owner = PROTECT(new_handle<std::vector<unsigned char>>(result_tag()));
    SEXP token = PROTECT(R_MakeUnwindCont());
    Progress progress = {R_NilValue, token, false, 0, 0};
    std::vector<unsigned char> *bytes = nullptr;
    call_layer(
        [&] {
            const tarvolo::Options options = options_for(nthreads, progress);
            bytes = new std::vector<unsigned char>(score_worker ? score_worker->run(b.data, b.size, options)
                                                                : level_worker->run(b.data, b.size, options));
            R_SetExternalPtrAddr(owner, bytes);
        },
        &progress);
    SEXP result = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(bytes->size())));
    if (!bytes->empty())
        std::memcpy(RAW(result), bytes->data(), bytes->size());
    delete_held<std::vector<unsigned char>>(owner);
    UNPROTECT(3);
    return result;
}

// release(handle): frees what a plan or a worker holds now, rather than
// when R collects the handle, which is then no longer valid.
SEXP tarvolo_release(SEXP handle)
{
    if (TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrTag(handle) == plan_tag())
        delete_held<tarvolo::Plan>(handle);
    else if (TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrTag(handle) == worker_tag())
        delete_held<HeldWorker>(handle);
    else if (TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrTag(handle) == score_worker_tag())
        delete_held<tarvolo::ScoreWorker>(handle);
    else
        Rf_error("'handle' must be a plan or a worker held by this package");
    return R_NilValue;
}
