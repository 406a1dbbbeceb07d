% Score tables: building one from lists of items, and the tails, methods and distribution of its sums of scores.
\name{score_table}
\alias{score_table}
\alias{tarvolo_score_table}
\alias{print.tarvolo_score_table}
\alias{prodsum.tarvolo_score_table}
\alias{chosen_method.tarvolo_score_table}
\alias{distribution.tarvolo_score_table}
\title{Sums of Independent Discrete Scores}
\description{
  A score table has one level per independent factor, each item a score
  and a weight. A combination takes one item of every level; its score is
  the exact sum of its items' scores, its weight the product of their
  weights. \code{prodsum} sums the weights of the combinations whose
  score reaches each threshold, \code{distribution} gives every sum with
  its weight: the exact distribution of a sum of dice, of a
  Poisson-binomial count, or of any sum of discrete scores, with
  logarithms (\code{log = TRUE}, as \code{\link[stats]{dbinom}} has) for
  tails far below \code{1e-308}. Where no exact method reaches,
  \code{\link{prodsum_bounds}} brackets the tails of a score table too.
}
\usage{
score_table(scores, weights)

\method{prodsum}{tarvolo_score_table}(table, threshold, tail = c("upper", "lower"),
        method = c("auto", "merge", "meet"), atol = 0, log = FALSE,
        threads = NULL, progress = interactive(), cluster = NULL,
        memory_limit = NULL, ...)

\method{chosen_method}{tarvolo_score_table}(table, threshold, method = "auto",
              tail = c("upper", "lower"), memory_limit = NULL, ...)

\method{distribution}{tarvolo_score_table}(table, log = FALSE, threads = NULL,
             progress = interactive(), memory_limit = NULL, ...)

\method{print}{tarvolo_score_table}(x, \dots)
}
\arguments{
  \item{scores}{a list with a numeric vector per level: the items' scores,
    any finite numbers.}
  \item{weights}{a list of the same length: the items' weights, one per
    score, finite and not negative (probabilities, or counts).}
  \item{table, x}{a score table made by \code{score_table}.}
  \item{threshold}{a numeric vector (or matrix, or array) of thresholds
    \eqn{s}, one sum each; its names and dimensions are kept. \code{NA}
    gives \code{NA} and \code{NaN} gives \code{NaN}; \code{-Inf} and
    \code{Inf} are thresholds like any other.}
  \item{tail}{\code{"upper"}: the combinations whose score \eqn{S}
    satisfies \eqn{S \ge s - atol}{S >= s - atol}; \code{"lower"}: \eqn{S
    \le s + atol}{S <= s + atol}. \eqn{S} is the exact sum of the items'
    scores, compared exactly.}
  \item{method}{\code{"merge"} merges equal sums level by level: where the
    sums lie on a lattice, as dense arrays over it (\eqn{n^2/2} steps for
    a Poisson-binomial of \eqn{n} trials), elsewhere as sorted sums.
    \code{"meet"} merges the lower and the upper levels apart and meets
    them at each threshold, for tables off a lattice whose sums rarely
    repeat. \code{"auto"} chooses between them, the same way on every
    machine. The walk of level tables does not sum score tables.}
  \item{atol}{sums within \code{atol} of the threshold count as reaching
    it: a single finite number, at least 0.}
  \item{log}{\code{TRUE} for the natural logarithms of the sums (of the
    weights, for \code{distribution}), \code{-Inf} for 0.}
  \item{threads}{the number of threads to work on; \code{NULL} for every
    core this process may run on. The bits are the same for every
    number.}
  \item{progress}{whether to draw a text progress bar while the work
    lasts.}
  \item{cluster}{\code{NULL} to sum in this session, or a cluster of the
    \pkg{parallel} package, as for \code{\link{prodsum}}: merge runs as one
    batch on one worker, meet as a batch of thresholds on each, every
    worker gets the table with its first batch and makes it again, checked
    by its digest, and the sums have the same bits as here. \code{threads}
    are then those of each worker.}
  \item{memory_limit}{\code{NULL}, or the most bytes that the merged sums
    may take at a level, as for \code{\link{prodsum}}.}
  \item{\dots}{nothing more: an argument not named above is refused
    (\code{print} ignores it).}
}
\details{
  Every weight product and sum is rounded as binary64 would round it
  with an exponent of unbounded range, so that no weight overflows or
  underflows on the way; the source tree's docs/cxx.md (\dQuote{Score
  tables}) states the error bound. Sums that doubles do not hold (beyond
  the largest, or below the normal range) warn with a condition of class
  \code{tarvolo_precision_warning} unless asked for with \code{log =
  TRUE}.

  Items are refused with an error of class \code{tarvolo_input_error}
  that names the argument, the level and the item, counted from 1: a
  score that is \code{NA}, \code{NaN} or infinite, a weight that is
  \code{NA}, \code{NaN}, infinite or negative, levels whose scores and
  weights differ in number, or no levels at all. Refusals of the options
  (\code{atol} negative or infinite, say) are of the same class.

  The table is held by the C++ layer behind an external pointer beside
  the lists it was made from; one whose lists were changed since is
  refused. Saved and restored, or sent to another process, it is made
  again from its lists at its first use.
}
\value{
  \code{score_table}: a list of class \code{tarvolo_score_table}.
  \code{prodsum}: a double vector of the thresholds' shape (their
  logarithms with \code{log = TRUE}). \code{chosen_method}:
  \code{"merge"} or \code{"meet"}. \code{distribution}: a distribution
  object (\code{\link{ddist}}: a data frame of class
  \code{tarvolo_distribution}) with columns \code{score}, every sum that
  a combination of positive weight gives, ascending and each once (the
  nearest double to the exact sum, whose exact parts it keeps), and
  \code{weight}, its summed weight (or its logarithm); \code{ddist},
  \code{pdist} and \code{qdist} read it as \code{dbinom},
  \code{pbinom} and \code{qbinom} read theirs.
}
\seealso{
  \code{\link{level_table}} for products of values in place of sums of
  scores; \code{\link{prodsum_bounds}} for certified bounds of the tails.
}
\examples{
# Twenty dice: 101 sums, their counts exact.
dice <- score_table(rep(list(1:6), 20), rep(list(rep(1 / 6, 6)), 20))
d <- distribution(dice, progress = FALSE)
nrow(d)
prodsum(dice, 70, tail = "upper", method = "merge", progress = FALSE)
pdist(69, d, lower.tail = FALSE)

# A Poisson-binomial tail.
p <- c(0.1, 0.5, 0.9, 0.3)
trials <- score_table(rep(list(0:1), 4), lapply(p, function(q) c(1 - q, q)))
prodsum(trials, 0:4, tail = "upper", method = "merge", progress = FALSE)

# P(K = 10^4) of 10^4 trials at p = 0.01, about 1e-20000, as a logarithm.
n <- 10000
b <- score_table(rep(list(0:1), n), rep(list(c(0.99, 0.01)), n))
prodsum(b, n, tail = "upper", method = "merge", log = TRUE, progress = FALSE)
dbinom(n, n, 0.01, log = TRUE)
}
