# Walks and meets on a cluster of the parallel package: plans made here, their tasks run in batches on the workers, the results added up here.
#
# The machinery is generic over the kind of work: a payload that every
# worker that gets work receives once per call and prepares (by a function
# of this package named by the caller), batches that run on a worker against
# what it prepared (by another named function), and a function on the
# caller that takes each batch's result as it comes back.  There are two
# kinds.  Walks: the table is the payload, a batch is some of the plans'
# tasks, and the results fold here into the bits of a local prodsum.
# Meets in the middle: the table is the payload, a batch is some
# of one threshold's tasks, run against a lower list that the worker builds
# the first time a batch needs it, and each batch's exact partial sum comes
# back as a raw vector; a threshold's partial sums, added up here, round to
# the bits of a local meet.

# Batches per worker, so that the workers balance their loads, where the
# walk is big enough for batches of least_leaves_per_batch expected leaves
# (some 15 ms of walking at the fastest, some 2e9 leaves a second on a
# thread where every combination passes): a smaller walk goes out in fewer
# batches, a walk that is expected to end at once in one.
batches_per_worker <- 4L
least_leaves_per_batch <- 2^25
# And no batch bigger than about this many expected leaves per thread of a
# worker, a quarter of a second at the fastest and about half a second on
# tables whose scans stop early, so that an interrupt or a lost worker
# waits for little.
leaves_per_batch_thread <- 2^29
# Batches a worker holds at once: the one it runs, and the next one waiting
# in its socket, so that no worker idles for a round trip between batches.
batches_held <- 2L
# How long the caller waits on the workers' sockets before it looks again
# (R's time limits are checked between waits; interrupts come at once).
poll_seconds <- 0.1

# A meet's batches per worker and threshold, at most: its tasks are cut
# finely already where the meet is large (some 64 per thread in all), and
# the batches take them a few per thread, so that the workers balance
# their loads and an interrupt or a lost worker waits for a small share
# of the work.
meet_batches_per_worker <- 8L

# The tags of the messages that are not batches (batches are tagged 1, 2, ...).
tag_describe <- -1L
tag_forget <- -2L

# ---------------------------------------------------------------------------
# Walks
# ---------------------------------------------------------------------------

# prodsum's walks on a cluster: a, the table's arrays; thresholds, one walk
# each; threads, the threads of each worker (0: all its cores); report,
# function(done, total) in tasks, or NULL.  The sums come with the plans'
# warnings as their attribute "warnings", as the native prodsum gives them.
prodsum_on_cluster <- function(cluster, a, thresholds, threads, report) {
    s <- conversation(cluster)
    on.exit(wind_down(s))
    workers <- describe_workers(s)
    threads_each <- worker_threads(workers, threads)
    plans <- .Call(C_plans, a$counts, a$values, a$weights, a$bounds, thresholds,
                   parallelism(threads_each))
    ntasks <- vapply(plans, function(p) length(p$levels), 0L)
    walks <- rep(seq_along(plans), ntasks)
    levels <- as.integer(unlist(lapply(plans, function(p) p$levels)))
    valueprods <- as.double(unlist(lapply(plans, function(p) p$valueprods)))
    weightprods <- as.double(unlist(lapply(plans, function(p) p$weightprods)))
    expected <- sum(vapply(plans, function(p) p$expected_leaves, 0))

    # Task k goes into batch (k - 1) %% nbatches + 1: a sorted table's large
    # tasks come first in walk order, and so spread over all batches.
    members <- deal(length(walks), batch_count(length(walks), expected, threads_each))
    batches <- lapply(members, function(k) {
        list(walks = walks[k], levels = levels[k], valueprods = valueprods[k],
             weightprods = weightprods[k])
    })
    results <- numeric(length(walks))
    take <- function(b, value) {
        if (!is.double(value) || length(value) != length(members[[b]]))
            stop("a worker sent back something other than the results of its batch", call. = FALSE)
        results[members[[b]]] <<- value
    }
    run_batches(s, "walk_prepare", list(counts = a$counts, values = a$values,
                                        weights = a$weights, bounds = a$bounds,
                                        thresholds = thresholds, threads = threads),
                "walk_batch", batches, lengths(members), take, report)
    wind_down(s)
    first <- c(0L, cumsum(ntasks))
    sums <- vapply(seq_along(plans), function(w) {
        .Call(C_fold, plans[[w]]$plan, results[first[w] + seq_len(ntasks[w])])
    }, 0)
    with_warnings(sums, lapply(plans, function(p) p$warnings))
}

# x with the warnings of its plans (character vectors named by their
# kinds) as its attribute "warnings", each message once.
with_warnings <- function(x, warnings) {
    warnings <- unlist(warnings)
    if (length(warnings) > 0L)
        attr(x, "warnings") <- warnings[!duplicated(warnings)]
    x
}

# The threads of each worker: `threads` (0: all the cores of its machine).
worker_threads <- function(workers, threads) {
    if (threads > 0L) rep(threads, length(workers)) else vapply(workers, function(w) w$cores, 0L)
}

# The threads of all workers together, for the plans' cuts.
parallelism <- function(threads_each) {
    as.integer(min(sum(as.double(threads_each)), .Machine$integer.max))
}

# How many batches the tasks go out in.
batch_count <- function(ntasks, expected_leaves, threads_each) {
    by_size <- ceiling(expected_leaves / (leaves_per_batch_thread * mean(threads_each)))
    for_balance <- min(batches_per_worker * length(threads_each),
                       floor(expected_leaves / least_leaves_per_batch))
    wanted <- max(1, by_size, for_balance)
    if (!is.finite(wanted) || wanted > ntasks) ntasks else as.integer(wanted)
}

# Items 1 .. n dealt round-robin into `nbatches` lists of indices.
deal <- function(n, nbatches) {
    if (n == 0L)
        return(list())
    unname(split(seq_len(n), (seq_len(n) - 1L) %% nbatches))
}

# On a worker: the table of the walks, held for their batches.
walk_prepare <- function(payload) {
    list(table = .Call(C_table, payload$counts, payload$values, payload$weights, payload$bounds),
         thresholds = payload$thresholds, threads = payload$threads)
}

# On a worker: a batch's tasks, walk by walk, on the worker's threads.
walk_batch <- function(state, batch) {
    results <- numeric(length(batch$levels))
    for (w in unique(batch$walks)) {
        k <- which(batch$walks == w)
        results[k] <- .Call(C_run_tasks, state$table, state$thresholds[[w]], batch$levels[k],
                            batch$valueprods[k], batch$weightprods[k], state$threads)
    }
    results
}

# ---------------------------------------------------------------------------
# Meets in the middle
# ---------------------------------------------------------------------------

# prodsum's meets on a cluster: a, the table's arrays; thresholds, one
# meet each; threads, the threads of each worker (0: all its cores);
# report, function(done, total) in tasks, or NULL; memory_limit, the bytes
# of the lists, here and on the workers (0: as on every machine).  The
# sums come with the plan's warnings as their attribute "warnings", as the
# native meet gives them.
meet_on_cluster <- function(cluster, a, thresholds, threads, report, memory_limit = 0) {
    s <- conversation(cluster)
    on.exit(wind_down(s))
    workers <- describe_workers(s)
    threads_each <- worker_threads(workers, threads)
    plan <- .Call(C_meet_plan, a$counts, a$values, a$weights, a$bounds, thresholds,
                  parallelism(threads_each), memory_limit)
    on.exit(.Call(C_release, plan$plan), add = TRUE)
    tasks <- plan$tasks
    # Each threshold's tasks, in the plan's order, go round-robin into its
    # own batches: its large tasks come first, and so spread over them.
    batches <- list()
    for (k in unique(tasks$thresholds)) {
        mine <- which(tasks$thresholds == k)
        nbatches <- min(length(mine), meet_batches_per_worker * length(workers))
        for (members in deal(length(mine), nbatches)) {
            m <- mine[members]
            batches[[length(batches) + 1L]] <- list(
                threshold = k, list = tasks$lists[m[1L]], levels = tasks$levels[m],
                valueprods = tasks$valueprods[m], weightprods = tasks$weightprods[m])
        }
    }
    partial <- vector("list", length(batches))
    take <- function(b, value) {
        if (!is.raw(value))
            stop("a worker sent back something other than the partial sum of its batch", call. = FALSE)
        partial[[b]] <<- value
    }
    run_batches(s, "meet_prepare", list(counts = a$counts, values = a$values,
                                        weights = a$weights, bounds = a$bounds,
                                        thresholds = thresholds, lists = plan$lists,
                                        threads = threads, memory_limit = memory_limit),
                "meet_batch", batches, vapply(batches, function(b) length(b$levels), 0L), take,
                report)
    wind_down(s)
    of_threshold <- vapply(batches, function(b) b$threshold, 0L)
    sums <- vapply(seq_along(thresholds), function(k) {
        .Call(C_meet_fold, plan$plan, k, partial[of_threshold == k])
    }, 0)
    with_warnings(sums, list(plan$warnings))
}

# On a worker: the table built anew, held with the lists that its batches
# build as they need them, all freed when the call ends.
meet_prepare <- function(payload) {
    table <- .Call(C_built_table, payload$counts, payload$values, payload$weights, payload$bounds)
    lists <- new.env(parent = emptyenv())
    list(table = table, thresholds = payload$thresholds, list_params = payload$lists,
         threads = payload$threads, memory_limit = payload$memory_limit, lists = lists,
         release = function() {
             for (name in ls(lists))
                 .Call(C_release, lists[[name]])
             .Call(C_release, table)
         })
}

# On a worker: list j of the plan, built the first time a batch needs it,
# within the memory limit that the plan was made with.
meet_list <- function(state, j) {
    key <- as.character(j)
    lower <- state$lists[[key]]
    if (is.null(lower)) {
        params <- state$list_params
        lower <- .Call(C_lower_list, state$table, params$splits[j], params$everything[j],
                       params$boundaries[j], state$threads, state$memory_limit)
        assign(key, lower, envir = state$lists)
    }
    lower
}

# On a worker: a batch of one threshold's tasks on the worker's threads,
# its exact partial sum as a raw vector.
meet_batch <- function(state, batch) {
    .Call(C_run_meet_tasks, state$table, meet_list(state, batch$list),
          state$thresholds[[batch$threshold]], batch$levels, batch$valueprods,
          batch$weightprods, state$threads)
}

# ---------------------------------------------------------------------------
# Batches on the workers, results as they come back
# ---------------------------------------------------------------------------

# Runs the batches on the workers of conversation s: a worker gets the
# payload with its first batch, and the package's function named `prepare`
# turns it into what the worker keeps for the call; the function named
# `run` runs each batch there, run(prepared, batch); take(b, result) gets
# batch b's result here as it comes back, and report(done, total) the
# progress in units of `sizes` (one per batch).  A worker that fails or is
# lost stops the call with an error; an interrupt or error here stops it
# too, and wind_down(s), which the caller runs on exit, collects what is
# still out.
run_batches <- function(s, prepare, payload, run, batches, sizes, take, report) {
    total <- sum(sizes)
    done <- 0
    nextb <- 1L
    # Keeps worker k busy, with batches up to those it holds, sent at once.
    feed <- function(k) {
        calls <- list()
        while (nextb <= length(batches) &&
               sum(s$waiting[[k]] > 0L) + length(calls) < batches_held) {
            args <- list(s$key, run, batches[[nextb]])
            if (!s$prepared[k]) {
                s$prepared[k] <- TRUE
                args <- c(args, list(prepare, payload))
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
        if (inherits(reply$value, "tarvolo_interrupted"))
            stop(sprintf("%s was interrupted", worker_name(s, reply$node)), call. = FALSE)
        take(reply$tag, reply$value)
        received <- received + 1L
        done <- done + sizes[reply$tag]
        if (!is.null(report))
            report(done, total)
        feed(reply$node)
    }
}

# ---------------------------------------------------------------------------
# The conversation with the workers
# ---------------------------------------------------------------------------

# parallel's socket and fork clusters are lists of nodes, each a list whose
# `con` is the socket connection to its worker.  parallel's own clusterCall
# and clusterApply send a call and then wait for every reply, so that no
# result can be seen as it comes back; this package talks over `con`
# itself, with parallel's messages: a call goes out as
#   serialize(list(type = "EXEC", data = list(fun, args, return, tag)), con)
# (in native byte order for nodes of class "SOCK0node", in XDR for
# "SOCKnode"), and the worker answers each call in turn with
#   list(type = "VALUE", value, success, time, tag).
# That layout is not parallel's documented interface: conversation()
# checks it for every node before anything is sent, and every reply is
# checked against the call it answers.

conversation <- function(cluster) {
    if (!inherits(cluster, "cluster") || length(cluster) == 0L)
        refuse("'cluster' must be a cluster made by parallel's makeCluster(), makePSOCKcluster() or makeForkCluster(), not %s",
               describe(cluster))
    nodes <- lapply(seq_along(cluster), function(k) cluster[[k]])
    for (k in seq_along(nodes)) {
        node <- nodes[[k]]
        if (!(inherits(node, "SOCK0node") || inherits(node, "SOCKnode")) || !is.list(node) ||
            !inherits(node$con, "sockconn"))
            refuse("'cluster': worker %d is a %s, not a socket or fork worker of parallel, the only kinds supported",
                   k, class(node)[1L])
        if (!isTRUE(tryCatch(isOpen(node$con), error = function(e) FALSE)))
            refuse("'cluster': the connection to worker %d is closed; was the cluster stopped?", k)
    }
    caller_state$calls <- caller_state$calls + 1
    s <- new.env(parent = emptyenv())
    s$nodes <- nodes
    s$key <- sprintf("%d/%.0f/%s", Sys.getpid(), caller_state$calls, format(Sys.time(), "%OS6"))
    s$waiting <- rep(list(integer(0)), length(nodes))  # tags of the replies to come, in turn
    s$lost <- rep("", length(nodes))                   # why a worker is lost, "" while it is not
    s$torn <- rep(FALSE, length(nodes))                # a message cut off half-way
    s$prepared <- rep(FALSE, length(nodes))
    s$described <- NULL
    s$closed <- FALSE
    s
}

caller_state <- new.env(parent = emptyenv())
caller_state$calls <- 0

usable <- function(s, k) !nzchar(s$lost[k]) && !s$torn[k]

# Messages go over the wire with interrupts suspended, but R's waits on a
# socket raise two things all the same: an interrupt, and the error of a
# time limit set with setTimeLimit().  Raised at a message's first wait,
# they leave nothing moved, and the worker in step.  Later waits come only
# within a message of more than one piece: a write that the socket does
# not take at once, or a read past R's buffer of 4096 bytes.  A write of
# more than this that is cut short may have left in part, and leaves the
# worker torn, out of step; a read cut short leaves the rest of its reply
# to the next read, which then finds no reply and the worker lost.  Before
# a longer write, a wait that moves nothing raises an interrupt pending.
one_piece_bytes <- 4096
interrupt_point <- function(con) invisible(socketSelect(list(con), write = TRUE, timeout = 1e-3))

# Whether an error is one of R's time limits, as R words them here.
time_limit <- function(e) {
    conditionMessage(e) %in% gettext(c("reached elapsed time limit", "reached CPU time limit",
                                       "reached session elapsed time limit",
                                       "reached session CPU time limit"), domain = "R")
}

# A call of the package's function `name` on a worker, its reply tagged `tag`.
package_call <- function(name, args, tag) list(fun = on_worker, args = list(name, args), tag = tag)

# Calls on worker k, each list(fun, args, tag): fun(args) to run there in
# turn, its reply to come tagged `tag`.  They go out in one write, so that
# none waits on the socket for the worker to acknowledge the one before.
send_calls <- function(s, k, calls) {
    node <- s$nodes[[k]]
    bytes <- unlist(lapply(calls, function(call) {
        message <- list(type = "EXEC", data = list(fun = call$fun, args = call$args,
                                                   return = TRUE, tag = call$tag))
        serialize(message, NULL, xdr = !inherits(node, "SOCK0node"))
    }), use.names = FALSE)
    if (length(bytes) > one_piece_bytes)
        interrupt_point(node$con)
    failure <- suspendInterrupts({
        s$torn[k] <- length(bytes) > one_piece_bytes
        failure <- tryCatch({
            writeBin(bytes, node$con)
            NULL
        }, error = identity)
        if (is.null(failure)) {
            s$torn[k] <- FALSE
            s$waiting[[k]] <- c(s$waiting[[k]], vapply(calls, function(call) call$tag, 0L))
        } else if (!time_limit(failure)) {
            s$torn[k] <- FALSE
            s$lost[k] <- conditionMessage(failure)
        }
        failure
    })
    if (!is.null(failure) && time_limit(failure))
        stop(failure)
    invisible(is.null(failure))
}

# The next reply of worker k, list(node, tag, value, success), or NULL when
# the worker is lost.
receive <- function(s, k) {
    node <- s$nodes[[k]]
    reply <- suspendInterrupts({
        reply <- tryCatch(unserialize(node$con), error = identity)
        if (!(inherits(reply, "error") && time_limit(reply))) {
            expected <- s$waiting[[k]][1L]
            s$waiting[[k]] <- s$waiting[[k]][-1L]
            if (inherits(reply, "error")) {
                s$lost[k] <- conditionMessage(reply)
                reply <- NULL
            } else if (!is.list(reply) || !identical(reply$type, "VALUE") ||
                       !identical(reply$tag, expected)) {
                s$lost[k] <- "it answered out of turn"
                reply <- NULL
            } else {
                reply <- list(node = k, tag = expected, value = reply$value,
                              success = isTRUE(reply$success))
            }
        }
        reply
    })
    if (inherits(reply, "error"))
        stop(reply)
    reply
}

# The first reply of any worker within poll_seconds, or NULL.
receive_any <- function(s) {
    waiting <- which(lengths(s$waiting) > 0L &
                     vapply(seq_along(s$nodes), function(k) usable(s, k), FALSE))
    if (length(waiting) == 0L)
        return(NULL)
    ready <- socketSelect(lapply(s$nodes[waiting], function(node) node$con),
                          timeout = poll_seconds)
    if (!any(ready))
        return(NULL)
    receive(s, waiting[which(ready)[1L]])
}

stop_if_lost <- function(s) {
    k <- which(nzchar(s$lost))
    if (length(k) == 0L)
        return(invisible())
    k <- k[1L]
    stop(sprintf(paste("%s was lost: %s. Its tasks are not run elsewhere (parallel cannot",
                       "restart a worker or move its work to another), and the cluster cannot",
                       "be used any more: stop it with parallel::stopCluster() and make a new one."),
                 worker_name(s, k), s$lost[k]), call. = FALSE)
}

worker_name <- function(s, k) {
    w <- s$described[[k]]
    sprintf("worker %d of %d%s", k, length(s$nodes),
            if (is.null(w)) "" else sprintf(" (%s, pid %d)", w$host, w$pid))
}

# Every worker's description, once each has this package's version loaded.
describe_workers <- function(s) {
    for (k in seq_along(s$nodes))
        send_calls(s, k, list(list(fun = worker_description, args = list(), tag = tag_describe)))
    described <- lapply(seq_along(s$nodes), function(k) {
        if (usable(s, k)) receive(s, k)$value
    })
    stop_if_lost(s)
    s$described <- described
    here <- as.character(getNamespaceVersion("tarvolo"))
    for (k in seq_along(described)) {
        w <- described[[k]]
        if (!is.list(w) || is.null(w$version))
            stop(sprintf("%s could not describe itself: %s", worker_name(s, k), format(w)),
                 call. = FALSE)
        if (is.na(w$version))
            stop(sprintf(paste("%s cannot load tarvolo: %s. The workers need tarvolo %s",
                               "installed in a library on their .libPaths()."),
                         worker_name(s, k), w$problem, here), call. = FALSE)
        if (w$version != here)
            stop(sprintf("%s has tarvolo %s and this session %s: the workers need the same version.",
                         worker_name(s, k), w$version, here), call. = FALSE)
    }
    described
}

# Ends the call's conversation, whether it ended or was cut short: the
# replies still to come are collected and dropped, so that the workers and
# the cluster are in step again, and the workers forget what they kept.
# Only a message cut off half-way, or a second interrupt while the replies
# are collected, can leave a worker out of step; a warning says so.
wind_down <- function(s) {
    if (s$closed)
        return(invisible())
    s$closed <- TRUE
    on.exit(warn_if_out_of_step(s))
    for (k in seq_along(s$nodes)) {
        while (length(s$waiting[[k]]) > 0L && usable(s, k))
            receive(s, k)
        if (s$prepared[k] && usable(s, k))
            send_calls(s, k, list(package_call("worker_forget", list(s$key), tag_forget)))
    }
    for (k in seq_along(s$nodes)) {
        while (length(s$waiting[[k]]) > 0L && usable(s, k))
            receive(s, k)
    }
}

warn_if_out_of_step <- function(s) {
    k <- which(s$torn | (lengths(s$waiting) > 0L & !nzchar(s$lost)))
    if (length(k) > 0L)
        warning(sprintf(paste("%s is out of step with this session: a message to or from it was",
                              "cut off, or collecting its last results was interrupted. Stop the",
                              "cluster with parallel::stopCluster() and make a new one."),
                        worker_name(s, k[1L])), call. = FALSE)
}

# ---------------------------------------------------------------------------
# What the workers run
# ---------------------------------------------------------------------------

# On a worker, before anything else: the version of tarvolo it loads, or
# why it cannot load it, and what it is, with the threads that `threads =
# NULL` stands for there.  Its environment is the base environment, so that
# it reaches the worker without this package.
worker_description <- function() {
    problem <- tryCatch({
        loadNamespace("tarvolo")
        NULL
    }, error = conditionMessage)
    cores <- if (is.null(problem)) getNamespace("tarvolo")$worker_cores
    list(version = if (is.null(problem)) as.character(getNamespaceVersion("tarvolo")) else NA_character_,
         problem = problem, cores = if (is.function(cores)) cores() else NA_integer_,
         host = Sys.info()[["nodename"]], pid = Sys.getpid())
}
environment(worker_description) <- baseenv()

worker_cores <- function() .Call(C_thread_count)

# On a worker: what the caller's current call keeps there.
worker_state <- new.env(parent = emptyenv())

# What the calls of the package's functions run on a worker: the worker's
# own function `name`, on args.  It alone goes over the wire, not the
# function it calls.
on_worker <- function(name, args) do.call(worker_function(name), args)

# The package's function of that name, and no other.
worker_function <- function(name) get(name, envir = parent.env(environment()), mode = "function",
                                      inherits = FALSE)

# A batch of the call `key`; with its first, the payload to prepare.  An
# interrupt of the worker (a Ctrl-C at a terminal reaches the workers that
# run on its machine too) ends the batch with a reply that says so, where
# parallel's worker would send none and leave the caller waiting for it.
worker_run <- function(key, run, batch, prepare = NULL, payload = NULL) {
    tryCatch({
        if (!is.null(prepare)) {
            forget_state()
            worker_state$value <- worker_function(prepare)(payload)
            worker_state$key <- key
        }
        if (!identical(worker_state$key, key))
            stop("this worker holds nothing for the call: preparing for it failed")
        worker_function(run)(worker_state$value, batch)
    }, interrupt = function(i) worker_interrupted)
}

worker_interrupted <- structure(list(), class = "tarvolo_interrupted")

worker_forget <- function(key) {
    if (identical(worker_state$key, key))
        forget_state()
    TRUE
}

# Drops what the worker keeps for a call.  What the prepared value holds
# natively (a meet's lists, of up to a quarter of the memory) its
# `release` frees at once, not at R's next garbage collection.
forget_state <- function() {
    value <- worker_state$value
    worker_state$key <- NULL
    worker_state$value <- NULL
    if (is.list(value) && is.function(value$release))
        value$release()
}
