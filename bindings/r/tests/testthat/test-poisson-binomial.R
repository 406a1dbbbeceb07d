# Binomial counts as score tables: every log-tail of 10^4 trials against dbinom's terms and pbinom(log.p = TRUE).

# A count of n trials of success probabilities p: scores 0 and 1.
count_table <- function(p) score_table(rep(list(c(0, 1)), length(p)), lapply(p, function(q) c(1 - q, q)))

# log(exp(a) + exp(b)), for a, b not both -Inf.
log_add <- function(a, b) pmax(a, b) + log1p(exp(-abs(a - b)))

# The logarithms of P(K >= k) and P(K <= k), k = 0 .. n, from dbinom's
# logarithms (Loader's saddle point, a few units of 2^-53 of each term)
# added one after another from the far end: within some 1e-14 of the
# logarithm, far inside the tolerance below.
log_tails <- function(n, p) {
    d <- dbinom(0:n, n, p, log = TRUE)
    upper <- lower <- d
    for (i in n:1) upper[i] <- log_add(upper[i + 1], d[i])
    for (i in 2:(n + 1)) lower[i] <- log_add(lower[i - 1], d[i])
    list(upper = upper, lower = lower)
}

# 1e-12 of the logarithm's magnitude, absolutely below 1: merge's relative
# error is at most (2n + k + 1) 2^-53 of a tail, some 1e-14 in fact.
within_1e12 <- function(x, e) abs(x - e) <= 1e-12 * pmax(1, abs(e))

test_that("every log-tail of a binomial of 10^4 trials lies within 1e-12 of dbinom's sums, and of pbinom's where pbinom holds", {
    n <- 10000
    k <- 0:n
    for (p in c(0.01, 0.3, 0.5)) {
        t <- count_table(rep(p, n))
        upper <- prodsum(t, k, method = "merge", tail = "upper", log = TRUE, progress = FALSE)
        lower <- prodsum(t, k, method = "merge", tail = "lower", log = TRUE, progress = FALSE)
        reference <- log_tails(n, p)
        expect_true(all(within_1e12(upper, reference$upper)), info = p)
        expect_true(all(within_1e12(lower, reference$lower)), info = p)
        # P(K >= k) = P(K > k - 1).  pbinom (TOMS 708's bratio) strays in
        # the far tails: at p = 0.5 it gives -Inf for P(K >= 9962) and
        # -6688.013 for P(K >= 9963), whose logarithm is -6690.083 (the sum
        # of dbinom's terms, and merge), and at p = 0.3 it is 5e-11 of the
        # logarithm off about k = 9963.  Wherever it holds (within 1e-12
        # of dbinom's sums: every tail at p = 0.01, all but a few dozen
        # far out elsewhere), merge is within 1e-12 of it.
        expected_upper <- suppressWarnings(pbinom(k - 1, n, p, lower.tail = FALSE, log.p = TRUE))
        expected_lower <- suppressWarnings(pbinom(k, n, p, log.p = TRUE))
        holds_upper <- within_1e12(expected_upper, reference$upper)
        holds_lower <- within_1e12(expected_lower, reference$lower)
        expect_true(all(within_1e12(upper, expected_upper)[holds_upper]), info = p)
        expect_true(all(within_1e12(lower, expected_lower)[holds_lower]), info = p)
        expect_gt(mean(holds_upper), 0.99)
        expect_gt(mean(holds_lower), 0.99)
        if (p == 0.01) {
            expect_true(all(holds_upper) && all(holds_lower))
            # Far below binary64: P(K = 10^4) at p = 0.01 is 1e-20000.
            expect_equal(upper[n + 1], n * log(p), tolerance = 1e-12)
        }
    }
})
