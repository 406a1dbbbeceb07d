# Meet in the middle from R: the walk's combinations against brute force, the same bits for every thread count, set of thresholds and cluster, memory limits, lost workers, refusals.

# binary32 values (as doubles) k steps up, or down for k < 0, for x > 0.
f32_step <- function(x, k) {
    bits <- readBin(writeBin(f32(x), raw(), size = 4), "integer", size = 4, n = length(x))
    readBin(writeBin(bits + as.integer(k), raw(), size = 4), "double", size = 4, n = length(x))
}

# Items of random tables, unsorted, with ties, zeros, subnormal and huge
# values and values a few ulps apart, and weights that are distinct powers
# of two for distinct combinations (2^(index of the combination - 25), the
# index counted over the items as given), at most 50 of them: the exact sum
# of any set of them is a double, and every combination counted wrongly
# shows in it.
power_of_two_items <- function() {
    pool <- c(0, 2^-1074, 3 * 2^-1074, 2^-1060, 2^-520, 2^-149, 2^-126, 0.75, 1, 1.5, 2^64,
              2^127, 2^150, 2^300)
    counts <- integer(sample(1:5, 1))
    combinations <- 1
    for (l in seq_along(counts)) {
        n <- if (runif(1) < 0.04) 0L else sample(5L, 1)
        while (n > 1L && combinations * n > 50)
            n <- n - 1L
        counts[l] <- n
        combinations <- combinations * max(n, 1L)
    }
    value <- function(level) {
        switch(sample(5, 1),
               sample(pool, 1),
               if (length(level)) level[sample.int(length(level), 1)] else 1,  # a tie
               if (length(level)) level[length(level)] * (1 + sample(c(-2, 2), 1) * 2^-52) else 0.5,
               f32_step(runif(1, 0.5, 2), 1),
               runif(1, 0, 3))
    }
    values <- lapply(counts, function(n) {
        level <- numeric(0)
        for (i in seq_len(n)) level <- c(level, value(level))
        level
    })
    stride <- 1
    weights <- vector("list", length(counts))
    for (l in rev(seq_along(counts))) {
        weights[[l]] <- 2^((seq_len(counts[l]) - 1) * stride - if (l == 1) 25 else 0)
        stride <- stride * max(counts[l], 1L)
    }
    list(values = values, weights = weights)
}

# Thresholds that matter: the special ones, and at and around products
# that occur, with their binary32 roundings, those's neighbours and the
# points halfway to them.
meet_thresholds <- function(values) {
    products <- Reduce(function(p, v) as.vector(outer(p, v)), values, 1)
    some <- products[products > 0]
    some <- some[sample.int(length(some), min(4, length(some)))]
    rounded <- f32(some)
    c(NaN, NA, Inf, -Inf, 0, -0, -1, 2^-150, 2^-149, f32_step(2^127, 1), 2^128, 1e39,
      some, some * (1 + 2^-52), some * (1 - 2^-52), rounded, f32_step(rounded, 1),
      f32_step(rounded, -1), (rounded + f32_step(rounded, 1)) / 2,
      (rounded + f32_step(rounded, -1)) / 2)
}

# A meet of hundreds of tasks per threshold, lists of some levels.
tasks_table <- function() {
    set.seed(5)
    level_table(lapply(1:10, function(l) runif(10, 0.5, 2)), lapply(1:10, function(l) runif(10, -1, 1)))
}

tasks_thresholds <- c(1e-3, 1, 2, 0, NaN, 50)

# What a batch of a meet holds, as the layer writes it in little-endian
# 64-bit words: a header of eleven (the tag "\ntvbatch", the method, 1 for
# the meet, four of the table's digest, two of the plan's id, the batch's
# index, the body's length and its checksum), then the threshold, the split
# of the list its tasks search, whether every combination passes, the
# list's boundary and the memory limit the list is built within.
meet_batch <- function(bytes) {
    word <- function(k) sum(as.double(as.integer(bytes[8 * k + 1:8])) * 256^(0:7))
    number <- function(k) readBin(bytes[8 * k + 1:8], "double", endian = "little")
    # The header, the threshold (a double here, not an exact product), the
    # list's parameters (split, everything, tail, comparison, bound), the
    # list's memory limit.
    stopifnot(identical(rawToChar(bytes[2:8]), "tvbatch"), word(1) == 1, word(12) == 0)
    list(threshold = number(11), split = word(13), limit = word(19))
}

# The splits at which the meet lists the lower levels for the thresholds,
# with lists of at most memory_limit bytes (0: as on every machine), from
# the batches of its plan for one worker: each threshold's batches come
# one after the other.
meet_splits <- function(table, thresholds, memory_limit = 0) {
    plan <- .Call(tarvolo:::C_plan, table, thresholds, "meet", "upper", "single", memory_limit, 1L, 1L, 1L)
    batches <- lapply(plan$batches, meet_batch)
    of <- vapply(batches, function(b) b$threshold, 0)
    first <- seq_along(of) == 1L | c(FALSE, !vapply(seq_along(of)[-1], function(k) identical(of[k], of[k - 1L]), FALSE))
    vapply(batches[first], function(b) as.integer(b$split), 0L)
}

test_that("meet sums exactly the combinations of brute force on random unsorted tables", {
    set.seed(21)
    tables <- 0
    for (k in 1:400) {
        items <- power_of_two_items()
        t <- tryCatch(level_table(items$values, items$weights), error = function(e) NULL)
        if (is.null(t))
            next  # maxima whose products binary64 cannot hold: refused
        tables <- tables + 1
        thresholds <- meet_thresholds(items$values)
        expect_bits(sums_warned(single_sum(t, thresholds, method = "meet", threads = 1), thresholds),
                    brute_force(items$values, items$weights, thresholds))
    }
    expect_gt(tables, 300)
})

test_that("meet sums exactly the combinations of tables listed some levels deep", {
    # Tables of some hundred thousand combinations, split above their last
    # level, with integer weights: every partial sum is an integer below
    # 2^53 and exact, so a combination counted wrongly shows.
    set.seed(22)
    deep <- 0
    for (k in 1:6) {
        values <- lapply(1:6, function(l) {
            sample(c(0, 0.5, 0.75, 1, 1, 1.25, 2, runif(4, 0.5, 2)), sample(7:8, 1), replace = TRUE)
        })
        weights <- lapply(values, function(v) sample(1:3, length(v), replace = TRUE))
        t <- level_table(values, weights)
        grid <- as.matrix(expand.grid(lapply(values, seq_along)))
        vp <- rep(1, nrow(grid))
        wp <- rep(1, nrow(grid))
        for (l in seq_along(values)) {
            vp <- vp * values[[l]][grid[, l]]
            wp <- wp * weights[[l]][grid[, l]]
        }
        some <- vp[sample.int(length(vp), 3)]
        thresholds <- c(1e-3, 0.25, some, some * (1 + 2^-52), some * (1 - 2^-52), f32(some),
                        (f32(some) + f32_step(some, -1)) / 2)
        expect_bits(single_sum(t, thresholds, method = "meet"),
                    vapply(thresholds, function(th) if (is.na(th)) th else sum(wp[passes(vp, th)]), 0))
        deep <- deep + sum(meet_splits(t, thresholds) < 5)
    }
    # The tables do what they are for: lists of more than the last level.
    expect_gt(deep, 20)
})

test_that("meet has the same bits for every thread count and set of thresholds", {
    t <- tasks_table()
    one <- single_sum(t, tasks_thresholds, threads = 1, method = "meet")
    for (threads in list(2, NULL))
        expect_bits(single_sum(t, tasks_thresholds, threads = threads, method = "meet"), one)
    alone <- vapply(tasks_thresholds, function(th) single_sum(t, th, method = "meet"), 0)
    expect_bits(alone, one)
    expect_bits(single_sum(t, rev(tasks_thresholds), method = "meet"), rev(one))
    expect_identical(single_sum(t, numeric(0), method = "meet"), numeric(0))
    # Not the walk's bits, but the same sums up to their bounds, times the
    # sum of the magnitudes of the terms: the meet's (n + 2) 2^-53, and the
    # walk's (n - 1 + n (m - 1)) 2^-53 for n levels of m items (each term
    # rounded in its product and in up to m - 1 additions per level).
    small <- level_table(lapply(1:6, function(l) runif(10, 0.5, 2)), lapply(1:6, function(l) runif(10, -1, 1)))
    magnitudes <- level_table(lapply(1:6, function(l) small$values[(l - 1) * 10 + 1:10]),
                              lapply(1:6, function(l) abs(small$weights[(l - 1) * 10 + 1:10])))
    thresholds <- c(1e-2, 0.3, 1, 3)
    expect_true(all(abs(single_sum(small, thresholds, method = "meet") - single_sum(small, thresholds)) <=
                    (8 + 5 + 6 * 9) * 1.01 * 2^-53 * single_sum(magnitudes, thresholds)))
})

# Eight levels of eight items with integer weights: every sum of their
# products is an integer below 2^53, exact whatever the split, and its
# lists take some megabytes at the split chosen without a limit.
integer_table <- function() {
    set.seed(24)
    values <- lapply(1:8, function(l) runif(8, 0.5, 2))
    level_table(values, lapply(values, function(v) sample(1:3, length(v), replace = TRUE)))
}

test_that("memory_limit bounds meet's lists: the same sums, and a warning where it moves the split", {
    t <- integer_table()
    thresholds <- c(0.5, 1, 3, 10)
    free <- single_sum(t, thresholds, method = "meet")
    expect_bits(free, single_sum(t, thresholds))
    splits <- meet_splits(t, thresholds)
    moved <- 0
    for (limit in c(1, 1e3, 1e4, 1e5, 1e6, 2^40)) {
        got <- conditions_of(single_sum(t, thresholds, method = "meet", memory_limit = limit, threads = 2))
        expect_bits(got$value, free)
        limited <- meet_splits(t, thresholds, limit)
        if (any(limited != splits)) {
            moved <- moved + 1
            expect_length(got$conditions, 1L)
            expect_s3_class(got$conditions[[1L]], c("tarvolo_memory_warning", "tarvolo_warning"))
            expect_match(conditionMessage(got$conditions[[1L]]),
                         sprintf("^the memory limit of %.0f bytes moves meet's split for the threshold .* from level %d to level %d: .*last bits may differ$",
                                 limit, splits[limited != splits][1L], limited[limited != splits][1L]))
        } else {
            expect_length(got$conditions, 0L)
        }
    }
    # No list at all: every leaf summed on its own.
    expect_identical(meet_splits(t, thresholds, 1), rep(8L, 4))
    expect_identical(moved, 4)
})

test_that("on a cluster, memory_limit holds for the plan and for the lists the workers build", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    # The batches that the workers run name the limit their lists are built within.
    parallel::clusterEvalQ(cl, batches <- list())
    on_worker_call(cl, "worker_batch", quote(batches <<- c(batches, list(batch))))
    t <- integer_table()
    thresholds <- c(0.5, 1, 3, 10)
    for (limit in c(1e4, 1e6)) {
        here <- conditions_of(single_sum(t, thresholds, method = "meet", memory_limit = limit))
        there <- conditions_of(single_sum(t, thresholds, method = "meet", memory_limit = limit, cluster = cl))
        expect_bits(there$value, here$value)
        expect_identical(lapply(there$conditions, conditionMessage), lapply(here$conditions, conditionMessage))
        expect_identical(lapply(there$conditions, class), lapply(here$conditions, class))
    }
    limits <- vapply(unlist(parallel::clusterEvalQ(cl, batches), recursive = FALSE),
                     function(b) meet_batch(b)$limit, 0)
    expect_identical(sort(unique(limits)), c(1e4, 1e6))
    expect_error(single_sum(t, 1, memory_limit = 1e6, cluster = cl), "^'memory_limit' is for method = \"meet\", \"merge\" or \"auto\"")
    expect_identical(holds_nothing(cl), c(TRUE, TRUE))
})

test_that("a list that memory cannot hold says how many bytes it needs and what to do", {
    skip_on_os("windows")
    # A worker building a list of 7^9 combinations, some 1.9 GB, where
    # its address space ends at about 1 GB: the list is refused at once,
    # the worker's own memory limit as high as the plan's.
    # It is the list of the lower nine of eighteen levels, where the meet
    # splits them without a limit to speak of.
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script))
    writeLines(c("t <- tarvolo::level_table(rep(list(seq(1, 2, length.out = 7)), 18), rep(list(rep(0.1, 7)), 18))",
                 "plan <- .Call(tarvolo:::C_plan, t, 1, 'meet', 'upper', 'single', 2^40, 1L, 1L, 1L)",
                 "sent <- unclass(t)[c('counts', 'values', 'weights', 'bounds', 'digest')]",
                 "worker <- .Call(tarvolo:::C_worker, sent, 2^40)",
                 "cat(tryCatch({",
                 "    .Call(tarvolo:::C_run_batch, worker, plan$batches[[1]], 1L)",
                 "    'built'",
                 "}, error = conditionMessage))"), script)
    rscript <- file.path(R.home("bin"), "Rscript")
    out <- system2("sh", c("-c", shQuote(sprintf("ulimit -v 1000000 && exec %s --vanilla %s",
                                                 shQuote(rscript), shQuote(script)))),
                   stdout = TRUE, stderr = TRUE,
                   env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))))
    expect_match(paste(out, collapse = "\n"),
                 "^meet's list of 40353607 lower combinations needs 1936973136 bytes, which this process could not allocate; give a memory limit below that, so that meet lists fewer levels and walks more, or sum by the walk$")
})

# Where the walk's additions round, (1 + 2^-53) + 2^-53 to 1, the meet's
# sum is exact, 1 + 2^-52.
rounding_table <- function() level_table(list(c(2, 3, 1)), list(c(2^-53, 1, 2^-53)))

test_that("the walk stays the default, and what the meet does with a level's edge cases", {
    t <- rounding_table()
    expect_identical(single_sum(t, 0.5), 1)
    expect_identical(single_sum(t, 0.5, method = "walk"), 1)
    expect_identical(single_sum(t, c(0.5, 2), method = "meet"), c(1 + 2^-52, 1))  # 1 + 2^-53 to even
    t <- level_table(list(c(3, 2), c(2, 1), c(4, 1)), list(c(0.5, 0.5), c(0.5, 0.5), c(0.25, 0.75)))
    expect_identical(single_sum(t, c(10, 0, -Inf, NaN, NA, 25), method = "meet"),
                     c(0.1875, 1, 1, NaN, NA, 0))
    expect_identical(single_sum(t, 10, method = "mee"), 0.1875)  # match.arg's partial matching
    expect_error(single_sum(t, 10, method = "m"), "^'method' must be one of .*, not \"m\"$")  # meet or merge
    gap <- level_table(list(c(3, 2), numeric(0), c(4, 1)), list(c(0.5, 0.5), numeric(0), c(0.25, 0.75)))
    expect_identical(single_sum(gap, c(-1, 1), method = "meet"), c(0, 0))
    # Everything passes: (1/2 + 1/2)^100 over 2^100 combinations, at once.
    halves <- level_table(rep(list(c(1, 0.5)), 100), rep(list(c(0.5, 0.5)), 100))
    expect_identical(single_sum(halves, 0, method = "meet"), 1)
    wild <- level_table(list(c(2, 1), c(2, 1)), list(c(NaN, 1), c(Inf, 1)))
    expect_true(is.nan(single_sum(wild, 4, method = "meet")))
})

test_that("an error in the meet's progress report stops it and is R's error", {
    t <- tasks_table()
    a <- t
    calls <- 0
    report <- function(done, total) {
        calls <<- calls + 1
        stop("stop here")
    }
    expect_error(.Call(tarvolo:::C_prodsum, a, tasks_thresholds, "meet", "upper", "single", 2L, 0, report),
                 "stop here")
    expect_identical(calls, 1)
    expect_bits(single_sum(t, 1, method = "meet"), single_sum(t, tasks_thresholds, method = "meet")[2])
})

test_that("what meet cannot take is refused", {
    t <- level_table(list(c(3, 2), c(2, 1)), list(c(0.5, 0.5), c(0.5, 0.5)))
    expect_error(single_sum(t, 1, method = "fast"), "^'method' must be one of \"auto\", \"walk\", \"meet\", \"merge\" \\(or the start of one\\), not \"fast\"$")
    expect_error(single_sum(t, 1, method = c("meet", "walk")), "^'method' must be one of .*, not character of length 2$")
    expect_error(single_sum(t, 1, method = 1), "^'method' must be one of .*, not 1$")
    # A table that arrives from another process is built anew from its
    # items: what level_table() would have refused is refused as it would
    # have, counting from 1, as the argument 'table', and a table that does
    # not come out the same is refused too.
    changed <- function(f) {
        a <- f(unclass(unserialize(serialize(t, NULL))))
        structure(a, class = "tarvolo_table")
    }
    for (case in list(
        list(function(a) within(a, weights <- weights[-1]),
             "^'table': level 2: its 2 items from offset 2 reach past the end of weights \\(3 entries\\)$"),
        list(function(a) within(a, values <- c(values, 1)),
             "^'table': the counts add up to 4 items, but values has 5 entries and weights 4$"),
        list(function(a) within(a, counts <- c(-1L, 5L)), "^'table': level 1: a count of -1 items$"),
        list(function(a) within(a, counts <- c(2L, 3L)),
             "^'table': level 2: its 3 items from offset 2 reach past the end of values \\(4 entries\\)$"),
        list(function(a) within(a, counts <- c(2, 2)),
             "^'table\\$counts' must be an integer vector$"),
        list(function(a) within(a, values[3] <- NaN), "^'table': level 2, item 1: the value is NaN;"),
        list(function(a) within(a, values[3] <- NA), "^'table': level 2, item 1: the value is NA;"),
        list(function(a) within(a, values[1:2] <- values[2:1]),
             "^'table': level 1: its items or its bound are not those that building the table from its levels gives"),
        list(function(a) within(a, values <- values * 2),
             "^'table': level 1: its items or its bound are not those that building the table from its levels gives"),
        list(function(a) within(a, bounds[2] <- bounds[2] * 2),
             "^'table': level 2: its items or its bound are not those that building the table from its levels gives"))) {
        expect_error(single_sum(changed(case[[1]]), 1, method = "meet"), case[[2]])
    }
    expect_error(single_sum(t, 1, method = "meet", cluster = "localhost"),
                 "'cluster' must be a cluster made by parallel")
})

test_that("a socket cluster gives the bits of a local meet", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    set.seed(23)
    for (k in 1:25) {
        items <- power_of_two_items()
        t <- tryCatch(level_table(items$values, items$weights), error = function(e) NULL)
        if (is.null(t))
            next
        thresholds <- meet_thresholds(items$values)
        expect_bits(sums_warned(single_sum(t, thresholds, method = "meet", cluster = cl), thresholds),
                    sums_warned(single_sum(t, thresholds, method = "meet"), thresholds))
    }
    t <- tasks_table()
    local <- single_sum(t, tasks_thresholds, method = "meet")
    expect_bits(single_sum(t, tasks_thresholds, method = "meet", cluster = cl), local)
    expect_bits(single_sum(t, tasks_thresholds, threads = 1, method = "meet", cluster = cl), local)
    expect_bits(single_sum(t, 2, method = "meet", cluster = cl[2]), local[3])
    expect_identical(single_sum(rounding_table(), 0.5, method = "meet", cluster = cl), 1 + 2^-52)
    expect_identical(single_sum(t, numeric(0), method = "meet", cluster = cl), numeric(0))
    expect_identical(holds_nothing(cl), c(TRUE, TRUE))
})

test_that("a fork cluster gives the bits of a local meet", {
    skip_on_os("windows")
    cl <- parallel::makeForkCluster(2)
    on.exit(stop_cluster(cl))
    t <- tasks_table()
    expect_bits(single_sum(t, tasks_thresholds, threads = 2, method = "meet", cluster = cl),
                single_sum(t, tasks_thresholds, method = "meet"))
})

test_that("each worker gets a table once, keeps it for the calls after, and frees it a few tables later", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    parallel::clusterEvalQ(cl, {
        restored <- 0
        batches <- 0
    })
    on_worker_call(cl, "worker_prepare", quote(restored <<- restored + 1))
    on_worker_call(cl, "worker_batch", quote(batches <<- batches + 1))
    t <- tasks_table()
    for (call in 1:2) {
        expect_bits(single_sum(t, c(1e-3, 1, 2, 0), method = "meet", cluster = cl),
                    single_sum(t, c(1e-3, 1, 2, 0), method = "meet"))
        # The table went to each worker with the first call alone.
        expect_identical(unlist(parallel::clusterEvalQ(cl, restored)), c(1, 1))
    }
    # Each worker ran batches of the first threshold, all against one list:
    # the two it was sent at once, at least, in each call.
    expect_true(all(unlist(parallel::clusterEvalQ(cl, batches)) >= 4))
    # As many other tables as a worker keeps later (the layer's
    # Worker::kept_tables), the table is no longer kept.
    expect_identical(unlist(parallel::clusterEvalQ(cl, tarvolo:::worker_tables()[1L])), rep(t$digest, 2))
    kept <- 3L
    for (k in seq_len(kept)) {
        set.seed(30 + k)
        other <- level_table(lapply(1:10, function(l) runif(10, 0.5, 2)), lapply(1:10, function(l) runif(10, -1, 1)))
        expect_bits(single_sum(other, 1, method = "meet", cluster = cl), single_sum(other, 1, method = "meet"))
    }
    for (worker in parallel::clusterEvalQ(cl, list(restored = restored, kept = tarvolo:::worker_tables()))) {
        expect_identical(worker$restored, 1 + kept)
        expect_length(worker$kept, kept)
        expect_false(t$digest %in% worker$kept)
    }
})

test_that("the progress bar of a meet on a cluster reaches its total", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    t <- tasks_table()
    out <- capture.output(sums <- single_sum(t, c(1e-3, 1), method = "meet", cluster = cl,
                                          progress = TRUE))
    expect_bits(sums, single_sum(t, c(1e-3, 1), method = "meet"))
    expect_match(paste(out, collapse = ""), "100%")
})

test_that("a worker killed during a meet ends the call with an error, never a sum", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
    # Worker 2 is killed as it starts its first batch of the meet: it dies
    # working on the call, every time.
    on_worker_call(cl[2], "worker_batch", bquote(tools::pskill(.(pids[2]), tools::SIGKILL)))
    expect_error(single_sum(tasks_table(), 1, threads = 1, method = "meet", cluster = cl),
                 sprintf("^worker 2 of 2 \\(.*, pid %d\\) was lost: .*make a new one", pids[2]))
    # The session and the other worker go on, its results collected.
    expect_identical(holds_nothing(cl[1]), TRUE)
    small <- level_table(list(c(2, 1)), list(c(0.5, 0.25)))
    expect_identical(single_sum(small, 1, method = "meet", cluster = cl[1]), 0.75)
})

test_that("an interrupt of a worker during a meet ends the call with an error, the cluster in step", {
    skip_on_os("windows")
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    # Worker 2 interrupts itself as it starts a batch, which builds its list
    # first, every time.
    on_worker_call(cl[2], "worker_batch", quote(tools::pskill(Sys.getpid(), tools::SIGINT)))
    t <- tasks_table()
    expect_error(single_sum(t, c(1e-3, 1), method = "meet", cluster = cl),
                 "^worker 2 of 2 \\(.*\\) was interrupted$")
    no_tracer(cl[2], "worker_batch")
    expect_identical(holds_nothing(cl), c(TRUE, TRUE))
    expect_bits(single_sum(t, c(1e-3, 1), method = "meet", cluster = cl),
                single_sum(t, c(1e-3, 1), method = "meet"))
})
