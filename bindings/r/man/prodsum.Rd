% prodsum: the sums of a level table on every core, with a progress bar and interrupts.
\name{prodsum}
\alias{prodsum}
\title{Product Sums of a Level Table}
\description{
  For each threshold, the sum of the weight products of the combinations
  (one item from each level) whose value product passes the threshold in
  single precision.
}
\usage{
prodsum(table, threshold, threads = NULL, progress = interactive())
}
\arguments{
  \item{table}{a level table made by \code{\link{level_table}}.}
  \item{threshold}{a numeric vector of thresholds, one walk each.
    \code{NA} and \code{NaN} pass nothing; \code{-Inf} passes everything.}
  \item{threads}{the number of threads to walk on; \code{NULL} for every
    core. Walks too small to gain from threads run on the calling thread
    alone.}
  \item{progress}{whether to draw a text progress bar
    (\code{\link[utils]{txtProgressBar}}) while a walk lasts; a walk that
    ends within a tenth of a second draws none.}
}
\details{
  The walk is split into tasks that run on the threads; their results are
  added in the order of the walk on one thread, so every thread count
  gives the same bits as \code{\link{prodrecfunction}} on the table's
  arrays. The threads take the calling thread's rounding mode.

  About ten times a second the calling thread runs R's interrupt check
  and draws the progress bar. An interrupt (Ctrl-C) or a time limit set
  with \code{\link{setTimeLimit}} stops the walk within about a second:
  the threads finish the tasks they hold and end, and the interrupt or
  error goes on in R as it began, so \code{tryCatch(interrupt = )} and
  error handlers see it.
}
\value{
  A double vector with one sum per threshold.
}
\seealso{\code{\link{level_table}}, \code{\link{prodrecfunction}}.}
\examples{
t <- level_table(list(c(3, 2), c(2, 1), c(4, 1)),
                 list(c(0.5, 0.5), c(0.5, 0.5), c(0.25, 0.75)))
prodsum(t, 10)                 # 3*2*4, 3*1*4 and 2*2*4 pass: 0.1875
prodsum(t, c(0, 10, 20, NaN))
prodsum(t, 10, threads = 1)    # the same bits on any number of threads

# Six levels of ten items, every combination passing.
big <- level_table(rep(list(1:10), 6), rep(list(rep(0.1, 10)), 6))
prodsum(big, 1, threads = 2, progress = FALSE)
}
