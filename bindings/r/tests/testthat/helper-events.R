# References for the events, distributions, bounds and p-values: every combination enumerated in R, level by level, with exact sums where the tables make them exact.

# The value products (formed level by level from 1 in binary64, as the walk
# forms them) and weight products of every combination, one item a level,
# enumerated level by level with outer().
combinations <- function(values, weights) {
    vp <- Reduce(function(p, v) as.vector(outer(p, v)), values, 1)
    wp <- Reduce(function(p, w) as.vector(outer(p, w)), weights, 1)
    list(values = vp, weights = wp)
}

# Whether each product passes a threshold in the tail and comparison given:
# single, both sides rounded to binary32 (a NaN fails); exact, the
# products themselves, which the tables of exact tests hold exactly.
event_passes <- function(products, threshold, tail, comparison) {
    lhs <- if (comparison == "single") f32(products) else products
    rhs <- if (comparison == "single") f32(threshold) else threshold
    ok <- if (tail == "upper") lhs >= rhs else lhs <= rhs
    !is.na(ok) & ok
}

# The sum over the combinations of the event at each threshold, added one
# by one (exact where the weights make every partial sum exact); a NaN
# threshold sums to itself.
brute_event <- function(values, weights, threshold, tail = "upper", comparison = "single") {
    c <- combinations(values, weights)
    vapply(threshold, function(t) if (is.na(t)) t else add_up(c$weights[event_passes(c$values, t, tail, comparison)]), 0)
}

# Random items whose value products are exact in binary64 (small integers
# and halves), so that exact comparisons of their products are R's
# comparisons, and weights that are small powers of two or 0 (nonnegative
# where asked), so that every sum of their products is exact.
exact_items <- function(levels = sample(1:4, 1), most = 5, nonnegative = FALSE) {
    counts <- sample(0:most, levels, replace = TRUE, prob = c(0.04, rep(0.96 / most, most)))
    pool <- c(0, 0.25, 0.5, 1, 1, 1.5, 2, 3, 5, 6)
    signs <- if (nonnegative) 1 else c(1, 1, -1)
    list(values = lapply(counts, function(n) sample(pool, n, replace = TRUE)),
         weights = lapply(counts, function(n) sample(c(0, 2^-(0:4)), n, replace = TRUE) *
                                                  sample(signs, n, replace = TRUE)))
}

# Thresholds worth trying for the exact comparison: specials, products that
# occur, and the doubles next to them.
exact_thresholds_for <- function(values) {
    products <- Reduce(function(p, v) as.vector(outer(p, v)), values, 1)
    some <- if (length(products)) products[sample.int(length(products), min(4, length(products)))]
    c(0, -1, -Inf, Inf, NaN, NA, 1e-300, 1e300, some, some * (1 + 2^-52), some * (1 - 2^-53), runif(2, 0, 10))
}

# The product's distribution by enumeration: each distinct value product
# (+0 for zeros), ascending, with the sum of its combinations' weight
# products, added one by one.
enumerated_distribution <- function(values, weights) {
    c <- combinations(values, weights)
    products <- c$values + 0
    distinct <- sort(unique(products))
    data.frame(product = distinct,
               weight = vapply(distinct, function(p) add_up(c$weights[products == p]), 0))
}

# A test's attainable p-values by their definition: for outcome i, the sum
# of pmf[j] over j >= i (greater), j <= i (less) or over the j with
# pmf[j] <= pmf[i] * (1 + tie_rtol) (two.sided), added one by one, at most
# 1; then the distinct p-values ascending, each with its outcomes'
# probabilities.
defined_level <- function(pmf, alternative, tie_rtol = 1e-7) {
    n <- length(pmf)
    p <- vapply(seq_len(n), function(i) {
        counted <- switch(alternative, greater = seq_len(n) >= i, less = seq_len(n) <= i,
                          two.sided = pmf <= pmf[i] * (1 + tie_rtol))
        min(add_up(pmf[counted]), 1)
    }, 0)
    distinct <- sort(unique(p))
    data.frame(pvalue = distinct, probability = vapply(distinct, function(v) add_up(pmf[p == v]), 0))
}

# The combined p-value by enumeration: the probability of the combinations
# of the tests' attainable p-values whose product is at most the observed
# product (products exact where the levels' p-values are dyadic of few
# bits).
enumerated_combination <- function(observed, nulls) {
    c <- combinations(lapply(nulls, `[[`, "pvalue"), lapply(nulls, `[[`, "probability"))
    add_up(c$weights[c$values <= prod(observed)])
}
