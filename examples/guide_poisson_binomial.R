# A Poisson-binomial count of 10^4 trials with tarvolo: its whole pmf, tails below 1e-300, and in logarithms far beyond.
library(tarvolo)

# 10^4 trials of success probabilities spread over (0, 1): K, the number
# of successes, is the sum of scores 0 and 1 of weights 1 - p and p.
set.seed(1)
n <- 10000
p <- runif(n)
trials <- score_table(rep(list(0:1), n), lapply(p, function(q) c(1 - q, q)))

# The whole pmf, in logarithms: it spans far more than the doubles do.
pmf <- distribution(trials, log = TRUE, progress = FALSE)
cat(sprintf("%d points; log10 P(K = k) from %.1f to %.3f\n", nrow(pmf), min(pmf$weight) / log(10),
            max(pmf$weight) / log(10)))

# The same pmf convolved trial by trial in doubles, as a loop in R would:
# the same numbers where they are normal doubles, and 0 or subnormal
# (digits lost) over most of the range, where tarvolo's pmf as doubles
# warns of the same.
convolved <- 1
for (q in p) convolved <- c(convolved, 0) * (1 - q) + c(0, convolved) * q
normal <- convolved >= .Machine$double.xmin
as_doubles <- suppressWarnings(distribution(trials, progress = FALSE))$weight
cat(sprintf("in doubles: %d points normal, within 1e-13 of tarvolo's there: %s; %d points 0 or subnormal\n",
            sum(normal), all(abs(convolved[normal] - as_doubles[normal]) <= 1e-13 * convolved[normal]),
            sum(!normal)))

# Lower tails P(K <= k), as doubles while they are normal and in
# logarithms far below; P(K = 0) is the product of the 1 - p.
k <- c(4500, 4000, 3000, 1000, 0)
tails <- prodsum(trials, k, tail = "lower", method = "merge", log = TRUE, progress = FALSE)
for (i in seq_along(k))
    cat(sprintf("P(K <= %4d) = 10^%.3f; in doubles %.3g\n", k[i], tails[i] / log(10), sum(convolved[1:(k[i] + 1)])))
cat(sprintf("log P(K = 0) within 1e-12 of sum(log1p(-p)): %s\n",
            abs(tails[5] - sum(log1p(-p))) <= 1e-12 * abs(tails[5])))
