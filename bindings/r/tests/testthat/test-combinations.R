# combine_pvalues' five methods against enumeration of the tests' p-values, and against the continuous laws as sanity.

# The statistic's term of a p-value for the methods that sum terms, as the library computes them
# (qnorm is AS241, as the library's normal quantile is; both within a few units in the last place).
term_of <- list(pearson = function(p, w) log1p(-p),
                mudholkar_george = function(p, w) log1p(-p) - log(p),
                stouffer = function(p, w) ifelse(w == 0, 0, w * qnorm(p, lower.tail = FALSE)))

# The probability of the combinations at least as extreme as the observed p-values, by visiting
# every one: products (fisher) and least p-values (tippett) as they are, sums of terms within
# `band` of the observed sum (terms of -Inf reaching only an observed -Inf).
enumerated_method <- function(method, observed, nulls, weights, band = 1e-9) {
    grid <- expand.grid(lapply(nulls, function(l) seq_len(nrow(l))))
    p <- sapply(seq_along(nulls), function(i) nulls[[i]]$pvalue[grid[[i]]])
    q <- sapply(seq_along(nulls), function(i) nulls[[i]]$probability[grid[[i]]])
    p <- matrix(p, ncol = length(nulls))
    q <- matrix(q, ncol = length(nulls))
    extreme <- switch(method,
        fisher = apply(p, 1, prod) <= prod(observed),
        tippett = apply(p, 1, min) <= min(observed),
        {
            term <- term_of[[method]]
            mine <- sum(term(observed, weights))
            theirs <- apply(p, 1, function(v) sum(term(v, weights)))
            if (mine == -Inf) rep(TRUE, length(theirs)) else is.finite(theirs) & theirs >= mine - band
        })
    sum(apply(q, 1, prod)[extreme])
}

test_that("every method is the probability of the combinations at least as extreme", {
    set.seed(7)
    for (method in c("fisher", "pearson", "tippett", "stouffer", "mudholkar_george")) {
        for (k in 1:12) {
            tests <- sample(1:4, 1)
            nulls <- lapply(seq_len(tests), function(i) {
                n <- sample(2:8, 1)
                pvalue_level(dbinom(0:n, n, sample(c(0.5, 0.3), 1)), sample(c("greater", "less", "two.sided"), 1))
            })
            if (tests > 1 && k %% 3 == 0)
                nulls[[2]] <- nulls[[1]]  # two tests of one null: their terms tie exactly
            observed <- vapply(nulls, function(l) l$pvalue[sample.int(nrow(l), 1)], 0)
            weights <- if (method == "stouffer" && k %% 2) sample(c(0.5, 1, 2), tests, replace = TRUE) else NULL
            w <- if (is.null(weights)) rep(1, tests) else weights
            expected <- enumerated_method(method, observed, nulls, w)
            if (method %in% names(term_of))
                expect_identical(enumerated_method(method, observed, nulls, w, 1e-12), expected)
            combined <- combine_pvalues(observed, nulls, method, weights, progress = FALSE)
            expect_s3_class(combined, "htest")
            expect_true(combined$exact)
            expect_equal(combined$p.value, expected, tolerance = 1e-12, label = paste(method, k))
            expect_identical(combined$parameter, c(tests = tests))
        }
    }
})

test_that("statistics are scipy's, names and titles say which", {
    null <- pvalue_level(dbinom(0:9, 9, 0.4), "greater")
    p <- null$pvalue[c(2, 4, 6, 9)]
    nulls <- rep(list(null), 4)
    w <- c(1, 2, 0.5, 3)
    want <- list(fisher = -2 * sum(log(p)), pearson = 2 * sum(log1p(-p)), tippett = min(p),
                 stouffer = sum(w * qnorm(p, lower.tail = FALSE)) / sqrt(sum(w^2)),
                 mudholkar_george = -sum(log(p)) + sum(log1p(-p)))
    names <- c(fisher = "-2 sum log p", pearson = "2 sum log(1 - p)", tippett = "min p", stouffer = "Z",
               mudholkar_george = "-sum log p + sum log(1 - p)")
    titles <- c(fisher = "Fisher's", pearson = "Pearson's", tippett = "Tippett's", stouffer = "Stouffer's",
                mudholkar_george = "Mudholkar and George's")
    for (method in names(want)) {
        combined <- combine_pvalues(p, nulls, method, if (method == "stouffer") w, progress = FALSE)
        expect_equal(unname(combined$statistic), want[[method]], tolerance = 1e-13)
        expect_identical(names(combined$statistic), names[[method]])
        expect_identical(combined$method, paste(titles[[method]], "combination of discrete tests, exact"))
    }
    expect_identical(combine_pvalues(p, nulls, "tippett", progress = FALSE)$summed_by, "closed_form")
})

test_that("fine-grained tests come near the continuous laws", {
    # p-values k / 400, each of probability 1 / 400: nearly uniform.
    null <- data.frame(pvalue = (1:400) / 400, probability = rep(1 / 400, 400))
    observed <- c(0.05, 0.3, 0.6)
    n <- length(observed)
    continuous <- c(fisher = pchisq(-2 * sum(log(observed)), 2 * n, lower.tail = FALSE),
                    tippett = 1 - (1 - min(observed))^n,
                    stouffer = pnorm(sum(qnorm(observed, lower.tail = FALSE)) / sqrt(n), lower.tail = FALSE))
    for (method in names(continuous))
        expect_equal(combine_pvalues(observed, rep(list(null), n), method, progress = FALSE)$p.value,
                     continuous[[method]], tolerance = 0.05, label = method)
})

test_that("NA in pvalues or weights gives NA", {
    fair <- pvalue_level(c(0.25, 0.5, 0.25), "greater")
    for (weights in list(c(1, NA), c(1, NaN))) {
        missing <- combine_pvalues(c(0.25, 0.75), list(fair, fair), "stouffer", weights, progress = FALSE)
        expect_identical(missing$p.value, NA_real_)
        expect_identical(unname(missing$statistic), NA_real_)
    }
    expect_identical(combine_pvalues(c(0.25, NA), list(fair, fair), "tippett", progress = FALSE)$p.value, NA_real_)
})
