# distribution against enumeration, and prodsum_bounds around exact sums: shapes, NA, refusals and the convergence warning.

test_that("distribution gives every distinct product ascending with its weight, as enumeration does", {
    set.seed(31)
    for (k in 1:60) {
        items <- if (k %% 2) exact_items() else random_items()
        t <- level_table(items$values, items$weights)
        d <- distribution(t, progress = FALSE)
        expect_identical(names(d), c("product", "weight"))
        expected <- enumerated_distribution(items$values, items$weights)
        expect_identical(d$product, expected$product)
        expect_same_numbers(d$weight, expected$weight)
    }
    # Ten dice: the counts of their products are the counts of outcomes.
    dice <- level_table(rep(list(1:6), 10), rep(list(rep(1, 6)), 10))
    d <- distribution(dice, threads = 2, progress = FALSE)
    expected <- enumerated_distribution(rep(list(1:6), 4), rep(list(rep(1, 6)), 4))
    four <- distribution(level_table(rep(list(1:6), 4), rep(list(rep(1, 6)), 4)), progress = FALSE)
    expect_s3_class(four, "tarvolo_distribution")
    expect_identical(four$product, expected$product)
    expect_identical(four$weight, expected$weight)
    expect_identical(sum(d$weight), 6^10)
    expect_false(is.unsorted(d$product, strictly = TRUE))
    expect_identical(distribution(dice, threads = 1, progress = FALSE), d)
    # A level without items leaves nothing to combine.
    empty <- distribution(level_table(list(1:2, numeric(0)), list(c(1, 1), numeric(0))), progress = FALSE)
    expect_identical(names(empty), c("product", "weight"))
    expect_identical(empty$product, numeric(0))
    expect_identical(empty$weight, numeric(0))
})

test_that("product_distribution is distribution under its old name, deprecated", {
    t <- level_table(list(1:3, 1:2), list(c(0.5, 0.25, 0.25), c(0.5, 0.5)))
    expect_warning(old <- product_distribution(t, threads = 1, progress = FALSE), class = "deprecatedWarning")
    expect_identical(old, distribution(t, threads = 1, progress = FALSE))
})

test_that("distribution refuses what is no built table, and wrong arguments", {
    t <- level_table(list(1:3), list(rep(1, 3)))
    changed <- t
    changed$values[1] <- 0.5
    expect_error(distribution(changed), "^'table': its values are not those level_table\\(\\) made it with")
    expect_error(distribution(list()), "^'table' must be a level table made by level_table\\(\\)")
    expect_error(distribution(t, threads = 0), "^'threads' must be NULL")
    expect_error(distribution(t, progress = NA), "^'progress' must be TRUE or FALSE, not NA$")
    expect_error(distribution(t, memory_limit = -1), "^'memory_limit' must be NULL")
})

test_that("prodsum_bounds contains the exact sum of every event, lower no more than upper", {
    set.seed(32)
    events <- expand.grid(tail = c("upper", "lower"), comparison = c("single", "exact"), stringsAsFactors = FALSE)
    for (k in 1:6) {
        for (e in seq_len(nrow(events))) {
            tail <- events$tail[e]
            comparison <- events$comparison[e]
            # Weights that are not negative, small powers of two: every sum exact.
            items <- exact_items(nonnegative = TRUE)
            if (comparison == "single")
                items$values <- lapply(items$values, function(v) v * runif(length(v), 0.9, 1.1))
            t <- level_table(items$values, items$weights)
            thresholds <- exact_thresholds_for(items$values)
            thresholds <- thresholds[!is.na(thresholds)]
            exact <- brute_event(items$values, items$weights, thresholds, tail, comparison)
            b <- suppressWarnings(prodsum_bounds(t, thresholds, tail = tail, comparison = comparison,
                                                 progress = FALSE))
            expect_true(all(b$lower <= exact & exact <= b$upper),
                        label = sprintf("bounds around the %s tail, %s comparison", tail, comparison))
            expect_true(all(b$lower <= b$upper))
            expect_type(b$converged, "logical")
        }
    }
})

test_that("prodsum_bounds gives a row per threshold, NA rows for NA, names as row names", {
    trials <- level_table(rep(list(c(2, 1)), 30), rep(list(c(0.25, 0.75)), 30))
    thresholds <- c(few = 2^10, NA, none = NaN, all = 1)
    b <- prodsum_bounds(trials, thresholds, rtol = 1e-9, progress = FALSE)
    expect_s3_class(b, "data.frame")
    expect_identical(names(b), c("threshold", "lower", "upper", "converged"))
    expect_identical(nrow(b), 4L)
    expect_identical(b$threshold, unname(thresholds))
    expect_identical(rownames(b), c("few", "", "none", "all"))
    expect_identical(b$converged, c(TRUE, NA, NA, TRUE))
    expect_bits(b$lower[2:3], c(NA, NaN))
    expect_bits(b$upper[2:3], c(NA, NaN))
    exact <- pbinom(9, 30, 0.25, lower.tail = FALSE)
    expect_true(b$lower[1] <= b$upper[1])
    expect_equal(c(b$lower[1], b$upper[1]), c(exact, exact), tolerance = 1e-9)
    expect_equal(b$lower[4], 1, tolerance = 1e-9)
    # Thresholds without names number the rows; no thresholds, no rows.
    expect_identical(rownames(prodsum_bounds(trials, c(2, 4), progress = FALSE)), c("1", "2"))
    expect_identical(nrow(prodsum_bounds(trials, numeric(0), progress = FALSE)), 0L)
    # The same bits on any number of threads.
    expect_identical(prodsum_bounds(trials, thresholds, threads = 1, progress = FALSE),
                     prodsum_bounds(trials, thresholds, threads = 2, progress = FALSE))
})

test_that("prodsum_bounds meets far below the levels' total and is never converged beyond doubles", {
    t <- level_table(rep(list(c(1, 0.5)), 400), rep(list(c(1, 1024)), 400))
    # At most one factor 0.5: 1 + 400 * 1024, exactly; no warning.
    caught <- conditions_of(prodsum_bounds(t, 0.5, rtol = 1e-9, tail = "upper", comparison = "exact",
                                           progress = FALSE))
    expect_length(caught$conditions, 0L)
    expect_true(caught$value$lower <= 409601 && 409601 <= caught$value$upper && caught$value$converged)
    # All but one combination: 1025^400 - 1, beyond binary64's range.
    caught <- conditions_of(prodsum_bounds(t, 0.5, rtol = 1e-9, tail = "lower", comparison = "exact",
                                           progress = FALSE))
    expect_identical(c(caught$value$lower, caught$value$upper), c(.Machine$double.xmax, Inf))
    expect_false(caught$value$converged)
    expect_length(caught$conditions, 1L)
    expect_s3_class(caught$conditions[[1]], "tarvolo_precision_warning")
})

test_that("prodsum_bounds warns where a limit stops it before rtol", {
    set.seed(33)
    t <- level_table(lapply(1:12, function(l) runif(12, 0.5, 2)), lapply(1:12, function(l) rep(1 / 12, 12)))
    caught <- conditions_of(prodsum_bounds(t, c(1, 2), rtol = 1e-12, memory_limit = 4096, progress = FALSE))
    expect_identical(caught$value$converged, c(FALSE, FALSE))
    expect_true(all(caught$value$lower <= caught$value$upper))
    expect_length(caught$conditions, 1L)
    expect_s3_class(caught$conditions[[1]], "tarvolo_convergence_warning")
    expect_s3_class(caught$conditions[[1]], "tarvolo_warning")
})

test_that("prodsum_bounds refuses negative weights, raw tables and rtol outside (0, 1)", {
    # Named by the item's value: the table holds each level sorted.
    t <- level_table(list(1:3, 1:2), list(c(-0.25, 0.5, 0.25), c(1, 1)))
    expect_error(prodsum_bounds(t, 2, tail = "upper", comparison = "exact"),
                 "^'table': level 1: certified bounds need weights that are finite and not negative: the weight of the item of value 1 is negative")
    good <- level_table(list(1:3), list(rep(1, 3)))
    changed <- good
    changed$values[1] <- 0.5
    expect_error(prodsum_bounds(changed, 2), "^'table': its values are not those level_table\\(\\) made it with")
    # The layer's refusal, which names rtol.
    for (rtol in list(0, 1, -1, NA, NaN, Inf))
        expect_error(prodsum_bounds(good, 2, rtol = rtol, tail = "upper", comparison = "exact"),
                     "^rtol must lie in \\(0, 1\\): it is ", class = "tarvolo_input_error")
    expect_error(prodsum_bounds(good, 2, rtol = c(0.1, 0.2)), "^'rtol' must be a single number")
    expect_error(prodsum_bounds(good, 2, tail = "up"), NA)
    expect_error(prodsum_bounds(good, 2, comparison = "fuzzy"), "^'comparison' must be one of")
    expect_error(prodsum_bounds(good, "2"), "^'threshold' must be a numeric vector")
})
