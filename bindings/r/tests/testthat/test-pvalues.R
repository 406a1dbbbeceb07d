# pvalue_level against the definitions of its alternatives, and combine_pvalues against enumeration of the tests' p-values.

test_that("pvalue_level gives each alternative's attainable p-values as defined", {
    set.seed(41)
    pmfs <- list(choose(6, 0:6) / 2^6, choose(9, 0:9) / 2^9, c(0.5, 0, 0.25, 0.25), c(1, 0, 0), 1,
                 c(0.125, 0.25, 0.125, 0.25, 0.25), c(0.5 + 2^-53, 0.5 + 2^-53))
    # Dyadic pmfs of 64ths, which add up exactly.
    for (k in 1:30)
        pmfs[[length(pmfs) + 1L]] <- as.vector(rmultinom(1, 64, runif(sample(1:9, 1)))) / 64
    for (pmf in pmfs) {
        for (alternative in c("greater", "less", "two.sided")) {
            for (tie_rtol in c(1e-7, 0)) {
                level <- pvalue_level(pmf, alternative, tie_rtol = tie_rtol)
                expect_identical(level, defined_level(pmf, alternative, tie_rtol),
                                 label = sprintf("pvalue_level(c(%s), \"%s\", tie_rtol = %g)",
                                                 paste(pmf, collapse = ", "), alternative, tie_rtol))
            }
        }
    }
    # Two-sided is the default, as for binom.test and fisher.test, in R's spelling or scipy's;
    # names abbreviate.
    fair <- c(0.25, 0.5, 0.25)
    expect_identical(pvalue_level(fair), defined_level(fair, "two.sided"))
    expect_identical(pvalue_level(fair, "two-sided"), pvalue_level(fair))
    expect_identical(pvalue_level(fair, "two"), pvalue_level(fair))
    expect_identical(pvalue_level(fair, "g"), defined_level(fair, "greater"))
    # Probabilities that are no dyadic fractions: sums rounded once.
    pmf <- dbinom(0:20, 20, 0.3)
    expect_equal(pvalue_level(pmf, "greater")$pvalue,
                 sort(pbinom(-1:19, 20, 0.3, lower.tail = FALSE)), tolerance = 1e-14)
})

test_that("two-sided levels tie outcomes whose probabilities agree within tie_rtol, as fisher.test does", {
    # Outcomes k and 10 - k of this hypergeometric pmf are equally likely: six distinct p-values,
    # though dhyper gives some pairs probabilities a bit apart.
    pmf <- dhyper(0:10, 10, 20, 15)
    expect_false(identical(pmf, rev(pmf)))
    level <- pvalue_level(pmf, "two.sided")
    expect_identical(nrow(level), 6L)
    expect_identical(level$pvalue[6], 1)
    expect_gt(nrow(pvalue_level(pmf, "two.sided", tie_rtol = 0)), 6L)
    # Each is fisher.test's p-value of a table with that top-left count, within 1e-12.
    for (x in 0:10) {
        table <- matrix(c(x, 10 - x, 15 - x, 5 + x), 2)
        expect_equal(min(level$pvalue[abs(level$pvalue - fisher.test(table)$p.value) <= 1e-7]),
                     fisher.test(table)$p.value, tolerance = 1e-12, label = sprintf("top-left count %d", x))
    }
})

test_that("pvalue_level refuses what is not a pmf, naming the outcome counted from 1", {
    cases <- list(
        list(c(0.5, NA), "^'pmf': outcome 2: the probability is NA; probabilities must be finite and not negative$"),
        list(c(0.5, NaN), "^'pmf': outcome 2: the probability is NaN;"),
        list(c(-0.5, 1), "^'pmf': outcome 1: the probability is -0.5;"),
        list(c(Inf, 1), "^'pmf': outcome 1: the probability is inf;"),
        list(c(0, 0), "^'pmf': the probabilities add up to 0, not 1: a pmf's may differ from 1 by 8.881784197001252e-16 per outcome, here 1.7763568394002505e-15$"),
        list(c(5, 5), "^'pmf': the probabilities add up to 10, not 1"),
        list(c(1, 1), "^'pmf': the probabilities add up to 2, not 1"),
        list(dbinom(0:9, 10, 0.5), "^'pmf': the probabilities add up to 0\\.99902[0-9]*, not 1"),
        list(numeric(0), "^'pmf': the null distribution has no outcomes$"),
        list("0.5", "^'pmf' must be a numeric vector, not character of length 1$"))
    for (case in cases)
        expect_error(pvalue_level(case[[1]]), case[[2]], label = deparse(case[[1]]))
    expect_error(pvalue_level(1, "both"), "^'alternative' must be one of \"two.sided\", \"greater\", \"less\"")
    # The layer's refusals, which name tie_rtol.
    expect_error(pvalue_level(1, tie_rtol = 1), "^tie_rtol must lie in \\[0, 1\\): it is 1$", class = "tarvolo_input_error")
    expect_error(pvalue_level(1, tie_rtol = -1e-7), "^tie_rtol must lie in \\[0, 1\\)")
    expect_error(pvalue_level(1, tie_rtol = NA), "^tie_rtol must lie in \\[0, 1\\)")
    expect_error(pvalue_level(1, tie_rtol = c(0, 1)), "^'tie_rtol' must be a single number")
})

test_that("combine_pvalues is the probability of products of p-values at most the observed one", {
    set.seed(42)
    for (k in 1:40) {
        tests <- sample(1:4, 1)
        nulls <- lapply(seq_len(tests), function(i) {
            n <- sample(1:8, 1)
            pvalue_level(choose(n, 0:n) / 2^n, sample(c("greater", "less", "two.sided"), 1))
        })
        observed <- vapply(nulls, function(l) l$pvalue[sample.int(nrow(l), 1)], 0)
        # A relative 9e-8 off, as a test function's roundings leave them, they stand for the same.
        given <- if (k %% 2) observed else observed * (1 + runif(tests, -9e-8, 9e-8))
        combined <- combine_pvalues(given, nulls, tie_rtol = 1e-7, progress = FALSE)
        expect_s3_class(combined, "htest")
        expected <- enumerated_combination(observed, nulls)
        expect_identical(combined$p.value, expected)
        expect_true(combined$exact)
        expect_identical(c(combined$lower, combined$upper), c(expected, expected))
        expect_true(combined$summed_by %in% c("meet", "merge"))
        expect_equal(unname(combined$statistic), -2 * sum(log(observed)), tolerance = 1e-14)
        expect_identical(combined$parameter, c(tests = tests))
    }
    # Binomial tests of p = 0.3, whose probabilities are no dyadic fractions, their p-values from
    # pbinom.
    nulls <- lapply(c(10, 12, 15), function(n) pvalue_level(dbinom(0:n, n, 0.3), "greater"))
    observed <- c(pbinom(5, 10, 0.3, lower.tail = FALSE), pbinom(2, 12, 0.3, lower.tail = FALSE),
                  pbinom(8, 15, 0.3, lower.tail = FALSE))
    attainable <- vapply(seq_along(nulls), function(i) nulls[[i]]$pvalue[which.min(abs(nulls[[i]]$pvalue - observed[i]))], 0)
    combined <- combine_pvalues(observed, nulls, tie_rtol = 1e-7, threads = 1, progress = FALSE)
    expect_equal(combined$p.value, enumerated_combination(attainable, nulls), tolerance = 1e-13)
    expect_identical(combine_pvalues(observed, nulls, threads = 2, progress = FALSE)$p.value, combined$p.value)
})

test_that("combine_pvalues takes binom.test's and fisher.test's p-values as they come", {
    # Each test's outcomes as integer counts over a common denominator: its attainable p-values
    # by definition, and the observed one, as exact integers.
    counted <- function(counts, denominator, observed, alternative) {
        n <- length(counts)
        numerators <- vapply(seq_len(n), function(i) sum(counts[switch(alternative, greater = seq_len(n) >= i,
                                                                       less = seq_len(n) <= i,
                                                                       two.sided = counts <= counts[i])]), 0)
        distinct <- sort(unique(numerators))
        list(numerators = distinct, counts = vapply(distinct, function(v) sum(counts[numerators == v]), 0),
             denominator = denominator, observed = numerators[observed])
    }
    tests <- list(
        list(binom.test(2, 10)$p.value, pvalue_level(dbinom(0:10, 10, 0.5)),
             counted(choose(10, 0:10), 2^10, 3, "two.sided")),
        list(binom.test(8, 10, alternative = "greater")$p.value, pvalue_level(dbinom(0:10, 10, 0.5), "greater"),
             counted(choose(10, 0:10), 2^10, 9, "greater")))
    for (table in list(matrix(c(7, 3, 2, 8), 2), matrix(c(3, 4, 4, 3), 2))) {
        m <- sum(table[, 1])
        n <- sum(table[, 2])
        k <- sum(table[1, ])
        support <- max(0, k - n):min(k, m)
        tests[[length(tests) + 1L]] <- list(fisher.test(table)$p.value, pvalue_level(dhyper(support, m, n, k)),
                                            counted(choose(m, support) * choose(n, k - support), choose(m + n, k),
                                                    table[1, 1] - support[1] + 1, "two.sided"))
    }
    observed <- vapply(tests, `[[`, 0, 1)
    nulls <- lapply(tests, `[[`, 2)
    exact <- lapply(tests, `[[`, 3)
    # The test functions' p-values are the definitions' within 1e-12, not all attainable doubles.
    expect_equal(observed, vapply(exact, function(e) e$observed / e$denominator, 0), tolerance = 1e-12)
    expect_false(all(mapply(function(p, null) p %in% null$pvalue, observed, nulls)))
    # The combined p-value by enumeration in integers: the products of numerators at most the
    # observed one (below 2^53, so exact), each with its probability.
    numerators <- Reduce(function(p, e) as.vector(outer(p, e$numerators)), exact, 1)
    weights <- Reduce(function(p, e) as.vector(outer(p, e$counts / e$denominator)), exact, 1)
    expect_lt(max(numerators), 2^53)
    expected <- sum(weights[numerators <= prod(vapply(exact, `[[`, 0, "observed"))])
    combined <- combine_pvalues(observed, nulls, tie_rtol = 1e-7, progress = FALSE)
    expect_true(combined$exact)
    expect_equal(combined$p.value, expected, tolerance = 1e-12)
    expect_error(combine_pvalues(observed, nulls, tie_rtol = 0, progress = FALSE),
                 "^'pvalues': test [0-9]: the observed p-value [0-9.e-]+ is none of the test's [0-9]+ attainable p-values within a relative 0; the nearest is [0-9.e-]+$")
})

test_that("combine_pvalues gives NA for NA, prints as a test, and refuses what it cannot combine", {
    fair <- pvalue_level(c(0.25, 0.5, 0.25), "greater")
    combined <- combine_pvalues(c(0.25, 0.75), list(fair, fair), progress = FALSE)
    expect_identical(combined$p.value, 0.3125)
    expect_output(print(combined), "Fisher's combination of discrete tests")
    expect_output(print(combined), "data:  c\\(0.25, 0.75\\) and list\\(fair, fair\\)")
    expect_output(print(combined), "-2 sum log p = 3.348, tests = 2, p-value = 0.3125")
    expect_output(expect_identical(print(combined), combined))
    missing <- combine_pvalues(c(NA, 0.75), list(fair, fair), progress = FALSE)
    expect_identical(missing[c("p.value", "lower", "upper", "exact", "summed_by")],
                     list(p.value = NA_real_, lower = NA_real_, upper = NA_real_, exact = NA, summed_by = NA_character_))
    expect_output(print(missing), "p-value = NA")
    frame <- function(pvalue, probability) list(data.frame(pvalue = pvalue, probability = probability))
    cases <- list(
        list(quote(combine_pvalues(0.25, list(fair, fair))), "^'nulls' must have one entry per p-value: 1 p-values but 2 nulls$", "simpleError"),
        list(quote(combine_pvalues(0.25, fair)), "^'nulls' must be a list with a data frame of pvalue_level\\(\\) per test, not data.frame", "simpleError"),
        list(quote(combine_pvalues(0.25, list(c(0.25, 1)))), "^'nulls\\[\\[1\\]\\]' must be a data frame of numeric columns pvalue and probability", "simpleError"),
        list(quote(combine_pvalues(c(0.25, -1), list(fair, fair))), "^'pvalues': test 2: the observed p-value is -1; p-values must be finite and not negative$", "tarvolo_observed_pvalue_error"),
        list(quote(combine_pvalues(c(0.25, Inf), list(fair, fair))), "^'pvalues': test 2: the observed p-value is inf;", "tarvolo_observed_pvalue_error"),
        list(quote(combine_pvalues(c(0.25, 0.55), list(fair, fair))),
             "^'pvalues': test 2: the observed p-value 0.55 is none of the test's 3 attainable p-values within a relative 1e-07; the nearest is 0.75$", "tarvolo_observed_pvalue_error"),
        list(quote(combine_pvalues(0.25 * (1 + 2e-7), list(fair))), "^'pvalues': test 1: the observed p-value 0.25000005 is none", "tarvolo_observed_pvalue_error"),
        list(quote(combine_pvalues("0.25", list(fair))), "^'pvalues' must be a numeric vector", "simpleError"),
        list(quote(combine_pvalues(numeric(0), list())), "^no tests to combine$", "tarvolo_input_error"),
        list(quote(combine_pvalues(0.25, frame(c(0.5, -1), c(0.5, 0.5)))),
             "^'nulls': test 1, row 2: the attainable p-value is -1; p-values lie in \\[0, 1\\]$", "tarvolo_null_pvalue_error"),
        list(quote(combine_pvalues(0.3, frame(c(0.3, 1), c(-0.5, 1.5)))),
             "^'nulls': test 1, row 1: the probability is -0.5; probabilities must be finite and not negative$", "tarvolo_probability_error"),
        list(quote(combine_pvalues(0.3, frame(c(0.3, 1), c(0.5, NA)))), "^'nulls': test 1, row 2: the probability is NA;", "tarvolo_probability_error"),
        list(quote(combine_pvalues(0.3, frame(c(0.3, NaN), c(0.5, 0.5)))), "^'nulls': test 1, row 2: the attainable p-value is NaN;", "tarvolo_null_pvalue_error"),
        list(quote(combine_pvalues(c(0.25, 0.3), c(list(fair), frame(c(0.3, 1), c(5, 5))))),
             "^'nulls': test 2: the probabilities add up to 10, not 1", "tarvolo_probability_error"),
        list(quote(combine_pvalues(0.25, list(fair), tie_rtol = 2)), "^tie_rtol must lie in \\[0, 1\\): it is 2$", "tarvolo_input_error"),
        list(quote(combine_pvalues(0.25, list(fair), method = "stoufer")), "^'method' must be one of \"fisher\", \"pearson\"", "simpleError"),
        list(quote(combine_pvalues(c(0.25, 0.75), list(fair, fair), "pearson", weights = c(1, 2))),
             "^weights are Stouffer's alone, not pearson's$", "tarvolo_input_error"),
        list(quote(combine_pvalues(c(0.25, 0.75), list(fair, fair), "stouffer", weights = c(1, -2))),
             "^'weights': test 2: the weight is -2; weights must be finite and not negative$", "tarvolo_weight_error"),
        list(quote(combine_pvalues(c(0.25, 0.75), list(fair, fair), "stouffer", weights = c(1, Inf))),
             "^'weights': test 2: the weight is inf;", "tarvolo_weight_error"),
        list(quote(combine_pvalues(c(0.25, 0.75), list(fair, fair), "stouffer", weights = 1)),
             "^1 weights but 2 observed p-values$", "tarvolo_input_error"),
        list(quote(combine_pvalues(0.25, list(fair), rtol = 0)), "^rtol must lie in \\(0, 1\\): it is 0$", "tarvolo_input_error"),
        list(quote(combine_pvalues(0.25, list(fair), max_seconds = -1)), "^max_seconds must be at least 0", "tarvolo_input_error"))
    # Each of the layer's refusals is a condition of its kind, and every
    # refusal of input a tarvolo_input_error; R's own checks stop as R's do.
    for (case in cases) {
        expect_error(eval(case[[1]]), case[[2]], class = case[[3]], label = deparse(case[[1]]))
        if (case[[3]] != "simpleError")
            expect_error(eval(case[[1]]), class = "tarvolo_input_error", label = deparse(case[[1]]))
    }
})
