% distribution: every distinct product of a level table with the summed weight of the combinations that give it; product_distribution its old name.
\name{distribution}
\alias{distribution}
\alias{distribution.tarvolo_table}
\alias{product_distribution}
\title{The Whole Distribution of a Table's Product}
\description{
  Every distinct value product of a level table, ascending, with the sum
  of the weight products of the combinations that give it: for weights
  that are probabilities, the product's whole distribution.
}
\usage{
distribution(table, ...)

\method{distribution}{tarvolo_table}(table, threads = NULL, progress = interactive(),
             memory_limit = NULL, ...)

product_distribution(table, threads = NULL, progress = interactive(),
                     memory_limit = NULL)
}
\arguments{
  \item{table}{a level table made by \code{\link{level_table}}.}
  \item{threads}{the number of threads to use; \code{NULL} for every
    core this process may run on, and no more than those are started.}
  \item{progress}{whether to draw a text progress bar.}
  \item{memory_limit}{\code{NULL}, or the most bytes that the states of
    the merge may take, as for \code{prodsum(method = "merge")}.}
  \item{...}{nothing more: an argument not named above is refused.}
}
\details{
  The products are formed as the walk forms them, level by level from 1
  in binary64, and merged where equal (\code{-0} as \code{0}); the
  weights of each are added exactly and rounded once. The cost grows
  with the number of distinct partial products, so that tables of many
  equal products (dice, trials of two values) are cheap even with
  thousands of levels; where few products are equal it grows with the
  combinations, and a table whose states would pass the memory limit is
  refused with an error. The result is the same on every machine and
  thread count. \code{\link{pdist}} gives its distribution function,
  each tail summed from its small side, and each \code{prodsum} of the
  table is a sum of its weights.

  \code{distribution} has the name of Python's
  \code{LevelTable.distribution}. \code{product_distribution}, its name
  before, is deprecated: it warns (\code{\link{.Deprecated}}) and calls
  \code{distribution}.
}
\value{
  A distribution object (see \code{\link{ddist}}): a data frame of class
  \code{tarvolo_distribution} with columns \code{product} (ascending,
  distinct) and \code{weight}, a row per product, which
  \code{\link{ddist}}, \code{\link{pdist}} and \code{\link{qdist}}
  read as \code{dbinom}, \code{pbinom} and \code{qbinom} read theirs.
}
\seealso{\code{\link{ddist}}, \code{\link{prodsum}}, \code{\link{level_table}}.}
\examples{
# Three dice: the 56 products of 216 outcomes.
dice <- level_table(rep(list(1:6), 3), rep(list(rep(1/6, 6)), 3))
d <- distribution(dice, progress = FALSE)
nrow(d)
head(d)
sum(d$weight)
# P(product <= 12), from the distribution and by prodsum.
pdist(12, d)
prodsum(dice, 12, method = "merge", tail = "lower", progress = FALSE)
}
