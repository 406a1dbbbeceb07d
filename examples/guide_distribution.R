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

d$cdf <- cumsum(d$weight)
median_product <- d$product[which(d$cdf >= 0.5)[1]]
shown <- d$product %in% c(1, 2, 6, 720, 3600, median_product, 6^m)
cat(sprintf("%d distinct products of %d dice, weights summing to %.12f\n", nrow(d), m, sum(d$weight)))
cat("    product  P(product)  P(product <= x)\n",
    sprintf("%11.0f  %.4e  %.6f\n", d$product[shown], d$weight[shown], d$cdf[shown]), sep = "")
cat(sprintf("median product: %.0f\n", median_product))
cat(sprintf("largest relative difference from the exact counts: below 1e-14: %s\n", difference < 1e-14))
