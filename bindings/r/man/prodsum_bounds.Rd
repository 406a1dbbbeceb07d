% prodsum_bounds: certified lower and upper bounds of a level table's exact sums, for tables that no exact method reaches.
\name{prodsum_bounds}
\alias{prodsum_bounds}
\title{Certified Bounds of Product Sums}
\description{
  For each threshold, a lower and an upper bound of the exact sum of the
  exact weight products of the combinations of the event (\code{tail},
  \code{comparison}), refined until they lie within \code{rtol} of each
  other.
}
\usage{
prodsum_bounds(table, threshold, rtol = 1e-6, tail = c("upper", "lower"),
               comparison = c("exact", "single"), threads = NULL,
               progress = interactive(), memory_limit = NULL)
}
\arguments{
  \item{table}{a level table made by \code{\link{level_table}}, its
    weights finite and not negative.}
  \item{threshold}{a numeric vector of thresholds. \code{NA} and
    \code{NaN} give rows of \code{NA} and \code{NaN}.}
  \item{rtol}{the relative gap between the bounds to refine to, a number
    between 0 and 1.}
  \item{tail, comparison}{the event, as for \code{\link{prodsum}}.}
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
  with class \code{"tarvolo_precision_warning"}. Tables with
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
}
