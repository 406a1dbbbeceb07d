# Clusters of the parallel package for the tests: local workers that load the package under test.

# A socket cluster of n workers on this machine.  Its workers connect back
# over loopback; they are given this session's libraries, where R CMD check
# installs the package under test.
socket_cluster <- function(n = 2) {
    cl <- parallel::makePSOCKcluster(n)
    parallel::clusterCall(cl, .libPaths, .libPaths())
    cl
}

# Puts lib first on the library paths of the workers of cl.  The function
# sent is one of the base environment: a function of the tests' would take
# their environment along, and with it the package under test.
prepend_library <- function(cl, lib) {
    prepend <- function(lib) .libPaths(c(lib, .libPaths()))
    environment(prepend) <- baseenv()
    invisible(parallel::clusterCall(cl, prepend, lib))
}

# Stops every worker still there; a killed worker's connection is closed.
stop_cluster <- function(cl) {
    for (k in seq_along(cl))
        tryCatch(parallel::stopCluster(cl[k]), error = function(e) close(cl[[k]]$con))
}

# Makes every worker of cl evaluate `tracer` as it enters the package's
# function `what` (cl[k] for worker k alone); untraced by no_tracer().
on_worker_call <- function(cl, what, tracer) {
    invisible(parallel::clusterCall(cl, function(what, tracer) {
        trace(what, tracer, where = asNamespace("tarvolo"), print = FALSE)
        TRUE
    }, what, tracer))
}

no_tracer <- function(cl, what) {
    invisible(parallel::clusterCall(cl, function(what) {
        untrace(what, where = asNamespace("tarvolo"))
        TRUE
    }, what))
}

# Tables of items at the edges of what a table takes: zeros of both signs,
# tiny and huge values, and weights that are NaN, infinite or huge, among
# ordinary ones, enough of them that the walk is split.
wild_table <- function(levels = 7, items = 10) {
    pick <- function(n, pool, p, other) ifelse(runif(n) < p, sample(pool, n, replace = TRUE), other)
    values <- lapply(seq_len(levels), function(l) pick(items, c(0, -0, 2^-170, 2^130), 0.03, runif(items, 0.5, 2)))
    weights <- lapply(seq_len(levels), function(l) pick(items, c(NaN, Inf, -Inf, 2^53, 0), 0.02, runif(items, -1, 1)))
    level_table(values, weights)
}

# Whether each worker holds nothing of a call, as once the call has ended.
holds_nothing <- function(cl) {
    vapply(parallel::clusterCall(cl, function() is.null(tarvolo:::worker_state$key)), isTRUE, FALSE)
}

# Waits until the process pid is stopped (state T in /proc), for up to a
# minute.
wait_until_stopped <- function(pid) {
    deadline <- proc.time()[["elapsed"]] + 60
    repeat {
        stat <- readLines(sprintf("/proc/%d/stat", pid), warn = FALSE)
        if (identical(strsplit(sub(".*\\) ", "", stat), " ")[[1L]][1L], "T"))
            return(invisible())
        if (proc.time()[["elapsed"]] > deadline)
            stop(sprintf("process %d did not stop within a minute", pid))
        Sys.sleep(0.01)
    }
}
