% The library's raw routines, prodrecfunction and recfun, on arrays as given.
\name{prodrecfunction}
\alias{prodrecfunction}
\alias{recfun}
\title{The Library's Raw Routines}
\description{
  The pruned walk of the library on a level table's arrays exactly as
  given: neither sorted nor bounded, and \code{NA}, \code{NaN} and
  infinities welcome. \code{prodrecfunction} walks from the first level;
  \code{recfun} walks from any level with given products and offsets.
}
\usage{
prodrecfunction(threshold, values, weights, counts, bounds)

recfun(level, valueprod, weightprod, threshold, values, weights, counts,
       offsets, bounds)
}
\arguments{
  \item{threshold}{a single number.}
  \item{values, weights}{double vectors: the items of all levels, the
    items of level \eqn{l} at the positions that \code{offsets} (or, for
    \code{prodrecfunction}, the running totals of \code{counts}) give.}
  \item{counts}{an integer vector with the number of items of each level;
    its length is the number of levels. A count of 0 or less gives 0 for
    every walk that reaches its level. Doubles that are whole numbers are
    taken too.}
  \item{bounds}{a double vector with a bound factor per level: entry
    \eqn{l} (\eqn{l > 1}) multiplies the value product in the test at level
    \eqn{l - 1}; the first entry is never read, and none is read when there
    is one level.}
  \item{level}{the level to start at, counted from 1.}
  \item{valueprod, weightprod}{single numbers: the value and weight
    products of the items chosen at the levels before \code{level}.}
  \item{offsets}{an integer vector with an entry per level: the 0-based
    position of each level's first item in \code{values} and
    \code{weights}, as the library takes it (levels need not be
    consecutive).}
}
\details{
  At each level the walk scans the items in order and stops at the first
  whose value product, times the bound factor of the levels below (at the
  last level, alone), fails the single-precision test against the
  threshold; each passing item below the last level opens the walk of the
  next level, and at the last level each passing item adds its weight
  product. Each level's sum starts at +0 and is added to its parent's
  whole.

  Before a routine runs, the lengths of \code{values}, \code{weights},
  \code{bounds} and \code{offsets} are checked against the counts and
  offsets of every level the walk can reach, so that no call reads outside
  a vector: an error names the argument and the level, counted from 1.

  These routines do not sort, bound or check the items; a table from
  \code{\link{level_table}} has arrays for which they give the sum over
  exactly the qualifying combinations, the same bits as
  \code{\link{prodsum}}.
}
\value{
  A single double: the sum of the walk.
}
\seealso{\code{\link{level_table}} and \code{\link{prodsum}} for tables
  built from items.}
\examples{
values <- c(3, 2, 2, 1, 4, 1)
weights <- c(0.5, 0.5, 0.5, 0.5, 0.25, 0.75)
counts <- c(2L, 2L, 2L)
bounds <- c(0, 8, 4)
prodrecfunction(10, values, weights, counts, bounds)   # 0.1875

# The walk below the first item of level 1 (value 3, weight 0.5).
recfun(2, 3, 0.5, 10, values, weights, counts, offsets = c(0L, 2L, 4L), bounds)

# Taken as given: an unsorted level stops at its first failing item.
prodrecfunction(2, c(1, 5, 3), c(0.5, 0.25, 0.125), 3L, numeric(0))

# Lengths are checked before the walk.
try(prodrecfunction(10, values[1:5], weights, counts, bounds))
}
