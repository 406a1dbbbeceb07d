% The package's overview page.
\name{tarvolo-package}
\alias{tarvolo-package}
\alias{tarvolo}
\docType{package}
\title{Threshold-Pruned Product Sums over Level Tables}
\description{
  A level table groups items into levels, each item with a value and a
  weight. For a threshold, the product sum is the sum, over the
  combinations that take one item from each level, of the product of their
  weights, counting only the combinations whose product of values reaches
  the threshold in single precision: each side is rounded to the nearest
  single-precision number and the value side must be at least the
  threshold (a \code{NaN} on either side fails). Every product and sum is
  one binary64 operation in a fixed order, so results are the same bit for
  bit wherever they are computed.

  \code{\link{level_table}} builds a table from lists of items, and
  \code{\link{prodsum}} computes its sums on every core, or on the workers
  of a \pkg{parallel} cluster, with a progress bar and R's interrupts;
  with \code{tail} and \code{comparison}, the sums over the products at
  most the threshold, or compared exactly, by meet in the middle or by
  merging equal products (\code{\link{chosen_method}} says which method
  \code{method = "auto"} takes). \code{\link{distribution}}
  gives the product's whole distribution, \code{\link{prodsum_bounds}}
  certified bounds of sums that no exact method reaches, and
  \code{\link{pvalue_level}} and \code{\link{combine_pvalues}} combine
  discrete tests exactly by the product of their p-values.
  \code{\link{score_table}} builds a table of scores, whose sums'
  tails (\code{prodsum}) and distribution (\code{distribution}) are
  exact, with logarithms for tails far below \code{1e-308}, and whose
  tails \code{prodsum_bounds} brackets where no exact method reaches.
  \code{\link{prodrecfunction}} and \code{\link{recfun}} are the
  library's raw routines on arrays as given.
}
\examples{
t <- level_table(list(c(3, 2), c(2, 1), c(4, 1)),
                 list(c(0.5, 0.5), c(0.5, 0.5), c(0.25, 0.75)))
prodsum(t, 10)
}
\keyword{package}
