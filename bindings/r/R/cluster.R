# prodsum on a cluster of the parallel package: the layer's plan of the sum made here, its batches run on the workers, their results folded here.
#
# Every decision of the sum is the C++ layer's: how its tasks are dealt
# into batches, and how many; how a worker makes the table again and what
# it keeps for it; how the results fold into the bits of prodsum in this
# session, by any method.  What is left here is handing the batches to
# the workers and taking their results as they come back; the conversation
# with them is in wire.R, and what they run in worker.R.

# Batches a worker holds at once: the one it runs, and the next one waiting
# in its socket, so that no worker idles for a round trip between batches.
batches_held <- 2L

# prodsum's sums on a cluster: table, a level table; thresholds; threads,
# the threads that each worker runs its batches on (0: all its cores); report, function(done,
# total) in tasks, or NULL; method, "walk", "meet", "merge" or "auto" (the
# layer chooses, as here); memory_limit, the bytes of the meet's lists or
# merge's states (0: as on every machine), tail and comparison, the event,
# which the plan's batches carry to the workers.  The sums come with the
# plan's warnings as their attribute "warnings", as the native prodsum
# gives them.
prodsum_on_cluster <- function(cluster, table, thresholds, threads, report, method = "auto", memory_limit = 0,
                               tail = "upper", comparison = "exact") {
    # What a worker gets with its first batch: the table's digest, and the
    # table's arrays with it unless the worker holds it from an earlier
    # call (the arrays alone: the pointer arrives empty).
    digest <- table$digest
    sent <- function(worker) {
        if (!(digest %in% worker$tables)) unclass(table)[c("counts", "values", "weights", "bounds", "digest")]
    }
    sums_on_cluster(cluster, threads, report, digest, sent, function(workers, worker_threads) {
        .Call(C_plan, table, thresholds, method, tail, comparison, memory_limit, workers, worker_threads, threads)
    })
}

# The same of a score table's prodsum(): atol and log as it takes them.
# Its workers keep nothing between calls, so that every worker gets the
# table's arrays and digest with its first batch, and makes the table
# again from them, refusing arrays that are not those of the digest.
score_prodsum_on_cluster <- function(cluster, table, thresholds, threads, report, method, tail, atol, log,
                                     memory_limit) {
    arrays <- list(offsets = c(0, cumsum(as.double(lengths(table$scores)))),
                   scores = as.double(unlist(table$scores, use.names = FALSE)),
                   weights = as.double(unlist(table$weights, use.names = FALSE)))
    digest <- .Call(C_score_digest, table)
    sent <- function(worker) c(arrays, list(digest = digest, scores_table = TRUE))
    sums_on_cluster(cluster, threads, report, digest, sent, function(workers, worker_threads) {
        .Call(C_score_plan, table, thresholds, method, tail, atol, as.integer(log), memory_limit, workers,
              worker_threads, threads)
    })
}

# A plan's sums on the cluster: plan(workers, worker_threads) made for the
# cluster's workers, its batches run there, each worker given
# list(digest, threads, table = sent(its description)) with its first,
# and the results folded here.  The sums come with the warnings of the
# plan and of the fold as their attribute "warnings".
sums_on_cluster <- function(cluster, threads, report, digest, sent, plan) {
    s <- conversation(cluster)
    on.exit(wind_down(s))
    catch_up(s)
    workers <- describe_workers(s)
    plan <- plan(length(workers), threads_per_worker(workers, threads))
    on.exit(.Call(C_release, plan$plan), add = TRUE)
    start <- function(k) list(digest = digest, threads = threads, table = sent(workers[[k]]))
    results <- run_batches(s, start, plan$batches, plan$tasks, report)
    wind_down(s)
    sums <- .Call(C_fold, plan$plan, results)
    warnings <- c(plan$warnings, attr(sums, "warnings", exact = TRUE))
    attr(sums, "warnings") <- if (length(warnings) > 0L) warnings
    sums
}

# The threads of each worker, for the plan: `threads`, or where that is 0
# (all the cores of each worker's machine) the workers' cores on average.
threads_per_worker <- function(workers, threads) {
    if (threads > 0L)
        return(threads)
    cores <- vapply(workers, function(w) as.double(w$cores), 0)
    as.integer(max(1, min(round(mean(cores)), .Machine$integer.max)))
}

# Runs the batches (raw vectors) on the workers of conversation s and gives
# their results (raw vectors) in the same order.  A worker gets start(k)
# with its first batch, what it needs for the call; report(done, total)
# gets the progress in units of `sizes` (one per batch) as each result
# comes back.  A worker that fails or is lost stops the call with an error;
# an interrupt or error here stops it too, and wind_down(s), which the
# caller runs on exit, collects what is still out, or leaves a worker that
# sends nothing for the next call to catch up with.
run_batches <- function(s, start, batches, sizes, report) {
    results <- vector("list", length(batches))
    total <- sum(sizes)
    done <- 0
    nextb <- 1L
    # Keeps worker k busy, with batches up to those it holds, sent at once.
    feed <- function(k) {
        calls <- list()
        while (nextb <= length(batches) &&
               sum(s$waiting[[k]] > 0L) + length(calls) < batches_held) {
            args <- list(s$key, batches[[nextb]])
            if (!s$prepared[k]) {
                s$prepared[k] <- TRUE
                args <- c(args, list(start(k)))
            }
            calls[[length(calls) + 1L]] <- package_call("worker_run", args, nextb)
            nextb <<- nextb + 1L
        }
        if (length(calls) > 0L)
            send_calls(s, k, calls)
    }
    for (k in seq_along(s$nodes))
        feed(k)
    received <- 0L
    while (received < length(batches)) {
        stop_if_lost(s)
        reply <- receive_any(s)
        if (is.null(reply))
            next
        if (!reply$success)
            stop(sprintf("%s failed: %s", worker_name(s, reply$node), trimws(reply$value)),
                 call. = FALSE)
        if (inherits(reply$value, "tarvolo_failed"))
            stop(structure(class = reply$value$classes,
                           list(message = sprintf("%s failed: %s", worker_name(s, reply$node), reply$value$message),
                                call = NULL)))
        if (inherits(reply$value, "tarvolo_interrupted"))
            stop(sprintf("%s was interrupted", worker_name(s, reply$node)), call. = FALSE)
        if (!is.raw(reply$value))
            stop(sprintf("%s sent back something other than the result of its batch",
                         worker_name(s, reply$node)), call. = FALSE)
        results[[reply$tag]] <- reply$value
        received <- received + 1L
        done <- done + sizes[reply$tag]
        if (!is.null(report))
            report(done, total)
        feed(reply$node)
    }
    results
}
