# The whole distribution of the product of ten dice with tarvolo, beside an exact enumeration of outcomes.
library(tarvolo)

m <- 10
dice <- level_table(rep(list(1:6), m), rep(list(rep(1 / 6, 6)), m))
d <- distribution(dice, progress = FALSE)

# The same by enumeration: outer() with each die in turn, the outcomes of
# equal product counted together after every die (all integers, exact).
merge_equal <- function(products, counts) {
    distinct <- sort(unique(products))
    list(product = distinct, count = as.vector(rowsum(counts, match(products, distinct))))
}
exact <- Reduce(function(so_far, die) {
    merge_equal(as.vector(outer(so_far$product, die)), rep(so_far$count, length(die)))
}, rep(list(1:6), m), list(product = 1, count = 1))
stopifnot(identical(d$product, exact$product))
pmf <- exact$count / 6^m  # one rounding each
difference <- max(abs(d$weight - pmf) / pmf)

# ddist, pdist and qdist read the distribution as dbinom, pbinom and qbinom
# read theirs; each tail is summed from its own end.
median_product <- qdist(0.5, d)
x <- c(1, 2, 6, 720, 3600, median_product, 6^(m - 1), 6^m)
cat(sprintf("%d distinct products of %d dice, weights summing to %.12f\n", nrow(d), m, summary(d)$total))
cat("    product  P(product)  P(product <= x)  P(product > x)\n",
    sprintf("%11.0f  %.4e  %.6f         %.4e\n", x, ddist(x, d), pdist(x, d), pdist(x, d, lower.tail = FALSE)),
    sep = "")
cat(sprintf("median product: %.0f; 99%% of products at most %.0f\n", median_product, qdist(0.99, d)))
cat(sprintf("mean %.4f (exact 3.5^10 = %.4f)\n", mean(d), 3.5^m))
cat(sprintf("largest relative difference from the exact counts: below 1e-14: %s\n", difference < 1e-14))
