# On the workers of a cluster: the table made again once and kept by the layer for the calls after, and the caller's batches run against it.
#
# A worker process keeps the layer's Workers of the last few tables it was
# sent (Worker::kept, as Python's workers do), found by the table's digest,
# with what their batches built for the table (the meet's lower lists), so
# that a table goes to a worker once, not on every call, and its lists are
# built once.

# On a worker, before anything else: the version of tarvolo it loads, or
# why it cannot load it, and what it is: the threads that `threads = NULL`
# stands for there, and the digests of the tables it keeps.  Its
# environment is the base environment, so that it reaches the worker
# without this package.
worker_description <- function() {
    problem <- tryCatch({
        loadNamespace("tarvolo")
        NULL
    }, error = conditionMessage)
    ns <- if (is.null(problem)) getNamespace("tarvolo")
    ask <- function(name, otherwise) {
        f <- if (!is.null(ns)) ns[[name]]
        if (is.function(f)) f() else otherwise
    }
    list(version = if (is.null(problem)) as.character(getNamespaceVersion("tarvolo")) else NA_character_,
         problem = problem, cores = ask("worker_cores", NA_integer_),
         tables = ask("worker_tables", character(0)),
         host = Sys.info()[["nodename"]], pid = Sys.getpid())
}
environment(worker_description) <- baseenv()

worker_cores <- function() .Call(C_thread_count)

worker_tables <- function() .Call(C_kept_digests)

# On a worker: what the caller's current call uses there (its key, the
# Worker of its table and the threads of its batches).
worker_state <- new.env(parent = emptyenv())

# What the calls of the package's functions run on a worker: the worker's
# own function `name`, on args.  It alone goes over the wire, not the
# function it calls.
on_worker <- function(name, args) do.call(worker_function(name), args)

# The package's function of that name, and no other.
worker_function <- function(name) get(name, envir = parent.env(environment()), mode = "function",
                                      inherits = FALSE)

# A batch of the call `key`; with its first, `start`: the digest of the
# call's table, the table where the worker may not hold it, and the
# threads of the batches.  An interrupt of the worker (a Ctrl-C at a
# terminal reaches the workers that run on its machine too) ends the batch
# with a reply that says so, where parallel's worker would send none and
# leave the caller waiting for it; an error of the layer, with a reply
# that keeps its condition classes.
worker_run <- function(key, batch, start = NULL) {
    tryCatch({
        if (!is.null(start)) {
            forget_state()
            worker_state$worker <- worker_table(start)
            worker_state$threads <- start$threads
            worker_state$key <- key
        }
        if (!identical(worker_state$key, key))
            stop("this worker holds nothing for the call: preparing for it failed")
        worker_batch(worker_state$worker, batch, worker_state$threads)
    }, interrupt = function(i) worker_interrupted,
    # The layer's errors go back with their classes, its kinds.
    tarvolo_error = function(e) structure(list(message = conditionMessage(e), classes = class(e)),
                                          class = "tarvolo_failed"))
}

worker_interrupted <- structure(list(), class = "tarvolo_interrupted")

# The Worker of the call's table within this worker's memory limit: the
# one the layer keeps for the table sent (restored from its arrays, which
# must be those of its digest, and compared whole with one kept), or for
# its digest where the caller knows the worker holds it; for a score
# table, a ScoreWorker of the table restored from the arrays sent.
worker_table <- function(start) {
    limit <- worker_memory_limit()
    # A score table's worker, made from the arrays sent for every call.
    if (isTRUE(start$table$scores_table))
        return(.Call(C_score_worker, start$table, limit))
    worker <- if (!is.null(start$table)) worker_prepare(start$table, limit) else
        .Call(C_kept_worker, start$digest, limit)
    if (is.null(worker))
        stop("this worker no longer holds the call's table")
    worker
}

# The layer's Worker of the table whose arrays and digest were sent, made
# again from them where the layer keeps none.
worker_prepare <- function(sent, limit) .Call(C_worker, sent, limit)

# The most memory, in bytes, that a batch's meet list or merge states may
# take on this worker, whatever the batch asks for: the option
# tarvolo.worker_memory_limit, set on the worker (0 or unset: as prodsum()
# takes 0, the default list size where the machine holds it).
worker_memory_limit <- function() getOption("tarvolo.worker_memory_limit", 0)

# A batch (a raw vector) run by the call's Worker, its result a raw vector.
worker_batch <- function(worker, batch, threads) .Call(C_run_batch, worker, batch, threads)

worker_forget <- function(key) {
    if (identical(worker_state$key, key))
        forget_state()
    TRUE
}

# Drops what the worker keeps for the current call; the layer keeps the
# tables for the calls after.
forget_state <- function() {
    worker_state$key <- NULL
    worker_state$worker <- NULL
    worker_state$threads <- NULL
}
