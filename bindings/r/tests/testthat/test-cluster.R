# prodsum on clusters of the parallel package: the local bits, warnings and NA, the table once a call, progress, refusals, lost workers, errors and interrupts.

# A walk of some hundred million leaves, enough for some batches of many tasks.
split_table <- function() {
    set.seed(3)
    level_table(lapply(1:9, function(l) runif(9, 0.5, 2)), lapply(1:9, function(l) runif(9, -1, 1)))
}

split_thresholds <- c(1e-3, 1, 8, NaN)

test_that("a socket cluster gives the bits of a local prodsum", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    set.seed(11)
    for (k in 1:40) {
        items <- random_items()
        t <- level_table(items$values, items$weights)
        thresholds <- thresholds_for(items$values)
        expect_bits(sums_warned(single_sum(t, thresholds, cluster = cl), thresholds),
                    sums_warned(single_sum(t, thresholds, threads = 1), thresholds))
    }
    # Wild tables split into many tasks, or none, and walks in batches.
    set.seed(12)
    for (k in 1:5) {
        t <- wild_table()
        thresholds <- c(1e-3, 1, 2, -Inf, NaN)
        expect_bits(single_sum(t, thresholds, cluster = cl), single_sum(t, thresholds, threads = 1))
    }
    t <- split_table()
    local <- single_sum(t, split_thresholds)
    expect_bits(single_sum(t, split_thresholds, cluster = cl), local)
    expect_bits(single_sum(t, split_thresholds, threads = 1, cluster = cl), local)
    expect_identical(single_sum(t, numeric(0), cluster = cl), numeric(0))
    # A cluster of one worker, and workers that keep nothing once a call ends.
    expect_bits(single_sum(t, 1e-3, cluster = cl[2]), local[1])
    expect_identical(holds_nothing(cl), c(TRUE, TRUE))
})

test_that("on a cluster the sums warn, give NA and NaN, and keep their names and dim as here", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    tiny <- level_table(rep(list(c(1e-20, 1)), 3), rep(list(c(0.5, 0.5)), 3))
    t <- split_table()
    thresholds <- matrix(c(1e-3, NA, 1, NaN), 2, dimnames = list(c("a", "b"), c("x", "y")))
    for (method in c("walk", "meet")) {
        here <- conditions_of(single_sum(tiny, c(low = 1e-50, lower = 1e-60), method = method))
        there <- conditions_of(single_sum(tiny, c(low = 1e-50, lower = 1e-60), method = method, cluster = cl))
        expect_identical(there$value, c(low = 1, lower = 1))
        expect_identical(there$value, here$value)
        expect_true(length(there$conditions) > 0L)
        for (w in there$conditions)
            expect_s3_class(w, "tarvolo_precision_warning")
        # The plan warns of all its thresholds at once, as prodsum does here,
        # by either method.
        expect_match(conditionMessage(there$conditions[[1L]]),
                     "^the thresholds 1e-50 and 1 more lie outside binary32's normal range")
        local({
            op <- options(warn = 2)
            on.exit(options(op))
            sums <- single_sum(t, thresholds, method = method, cluster = cl)
            expect_bits(sums, single_sum(t, thresholds, method = method))
            expect_bits(as.vector(sums)[c(2, 4)], c(NA, NaN))
            expect_identical(dimnames(sums), dimnames(thresholds))
            expect_error(single_sum(tiny, 1e-50, method = method, cluster = cl), "\\(converted from warning\\)")
        })
    }
    expect_identical(holds_nothing(cl), c(TRUE, TRUE))
})

test_that("a fork cluster gives the bits of a local prodsum", {
    skip_on_os("windows")
    cl <- parallel::makeForkCluster(2)
    on.exit(stop_cluster(cl))
    t <- split_table()
    expect_bits(single_sum(t, split_thresholds, threads = 2, cluster = cl), single_sum(t, split_thresholds))
    set.seed(13)
    t <- wild_table()
    expect_bits(single_sum(t, c(1e-3, 1, NaN), cluster = cl), single_sum(t, c(1e-3, 1, NaN)))
    # The lower tail by meet, and the exact comparison by merge.
    t <- split_table()
    expect_bits(single_sum(t, split_thresholds, method = "meet", tail = "lower", cluster = cl),
                single_sum(t, split_thresholds, method = "meet", tail = "lower"))
    ties <- level_table(rep(list(c(3, 2, 1)), 30), rep(list(c(0.25, 0.25, 0.5)), 30))
    expect_bits(single_sum(ties, c(1, 6^15), method = "merge", comparison = "exact", cluster = cl),
                single_sum(ties, c(1, 6^15), method = "merge", comparison = "exact"))
})

test_that("each worker gets the table once a call and runs batches of tasks", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    parallel::clusterEvalQ(cl, calls <- c(prepare = 0, batch = 0))
    on_worker_call(cl, "worker_prepare", quote(calls[["prepare"]] <<- calls[["prepare"]] + 1))
    on_worker_call(cl, "worker_batch", quote(calls[["batch"]] <<- calls[["batch"]] + 1))
    single_sum(split_table(), c(1e-3, 1), cluster = cl)
    calls <- parallel::clusterEvalQ(cl, calls)
    expect_identical(vapply(calls, function(n) n[["prepare"]], 0), c(1, 1))
    expect_true(all(vapply(calls, function(n) n[["batch"]], 0) > 1))
})

test_that("the progress bar advances as batches come back and reaches its total", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    t <- split_table()
    out <- capture.output(sums <- single_sum(t, c(1e-3, 1), cluster = cl, progress = TRUE))
    expect_bits(sums, single_sum(t, c(1e-3, 1)))
    out <- paste(out, collapse = "")
    expect_match(out, "\\|=+ *\\| +[0-9]+%")
    expect_match(out, "100%")
    expect_silent(single_sum(t, c(1e-3, 1), cluster = cl, progress = FALSE))
})

test_that("what is not a working cluster of parallel is refused", {
    t <- level_table(list(1), list(1))
    expect_error(single_sum(t, 1, cluster = "localhost"), "'cluster' must be a cluster made by parallel")
    expect_error(single_sum(t, 1, cluster = structure(list(list(comm = 1)), class = c("MPIcluster", "cluster"))),
                 "'cluster': worker 1 is a list, not a socket or fork worker")
    cl <- socket_cluster(1)
    parallel::stopCluster(cl)
    expect_error(single_sum(t, 1, cluster = cl), "the connection to worker 1 is closed")
})

test_that("workers that cannot load the package, or load another version, are refused first", {
    # A library whose tarvolo is not an installed package, and one with tarvolo 0.0.1.
    broken <- tempfile("broken-lib")
    dir.create(file.path(broken, "tarvolo"), recursive = TRUE)
    writeLines(c("Package: tarvolo", "Version: 1.0.0"), file.path(broken, "tarvolo", "DESCRIPTION"))
    source_dir <- tempfile("old-source")
    dir.create(source_dir)
    dir.create(file.path(source_dir, "tarvolo"))
    writeLines(c("Package: tarvolo", "Version: 0.0.1", "Title: An Older Version",
                 "Description: Stands in for another version.", "License: GPL-3",
                 "Author: The tarvolo developers", "Maintainer: The tarvolo developers <dev@tarvolo.invalid>"),
               file.path(source_dir, "tarvolo", "DESCRIPTION"))
    writeLines("", file.path(source_dir, "tarvolo", "NAMESPACE"))
    old <- tempfile("old-lib")
    dir.create(old)
    status <- system2(file.path(R.home("bin"), "R"),
                      c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(old),
                        shQuote(file.path(source_dir, "tarvolo"))), stdout = FALSE, stderr = FALSE)
    expect_identical(status, 0L)
    on.exit(unlink(c(broken, source_dir, old), recursive = TRUE))

    here <- gsub(".", "\\.", as.character(utils::packageVersion("tarvolo")), fixed = TRUE)
    t <- split_table()
    for (case in list(list(lib = broken, error = "^worker 2 of 2 \\(.*\\) cannot load tarvolo: .*\\.libPaths"),
                      list(lib = old, error = paste0("^worker 2 of 2 \\(.*\\) has tarvolo 0\\.0\\.1 and this session ",
                                                     here, ":")))) {
        cl <- socket_cluster(2)
        prepend_library(cl[2], case$lib)
        parallel::clusterEvalQ(cl[1], prepared <- 0)
        on_worker_call(cl[1], "worker_prepare", quote(prepared <<- prepared + 1))
        expect_error(single_sum(t, 1, cluster = cl), case$error)
        # No work went out: the other worker got no table, and is in step.
        expect_identical(parallel::clusterEvalQ(cl[1], prepared), list(0))
        stop_cluster(cl)
    }
})

test_that("a worker killed during a walk ends the call with an error, never a sum", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
    # Worker 2 is killed as it starts its first batch of the walk: it dies
    # working on the call, every time.
    on_worker_call(cl[2], "worker_batch", bquote(tools::pskill(.(pids[2]), tools::SIGKILL)))
    expect_error(single_sum(long_walk_table(), 1e-3, threads = 1, cluster = cl),
                 sprintf("^worker 2 of 2 \\(.*, pid %d\\) was lost: .*make a new one", pids[2]),
                 class = "tarvolo_batch_lost_error")
    # The session and the other worker go on, its results collected.
    expect_identical(parallel::clusterCall(cl[1], function() 42), list(42))
    expect_identical(holds_nothing(cl[1]), TRUE)
    small <- level_table(list(c(2, 1)), list(c(0.5, 0.25)))
    expect_error(single_sum(small, 1, cluster = cl), "^worker 2 of 2 was lost")
    expect_identical(single_sum(small, 1, cluster = cl[1]), 0.75)
})

test_that("an error on a worker ends the call with it, the cluster in step", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    on_worker_call(cl[2], "worker_batch", quote(stop("no room for the batch")))
    t <- split_table()
    expect_error(single_sum(t, c(1e-3, 1), cluster = cl), "^worker 2 of 2 \\(.*\\) failed: no room for the batch$")
    no_tracer(cl[2], "worker_batch")
    expect_identical(holds_nothing(cl), c(TRUE, TRUE))
    expect_bits(single_sum(t, c(1e-3, 1), cluster = cl), single_sum(t, c(1e-3, 1)))
})

test_that("an interrupt of a worker ends its batch and the call with an error, the cluster in step", {
    skip_on_os("windows")
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    # Worker 2 interrupts itself as it starts a batch, every time.
    on_worker_call(cl[2], "worker_batch", quote(tools::pskill(Sys.getpid(), tools::SIGINT)))
    t <- split_table()
    expect_error(single_sum(t, c(1e-3, 1), cluster = cl), "^worker 2 of 2 \\(.*\\) was interrupted$")
    no_tracer(cl[2], "worker_batch")
    expect_identical(holds_nothing(cl), c(TRUE, TRUE))
    expect_bits(single_sum(t, c(1e-3, 1), cluster = cl), single_sum(t, c(1e-3, 1)))
})

test_that("an interrupt here stops the call, its results collected, the cluster usable", {
    skip_on_os("windows")
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    t <- long_walk_table()
    a <- t
    # The walk's first result to come back interrupts this session, while
    # the workers hold batches of a walk of hours: the interrupt comes
    # during the call every time, and before any message is on the wire.
    reports <- 0
    interrupt_once <- function(done, total) {
        reports <<- reports + 1
        if (reports == 1)
            tools::pskill(Sys.getpid(), tools::SIGINT)
    }
    outcome <- tryCatch(tarvolo:::prodsum_on_cluster(cl, a, 1e-3, 1L, interrupt_once, method = "walk",
                                                     comparison = "single"),
                        interrupt = function(i) "interrupted")
    expect_identical(outcome, "interrupted")
    expect_identical(reports, 1)
    expect_identical(holds_nothing(cl), c(TRUE, TRUE))
    t <- split_table()
    expect_bits(single_sum(t, 8, cluster = cl), single_sum(t, 8))
})

test_that("an interrupt with a worker stopped returns at once, and the next call catches up once it answers", {
    skip_on_os("windows")
    if (!catches_sigint()) {
        fail("R does not catch SIGINT here, so no interrupt can reach the call")
        return()
    }
    cl <- socket_cluster(2)
    pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
    on.exit({
        tools::pskill(pids[2], tools::SIGCONT)
        stop_cluster(cl)
    })
    # Worker 2 stops itself (SIGSTOP) as it starts its first batch, with
    # the batches it holds still to answer.
    parallel::clusterEvalQ(cl[2], stopped <- FALSE)
    on_worker_call(cl[2], "worker_batch",
                   quote(if (!stopped) { stopped <<- TRUE; tools::pskill(Sys.getpid(), tools::SIGSTOP) }))
    a <- long_walk_table()
    # The first result back, worker 1's, interrupts this session once
    # worker 2 is stopped: the interrupt comes during the call, with the
    # stopped worker owing replies, every time.
    interrupted_at <- NULL
    interrupt_once <- function(done, total) {
        if (is.null(interrupted_at)) {
            wait_until_stopped(pids[2])
            interrupted_at <<- proc.time()[["elapsed"]]
            tools::pskill(Sys.getpid(), tools::SIGINT)
        }
    }
    warned <- character(0)
    outcome <- withCallingHandlers(local({
        # Should the wind-down wait for the stopped worker, the time limit ends it.
        setTimeLimit(elapsed = 60, transient = TRUE)
        on.exit(setTimeLimit())
        tryCatch(tarvolo:::prodsum_on_cluster(cl, a, 1e-3, 1L, interrupt_once, "walk", 0, "upper", "single"),
                 interrupt = function(i) "interrupted", error = function(e) conditionMessage(e))
    }), warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
    })
    expect_identical(outcome, "interrupted")
    # One interrupt returns: the wind-down gives up on the stopped worker
    # after a second of silence (a generous limit, which only catches a hang).
    expect_lt(proc.time()[["elapsed"]] - interrupted_at, 30)
    expect_length(warned, 1L)
    expect_match(warned, sprintf(paste0("^worker 2 of 2 \\(.*, pid %d\\) is out of step with this session: ",
                                        "it sent nothing for 1 s as the call wound down .* The next call on this ",
                                        "cluster collects them first"), pids[2]))
    # The next call, while the worker is still stopped, says so.
    small <- level_table(list(c(2, 1)), list(c(0.5, 0.25)))
    expect_error(prodsum(small, 1, method = "walk", tail = "upper", comparison = "single", cluster = cl),
                 sprintf(paste0("^worker 2 of 2 \\(.*, pid %d\\) is out of step with this session: it still owes ",
                                "[0-9]+ replies to an earlier call that was cut short, and has sent nothing for 5 s"),
                         pids[2]))
    # Once it goes on, the next call collects what it owed, and sums.
    tools::pskill(pids[2], tools::SIGCONT)
    t <- split_table()
    for (method in c("walk", "meet")) {
        expect_silent(sums <- prodsum(t, c(1e-3, 8), method = method, tail = "upper", comparison = "single",
                                      cluster = cl))
        expect_bits(sums, prodsum(t, c(1e-3, 8), method = method, tail = "upper", comparison = "single"))
    }
    expect_identical(holds_nothing(cl), c(TRUE, TRUE))
})

test_that("a time limit stops a long walk on a cluster, which stays usable", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    local({
        setTimeLimit(elapsed = 1, transient = TRUE)
        on.exit(setTimeLimit())
        expect_error(single_sum(long_walk_table(), 1e-3, threads = 1, cluster = cl), "time limit")
    })
    expect_identical(holds_nothing(cl), c(TRUE, TRUE))
    t <- split_table()
    expect_bits(single_sum(t, 8, cluster = cl), single_sum(t, 8))
})

test_that("on a cluster every tail and comparison by meet, merge and auto gives the local bits", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    set.seed(14)
    events <- expand.grid(tail = c("upper", "lower"), comparison = c("single", "exact"), stringsAsFactors = FALSE)
    for (k in 1:4) {
        items <- exact_items(levels = 4, most = 6)
        t <- level_table(items$values, items$weights)
        thresholds <- exact_thresholds_for(items$values)
        for (e in seq_len(nrow(events))) {
            for (method in c("meet", "merge", "auto")) {
                args <- list(t, thresholds, method = method, tail = events$tail[e], comparison = events$comparison[e])
                there <- suppressWarnings(do.call(single_sum, c(args, list(cluster = cl))))
                expect_bits(there, suppressWarnings(do.call(single_sum, args)))
                expect_same_numbers(there, brute_event(items$values, items$weights, thresholds, events$tail[e],
                                                       events$comparison[e]))
            }
        }
    }
    # The split table's lower tail by meet, in many batches; by merge, in
    # one, a table of many equal products.
    t <- split_table()
    expect_bits(single_sum(t, split_thresholds, method = "meet", tail = "lower", cluster = cl),
                single_sum(t, split_thresholds, method = "meet", tail = "lower"))
    ties <- level_table(rep(list(c(3, 2, 1)), 30), rep(list(c(0.25, 0.25, 0.5)), 30))
    expect_bits(single_sum(ties, c(1, 1e6, 6^15, NaN), method = "merge", tail = "lower", comparison = "exact",
                        cluster = cl),
                single_sum(ties, c(1, 1e6, 6^15, NaN), method = "merge", tail = "lower", comparison = "exact"))
    # The walk's refusal comes before any work; merge's memory limit goes
    # with its batch to the worker that runs it.
    expect_error(single_sum(t, 1, tail = "lower", cluster = cl), "^the walk answers the upper tail by the single-precision test only")
    expect_error(single_sum(t, 1, method = "merge", memory_limit = 1000, cluster = cl),
                 "more than the memory limit of 1000 bytes for merge's states")
    expect_identical(holds_nothing(cl), c(TRUE, TRUE))
})
