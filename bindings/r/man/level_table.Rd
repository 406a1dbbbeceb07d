% The level table: building one from lists of items, and its print and summary methods.
\name{level_table}
\alias{level_table}
\alias{tarvolo_table}
\alias{print.tarvolo_table}
\alias{summary.tarvolo_table}
\alias{print.summary.tarvolo_table}
\title{Level Tables Built from Items}
\description{
  Builds a level table from a list of values and a list of weights, one
  numeric vector per level. Each level is sorted by non-increasing value
  (equal values keep their order, weights move with their values) and
  every level gets a bound factor large enough that \code{\link{prodsum}}
  sums exactly the combinations whose value product passes the threshold.
}
\usage{
level_table(values, weights)

\method{print}{tarvolo_table}(x, \dots)
\method{summary}{tarvolo_table}(object, \dots)
\method{print}{summary.tarvolo_table}(x, \dots)
}
\arguments{
  \item{values}{a list with a numeric vector per level: the items' values,
    finite and not negative, in any order. A level may have no items; the
    sum is then 0.}
  \item{weights}{a list of the same length: the items' weights, one per
    value. Weights may be any doubles, \code{NA}, \code{NaN} and
    infinities included; they are carried into the sums by ordinary
    arithmetic.}
  \item{x, object}{a level table, or its summary.}
  \item{\dots}{passed on by the \code{print} method of the summary to
    \code{print.data.frame}; otherwise unused.}
}
\details{
  By default \code{\link{prodsum}} compares a combination's exact value
  product with the threshold. With \code{comparison = "single"}, and in
  \code{\link{prodrecfunction}}, the value product is formed level by
  level from 1, each product rounded to binary64, and passes when,
  rounded to single precision, it is at least the threshold rounded to
  single precision; the bounds are made for that test.

  Items are refused with an error that names the argument, the level and
  the item, counted from 1 as R counts, and says what is wrong: a value
  that is \code{NA}, \code{NaN}, infinite or negative (\code{'values':
  level 2, item 3: the value is NA; ...}), levels whose values and weights
  differ in number (\code{'values' and 'weights': ...}), no levels at all,
  more items than 32-bit offsets can locate, or level maxima whose
  products are beyond the range of binary64.

  The table itself is held by the C++ layer behind an external pointer,
  so that no call builds it again; its arrays are kept beside it for R
  code to read. A table is not changed: one whose arrays were changed
  since \code{level_table} made it is refused by every function that sums
  it, saying what to do. It can be saved and restored, or sent to another
  process, like any R object: the pointer arrives empty, and the table is
  made again from its arrays at its first use, once, refused unless they
  are those of the table they left as (its digest, a SHA-256 of the
  arrays, is their identity and checksum).
}
\value{
  \code{level_table} gives an object of class \code{"tarvolo_table"}: a
  list with \code{counts} (an integer vector, the items of each level),
  \code{values} and \code{weights} (the items of all levels one after
  another, each level sorted), \code{bounds} (the bound factor of each
  level and those after it; the first is never used), \code{digest}
  (64 hex digits, the same for equal tables on every machine and in
  Python) and \code{pointer}, the external pointer to the layer's table.

  \code{print} shows the numbers of levels and items and the items per
  level, and returns \code{x} invisibly. \code{summary} gives an object of
  class \code{"summary.tarvolo_table"}: a list with \code{levels},
  \code{items}, \code{counts} and \code{per_level}, a data frame with each
  level's items, largest and smallest value and bound factor.
}
\seealso{\code{\link{prodsum}} to compute sums of the table.}
\examples{
t <- level_table(values = list(c(2, 3), c(1, 2), c(4, 1)),
                 weights = list(c(0.5, 0.5), c(0.5, 0.5), c(0.25, 0.75)))
t
summary(t)
t$values  # each level sorted: 3 2 | 2 1 | 4 1

# Refusals name the argument, and the level and the item counted from 1.
try(level_table(list(1, c(2, NA)), list(1, c(1, 1))))
}
