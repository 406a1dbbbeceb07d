# prodsum: threads giving the same bits, the module's bits, progress bars, refusals, the layer's warnings, NA thresholds and the thresholds' names and dim.

# A walk of some millions of leaves, long enough for the layer to start threads.
threads_table <- function() {
    set.seed(3)
    values <- lapply(1:7, function(l) runif(12, 0.5, 2))
    weights <- lapply(1:7, function(l) runif(12, -1, 1))
    level_table(values, weights)
}

test_that("every thread count gives the same bits", {
    t <- threads_table()
    thresholds <- c(1, 2, 4, 0.5)
    one <- single_sum(t, thresholds, threads = 1)
    expect_true(all(one != 0))
    for (threads in list(2, 3, 8, NULL))
        expect_bits(single_sum(t, thresholds, threads = threads), one)
})

test_that("the split walk has the bits of the module's one call on the table", {
    t <- threads_table()
    for (threshold in c(1, 2, 4))
        expect_bits(single_sum(t, threshold),
                    prodrecfunction(threshold, t$values, t$weights, t$counts, t$bounds))
})

test_that("thresholds give one walk each, none giving none", {
    t <- level_table(list(c(3, 2), c(2, 1), c(4, 1)), list(c(0.5, 0.5), c(0.5, 0.5), c(0.25, 0.75)))
    expect_identical(single_sum(t, numeric(0)), numeric(0))
    expect_identical(single_sum(t, c(10L, 100L)), c(0.1875, 0))
    expect_identical(single_sum(t, NA), NA_real_)
})

test_that("progress draws a text progress bar while a walk lasts", {
    # 18^8 leaves, every one passing: seconds on two threads, so that the
    # walk is under way at its first report (after 0.1 s), which draws the
    # bar, and then ends by itself, filling it.
    t <- level_table(rep(list(seq(1, 2, length.out = 18)), 8), rep(list(rep(0.5, 18)), 8))
    out <- capture.output(result <- single_sum(t, 1e-3, threads = 2, progress = TRUE))
    expect_match(paste(out, collapse = ""), "\\|[ =]*\\| +0%.*\\|=+\\| 100%$")
    expect_identical(result, 18^8 / 2^8)
    # A walk that ends before its first report draws nothing.
    small <- level_table(list(c(3, 2)), list(c(1, 1)))
    expect_silent(single_sum(small, 1, progress = TRUE))
    expect_silent(single_sum(small, 1, progress = FALSE))
})

test_that("refusals name the argument and what is wrong with it", {
    t <- level_table(list(1), list(1))
    broken <- t
    broken$values <- numeric(0)
    cases <- list(
        list(quote(single_sum(list(counts = 1L), 1)),
             "^'table' must be a level table made by level_table\\(\\), not list of length 1: make one from the items with level_table\\(values, weights\\)$"),
        list(quote(single_sum(broken, 1)), "^'table': its values are not those level_table\\(\\) made it with"),
        list(quote(single_sum(t, "1")), "^'threshold' must be a numeric vector, not character of length 1$"),
        list(quote(single_sum(t, list(1))), "^'threshold' must be a numeric vector, not list of length 1$"),
        list(quote(single_sum(t, 1, progress = NA)), "^'progress' must be TRUE or FALSE, not NA$"),
        list(quote(single_sum(t, 1, progress = "yes")), "^'progress' must be TRUE or FALSE, not \"yes\"$"),
        list(quote(single_sum(t, 1, memory_limit = 1e6)),
             "^'memory_limit' is for method = \"meet\", \"merge\" or \"auto\", whose lists and states it limits: the walk keeps neither$"))
    for (threads in list(0, -1, 1.5, NA, "2", c(1, 2)))
        cases[[length(cases) + 1L]] <- list(
            bquote(single_sum(t, 1, threads = .(threads))),
            "^'threads' must be NULL \\(every core\\) or a whole number of at least 1, not ")
    for (limit in list(0, -1, 1.5, NA, NaN, Inf, 2^64, "1", c(1, 2), TRUE))
        cases[[length(cases) + 1L]] <- list(
            bquote(single_sum(t, 1, method = "meet", memory_limit = .(limit))),
            "^'memory_limit' must be NULL \\(the default\\) or a whole number of bytes, at least 1 and below 2\\^64, not ")
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
    # What they take: whole numbers given as doubles or integers, up to the
    # largest double below 2^64 bytes.
    for (limit in list(1, 1L, 2^64 - 2^11))
        expect_identical(single_sum(t, 1, method = "meet", memory_limit = limit), 1)
})

test_that("thresholds beyond binary32's normal range warn with the layer's message, by both methods", {
    tiny <- list(values = rep(list(c(1e-20, 1)), 3), weights = rep(list(c(0.5, 0.5)), 3))
    huge <- list(values = rep(list(c(1e20, 1)), 3), weights = rep(list(c(0.5, 0.5)), 3))
    ordinary <- c(1, 1e-30, 2^-126, 3e38, 0, -0, -1e-50, -1e50, -Inf, Inf, NaN, NA)
    for (method in c("walk", "meet")) {
        # 1e-50 is 0 in binary32, which every product rounded to binary32
        # reaches, 1e-60 too; 1e50 is infinite, reached by 1e40 and 1e60.
        for (case in list(list(tiny, 1e-50, 1), list(huge, 1e50, 0.5))) {
            t <- level_table(case[[1]]$values, case[[1]]$weights)
            got <- conditions_of(single_sum(t, case[[2]], method = method))
            expect_identical(got$value, case[[3]])
            expect_length(got$conditions, 1L)
            w <- got$conditions[[1L]]
            expect_s3_class(w, c("tarvolo_precision_warning", "tarvolo_warning", "warning"))
            expect_match(conditionMessage(w),
                         sprintf("^the threshold %s lies outside binary32's normal range .*the sum is not P\\(product >= threshold\\).*the exact comparison",
                                 gsub("+", "\\+", format(case[[2]]), fixed = TRUE)))
            expect_null(conditionCall(w))
        }
        # One warning for all the thresholds of a call.
        t <- level_table(tiny$values, tiny$weights)
        got <- conditions_of(single_sum(t, c(1, 1e-50, 1e-60, 2^-149, 1e39), method = method))
        expect_length(got$conditions, 1L)
        expect_match(conditionMessage(got$conditions[[1L]]), "^the thresholds 1e-50 and 3 more lie outside")
        # Thresholds within the range (2^-126 is its least), zeros,
        # negative ones, infinities and NaNs never warn, and where warnings
        # are errors a threshold outside it is one, raised once the native
        # call has returned.
        local({
            op <- options(warn = 2)
            on.exit(options(op))
            expect_identical(single_sum(t, ordinary, method = method),
                             brute_force(tiny$values, tiny$weights, ordinary))
            expect_error(single_sum(t, 1e-50, method = method), "\\(converted from warning\\) the threshold 1e-50 lies outside")
        })
    }
    # A walk of threads stopped by its warning turned error leaves no thread.
    before <- if (dir.exists("/proc/self/task")) thread_count_now()
    local({
        op <- options(warn = 2)
        on.exit(options(op))
        expect_error(single_sum(threads_table(), c(1, 1e50), threads = 2), "the threshold 1e\\+50 lies outside")
    })
    if (!is.null(before))
        expect_identical(thread_count_settled(before), before)
    expect_identical(single_sum(level_table(list(2), list(0.5)), 1), 0.5)
})

test_that("an NA threshold sums to NA and a NaN one to NaN, by both methods, on tables small and split", {
    small <- level_table(list(c(3, 2), c(2, 1), c(4, 1)), list(c(0.5, 0.5), c(0.5, 0.5), c(0.25, 0.75)))
    for (t in list(small, threads_table()))
        for (method in c("walk", "meet"))
            expect_bits(single_sum(t, c(NA, 1, NaN), threads = 2, method = method)[-2], c(NA, NaN))
})

test_that("a table changed since level_table() made it is refused by every method, saying what to do", {
    small <- level_table(list(c(3, 2), c(2, 1), c(4, 1)), list(c(0.5, 0.5), c(0.5, 0.5), c(0.25, 0.75)))
    # Its first level out of order: arrays that no longer build to
    # themselves, summed by no method, as prodrecfunction() walks them.
    changed <- small
    changed$values[1:2] <- changed$values[2:1]
    refusal <- paste0("^'table': its values are not those level_table\\(\\) made it with: .*make a new one ",
                      "from the changed items with level_table\\(\\), or walk arrays as they stand with prodrecfunction")
    for (method in c("walk", "meet", "merge", "auto")) {
        expect_error(prodsum(changed, 10, method = method), refusal)
        expect_error(chosen_method(changed, 10, method = method), refusal)
    }
    expect_error(distribution(changed, progress = FALSE), refusal)
    expect_error(prodsum_bounds(changed, 10, tail = "upper", comparison = "exact"), refusal)
    # Every array is checked, and the table it was made from is untouched.
    for (part in c("counts", "weights", "bounds")) {
        other <- small
        other[[part]] <- other[[part]] + 0L
        expect_error(prodsum(other, 10, method = "walk", comparison = "single"),
                     sprintf("^'table': its %s are not those", part))
    }
    expect_identical(prodsum(small, 10, method = "walk", comparison = "single"), 0.1875)
})

test_that("sums keep the names, dim and dimnames of the thresholds, as pnorm does", {
    t <- level_table(list(c(3, 2), c(2, 1), c(4, 1)), list(c(0.5, 0.5), c(0.5, 0.5), c(0.25, 0.75)))
    shapes <- list(c(low = 1, mid = 10, high = 100), c(only = 10),
                   matrix(c(1, 10, 100, NA), 2, dimnames = list(c("a", "b"), c("x", "y"))),
                   matrix(c(1, 10, 100, NaN), 2), array(c(1, 10, 100, 0, 0, 1, 2, 3), c(2, 2, 2)),
                   structure(1:3, names = c("a", "b", "c")), c(first = NA), 10, numeric(0))
    for (method in c("walk", "meet")) {
        for (x in shapes) {
            got <- single_sum(t, x, method = method)
            expect_identical(attributes(got), attributes(pnorm(x)))
            expect_identical(as.vector(got), single_sum(t, as.vector(x, "double"), method = method))
        }
    }
})

test_that("the progress bar draws nothing until the total is known, and follows a total that changes", {
    # While a meet is planned the layer reports a total of 0.
    bar <- tarvolo:::progress_bar(TRUE)
    expect_identical(capture.output({
        bar$report(0, 0)
        bar$report(0, 0)
    }), character(0))
    out <- capture.output({
        bar$report(1, 10)
        bar$report(5, 20)
        bar$report(20, 20)
        bar$close()
    })
    expect_match(paste(out, collapse = ""), "^.*\\|[ =]+\\| +10%.*\\|=+ +\\| +25%.*\\|=+\\| 100%$")
    expect_null(tarvolo:::progress_bar(FALSE)$report)
})

test_that("the methods the signatures list are the layer's", {
    # R lists the choices in the signatures, for its help and match.arg;
    # the layer's table of methods is the one the C side converts by.
    layer <- .Call(tarvolo:::C_methods)
    expect_setequal(eval(formals(tarvolo:::prodsum.tarvolo_table)$method), names(layer))
    # Score tables take every method but the walk.
    expect_setequal(eval(formals(tarvolo:::prodsum.tarvolo_score_table)$method), setdiff(names(layer), "walk"))
    expect_identical(names(layer)[layer], c("meet", "merge", "auto"))
})
