# pvalue_level against the definitions of its alternatives, and combine_pvalues against enumeration of the tests' p-values.

test_that("pvalue_level gives each alternative's attainable p-values as defined", {
    set.seed(41)
    pmfs <- list(choose(6, 0:6) / 2^6, choose(9, 0:9) / 2^9, c(0.5, 0, 0.25, 0.25), c(1, 0, 0), 1,
                 c(0.125, 0.25, 0.125, 0.25, 0.25))
    for (k in 1:30)
        pmfs[[length(pmfs) + 1L]] <- sample(0:8, sample(1:9, 1), replace = TRUE) / 64
    pmfs <- Filter(function(p) sum(p) > 0, pmfs)
    for (pmf in pmfs) {
        for (alternative in c("greater", "less", "two.sided")) {
            level <- pvalue_level(pmf, alternative)
            expect_identical(level, defined_level(pmf, alternative),
                             label = sprintf("pvalue_level(c(%s), \"%s\")", paste(pmf, collapse = ", "), alternative))
        }
    }
    # The default alternative is the first, and names abbreviate.
    expect_identical(pvalue_level(c(0.25, 0.5, 0.25)), pvalue_level(c(0.25, 0.5, 0.25), "greater"))
    expect_identical(pvalue_level(c(0.25, 0.5, 0.25), "two"), defined_level(c(0.25, 0.5, 0.25), "two.sided"))
    # Probabilities that are no dyadic fractions: sums rounded once.
    pmf <- dbinom(0:20, 20, 0.3)
    expect_equal(pvalue_level(pmf, "greater")$pvalue,
                 sort(pbinom(-1:19, 20, 0.3, lower.tail = FALSE)), tolerance = 1e-14)
})

test_that("pvalue_level refuses what is no distribution, naming the outcome counted from 1", {
    cases <- list(
        list(c(0.5, NA), "^'pmf': outcome 2 has probability NA; probabilities must be finite and not negative$"),
        list(c(0.5, NaN), "^'pmf': outcome 2 has probability NaN;"),
        list(c(-0.5, 1), "^'pmf': outcome 1 has probability -0.5;"),
        list(c(Inf, 1), "^'pmf': outcome 1 has probability Inf;"),
        list(c(0, 0), "^'pmf': every outcome has probability 0$"),
        list(numeric(0), "^'pmf': the null distribution has no outcomes$"),
        list("0.5", "^'pmf' must be a numeric vector, not character of length 1$"))
    for (case in cases)
        expect_error(pvalue_level(case[[1]]), case[[2]], label = deparse(case[[1]]))
    expect_error(pvalue_level(1, "both"), "^'alternative' must be one of \"greater\", \"less\", \"two.sided\"")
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
        combined <- combine_pvalues(observed, nulls, progress = FALSE)
        expect_s3_class(combined, "tarvolo_combined")
        expected <- enumerated_combination(observed, nulls)
        expect_identical(combined$p.value, expected)
        expect_true(combined$exact)
        expect_identical(c(combined$lower, combined$upper), c(expected, expected))
        expect_true(combined$method %in% c("meet", "merge"))
        expect_equal(unname(combined$statistic), -2 * sum(log(observed)), tolerance = 1e-14)
        expect_identical(combined$combination, "fisher")
    }
    # Binomial tests of p = 0.3, whose probabilities are no dyadic fractions.
    nulls <- lapply(c(10, 12, 15), function(n) pvalue_level(dbinom(0:n, n, 0.3), "greater"))
    observed <- c(pbinom(5, 10, 0.3, lower.tail = FALSE), pbinom(2, 12, 0.3, lower.tail = FALSE),
                  pbinom(8, 15, 0.3, lower.tail = FALSE))
    observed <- vapply(seq_along(nulls), function(i) nulls[[i]]$pvalue[which.min(abs(nulls[[i]]$pvalue - observed[i]))], 0)
    combined <- combine_pvalues(observed, nulls, threads = 1, progress = FALSE)
    expect_equal(combined$p.value, enumerated_combination(observed, nulls), tolerance = 1e-13)
    expect_identical(combine_pvalues(observed, nulls, threads = 2, progress = FALSE)$p.value, combined$p.value)
})

test_that("combine_pvalues gives NA for NA, prints as a test, and refuses what it cannot combine", {
    fair <- pvalue_level(c(0.25, 0.5, 0.25))
    combined <- combine_pvalues(c(0.25, 0.75), list(fair, fair), progress = FALSE)
    expect_identical(combined$p.value, 0.3125)
    expect_output(print(combined), "Fisher's combination of discrete tests")
    expect_output(print(combined), "-2 sum log p = 3.348, p-value = 0.3125")
    expect_output(print(combined), "p-value: exact, by (meet|merge)")
    expect_output(expect_identical(print(combined), combined))
    missing <- combine_pvalues(c(NA, 0.75), list(fair, fair), progress = FALSE)
    expect_identical(missing[c("p.value", "lower", "upper", "exact", "method")],
                     list(p.value = NA_real_, lower = NA_real_, upper = NA_real_, exact = NA, method = NA_character_))
    expect_output(print(missing), "p-value = NA")
    cases <- list(
        list(quote(combine_pvalues(0.25, list(fair, fair))), "^'nulls' must have one entry per p-value: 1 p-values but 2 nulls$"),
        list(quote(combine_pvalues(0.25, fair)), "^'nulls' must be a list with a data frame of pvalue_level\\(\\) per test, not data.frame"),
        list(quote(combine_pvalues(0.25, list(c(0.25, 1)))), "^'nulls\\[\\[1\\]\\]' must be a data frame of numeric columns pvalue and probability"),
        list(quote(combine_pvalues(c(0.25, -1), list(fair, fair))), "^'pvalues': p-value 2 is -1; p-values must be finite and not negative$"),
        list(quote(combine_pvalues(c(0.25, Inf), list(fair, fair))), "^'pvalues': p-value 2 is Inf;"),
        list(quote(combine_pvalues("0.25", list(fair))), "^'pvalues' must be a numeric vector"),
        list(quote(combine_pvalues(numeric(0), list())), "^'nulls': no tests to combine$"),
        list(quote(combine_pvalues(0.25, list(data.frame(pvalue = c(0.5, -1), probability = c(0.5, 0.5))))),
             "^'nulls': test 1, p-value [12]: "),
        list(quote(combine_pvalues(0.25, list(fair), method = "stouffer")), "^'method' must be one of \"fisher\""))
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})
