# A long walk stopped by R's own interrupt check: a time limit and Ctrl-C, with no thread left running.

test_that("a time limit stops a long walk within a second or so", {
    t <- long_walk_table()
    before <- if (dir.exists("/proc/self/task")) thread_count_now()
    started <- proc.time()[["elapsed"]]
    local({
        setTimeLimit(elapsed = 1, transient = TRUE)
        on.exit(setTimeLimit())
        expect_error(single_sum(t, 1e-3, threads = 2), "time limit")
    })
    expect_lt(proc.time()[["elapsed"]] - started, 10)
    if (!is.null(before))
        expect_identical(thread_count_settled(before), before)
    # The package goes on working after it.
    expect_identical(single_sum(level_table(list(2), list(0.5)), 1), 0.5)
})

test_that("a time limit stops a walk on one thread too", {
    t <- long_walk_table()
    started <- proc.time()[["elapsed"]]
    local({
        setTimeLimit(elapsed = 1, transient = TRUE)
        on.exit(setTimeLimit())
        expect_error(single_sum(t, 1e-3, threads = 1), "time limit")
    })
    expect_lt(proc.time()[["elapsed"]] - started, 10)
})

test_that("an interrupt (Ctrl-C) stops a long walk and reaches R's interrupt handlers", {
    skip_on_os("windows")
    if (file.exists("/proc/self/status") && !catches_sigint()) {
        fail("R does not catch SIGINT here, so no interrupt can reach the walk")
        return()
    }
    a <- long_walk_table()
    for (threads in c(0L, 1L)) {
        marker <- tempfile("walking")
        # The walk's progress report runs on this thread about every 0.1 s:
        # its first call leaves the marker, so the signal comes while the
        # walk runs, on every core or on this thread alone.
        report <- function(done, total) if (!file.exists(marker)) file.create(marker)
        before <- if (dir.exists("/proc/self/task")) thread_count_now()
        interrupt_when_created(marker)
        started <- proc.time()[["elapsed"]]
        outcome <- local({
            # Should the signal be lost, the time limit ends the walk instead.
            setTimeLimit(elapsed = 60, transient = TRUE)
            on.exit(setTimeLimit())
            tryCatch(.Call(tarvolo:::C_prodsum, a, 1e-3, "walk", "upper", "single", threads, 0, report),
                     interrupt = function(i) "interrupted", error = function(e) conditionMessage(e))
        })
        unlink(marker)
        expect_identical(outcome, "interrupted",
                         label = sprintf("the walk on %s", if (threads == 0L) "every core" else "one thread"))
        expect_lt(proc.time()[["elapsed"]] - started, 10)
        if (!is.null(before))
            expect_identical(thread_count_settled(before), before)
    }
})

test_that("an error in the progress report stops the walk and is R's error", {
    t <- long_walk_table()
    calls <- 0
    report <- function(done, total) {
        calls <<- calls + 1
        if (calls == 3) stop("stop here")
    }
    a <- t
    expect_error(.Call(tarvolo:::C_prodsum, a, 1e-3, "walk", "upper", "single", 2L, 0, report),
                 "stop here")
    expect_identical(calls, 3)
})
