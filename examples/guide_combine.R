# Three sign tests combined exactly by the product of their p-values with tarvolo, beside an enumeration of every outcome.
library(tarvolo)

# Each test: successes in n trials of probability 1/2, the upper tail.
n <- c(8, 10, 12)
successes <- c(6, 8, 9)
observed <- mapply(function(x, n) binom.test(x, n, alternative = "greater")$p.value, successes, n)
# Each test's attainable p-values and their probabilities under the null:
# choose(n, k) / 2^n is exact, and so is every sum of them.
nulls <- lapply(n, function(n) pvalue_level(choose(n, 0:n) / 2^n, "greater"))
combined <- combine_pvalues(observed, nulls, progress = FALSE)

# The same by enumeration: every combination of attainable p-values, their
# products and probabilities by outer(), one test after another; these
# dyadic fractions multiply without rounding.
products <- Reduce(function(p, level) as.vector(outer(p, level$pvalue)), nulls, 1)
probabilities <- Reduce(function(p, level) as.vector(outer(p, level$probability)), nulls, 1)
enumerated <- sum(probabilities[products <= prod(observed)])

cat(sprintf("observed p-values: %s\n", paste(format(observed, digits = 6), collapse = ", ")))
cat(sprintf("Fisher's statistic: %.4f on %d tests\n", combined$statistic, length(n)))
cat(sprintf("combined p-value: %.10f, exact: %s\n", combined$p.value, combined$exact))
cat(sprintf("by enumeration of %d outcomes: %.10f, the same: %s\n", length(products), enumerated,
            identical(combined$p.value, enumerated)))
cat(sprintf("chi-squared approximation: %.10f\n",
            pchisq(combined$statistic, 2 * length(n), lower.tail = FALSE)))
