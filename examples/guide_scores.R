# Sums of scores with tarvolo: twenty dice exactly, a Poisson-binomial tail, and a tail of 1e-20000 in logarithms.
library(tarvolo)

# Twenty dice, each face of weight 1: every sum with its number of outcomes.
dice <- score_table(rep(list(1:6), 20), rep(list(rep(1, 6)), 20))
d <- distribution(dice, progress = FALSE)
cat(sprintf("%d sums, %.0f to %.0f; outcomes in all: %.0f = 6^20\n", nrow(d), d$score[1], d$score[nrow(d)],
            sum(d$weight)))
# Each count is an integer below 2^53, and so is their total: exact.
reaching <- sum(d$weight[d$score >= 70])
fair <- score_table(rep(list(1:6), 20), rep(list(rep(1 / 6, 6)), 20))
tail <- prodsum(fair, 70, tail = "upper", method = "merge", progress = FALSE)
cat(sprintf("P(S >= 70) = %.17g; %.0f / 6^20 = %.17g\n", tail, reaching, reaching / 6^20))

# A Poisson-binomial count: 9 trials of probabilities 0.1 to 0.9, beside
# its pmf convolved trial by trial in doubles.
p <- (1:9) / 10
trials <- score_table(rep(list(0:1), length(p)), lapply(p, function(q) c(1 - q, q)))
pmf <- 1
for (q in p) pmf <- c(pmf, 0) * (1 - q) + c(0, pmf) * q
tail <- prodsum(trials, 7, tail = "upper", method = "merge", progress = FALSE)
cat(sprintf("P(K >= 7) = %.17g, within 1e-14 of the convolution: %s\n", tail,
            abs(tail - sum(pmf[8:10])) <= 1e-14 * tail))

# P(K = 10^4) of 10^4 trials at p = 0.01: about 1e-20000, far below the
# doubles, answered in logarithms, as dbinom(log = TRUE) answers it; dbinom
# is rounded, so the two agree to a tolerance.
n <- 10000
trials <- score_table(rep(list(0:1), n), rep(list(c(0.99, 0.01)), n))
logged <- prodsum(trials, n, tail = "upper", method = "merge", log = TRUE, progress = FALSE)
reference <- dbinom(n, n, 0.01, log = TRUE)
cat(sprintf("log P(K = %d) = %.10g: 10^%.4f; dbinom within 1e-12: %s\n", n, logged, logged / log(10),
            abs(logged - reference) <= 1e-12 * abs(reference)))
