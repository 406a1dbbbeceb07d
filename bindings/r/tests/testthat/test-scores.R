# Score tables: conversion, refusals, warnings, and sums against brute force, exact dice counts and dbinom.

# Every sum names its method and tail: the defaults may change.
coin <- list(scores = rep(list(0:1), 3), weights = rep(list(c(0.5, 0.5)), 3))

# The summed weight of each distinct sum of scores, over every combination.
score_pmf <- function(scores, weights) {
    grid <- as.matrix(expand.grid(lapply(scores, seq_along)))
    s <- rep(0, nrow(grid))
    w <- rep(1, nrow(grid))
    for (l in seq_along(scores)) {
        s <- s + scores[[l]][grid[, l]]
        w <- w * weights[[l]][grid[, l]]
    }
    total <- tapply(w, s, sum)
    data.frame(score = as.numeric(names(total)), weight = as.vector(total))
}

test_that("score tables take lists of numeric vectors and print their size", {
    t <- score_table(list(c(2L, 0L), c(1.5, -1)), list(c(0.25, 0.75), c(1, 3)))
    expect_s3_class(t, "tarvolo_score_table")
    expect_output(print(t), "^tarvolo score table: 2 levels, 4 items$")
    expect_identical(prodsum(t, 3.5, method = "merge", tail = "upper", progress = FALSE), 0.25)
})

test_that("score tables refuse what is wrong, naming the argument, the level and the item", {
    cases <- list(
        list(list(1), list(1, 2), "'scores' and 'weights'"),
        list(list(c(0, 1)), list(1), "^'scores' and 'weights': level 1, item 2"),
        list(list(0, c(0, NA)), list(1, c(1, 1)), "^'scores': level 2, item 2: the score is NA"),
        list(list(0, c(0, NaN)), list(1, c(1, 1)), "^'scores': level 2, item 2: the score is NaN"),
        list(list(Inf), list(1), "^'scores': level 1, item 1"),
        list(list(c(0, 1)), list(c(1, -1)), "^'weights': level 1, item 2: the weight is negative"),
        list(list(c(0, 1)), list(c(Inf, 1)), "^'weights': level 1, item 1"))
    for (case in cases)
        expect_error(score_table(case[[1]], case[[2]]), case[[3]], class = "tarvolo_input_error")
    expect_error(score_table(1:3, list(1)), "^'scores' must be a list")
    expect_error(score_table(list("a"), list(1)), "^'scores': level 1 must be a numeric vector")
    t <- score_table(coin$scores, coin$weights)
    expect_error(prodsum(t, 1, method = "walk", tail = "upper"), "^'method' must be one of")
    expect_error(prodsum(t, 1, method = "merge", tail = "both"), "^'tail' must be one of")
    expect_error(prodsum(t, 1, method = "merge", tail = "upper", atol = -1), "atol", class = "tarvolo_input_error")
    expect_error(prodsum(t, 1, method = "merge", tail = "upper", atol = Inf), "atol", class = "tarvolo_input_error")
    expect_error(prodsum(t, 1, method = "merge", tail = "upper", atol = "0"), "^'atol' must be a numeric")
    expect_error(prodsum(t, 1, method = "merge", tail = "upper", log = NA), "^'log' must be TRUE or FALSE")
    expect_error(prodsum(t, "1", method = "merge", tail = "upper"), "^'threshold' must be a numeric")
    expect_error(prodsum(t, 1, method = "merge", tail = "upper", thraeds = 2), "^unused argument: thraeds$")
    expect_error(distribution(t, log = 1), "^'log' must be TRUE or FALSE")
    changed <- t
    changed$scores[[1]][1] <- 5
    expect_error(prodsum(changed, 1, method = "merge", tail = "upper"), "^'table': its scores or weights are not")
})

test_that("both tails, NA in NA out, NaN and infinite thresholds, names kept", {
    t <- score_table(coin$scores, coin$weights)
    for (method in c("merge", "meet")) {
        upper <- prodsum(t, c(a = -Inf, b = 0, c = 1, d = 2, e = 3, f = NA, g = NaN, h = Inf), method = method,
                         tail = "upper", progress = FALSE)
        expect_identical(upper, c(a = 1, b = 1, c = 0.875, d = 0.5, e = 0.125, f = NA, g = NaN, h = 0))
        lower <- prodsum(t, matrix(c(0, 1, 2.5, NA), 2), method = method, tail = "lower", progress = FALSE)
        expect_identical(lower, matrix(c(0.125, 0.5, 0.875, NA), 2))
        expect_identical(chosen_method(t, 2, method = method, tail = "upper"), method)
    }
})

test_that("atol counts sums within it of the threshold", {
    # 0.1 + 0.2 is above 0.3 as an exact sum of the doubles.
    t <- score_table(list(0.1, 0.2), list(1, 1))
    for (method in c("merge", "meet")) {
        p <- function(s, tail, atol) prodsum(t, s, method = method, tail = tail, atol = atol, progress = FALSE)
        expect_identical(p(0.3, "upper", 0), 1)
        expect_identical(p(0.3, "lower", 0), 0)
        expect_identical(p(0.3, "lower", 1e-15), 1)
        expect_identical(p(0.31, "upper", 0), 0)
        expect_identical(p(0.31, "upper", 0.02), 1)
    }
})

test_that("Poisson-binomial tails and sums off a lattice match a brute-force pmf", {
    set.seed(7)
    p <- runif(12)
    scores <- rep(list(0:1), 12)
    weights <- lapply(p, function(q) c(1 - q, q))
    pmf <- score_pmf(scores, weights)
    t <- score_table(scores, weights)
    for (method in c("merge", "meet")) {
        upper <- prodsum(t, 0:13, method = method, tail = "upper", progress = FALSE)
        lower <- prodsum(t, 0:13, method = method, tail = "lower", progress = FALSE)
        expect_equal(upper, vapply(0:13, function(k) sum(pmf$weight[pmf$score >= k]), 0), tolerance = 1e-13)
        expect_equal(lower, vapply(0:13, function(k) sum(pmf$weight[pmf$score <= k]), 0), tolerance = 1e-13)
    }
    # Scores off a lattice whose 36 sums are all distinct; each threshold
    # lies between two of them, as the sums shown are rounded to doubles.
    scores <- list(c(0.1, -2.5, 3.25), c(1e-3, 7), c(0, 0.3, 1e10), c(2^-20, 5.5))
    weights <- list(c(0.2, 0.3, 0.5), c(1, 2), c(0.5, 0.25, 0.25), c(0.75, 0.25))
    t <- score_table(scores, weights)
    d <- distribution(t, progress = FALSE)
    expect_identical(names(d), c("score", "weight"))
    expect_equal(nrow(d), 36L)
    expect_false(is.unsorted(d$score, strictly = TRUE))
    expect_equal(sum(d$weight), 3, tolerance = 1e-15)
    between <- c(-Inf, (d$score[-1] + d$score[-36]) / 2)
    for (method in c("merge", "meet"))
        expect_equal(prodsum(t, between, method = method, tail = "upper", progress = FALSE),
                     rev(cumsum(rev(d$weight))), tolerance = 1e-14)
})

test_that("twenty dice: 101 sums, their counts exact, P(S >= 70) as counted", {
    dice <- score_table(rep(list(1:6), 20), rep(list(rep(1, 6)), 20))
    d <- distribution(dice, threads = 2, progress = FALSE)
    expect_identical(d$score, as.double(20:120))
    # The coefficients of (x + ... + x^6)^20, each below 2^53.
    ways <- 1
    for (k in 1:20) ways <- as.vector(stats::filter(c(rep(0, 5), ways, rep(0, 5)), rep(1, 6), sides = 1))[-(1:5)]
    expect_identical(d$weight, ways)
    fair <- score_table(rep(list(1:6), 20), rep(list(rep(1 / 6, 6)), 20))
    for (method in c("merge", "meet")) {
        p <- prodsum(fair, 70, method = method, tail = "upper", progress = FALSE)
        expect_equal(p, sum(ways[51:101]) / 6^20, tolerance = 1e-14)
        expect_equal(p, 0.526, tolerance = 1e-3)
    }
})

test_that("log = TRUE answers P(K = 10^4) of 10^4 trials at p = 0.01, about 1e-20000, as dbinom does", {
    n <- 10000
    t <- score_table(rep(list(0:1), n), rep(list(c(0.99, 0.01)), n))
    logged <- expect_silent(prodsum(t, n, method = "merge", tail = "upper", log = TRUE, progress = FALSE))
    # dbinom is rounded: within 1e-10 relative of about -46051.7.
    expect_equal(logged, dbinom(n, n, 0.01, log = TRUE), tolerance = 1e-10)
    expect_equal(logged / log(10), -20000, tolerance = 1e-4)
    expect_warning(expect_identical(prodsum(t, n, method = "merge", tail = "upper", progress = FALSE), 0),
                   "\\(log = TRUE\\)", class = "tarvolo_precision_warning")
    small <- score_table(rep(list(0:2), 2), rep(list(c(0.5, 0.5, 0)), 2))
    d <- distribution(small, log = TRUE, progress = FALSE)
    expect_identical(d$score, c(0, 1, 2))
    expect_equal(exp(d$weight), c(0.25, 0.5, 0.25), tolerance = 1e-15)
    expect_identical(prodsum(small, 3, method = "merge", tail = "upper", log = TRUE, progress = FALSE), -Inf)
})

test_that("threads give the same bits", {
    set.seed(3)
    scores <- replicate(9, rnorm(4), simplify = FALSE)
    weights <- replicate(9, runif(4), simplify = FALSE)
    t <- score_table(scores, weights)
    thresholds <- seq(-6, 6, length.out = 25)
    for (method in c("merge", "meet")) {
        one <- prodsum(t, thresholds, method = method, tail = "upper", threads = 1, progress = FALSE)
        for (threads in c(2, 5))
            expect_identical(prodsum(t, thresholds, method = method, tail = "upper", threads = threads,
                                     progress = FALSE), one)
    }
    expect_identical(distribution(t, threads = 4, progress = FALSE), distribution(t, threads = 1, progress = FALSE))
})

test_that("a score table sent to another process is built there anew from its lists", {
    t <- score_table(coin$scores, coin$weights)
    copy <- unserialize(serialize(t, NULL))
    expect_identical(prodsum(copy, 0:3, method = "merge", tail = "upper", progress = FALSE),
                     prodsum(t, 0:3, method = "merge", tail = "upper", progress = FALSE))
})
