% chosen_method: the method that prodsum sums a table by, "auto" resolved as the library's estimates choose it.
\name{chosen_method}
\alias{chosen_method}
\alias{chosen_method.tarvolo_table}
\title{The Method prodsum Sums By}
\description{
  The method, \code{"walk"}, \code{"meet"} or \code{"merge"}, that
  \code{\link{prodsum}} with the same arguments sums by: the method asked
  for, or for \code{method = "auto"} the one that the library's cost
  estimates choose.
}
\usage{
chosen_method(table, threshold, ...)

\method{chosen_method}{tarvolo_table}(table, threshold, method = "auto",
              tail = c("upper", "lower"), comparison = c("exact", "single"),
              memory_limit = NULL, ...)
}
\arguments{
  \item{table}{a level table made by \code{\link{level_table}}.}
  \item{threshold}{a numeric vector of thresholds, as for \code{prodsum}.}
  \item{method}{one of \code{"walk"}, \code{"meet"}, \code{"merge"} and
    \code{"auto"}, as for \code{prodsum}.}
  \item{tail, comparison}{the event summed, as for \code{prodsum}.}
  \item{memory_limit}{as for \code{prodsum}.}
  \item{...}{nothing more: an argument not named above is refused.}
}
\details{
  The choice is deterministic: it depends on the table, the thresholds
  and the arguments alone, not on the machine, its load or its number of
  cores, so that \code{prodsum(method = "auto")} gives the same sums
  everywhere. Only methods that answer the event are chosen: the walk
  answers the upper tail by the single-precision test alone. A method
  that cannot answer the event asked for is refused, as \code{prodsum}
  refuses it.
}
\value{
  A character string: \code{"walk"}, \code{"meet"} or \code{"merge"}.
}
\seealso{\code{\link{prodsum}}.}
\examples{
trials <- level_table(rep(list(c(2, 1)), 20), rep(list(c(0.5, 0.5)), 20))
chosen_method(trials, 2^10)
chosen_method(trials, 2^10, tail = "lower")
chosen_method(trials, 2^10, comparison = "single")
chosen_method(trials, 2^10, method = "walk", comparison = "single")
identical(prodsum(trials, 2^10, method = "auto", tail = "lower"),
          prodsum(trials, 2^10, method = chosen_method(trials, 2^10, tail = "lower"),
                  tail = "lower"))
}
