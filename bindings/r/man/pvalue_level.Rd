% pvalue_level and combine_pvalues: discrete tests' attainable p-values, and their p-values combined exactly by Fisher's product.
\name{pvalue_level}
\alias{pvalue_level}
\alias{combine_pvalues}
\alias{print.tarvolo_combined}
\title{Combining Discrete Tests Exactly}
\description{
  \code{pvalue_level} gives a discrete test's attainable p-values and the
  probabilities under its null hypothesis that it takes them;
  \code{combine_pvalues} combines independent discrete tests by the
  product of their p-values (Fisher's combination), with the exact
  probability that the product is at most the observed one.
}
\usage{
pvalue_level(pmf, alternative = c("greater", "less", "two.sided"))

combine_pvalues(pvalues, nulls, method = "fisher", threads = NULL,
                progress = interactive(), memory_limit = NULL)

\method{print}{tarvolo_combined}(x, digits = getOption("digits"), ...)
}
\arguments{
  \item{pmf}{the probabilities under the null hypothesis of the test
    statistic's outcomes, in the order of its support: finite, not
    negative, not all 0.}
  \item{alternative}{which outcomes the p-value of an outcome counts as at
    least as extreme: those at or above it (\code{"greater"}), at or below
    it (\code{"less"}), or those no more probable than it
    (\code{"two.sided"}, the probabilities compared exactly, so that
    outcomes meant to be equally likely must have equal doubles).}
  \item{pvalues}{the observed p-value of each test, finite and not
    negative; any \code{NA} gives an \code{NA} result.}
  \item{nulls}{a list with a data frame per test, in the order of
    \code{pvalues}, as \code{pvalue_level} makes them.}
  \item{method}{how the p-values are combined: \code{"fisher"}, by their
    product.}
  \item{threads}{the number of threads to use; \code{NULL} for every
    core this process may run on, and no more than those are started.}
  \item{progress}{whether to draw a text progress bar.}
  \item{memory_limit}{\code{NULL}, or the most bytes that the sum's lists
    or states may take, as for \code{\link{prodsum}}.}
  \item{x}{a result of \code{combine_pvalues}.}
  \item{digits}{significant digits to print.}
  \item{\dots}{ignored.}
}
\details{
  For outcome \eqn{i}, the p-value is the sum of \code{pmf[j]} over
  \eqn{j \ge i}{j >= i} (\code{"greater"}), \eqn{j \le i}{j <= i}
  (\code{"less"}), or over the \eqn{j} with \code{pmf[j] <= pmf[i]}
  (\code{"two.sided"}); each sum is exact, rounded once, and outcomes of
  equal p-value are one, their probabilities summed.

  \code{combine_pvalues} gives \eqn{P(P_1 \cdots P_n \le p_1 \cdots p_n)}{P(P_1
  ... P_n <= p_1 ... p_n)} under the null hypotheses: the lower tail of a
  level table with a level per test, its values the attainable p-values
  and its weights their probabilities, the products compared exactly,
  ties included. For discrete tests the chi-squared distribution of
  Fisher's statistic does not hold; this sum is the exact p-value. The
  library chooses how to sum it (meet in the middle or merge), the same
  on every machine; where no exact method fits, it brackets the p-value
  by certified bounds (see \code{\link{prodsum_bounds}}), gives their
  upper end, a conservative p-value, and warns with a warning of class
  \code{"tarvolo_bounds_warning"}.
}
\value{
  \code{pvalue_level}: a data frame with columns \code{pvalue} (distinct,
  ascending) and \code{probability}.

  \code{combine_pvalues}: a list of class \code{"tarvolo_combined"} with
  \code{statistic}, Fisher's \eqn{-2 \sum \log p_i}{-2 sum log p_i};
  \code{p.value}; \code{lower} and \code{upper}, the bounds of the
  p-value (both the p-value where it is exact); \code{exact}, whether it
  is; \code{method}, how it was found (\code{"meet"}, \code{"merge"} or
  \code{"bounds"}); \code{combination} (\code{"fisher"}) and
  \code{data.name}.
}
\seealso{\code{\link{prodsum}}, \code{\link{prodsum_bounds}},
  \code{\link{binom.test}}.}
\examples{
# Binomial tests of 10, 12 and 15 trials against p = 0.3, upper tails.
n <- c(10, 12, 15)
successes <- c(6, 5, 8)
nulls <- lapply(n, function(n) pvalue_level(dbinom(0:n, n, 0.3), "greater"))
nulls[[1]]
observed <- pbinom(successes - 1, n, 0.3, lower.tail = FALSE)
combined <- combine_pvalues(observed, nulls, progress = FALSE)
combined
# The chi-squared approximation, which discrete tests do not follow.
pchisq(combined$statistic, 2 * length(n), lower.tail = FALSE)
}
