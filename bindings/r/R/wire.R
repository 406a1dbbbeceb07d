# The conversation with the workers of a parallel cluster: parallel's messages over each worker's socket, sent and received one by one, and the call's wind-down.

# How long the caller waits on the workers' sockets before it looks again
# (R's time limits are checked between waits; interrupts come at once).
poll_seconds <- 0.1

# How long a call's wind-down waits on a worker that answers nothing
# before it leaves it behind, out of step: a worker that runs its batches
# answers each within about half a second (the layer plans none of more
# than a quarter of a second at the fastest; 0.25 s each on one thread
# here), and one that is stopped (SIGSTOP, a debugger) or hangs would
# hold an interrupt up for ever.  The next call on the cluster waits longer for what such a worker
# still owes, as a call is expected to take its time.
wind_down_silence_seconds <- 1
catch_up_silence_seconds <- 5

# The tags of the messages that are not batches (batches are tagged 1, 2, ...).
tag_describe <- -1L
tag_forget <- -2L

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
    s$prepared <- rep(FALSE, length(nodes))            # the call started there, to be forgotten
    s$described <- vector("list", length(nodes))       # what each worker said it is, once it has
    s$closed <- FALSE
    s$told <- FALSE                                    # an error said a worker is out of step
    # What an earlier call left a worker owing, found by its connection.
    for (k in seq_along(nodes)) {
        left <- left_behind_on(nodes[[k]]$con)
        if (!is.null(left)) {
            s$waiting[[k]] <- left$waiting
            s$torn[k] <- left$torn
            s$described[k] <- list(left$described)
        }
    }
    s
}

caller_state <- new.env(parent = emptyenv())
caller_state$calls <- 0

# The workers that calls left out of step, for the calls after: one
# record a worker, list(id, number, waiting, torn, described), found by
# its connection's identity (`id`, the "conn_id" that R gives each
# connection, and its number), with the tags of the replies it still owes
# and whether a message to it was cut off.
caller_state$left_behind <- list()

same_connection <- function(left, con) identical(attr(con, "conn_id"), left$id)

# The record of the worker on connection con, or NULL.  Records of
# connections closed since are dropped.
left_behind_on <- function(con) {
    open <- vapply(caller_state$left_behind, function(left) {
        isTRUE(tryCatch(same_connection(left, getConnection(left$number)), error = function(e) FALSE))
    }, FALSE)
    caller_state$left_behind <- caller_state$left_behind[open]
    for (left in caller_state$left_behind)
        if (same_connection(left, con))
            return(left)
    NULL
}

# Records, for the calls after, the workers of s that are out of step as
# the call ends, and forgets those back in step.
remember_left_behind <- function(s) {
    for (k in seq_along(s$nodes)) {
        con <- s$nodes[[k]]$con
        kept <- Filter(function(left) !same_connection(left, con), caller_state$left_behind)
        if (s$torn[k] || (length(s$waiting[[k]]) > 0L && usable(s, k)))
            kept <- c(kept, list(list(id = attr(con, "conn_id"), number = as.integer(con),
                                      waiting = s$waiting[[k]], torn = s$torn[k],
                                      described = s$described[[k]])))
        caller_state$left_behind <- kept
    }
}

# Whether workers k of s can be talked to: neither lost nor torn.
usable <- function(s, k = seq_along(s$nodes)) !nzchar(s$lost[k]) & !s$torn[k]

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
    waiting <- which(lengths(s$waiting) > 0L & usable(s))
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
    # A condition of the class that Python's BatchLostError stands for.
    message <- sprintf(paste("%s was lost: %s. Its tasks are not run elsewhere (parallel cannot",
                             "restart a worker or move its work to another), and the cluster cannot",
                             "be used any more: stop it with parallel::stopCluster() and make a new one."),
                       worker_name(s, k), s$lost[k])
    stop(structure(class = c("tarvolo_batch_lost_error", "tarvolo_error", "error", "condition"),
                   list(message = message, call = NULL)))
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

# Collects the replies still to come from the usable workers of s,
# dropping them, and gives up on a worker once it has sent nothing for
# `silence` seconds; its replies stay to come.
collect <- function(s, silence) {
    heard <- rep(proc.time()[["elapsed"]], length(s$nodes))
    repeat {
        due <- which(lengths(s$waiting) > 0L & usable(s) &
                     proc.time()[["elapsed"]] - heard < silence)
        if (length(due) == 0L)
            return(invisible())
        ready <- socketSelect(lapply(s$nodes[due], function(node) node$con), timeout = poll_seconds)
        for (k in due[ready]) {
            receive(s, k)
            heard[k] <- proc.time()[["elapsed"]]
        }
    }
}

# Before a call's first message: what an earlier call left a worker
# owing, collected, so that it is back in step; or an error where a
# message to it was cut off, or it still sends nothing.
catch_up <- function(s) {
    k <- which(s$torn)
    if (length(k) > 0L)
        stop(sprintf(paste("%s is out of step with this session: a message to it was cut off",
                           "half-way in an earlier call. Stop the cluster with",
                           "parallel::stopCluster() and make a new one."),
                     worker_name(s, k[1L])), call. = FALSE)
    collect(s, catch_up_silence_seconds)
    stop_if_lost(s)
    k <- which(lengths(s$waiting) > 0L)
    s$told <- length(k) > 0L
    if (s$told)
        stop(sprintf(paste("%s is out of step with this session: it still owes %d replies to an",
                           "earlier call that was cut short, and has sent nothing for %g s (is its",
                           "process stopped, or busy?). Call again once it answers, or stop the",
                           "cluster with parallel::stopCluster() and make a new one."),
                     worker_name(s, k[1L]), length(s$waiting[[k[1L]]]), catch_up_silence_seconds),
             call. = FALSE)
}

# Ends the call's conversation, whether it ended or was cut short: the
# workers are told to forget the call (the tables they keep for the calls
# after stay: see worker.R), and the replies still to come are collected
# and dropped, so that the workers and the cluster are in step again.  A
# worker that sends nothing for wind_down_silence_seconds (stopped, say,
# while the caller was interrupted) is left behind, out of step, with a
# warning: the next call on the cluster collects what it still owes
# first.  A second interrupt while the replies are collected leaves the
# workers that still owe some so too; a message cut off half-way leaves
# its worker out of step for good.
wind_down <- function(s) {
    if (s$closed)
        return(invisible())
    s$closed <- TRUE
    on.exit({
        remember_left_behind(s)
        warn_if_out_of_step(s)
    })
    for (k in seq_along(s$nodes)) {
        if (s$prepared[k] && usable(s, k))
            send_calls(s, k, list(package_call("worker_forget", list(s$key), tag_forget)))
    }
    collect(s, wind_down_silence_seconds)
}

warn_if_out_of_step <- function(s) {
    torn <- which(s$torn)
    behind <- which(lengths(s$waiting) > 0L & usable(s))
    if (length(torn) > 0L)
        warning(sprintf(paste("%s is out of step with this session: a message to it was cut off",
                              "half-way. Stop the cluster with parallel::stopCluster() and make a",
                              "new one."),
                        worker_name(s, torn[1L])), call. = FALSE)
    else if (length(behind) > 0L && !s$told)
        warning(sprintf(paste("%s is out of step with this session: it sent nothing for %g s as",
                              "the call wound down (is its process stopped, or busy?), and still owes",
                              "%d replies. The next call on this cluster collects them first, or",
                              "stops with an error if it still sends nothing; or stop the cluster",
                              "with parallel::stopCluster() and make a new one."),
                        worker_name(s, behind[1L]), wind_down_silence_seconds,
                        length(s$waiting[[behind[1L]]])), call. = FALSE)
}
