# A long walk stopped by R's own interrupt check: a time limit and Ctrl-C, with no thread left running.

test_that("a time limit stops a long walk within a second or so", {
    t <- long_walk_table()
    before <- if (dir.exists("/proc/self/task")) thread_count_now()
    started <- proc.time()[["elapsed"]]
    local({
        setTimeLimit(elapsed = 1, transient = TRUE)
        on.exit(setTimeLimit())
        expect_error(prodsum(t, 1e-3, threads = 2), "time limit")
    })
    expect_lt(proc.time()[["elapsed"]] - started, 10)
    if (!is.null(before))
        expect_identical(thread_count_now(), before)
    # The package goes on working after it.
    expect_identical(prodsum(level_table(list(2), list(0.5)), 1), 0.5)
})

test_that("a time limit stops a walk on one thread too", {
    t <- long_walk_table()
    started <- proc.time()[["elapsed"]]
    local({
        setTimeLimit(elapsed = 1, transient = TRUE)
        on.exit(setTimeLimit())
        expect_error(prodsum(t, 1e-3, threads = 1), "time limit")
    })
    expect_lt(proc.time()[["elapsed"]] - started, 10)
})

test_that("an interrupt (Ctrl-C) stops a long walk and reaches R's interrupt handlers", {
    skip_on_os("windows")
    skip_if(!nzchar(Sys.which("kill")) || !nzchar(Sys.which("sleep")), "no kill or sleep")
    t <- long_walk_table()
    before <- if (dir.exists("/proc/self/task")) thread_count_now()
    started <- proc.time()[["elapsed"]]
    outcome <- local({
        # Should the signal be lost, the time limit ends the walk instead.
        setTimeLimit(elapsed = 60, transient = TRUE)
        on.exit(setTimeLimit())
        system(sprintf("sleep 1; kill -INT %d", Sys.getpid()), wait = FALSE)
        tryCatch(prodsum(t, 1e-3), interrupt = function(i) "interrupted",
                 error = function(e) conditionMessage(e))
    })
    expect_identical(outcome, "interrupted")
    expect_lt(proc.time()[["elapsed"]] - started, 10)
    if (!is.null(before))
        expect_identical(thread_count_now(), before)
})

test_that("an error in the progress report stops the walk and is R's error", {
    t <- long_walk_table()
    calls <- 0
    report <- function(done, total) {
        calls <<- calls + 1
        if (calls == 3) stop("stop here")
    }
    a <- unclass(t)
    expect_error(.Call(tarvolo:::C_prodsum, a$counts, a$values, a$weights, a$bounds, 1e-3, 2L, report),
                 "stop here")
    expect_identical(calls, 3)
})
