# Distribution objects of level and score tables: ddist, pdist and qdist against dbinom, pbinom and qbinom, tails far below 1e-308, NA in NA out, names kept, print and summary.

# dbinom and its kin are rounded: matched within these relative tolerances
# (merge's weights and the tails' sums, some 3n units of 2^-53, and R's
# own few units), never by bits.
binomial_tolerance <- function(n) 4 * n * 2^-53 + 1e-13

score_binomial <- function(n, p) score_table(rep(list(0:1), n), rep(list(c(1 - p, p)), n))
level_binomial <- function(n, p) level_table(rep(list(c(2, 1)), n), rep(list(c(p, 1 - p)), n))

test_that("ddist, pdist and qdist of binomial score and level tables are dbinom's, pbinom's and qbinom's", {
    for (case in list(c(40, 0.5), c(300, 0.1), c(1000, 0.37))) {
        n <- case[1]
        p <- case[2]
        tol <- binomial_tolerance(n)
        k <- -1:(n + 1)
        scores <- suppressWarnings(distribution(score_binomial(n, p), threads = 2, progress = FALSE))
        logs <- distribution(score_binomial(n, p), log = TRUE, threads = 2, progress = FALSE)
        products <- suppressWarnings(distribution(level_binomial(n, p), threads = 2, progress = FALSE))
        for (d in list(list(scores, k), list(logs, k), list(products, 2^k))) {
            dist <- d[[1]]
            x <- d[[2]]
            # dbinom's and pbinom's doubles hold their bits above 1e-280,
            # their logarithms everywhere.
            held <- dbinom(k, n, p) > 1e-280
            expect_equal(ddist(x, dist)[held], dbinom(k, n, p)[held], tolerance = tol)
            expect_equal(ddist(x, dist, log = TRUE)[held], dbinom(k, n, p, log = TRUE)[held], tolerance = tol)
            for (lower in c(TRUE, FALSE)) {
                held <- pbinom(k, n, p, lower.tail = lower) > 1e-280
                expect_equal(pdist(x, dist, lower.tail = lower)[held], pbinom(k, n, p, lower.tail = lower)[held],
                             tolerance = tol)
                # A logarithm near 0 is R's to a few units absolutely.
                expect_equal(pdist(x, dist, lower.tail = lower, log.p = TRUE)[held],
                             pbinom(k, n, p, lower.tail = lower, log.p = TRUE)[held], tolerance = tol)
                q <- c(0, 1e-12, 0.01, 0.3, 0.5, 0.9, 1 - 1e-9, 1)
                expected <- qbinom(q, n, p, lower.tail = lower)
                if (identical(dist, products))
                    expected <- 2^expected
                expect_identical(qdist(q, dist, lower.tail = lower), expected)
                expect_identical(qdist(log(q), dist, lower.tail = lower, log.p = TRUE), expected)
            }
        }
        expect_equal(mean(scores), n * p, tolerance = 1e-14)
        s <- summary(logs)
        expect_equal(c(s$mean, s$var, s$sd), c(n * p, n * p * (1 - p), sqrt(n * p * (1 - p))), tolerance = 1e-12)
    }
})

test_that("tails far below 1e-308 in logarithms, each summed from its own side", {
    n <- 3000
    d <- distribution(score_binomial(n, 0.5), log = TRUE, threads = 2, progress = FALSE)
    tiny <- -n * log(2)
    expect_equal(pdist(0, d, log.p = TRUE), tiny, tolerance = 1e-12)
    expect_equal(pdist(n - 1, d, lower.tail = FALSE, log.p = TRUE), tiny, tolerance = 1e-12)
    expect_equal(ddist(n, d, log = TRUE), tiny, tolerance = 1e-12)
    expect_equal(pdist(1, d, log.p = TRUE), pbinom(1, n, 0.5, log.p = TRUE), tolerance = 1e-12)
    expect_identical(pdist(c(0, n), d), c(0, 1))
    # The quantile of a log-probability no double holds.
    expect_identical(qdist(tiny, d, log.p = TRUE), 0)
    expect_identical(qdist(tiny + 0.5, d, log.p = TRUE), 1)
    expect_identical(qdist(tiny + 0.5, d, lower.tail = FALSE, log.p = TRUE), n - 1)
    # The upper tail of weights as doubles, from the top: 1 - pdist would be 0.
    d <- distribution(score_binomial(1000, 0.5), threads = 2, progress = FALSE)
    expect_equal(pdist(990, d, lower.tail = FALSE), pbinom(990, 1000, 0.5, lower.tail = FALSE), tolerance = 1e-12)
})

test_that("weights that do not add up to 1 are normalised; the weights are kept as given", {
    base <- distribution(score_binomial(5, 0.5), progress = FALSE)
    scaled <- distribution(score_table(rep(list(0:1), 5), rep(list(c(3, 3)), 5)), progress = FALSE)
    expect_identical(scaled$weight, base$weight * 6^5)
    expect_identical(summary(scaled)$total, 6^5)
    expect_equal(pdist(-1:6, scaled), pdist(-1:6, base), tolerance = 1e-15)
    expect_equal(ddist(0:5, scaled), dbinom(0:5, 5, 0.5), tolerance = 1e-15)
    zero <- distribution(level_table(list(c(1, 2)), list(c(0, 0))), progress = FALSE)
    expect_warning(out <- pdist(1, zero), "add up to 0", class = "tarvolo_precision_warning")
    expect_identical(out, NaN)
})

test_that("a score table's exact sums decide against their nearest doubles", {
    d <- distribution(score_table(list(c(1e20, 0), c(1, 0)), list(c(1, 1), c(1, 1))), progress = FALSE)
    expect_identical(d$score, c(0, 1, 1e20, 1e20))
    expect_identical(pdist(1e20, d), 0.75)
    expect_identical(ddist(1e20, d), 0.25)
    expect_identical(pdist(1e20 * (1 + 2^-52), d), 1)
    expect_identical(pdist(1e20 * (1 - 2^-53), d), 0.5)
    below <- distribution(score_table(list(c(1e20, 0), c(-1, 0)), list(c(1, 1), c(1, 1))), progress = FALSE)
    expect_identical(pdist(1e20, below), 1)
    expect_identical(ddist(1e20, below), 0.25)
})

test_that("NA in, NA out, names and dimensions kept, edges as pbinom and qbinom give them", {
    d <- distribution(score_binomial(4, 0.5), progress = FALSE)
    x <- c(a = NA, b = NaN, c = 2, d = Inf, e = -Inf, f = 2.5)
    expect_identical(ddist(x, d), c(a = NA, b = NaN, c = 0.375, d = 0, e = 0, f = 0))
    expect_identical(pdist(x, d), c(a = NA, b = NaN, c = pbinom(2, 4, 0.5), d = 1, e = 0, f = pbinom(2, 4, 0.5)))
    expect_identical(pdist(x, d, lower.tail = FALSE, log.p = TRUE)[c("d", "e")], c(d = -Inf, e = 0))
    m <- matrix(c(0, 1, 2, 3), 2, dimnames = list(c("r", "s"), NULL))
    expect_identical(dim(pdist(m, d)), c(2L, 2L))
    expect_identical(dimnames(ddist(m, d)), dimnames(m))
    p <- c(NA, NaN, 0, 1, 0.5)
    for (lower in c(TRUE, FALSE)) {
        expect_identical(qdist(p, d, lower.tail = lower), qbinom(p, 4, 0.5, lower.tail = lower))
        expect_identical(qdist(log(p), d, lower.tail = lower, log.p = TRUE),
                         qbinom(log(p), 4, 0.5, lower.tail = lower, log.p = TRUE))
    }
    expect_warning(out <- qdist(c(-0.5, 1.5), d), "NaNs produced")
    expect_identical(out, c(NaN, NaN))
    expect_warning(qdist(0.5, d, log.p = TRUE), "NaNs produced")
})

test_that("the object is the data frame callers read, with print and summary", {
    t <- level_table(list(c(3, 2), c(2, 1)), list(c(0.5, 0.5), c(0.25, 0.75)))
    d <- distribution(t, progress = FALSE)
    expect_s3_class(d, c("tarvolo_distribution", "data.frame"))
    expect_identical(names(d), c("product", "weight"))
    expect_identical(d$product, c(2, 3, 4, 6))
    expect_identical(nrow(d), 4L)
    expect_equal(mean(d), sum(d$product * d$weight))
    out <- capture.output(print(d))
    expect_match(out[1], "^tarvolo distribution of 4 products in \\[2, 6\\]$")
    expect_match(out[2], "^weights add up to 1$")
    expect_match(out[3], "^mean ")
    expect_true(any(grepl("product weight", out, fixed = TRUE)))
    s <- capture.output(print(summary(distribution(score_binomial(4, 0.5), log = TRUE, progress = FALSE))))
    expect_match(s[1], "^tarvolo distribution of 5 scores in \\[0, 4\\]$")
    expect_match(s[2], "^weights \\(as logarithms\\) add up to 1$")
    expect_match(s[3], "^mean 2, variance 1, sd 1$")
})

test_that("the d/p/q functions refuse what is no distribution, and wrong arguments", {
    d <- distribution(score_binomial(2, 0.5), progress = FALSE)
    expect_error(ddist(1, list()), "^'dist' must be a distribution made by distribution\\(\\)")
    expect_error(pdist("1", d), "^'q' must be a numeric vector")
    expect_error(qdist(0.5, d, lower.tail = NA), "^'lower.tail' must be TRUE or FALSE, not NA$")
    expect_error(ddist(1, d, log = "yes"), "^'log' must be TRUE or FALSE")
    expect_error(pdist(1, d, log.p = 1), "^'log.p' must be TRUE or FALSE")
})
