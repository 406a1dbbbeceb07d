# The package's raw routines and walks against the module built by CMake, called through .C.

test_that("prodrecfunction has the bits of the module's, through .C", {
    skip_without_module()
    set.seed(6)
    for (k in 1:400) {
        r <- random_raw()
        expect_bits(prodrecfunction(r$threshold, r$values, r$weights, r$counts, r$bounds),
                    module_prodrecfunction(r$threshold, r$values, r$weights, r$counts, r$bounds))
    }
})

test_that("recfun from level 1 with the module's offsets has prodrecfunction's bits", {
    skip_without_module()
    set.seed(7)
    for (k in 1:400) {
        r <- random_raw()
        offsets <- module_cumsum(r$counts)
        expect_bits(recfun(1, 1, 1, r$threshold, r$values, r$weights, r$counts, offsets, r$bounds),
                    module_prodrecfunction(r$threshold, r$values, r$weights, r$counts, r$bounds))
    }
})

test_that("walks of built tables have the bits of the module's one call, NaN thresholds NaN", {
    skip_without_module()
    set.seed(8)
    for (k in 1:100) {
        levels <- sample(1:5, 1)
        values <- lapply(1:levels, function(l) runif(sample(1:8, 1), 0, 2))
        weights <- lapply(values, function(v) runif(length(v), -1, 1))
        t <- level_table(values, weights)
        for (threshold in c(0.01, 0.3, 1))
            expect_bits(single_sum(t, threshold),
                        module_prodrecfunction(threshold, t$values, t$weights, t$counts, t$bounds))
        # The module passes nothing and sums to 0; a built table's sum is
        # the threshold's NaN, NA for NA.
        expect_identical(module_prodrecfunction(NaN, t$values, t$weights, t$counts, t$bounds), 0)
        expect_bits(single_sum(t, c(NaN, NA)), c(NaN, NA))
    }
})

test_that("the .C calls themselves give the known result", {
    skip_without_module()
    expect_identical(module_prodrecfunction(10, c(3, 2, 2, 1, 4, 1), c(0.5, 0.5, 0.5, 0.5, 0.25, 0.75),
                                            c(2L, 2L, 2L), c(0, 8, 4)), 0.1875)
    expect_identical(module_cumsum(c(3L, 0L, 2L)), c(0L, 3L, 3L, 5L))
})
