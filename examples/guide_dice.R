# P(the product of ten fair dice >= t) with tarvolo, beside an exact count of outcomes.
library(tarvolo)

# How many of the 6^m outcomes of m dice give each product, die by die.
outcomes_by_product <- function(m) {
    product <- 1
    count <- 1
    for (die in seq_len(m)) {
        next_product <- as.vector(outer(product, 1:6))
        product <- sort(unique(next_product))
        count <- as.vector(rowsum(rep(count, 6), match(next_product, product)))
    }
    data.frame(product, count)
}

m <- 10
dice <- level_table(rep(list(1:6), m), rep(list(rep(1 / 6, 6)), m))
outcomes <- outcomes_by_product(m)
t <- c(1000, 1e6, 6^10, 6^10 + 2, 6^10 + 3)
# "product >= t" compared exactly, as prodsum compares by default (products and
# thresholds are whole numbers below 2^53, exact as doubles).
passing <- sapply(t, function(t) sum(outcomes$count[outcomes$product >= t]))
exact <- passing / 6^m  # both integers below 2^53: one rounding
tail <- prodsum(dice, t)
difference <- ifelse(exact > 0, abs(tail - exact) / exact, abs(tail))
cat("       t  outcomes  P(product >= t)         exact                   relative difference\n",
    sprintf("%8.0f  %8.0f  %-23.17g %-23.17g %.1e\n", t, passing, tail, exact, difference), sep = "")
stopifnot(difference < 1e-13)
