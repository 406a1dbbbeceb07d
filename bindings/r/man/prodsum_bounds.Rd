% prodsum_bounds: certified lower and upper bounds of a level or score table's exact sums, for tables that no exact method reaches.
\name{prodsum_bounds}
\alias{prodsum_bounds}
\alias{prodsum_bounds.tarvolo_table}
\alias{prodsum_bounds.tarvolo_score_table}
\title{Certified Bounds of Product Sums}
\description{
  For each threshold, a lower and an upper bound of the exact sum of the
  exact weight products of the combinations of the event (\code{tail},
  \code{comparison}), refined until they lie within \code{rtol} of each
  other.
}
\usage{
prodsum_bounds(table, threshold, ...)

\method{prodsum_bounds}{tarvolo_table}(table, threshold, rtol = 1e-6,
               tail = c("upper", "lower"), comparison = c("exact", "single"),
               threads = NULL, progress = interactive(), memory_limit = NULL, ...)

\method{prodsum_bounds}{tarvolo_score_table}(table, threshold, rtol = 1e-6,
               tail = c("upper", "lower"), atol = 0, log = FALSE, threads = NULL,
               progress = interactive(), memory_limit = NULL, ...)
}
\arguments{
  \item{table}{a level table made by \code{\link{level_table}}, its
    weights finite and not negative, or a score table made by
    \code{\link{score_table}}.}
  \item{threshold}{a numeric vector of thresholds. \code{NA} and
    \code{NaN} give rows of \code{NA} and \code{NaN}.}
  \item{rtol}{the relative gap between the bounds to refine to, a number
    between 0 and 1.}
  \item{tail, comparison}{the event, as for \code{\link{prodsum}}; a
    score table's sums are compared exactly, \code{S >= s - atol}
    (\code{"upper"}) or \code{S <= s + atol} (\code{"lower"}).}
  \item{atol}{for score tables: sums within \code{atol} of the threshold
    count as reaching it; finite and at least 0.}
  \item{log}{for score tables: \code{TRUE} gives the natural logarithms
    of the bounds, rounded outwards (\code{-Inf} for 0), so that tails
    far below \code{1e-308} are bracketed; \code{converged} then says
    the bounds themselves lie within \code{rtol}.}
  \item{...}{for the methods, nothing more: other arguments are
    refused.}
  \item{threads}{the number of threads to use; \code{NULL} for every
    core this process may run on, and no more than those are started.}
  \item{progress}{whether to draw a text progress bar.}
  \item{memory_limit}{\code{NULL} (1 GiB), or the most bytes that the
    refinement's grid may take.}
}
\details{
  Each level's logarithms of values are rounded down onto a grid for one
  bound and up for the other, the levels' weights convolved on it, and
  the grid halved until \code{upper - lower <= rtol * upper} for every
  threshold, or until the memory limit or the finest grid stops it. Every
  rounding of the arithmetic is accounted for, so that
  \code{lower <= S <= upper} holds for the exact sum \eqn{S}. The cost
  grows with the number of levels and the fineness of the grid, not with
  the combinations: tables of thousands of levels are bounded where no
  exact method reaches. The bounds are the same on every machine and
  thread count.

  Where a limit stops the refinement before \code{rtol} is reached,
  \code{converged} is \code{FALSE} for those thresholds and a warning of
  class \code{"tarvolo_convergence_warning"} (and
  \code{"tarvolo_warning"}) says so, once the work is done.
  \code{converged} means finite bounds within \code{rtol}: a sum beyond
  the largest double has \code{upper = Inf}, is never converged, and warns
  with class \code{"tarvolo_precision_warning"}.

  For a score table the grid is one of each level's exact offsets from
  its least score, scaled by a power of two: scores of any magnitude and
  sign. Sums that lie closer to the threshold than the finest grid the
  memory allows (for a score table such as \code{0.1 + 0.2} beside
  \code{0.3}, 2^-55 apart) stay between the bounds, and a sum below about
  2^-1400 of the total of all weight products may too, with a
  convergence warning either way; the bounds hold. Tables with
  negative, infinite or \code{NaN} weights, and tables changed after
  \code{level_table} made them, are refused.
}
\value{
  A data frame with a row per threshold and columns \code{threshold},
  \code{lower}, \code{upper} and \code{converged} (logical, \code{NA} for
  \code{NA} and \code{NaN} thresholds); named thresholds name the rows.
}
\seealso{\code{\link{prodsum}}, \code{\link{combine_pvalues}}.}
\examples{
# A binomial tail of 200 trials, P(at least 80 successes), bracketed.
trials <- level_table(rep(list(c(2, 1)), 200), rep(list(c(0.3, 0.7)), 200))
b <- prodsum_bounds(trials, c(k80 = 2^80, missing = NA), progress = FALSE)
b
exact <- pbinom(79, 200, 0.3, lower.tail = FALSE)
b$lower[1] <= exact && exact <= b$upper[1]

# A binomial tail of a score table of 2000 trials, in logarithms:
# about 1e-375, below the doubles' range.
coins <- score_table(rep(list(0:1), 2000), rep(list(c(0.7, 0.3)), 2000))
prodsum_bounds(coins, 1500, tail = "upper", log = TRUE, progress = FALSE)
pbinom(1499, 2000, 0.3, lower.tail = FALSE, log.p = TRUE)
}
