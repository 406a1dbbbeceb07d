# Every tail and comparison by meet, merge and the automatic choice against brute force; the walk's refusals; merge's memory limit; chosen_method.

events <- expand.grid(tail = c("upper", "lower"), comparison = c("single", "exact"), stringsAsFactors = FALSE)

# The value of expr, its precision warnings muffled where the single test
# meets thresholds outside binary32's range, and none otherwise.
event_sums <- function(expr, thresholds, comparison) {
    if (comparison == "single")
        return(sums_warned(expr, thresholds))
    caught <- conditions_of(expr)
    expect_length(caught$conditions, 0L)
    caught$value
}

test_that("meet and merge sum every event over the combinations that brute force finds", {
    set.seed(21)
    for (k in 1:60) {
        # The single test on any values, the walk's products formed level by
        # level; the exact one on values whose products are exact.
        for (e in seq_len(nrow(events))) {
            tail <- events$tail[e]
            comparison <- events$comparison[e]
            items <- if (comparison == "single") random_items() else exact_items()
            t <- level_table(items$values, items$weights)
            thresholds <- if (comparison == "single") thresholds_for(items$values) else
                exact_thresholds_for(items$values)
            expected <- brute_event(items$values, items$weights, thresholds, tail, comparison)
            for (method in c("meet", "merge")) {
                sums <- event_sums(prodsum(t, thresholds, method = method, tail = tail, comparison = comparison),
                                   thresholds, comparison)
                expect_same_numbers(sums, expected)
            }
        }
    }
})

test_that("the exact comparison and the single test differ where binary32 rounds products together", {
    # Products 1, 1 + 2^-30, 2^75, (1 + 2^-30) 2^75 and 2^150, the last
    # beyond binary32's range.
    t <- level_table(list(c(1, 1 + 2^-30, 2^75), c(1, 2^75)), list(c(1, 2, 4), c(1, 8)))
    cases <- data.frame(
        threshold = c(1 + 2^-30, 1 + 2^-30, 1, 2^130, 2^130),
        tail = c("upper", "lower", "lower", "upper", "lower"),
        single = c(63, 1 + 2, 1 + 2, 32, 63),
        exact = c(63 - 1, 1 + 2, 1, 32, 63 - 32),
        stringsAsFactors = FALSE)
    for (r in seq_len(nrow(cases))) {
        for (method in c("meet", "merge")) {
            single <- suppressWarnings(prodsum(t, cases$threshold[r], method = method, tail = cases$tail[r],
                                               comparison = "single"))
            exact <- prodsum(t, cases$threshold[r], method = method, tail = cases$tail[r], comparison = "exact")
            expect_identical(c(single, exact), c(cases$single[r], cases$exact[r]),
                             label = sprintf("%s at %a, %s tail", method, cases$threshold[r], cases$tail[r]))
        }
    }
    # The single test warns there, the exact comparison does not.
    expect_warning(prodsum(t, 2^130, method = "merge", tail = "lower", comparison = "single"), class = "tarvolo_precision_warning")
    expect_silent(prodsum(t, 2^130, method = "merge", tail = "lower", comparison = "exact"))
})

test_that("merge sums the walk's tail of tables with many equal products, every threshold at once", {
    # Forty trials, values 2 and 1: 2^40 combinations, 41 products.
    p <- 0.3
    trials <- level_table(rep(list(c(2, 1)), 40), rep(list(c(p, 1 - p)), 40))
    k <- c(0, 10, 20, 34, 40, 41)
    upper <- prodsum(trials, 2^k, method = "merge", comparison = "single")
    expect_equal(upper, pbinom(k - 1, 40, p, lower.tail = FALSE), tolerance = 1e-13)
    lower <- prodsum(trials, 2^k, method = "merge", tail = "lower", comparison = "exact")
    expect_equal(lower, pbinom(k, 40, p), tolerance = 1e-13)
})

test_that("the automatic choice is deterministic and sums as the method it chooses", {
    set.seed(22)
    for (k in 1:20) {
        items <- exact_items()
        t <- level_table(items$values, items$weights)
        thresholds <- exact_thresholds_for(items$values)
        for (e in seq_len(nrow(events))) {
            tail <- events$tail[e]
            comparison <- events$comparison[e]
            chosen <- chosen_method(t, thresholds, tail = tail, comparison = comparison)
            expect_true(chosen %in% c("walk", "meet", "merge"))
            expect_identical(chosen_method(t, thresholds, tail = tail, comparison = comparison), chosen)
            if (tail == "lower" || comparison == "exact")
                expect_false(chosen == "walk")
            auto <- suppressWarnings(prodsum(t, thresholds, method = "auto", tail = tail, comparison = comparison))
            by_chosen <- suppressWarnings(prodsum(t, thresholds, method = chosen, tail = tail,
                                                  comparison = comparison))
            expect_bits(auto, by_chosen)
        }
    }
    # A cluster's plan is made for the method chosen, as a local call
    # chooses it, with the event it is asked for.
    t <- level_table(rep(list(c(3, 2, 1)), 8), rep(list(c(0.25, 0.25, 0.5)), 8))
    for (e in seq_len(nrow(events))) {
        plan <- .Call(tarvolo:::C_plan, t, c(1, 100), "auto", events$tail[e], events$comparison[e], 0,
                      2L, 1L, 1L)
        expect_identical(plan$method, chosen_method(t, c(1, 100), tail = events$tail[e],
                                                    comparison = events$comparison[e]))
        .Call(tarvolo:::C_release, plan$plan)
    }
    # Any other method stands for itself.
    t <- level_table(list(1:3, 1:3), list(rep(0.5, 3), rep(0.5, 3)))
    for (method in c("walk", "meet", "merge"))
        expect_identical(chosen_method(t, 2, method = method, comparison = "single"), method)
    expect_identical(chosen_method(t, 2, method = "mer"), "merge")
})

test_that("the walk refuses the lower tail and the exact comparison, naming the methods that answer them", {
    t <- level_table(list(1:3, 1:3), list(rep(0.5, 3), rep(0.5, 3)))
    message <- "^the walk answers the upper tail by the single-precision test only: the %s is answered by meet in the middle and by merge$"
    expect_error(prodsum(t, 2, method = "walk", tail = "lower", comparison = "single"), sprintf(message, "lower tail"))
    expect_error(prodsum(t, 2, method = "walk", comparison = "exact"), sprintf(message, "exact comparison"))
    expect_error(prodsum(t, 2, method = "walk"), sprintf(message, "exact comparison"))
    expect_error(chosen_method(t, 2, method = "walk", tail = "lower", comparison = "single"),
                 sprintf(message, "lower tail"))
    cases <- list(
        list(quote(prodsum(t, 2, tail = "both")),
             "^'tail' must be one of \"upper\", \"lower\" \\(or the start of one\\), not \"both\"$"),
        list(quote(prodsum(t, 2, comparison = NA)),
             "^'comparison' must be one of \"exact\", \"single\" \\(or the start of one\\), not NA$"),
        list(quote(chosen_method(t, 2, method = "fast")), "^'method' must be one of .*, not \"fast\"$"),
        list(quote(chosen_method(t, "2")), "^'threshold' must be a numeric vector, not character of length 1$"),
        list(quote(chosen_method(t, 2, method = "walk", memory_limit = 10)), "^'memory_limit' is for method"))
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("merge refuses a table whose states pass memory_limit, and sums it within a larger one", {
    set.seed(23)
    # Values of few ties: the states after a level are nearly the combinations.
    t <- level_table(lapply(1:5, function(l) runif(8, 0.5, 2)), lapply(1:5, function(l) rep(0.125, 8)))
    expect_error(prodsum(t, 1, method = "merge", memory_limit = 1000),
                 "^level [0-9]+: merging it would take more than the memory limit of 1000 bytes for merge's states")
    # The methods that scale to it, named as R chooses them.
    expect_error(prodsum(t, 1, method = "merge", memory_limit = 1000),
                 "meet in the middle \\(method = \"meet\"\\) and the certified bounds of prodsum_bounds")
    expect_error(distribution(t, memory_limit = 1000), "more than the memory limit of 1000 bytes")
    expect_equal(prodsum(t, 1, method = "merge", comparison = "single", memory_limit = 2^26), single_sum(t, 1),
                 tolerance = 1e-14)
})

test_that("built tables are summed by the automatic choice comparing exactly by default", {
    # Twenty dice at 5 6^19 + 1: only 6^20 passes exactly, where binary32,
    # which rounds the threshold to 5 6^19, lets 21 combinations pass.
    dice <- level_table(rep(list(1:6), 20), rep(list(rep(1 / 6, 6)), 20))
    at <- 5 * 6^19 + 1
    expect_false(chosen_method(dice, at) == "walk")
    expect_equal(prodsum(dice, at), 6^-20, tolerance = 1e-12)
    expect_identical(prodsum(dice, at), prodsum(dice, at, method = chosen_method(dice, at), comparison = "exact"))
    expect_equal(prodsum(dice, at, method = "merge", comparison = "single"), 21 * 6^-20, tolerance = 1e-12)
    # A product of p-values that underflowed to 0 warns, naming the way to
    # ask at the exact product.
    deep <- level_table(rep(list(c(1, 0.25)), 1000), rep(list(c(0.5, 0.5)), 1000))
    expect_warning(prodsum(deep, prod(rep(0.25, 1000)), tail = "lower"), "combine_pvalues",
                   class = "tarvolo_precision_warning")
    expect_silent(prodsum(deep, 1e-300, tail = "lower"))
})
