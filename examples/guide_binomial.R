# A binomial tail as a tail of a product: P(at least k successes in n trials) with tarvolo, beside pbinom.
library(tarvolo)

# A trial is a level with two items: value 2 with weight p (a success) and
# value 1 with weight 1 - p.  The product of the n values is 2^successes,
# which reaches the threshold 2^k exactly when there are k successes or more.
binomial_tail <- function(n, k, p) {
    trials <- level_table(rep(list(c(2, 1)), n), rep(list(c(p, 1 - p)), n))
    prodsum(trials, 2^k, method = "walk", comparison = "single")
}

cases <- data.frame(n = c(10, 40, 40), k = c(5, 34, 34), p = c(0.3, 0.7, 0.05))
tail <- mapply(binomial_tail, cases$n, cases$k, cases$p)
reference <- pbinom(cases$k - 1, cases$n, cases$p, lower.tail = FALSE)
difference <- abs(tail - reference) / reference
cat(" n  k    p  prodsum                 pbinom                  relative difference\n",
    sprintf("%2d %2d %4g  %-23.17g %-23.17g %.1e\n", cases$n, cases$k, cases$p, tail, reference,
            difference), sep = "")
stopifnot(difference < 1e-13)
