% pvalue_level and combine_pvalues: discrete tests' attainable p-values, and their p-values combined exactly by each of scipy's combinations.
\name{pvalue_level}
\alias{pvalue_level}
\alias{combine_pvalues}
\title{Combining Discrete Tests Exactly}
\description{
  \code{pvalue_level} gives a discrete test's attainable p-values and the
  probabilities under its null hypothesis that it takes them;
  \code{combine_pvalues} combines independent discrete tests by one of
  the statistics of scipy's \code{combine_pvalues} (Fisher's, Pearson's,
  Tippett's, Stouffer's, Mudholkar and George's), with the exact
  probability that the statistic is at least as extreme as the observed
  one.
}
\usage{
pvalue_level(pmf, alternative = c("two.sided", "greater", "less"),
             tie_rtol = 1e-7)

combine_pvalues(pvalues, nulls,
                method = c("fisher", "pearson", "tippett", "stouffer",
                           "mudholkar_george"),
                weights = NULL, tie_rtol = 1e-7, rtol = 1e-2,
                max_seconds = 60, threads = NULL,
                progress = interactive(), memory_limit = NULL)
}
\arguments{
  \item{pmf}{the probabilities under the null hypothesis of the test
    statistic's outcomes, in the order of its support: finite, not
    negative, adding up to 1 within \eqn{2^{-50}}{2^-50} (about 8.9e-16)
    per outcome, which takes the roundings of \code{dbinom},
    \code{dhyper} and the like, not counts, nor a pmf truncated where its
    tail matters.}
  \item{alternative}{which outcomes the p-value of an outcome counts as at
    least as extreme: those no more probable than it (\code{"two.sided"},
    the default, as for \code{\link{binom.test}} and
    \code{\link{fisher.test}}; scipy's spelling \code{"two-sided"} is
    taken too), those at or above it (\code{"greater"}), or those at or
    below it (\code{"less"}).}
  \item{tie_rtol}{the relative tolerance, in [0, 1), within which two
    numbers of a test count as equal: two-sided, the outcomes of
    probability at most the outcome's own times \code{1 + tie_rtol} count
    as no more probable than it, as \code{fisher.test} counts them; and
    an observed p-value stands for the attainable one within it. 0
    compares exactly.}
  \item{pvalues}{the observed p-value of each test, as its test function
    gives it (\code{binom.test(...)$p.value},
    \code{fisher.test(...)$p.value}, a sum of the pmf); any \code{NA}
    gives an \code{NA} result.}
  \item{nulls}{a list with a data frame per test, in the order of
    \code{pvalues}, as \code{pvalue_level} makes them: attainable
    p-values in [0, 1], and probabilities that are a pmf as for
    \code{pmf}.}
  \item{method}{the statistic, as scipy defines it: \code{"fisher"},
    \eqn{-2 \sum \log p_i}{-2 sum log p_i} (large is extreme);
    \code{"pearson"}, \eqn{2 \sum \log(1 - p_i)}{2 sum log(1 - p_i)},
    at most 0, extreme near 0 (from small p-values); \code{"tippett"},
    \eqn{\min p_i}{min p_i} (small is extreme); \code{"stouffer"},
    \eqn{\sum w_i Z_i / \sqrt{\sum w_i^2}}{sum w_i Z_i / sqrt(sum w_i^2)}
    with \eqn{Z_i} = \code{qnorm(p_i, lower.tail = FALSE)} (large is
    extreme); \code{"mudholkar_george"}, \eqn{-\sum \log p_i + \sum
    \log(1 - p_i)}{-sum log p_i + sum log(1 - p_i)} (large is extreme).}
  \item{weights}{\code{NULL} (all 1), or Stouffer's weights, one per
    test, finite, not negative and not all 0; refused for the other
    methods, as scipy refuses them. Any \code{NA} gives an \code{NA}
    result.}
  \item{rtol, max_seconds}{where no exact method finishes within
    \code{max_seconds} seconds of one core by the library's estimate
    (\code{Inf}: always exact), certified bounds within a relative
    \code{rtol}, in (0, 1), of each other bracket the p-value
    instead.}
  \item{threads}{the number of threads to use; \code{NULL} for every
    core this process may run on, and no more than those are started.}
  \item{progress}{whether to draw a text progress bar.}
  \item{memory_limit}{\code{NULL}, or the most bytes that the sum's lists
    or states may take, as for \code{\link{prodsum}}.}
}
\details{
  For outcome \eqn{i}, the p-value is the sum of \code{pmf[j]} over
  \eqn{j \ge i}{j >= i} (\code{"greater"}), \eqn{j \le i}{j <= i}
  (\code{"less"}), or over the \eqn{j} with \code{pmf[j] <= pmf[i] * (1
  + tie_rtol)} (\code{"two.sided"}); each sum is exact, rounded once, and
  at most 1 (a sum above 1, from the roundings of a pmf, is 1); outcomes
  of equal p-value are one, their probabilities summed.

  \code{combine_pvalues} gives the probability under the null hypotheses
  that the statistic is at least as extreme as the observed one, ties
  included. Fisher's is \eqn{P(P_1 \cdots P_n \le p_1 \cdots p_n)}{P(P_1
  ... P_n <= p_1 ... p_n)}: the lower tail of a level table with a level
  per test, its values the attainable p-values and its weights their
  probabilities, the products compared exactly. Pearson's, Stouffer's
  and Mudholkar and George's are upper tails of a score table (see
  \code{\link{score_table}}) with a level per test, whose scores are the
  statistic's terms of the attainable p-values, each a double computed
  once (the normal quantile by Wichura's AS241, as \code{qnorm}), the
  sums of those doubles compared exactly with the observed one's, so that
  tests of one null tie exactly; sums equal in exact arithmetic whose
  terms were rounded apart tie within \eqn{2^{-43}}{2^-43} times the
  largest sum of the terms' magnitudes, wherever \code{tie_rtol} is not
  0. Terms of \code{-Inf} (\eqn{p = 1}) reach no finite threshold; a
  p-value of 0 with a probability above 0, whose term would be
  \code{Inf}, is refused. Tippett's is in closed form, \eqn{1 - \prod (1
  - P(P_i \le t))}{1 - prod (1 - P(P_i <= t))} from exact sums per test,
  without cancellation (\code{log1p}, \code{expm1}), within a relative
  \eqn{2^{-49}}{2^-49}. A test function's p-value is seldom the very double that
  \code{pvalue_level} adds up: each observed \eqn{p} stands for the
  attainable \eqn{v} of its test nearest it with \eqn{|p - v| \le}{|p -
  v| <=} \code{tie_rtol} \eqn{\max(p, v)}{max(p, v)}, and one that is
  none of them is refused, naming the test and the nearest attainable
  p-value. The statistic and the product are those of the attainable
  p-values. For discrete tests the continuous laws of these statistics
  (chi-squared, normal, beta, t) do not hold; this sum is the exact
  p-value. The library chooses how to sum it (meet in the middle or
  merge), the same on every machine; where no exact method finishes
  within \code{max_seconds}, it brackets the p-value by certified bounds
  within \code{rtol} (see \code{\link{prodsum_bounds}}), gives their
  upper end, a conservative p-value, and warns with a warning of class
  \code{"tarvolo_bounds_warning"}.

  Errors name the argument at fault, and in \code{nulls} the test and
  the row, counted from 1; in \code{weights}, the test (class
  \code{"tarvolo_weight_error"}).
}
\value{
  \code{pvalue_level}: a data frame with columns \code{pvalue} (distinct,
  ascending) and \code{probability}.

  \code{combine_pvalues}: a list of class \code{"htest"}, printed as
  \code{fisher.test}'s results are, with \code{statistic}, the
  method's statistic, named as above; \code{parameter}, the number
  of tests; \code{p.value}; \code{method}, the test's description;
  \code{data.name}, the arguments \code{pvalues} and \code{nulls}; and
  besides \code{lower} and \code{upper}, the bounds of the p-value (both
  the p-value where it is exact); \code{exact}, whether it is; and
  \code{summed_by}, how it was found (\code{"meet"}, \code{"merge"},
  \code{"closed_form"} for Tippett's, or \code{"bounds"}).
}
\seealso{\code{\link{prodsum}}, \code{\link{prodsum_bounds}},
  \code{\link{binom.test}}, \code{\link{fisher.test}}.}
\examples{
# Binomial tests of 10, 12 and 15 trials against p = 0.3, upper tails, and
# Fisher's exact test of a 2 x 2 table, two-sided, with their p-values as
# binom.test and fisher.test give them.
n <- c(10, 12, 15)
successes <- c(6, 5, 8)
table <- matrix(c(7, 3, 2, 8), 2)
nulls <- c(lapply(n, function(n) pvalue_level(dbinom(0:n, n, 0.3), "greater")),
           list(pvalue_level(dhyper(0:9, 10, 10, 9))))
nulls[[1]]
observed <- c(mapply(function(x, n) binom.test(x, n, 0.3, "greater")$p.value, successes, n),
              fisher.test(table)$p.value)
combined <- combine_pvalues(observed, nulls, progress = FALSE)
combined
# The chi-squared approximation, which discrete tests do not follow.
pchisq(combined$statistic, 2 * length(observed), lower.tail = FALSE)
# Stouffer's, weighted by the square roots of the trials.
combine_pvalues(observed, nulls, "stouffer", weights = sqrt(c(n, 20)), progress = FALSE)
combine_pvalues(observed, nulls, "tippett", progress = FALSE)
}
