# prodsum_bounds on score tables: the method of the generic, bounds around exact sums in both tails, logarithms far below 1e-308, NA rows and refusals.

# Every call names its tail (and the sums it is checked against their
# method): the defaults may change.

test_that("prodsum_bounds dispatches on score tables and keeps the level tables' frame", {
    t <- score_table(rep(list(0:1), 3), rep(list(c(0.5, 0.5)), 3))
    b <- prodsum_bounds(t, c(two = 2, none = NA, nan = NaN, three = 3), rtol = 1e-9, tail = "upper",
                        progress = FALSE)
    expect_identical(names(b), c("threshold", "lower", "upper", "converged"))
    expect_identical(rownames(b), c("two", "none", "nan", "three"))
    expect_true(b$lower[1] <= 0.5 && 0.5 <= b$upper[1] && b$converged[1])
    expect_true(is.na(b$lower[2]) && !is.nan(b$lower[2]) && is.na(b$converged[2]))
    expect_true(is.nan(b$upper[3]))
    expect_true(b$lower[4] <= 0.125 && 0.125 <= b$upper[4])
    # Level tables keep their arguments, positional rtol included.
    levels <- level_table(list(c(2, 1), c(2, 1)), list(c(0.5, 0.5), c(0.5, 0.5)))
    lb <- prodsum_bounds(levels, 2, 1e-9, tail = "upper", comparison = "exact", progress = FALSE)
    expect_true(lb$lower <= 0.75 && 0.75 <= lb$upper && lb$converged)
    expect_error(prodsum_bounds(list(1), 2), "^'table' must be a level table")
})

test_that("score bounds hold the exact sums of both tails, with and without atol", {
    # Dyadic scores of both signs, -0 and 2^-6, and dyadic weights, zero
    # among them: the brute force below is exact in doubles.
    scores <- list(c(-1.5, 0, 0.25, 3), c(-0, 1, 2^-6), c(0.5, -0.75))
    weights <- list(c(0.5, 0.25, 0.125, 0.125), c(0.25, 0.5, 0.25), c(1, 0))
    t <- score_table(scores, weights)
    grid <- as.matrix(expand.grid(lapply(scores, seq_along)))
    s <- rowSums(sapply(seq_along(scores), function(l) scores[[l]][grid[, l]]))
    w <- apply(sapply(seq_along(scores), function(l) weights[[l]][grid[, l]]), 1, prod)
    thresholds <- c(sort(unique(s)), -Inf, Inf, 0.1)
    for (tail in c("upper", "lower"))
        for (atol in c(0, 0.25, 2^-7)) {
            b <- prodsum_bounds(t, thresholds, rtol = 1e-9, tail = tail, atol = atol, progress = FALSE)
            exact <- vapply(thresholds, function(x)
                sum(w[if (tail == "upper") s >= x - atol else s <= x + atol]), 0)
            expect_true(all(b$lower <= exact & exact <= b$upper), info = paste(tail, atol))
            expect_true(all(b$converged), info = paste(tail, atol))
        }
})

test_that("score bounds in logarithms bracket a Poisson-binomial tail far below 1e-308", {
    set.seed(5)
    p <- 0.01 * runif(1000, 1e-3, 1)
    t <- score_table(rep(list(0:1), 1000), lapply(p, function(q) c(1 - q, q)))
    merged <- prodsum(t, c(300, 100), method = "merge", tail = "upper", log = TRUE, progress = FALSE)
    b <- prodsum_bounds(t, c(300, 100), rtol = 1e-9, tail = "upper", log = TRUE, progress = FALSE)
    expect_true(merged[1] < -1000)
    slack <- 4000 * 2^-53 + 3 * 2^-53 * abs(merged)
    expect_true(all(b$lower <= merged + slack & merged - slack <= b$upper))
    expect_true(all(b$converged) && all(b$upper - b$lower <= 2e-9))
    # Lower tails of the trials flipped: the same sums.
    flipped <- score_table(rep(list(0:1), 1000), lapply(p, function(q) c(q, 1 - q)))
    lb <- prodsum_bounds(flipped, 700, rtol = 1e-9, tail = "lower", log = TRUE, progress = FALSE)
    expect_true(lb$lower <= merged[1] + slack[1] && merged[1] - slack[1] <= lb$upper)
})

test_that("score bounds warn where near ties keep them apart, and refuse what is wrong", {
    # 0.1 + 0.2 lies 2^-55 above 0.3: no grid the table allows tells them apart.
    t <- score_table(list(c(0, 0.1), c(0, 0.2)), list(c(0.5, 0.5), c(0.75, 0.25)))
    caught <- conditions_of(prodsum_bounds(t, 0.3, tail = "upper", progress = FALSE))
    expect_true(caught$value$lower <= 0.125 && 0.125 <= caught$value$upper && !caught$value$converged)
    expect_length(caught$conditions, 1L)
    expect_s3_class(caught$conditions[[1]], "tarvolo_convergence_warning")
    for (rtol in list(0, 1, NaN))
        expect_error(prodsum_bounds(t, 0.3, rtol = rtol, tail = "upper"), "^rtol must lie in \\(0, 1\\)",
                     class = "tarvolo_input_error")
    expect_error(prodsum_bounds(t, 0.3, tail = "upper", atol = -1), "^atol is -1; it must be finite",
                 class = "tarvolo_input_error")
    expect_error(prodsum_bounds(t, 0.3, tail = "upper", log = NA), "'log'")
    expect_error(prodsum_bounds(t, 0.3, tail = "upper", comparison = "exact"), "comparison")
})
