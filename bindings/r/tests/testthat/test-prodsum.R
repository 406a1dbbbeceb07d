# prodsum: threads giving the same bits, the module's bits, progress bars and arguments.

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
    one <- prodsum(t, thresholds, threads = 1)
    expect_true(all(one != 0))
    for (threads in list(2, 3, 8, NULL))
        expect_bits(prodsum(t, thresholds, threads = threads), one)
})

test_that("the split walk has the bits of the module's one call on the table", {
    t <- threads_table()
    for (threshold in c(1, 2, 4))
        expect_bits(prodsum(t, threshold),
                    prodrecfunction(threshold, t$values, t$weights, t$counts, t$bounds))
})

test_that("thresholds give one walk each, none giving none", {
    t <- level_table(list(c(3, 2), c(2, 1), c(4, 1)), list(c(0.5, 0.5), c(0.5, 0.5), c(0.25, 0.75)))
    expect_identical(prodsum(t, numeric(0)), numeric(0))
    expect_identical(prodsum(t, c(10L, 100L)), c(0.1875, 0))
    expect_identical(prodsum(t, NA), 0)
})

test_that("progress draws a text progress bar while a walk lasts", {
    # 18^8 leaves, every one passing: seconds on two threads, so that the
    # walk is under way at its first report (after 0.1 s), which draws the
    # bar, and then ends by itself, filling it.
    t <- level_table(rep(list(seq(1, 2, length.out = 18)), 8), rep(list(rep(0.5, 18)), 8))
    out <- capture.output(result <- prodsum(t, 1e-3, threads = 2, progress = TRUE))
    expect_match(paste(out, collapse = ""), "\\|[ =]*\\| +0%.*\\|=+\\| 100%$")
    expect_identical(result, 18^8 / 2^8)
    # A walk that ends before its first report draws nothing.
    small <- level_table(list(c(3, 2)), list(c(1, 1)))
    expect_silent(prodsum(small, 1, progress = TRUE))
    expect_silent(prodsum(small, 1, progress = FALSE))
})

test_that("refusals name the argument and what is wrong with it", {
    t <- level_table(list(1), list(1))
    broken <- t
    broken$values <- numeric(0)
    cases <- list(
        list(quote(prodsum(list(counts = 1L), 1)),
             "^'table' must be a level table made by level_table\\(\\), not list of length 1$"),
        list(quote(prodsum(broken, 1)),
             "^'table': level 1: its 1 items from offset 0 reach past the end of values \\(0 entries\\)"),
        list(quote(prodsum(t, "1")), "^'threshold' must be a numeric vector, not character of length 1$"),
        list(quote(prodsum(t, list(1))), "^'threshold' must be a numeric vector, not list of length 1$"),
        list(quote(prodsum(t, 1, progress = NA)), "^'progress' must be TRUE or FALSE, not NA$"),
        list(quote(prodsum(t, 1, progress = "yes")), "^'progress' must be TRUE or FALSE, not \"yes\"$"))
    for (threads in list(0, -1, 1.5, NA, "2", c(1, 2)))
        cases[[length(cases) + 1L]] <- list(
            bquote(prodsum(t, 1, threads = .(threads))),
            "^'threads' must be NULL \\(every core\\) or a whole number of at least 1, not ")
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})
