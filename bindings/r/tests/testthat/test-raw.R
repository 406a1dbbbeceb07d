# The raw routines: the module's results on arrays as given, extents refused before any read.

values <- c(3, 2, 2, 1, 4, 1)
weights <- c(0.5, 0.5, 0.5, 0.5, 0.25, 0.75)
counts <- c(2L, 2L, 2L)
offsets <- c(0L, 2L, 4L)
bounds <- c(0, 8, 4)

test_that("the raw routines give the module's results on the three-level table", {
    expect_identical(prodrecfunction(10, values, weights, counts, bounds), 0.1875)
    # Below the level-1 item of value 3 and weight 0.5.
    expect_identical(recfun(2, 3, 0.5, 10, values, weights, counts, offsets, bounds), 0.125)
    expect_identical(recfun(1, 1, 1, 10, values, weights, counts, offsets, bounds), 0.1875)
})

test_that("the routines take the table as it is: no sorting, no bounds", {
    # The first item fails and the scan stops, although later ones pass.
    expect_identical(prodrecfunction(2, c(1, 5, 3), c(0.5, 0.25, 0.125), 3L, numeric(0)), 0)
    # A bound too small stops the walk at level 1.
    expect_identical(prodrecfunction(5, c(4, 2, 3, 1), c(0.5, 0.5, 0.25, 0.75), c(2L, 2L), c(0, 1)), 0)
    expect_identical(prodrecfunction(5, c(4, 2, 3, 1), c(0.5, 0.5, 0.25, 0.75), c(2L, 2L), c(0, 3)), 0.25)
    # Summation order: ((0 + 1) + 2^53) - 2^53.
    expect_identical(prodrecfunction(0, c(3, 2, 1), c(1, 2^53, -2^53), 3L, numeric(0)), 0)
})

test_that("NA, NaN and infinities are welcome", {
    expect_identical(prodrecfunction(NaN, c(5, 3), c(1, 1), 2L, numeric(0)), 0)
    expect_identical(prodrecfunction(NA, c(5, 3), c(1, 1), 2L, numeric(0)), 0)
    expect_identical(prodrecfunction(-Inf, c(1, -3), c(0.5, 0.25), 2L, numeric(0)), 0.75)
    expect_identical(prodrecfunction(2^131, 2^130, 1, 1L, numeric(0)), 1)
    expect_identical(prodrecfunction(-1, c(0, 0), c(1, 1), c(1L, 1L), c(0, Inf)), 0)
    expect_identical(prodrecfunction(1, c(NaN, 2), c(1, 1), 2L, numeric(0)), 0)
    expect_identical(prodrecfunction(1 + 2^-30, 1, 2, 1L, numeric(0)), 2)
    expect_identical(prodrecfunction(1 + 2^-23, 1, 2, 1L, numeric(0)), 0)
    expect_identical(prodrecfunction(2^-160, -2^-170, 3, 1L, numeric(0)), 3)
    expect_true(is.na(prodrecfunction(0, 1, NA, 1L, numeric(0))))
})

test_that("counts of 0 or less end the walk at their level, whatever follows", {
    expect_identical(prodrecfunction(1, c(4, 2), c(0.5, 0.5), c(2L, 0L), c(0, 1)), 0)
    expect_identical(prodrecfunction(1, numeric(0), numeric(0), c(-3L, 5L), c(0, 1)), 0)
    expect_identical(prodrecfunction(1, 1, 1, c(1L, NA), c(0, 1)), 0)
    # Levels past the first without items are never read, so not checked.
    expect_identical(recfun(1, 1, 1, 1, 2, 1, c(1L, 0L, 9L), c(0L, -7L, 1000L), c(0, 1, 1)), 0)
})

test_that("prodrecfunction walks as the module is described, on any arrays", {
    set.seed(4)
    for (k in 1:400) {
        r <- random_raw()
        expect_same_numbers(prodrecfunction(r$threshold, r$values, r$weights, r$counts, r$bounds),
                            model_prodrecfunction(r$threshold, r$values, r$weights, r$counts, r$bounds))
    }
})

test_that("recfun walks from any level with any offsets that hold its items", {
    set.seed(5)
    for (k in 1:400) {
        r <- random_raw()
        levels <- length(r$counts)
        level <- sample(levels, 1)
        n <- length(r$values)
        # Offsets anywhere that keeps the items of the levels scanned inside.
        offsets <- vapply(seq_len(levels), function(l) {
            room <- n - max(r$counts[l], 0)
            if (room < 0) -1L else sample(0:room, 1)
        }, 0L)
        scanned <- level:levels
        stop_at <- which(r$counts[scanned] <= 0)
        scanned <- if (length(stop_at)) scanned[seq_len(stop_at[1])] else scanned
        if (any(offsets[scanned] < 0))
            next
        vp <- sample(c(1, 0.5, 3, NaN, Inf, -1, 0), 1)
        wp <- sample(c(1, 0.25, -2, NaN), 1)
        expect_same_numbers(
            recfun(level, vp, wp, r$threshold, r$values, r$weights, r$counts, offsets, r$bounds),
            model_recfun(level, vp, wp, r$threshold, r$values, r$weights, r$counts, offsets, r$bounds))
    }
})

test_that("lengths that do not hold the items are refused, naming the level from 1", {
    expect_error(prodrecfunction(10, values[-6], weights, counts, bounds),
                 "^level 3: its 2 items from offset 4 reach past the end of values \\(5 entries\\)")
    expect_error(prodrecfunction(10, values, weights[1:3], counts, bounds),
                 "^level 2: its 2 items from offset 2 reach past the end of weights \\(3 entries\\)")
    expect_error(prodrecfunction(10, values, weights, counts, bounds[1:2]),
                 "bounds has 2 entries but the table has 3 levels")
    expect_error(prodrecfunction(10, values, weights, integer(0), bounds), "counts is empty")
    expect_error(recfun(2, 1, 1, 10, values, weights, counts, c(0L, 5L, 4L), bounds),
                 "^level 2: its 2 items from offset 5 reach past the end of values")
    expect_error(recfun(3, 1, 1, 10, values, weights, counts, c(0L, 2L, -1L), bounds),
                 "^level 3: its 2 items from offset -1 start before the arrays")
    expect_error(recfun(1, 1, 1, 10, values, weights, counts, c(0L, 2L), bounds),
                 "offsets has 2 entries but the table has 3 levels")
    expect_error(recfun(4, 1, 1, 10, values, weights, counts, offsets, bounds),
                 "^level 4: not one of the table's 3 levels")
    expect_error(recfun(0, 1, 1, 10, values, weights, counts, offsets, bounds),
                 "^level 0: not one of the table's 3 levels")
})

test_that("arguments of the wrong kind are refused", {
    expect_error(prodrecfunction(c(1, 2), values, weights, counts, bounds), "'threshold' must be a single number")
    expect_error(prodrecfunction(10, as.character(values), weights, counts, bounds), "'values' must be a numeric vector")
    expect_error(prodrecfunction(10, values, weights, c(2, 2.5, 2), bounds), "'counts' must hold whole numbers")
    expect_error(prodrecfunction(10, values, weights, c(2, NA, 2), bounds), "'counts' must hold whole numbers")
    expect_error(recfun(1.5, 1, 1, 10, values, weights, counts, offsets, bounds), "'level' must be a single whole number")
    expect_error(recfun(1, 1:2, 1, 10, values, weights, counts, offsets, bounds), "'valueprod' must be a single number")
    expect_identical(prodrecfunction(10, values, weights, c(2, 2, 2), bounds), 0.1875)
})
