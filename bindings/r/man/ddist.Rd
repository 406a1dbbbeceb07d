% Distribution objects: ddist, pdist and qdist of a level or score table's distribution, as dbinom, pbinom and qbinom, with its mean, print and summary.
\name{ddist}
\alias{ddist}
\alias{pdist}
\alias{qdist}
\alias{tarvolo_distribution}
\alias{mean.tarvolo_distribution}
\alias{summary.tarvolo_distribution}
\alias{print.tarvolo_distribution}
\alias{print.summary.tarvolo_distribution}
\title{Probabilities, Tails and Quantiles of a Table's Distribution}
\description{
  The distribution that \code{\link{distribution}} gives of a level
  table's product or of a score table's sum, read as a discrete random
  variable \eqn{X}: \code{ddist} its probabilities, \code{pdist} its
  distribution function and \code{qdist} its quantiles, with the
  arguments and definitions of \code{\link{dbinom}},
  \code{\link{pbinom}} and \code{\link{qbinom}}, relative to the weights'
  total.
}
\usage{
ddist(x, dist, log = FALSE)
pdist(q, dist, lower.tail = TRUE, log.p = FALSE)
qdist(p, dist, lower.tail = TRUE, log.p = FALSE)

\method{mean}{tarvolo_distribution}(x, ...)
\method{summary}{tarvolo_distribution}(object, ...)
\method{print}{tarvolo_distribution}(x, ...)
\method{print}{summary.tarvolo_distribution}(x, ...)
}
\arguments{
  \item{x, q}{a numeric vector of points (for \code{mean} and
    \code{print}: the distribution).}
  \item{p}{a numeric vector of probabilities.}
  \item{dist, object}{a distribution made by \code{\link{distribution}}.}
  \item{log, log.p}{whether probabilities are given or wanted as their
    natural logarithms.}
  \item{lower.tail}{\code{TRUE} for \eqn{P(X \le x)}, \code{FALSE} for
    \eqn{P(X > x)}.}
  \item{...}{passed on to \code{print} of the data frame's first rows.}
}
\details{
  A distribution object is the data frame \code{distribution} gave
  before (its points in the column \code{product} or \code{score},
  ascending, their weights in \code{weight}, as the table's layer gave
  them: logarithms where \code{distribution(log = TRUE)}), of class
  \code{c("tarvolo_distribution", "data.frame")}. The weights are any
  numbers not negative: every probability is relative to their total,
  \code{summary(dist)$total}, so that \code{ddist(x, dist)} is the weight
  at \code{x} over the total. Where the total is 0 or infinite no
  probability exists: every result is \code{NaN}, with a warning of
  class \code{tarvolo_precision_warning}. A score table's distribution
  keeps its exact sums as the attributes \code{parts_first} and
  \code{parts}: sum \code{i} is
  \code{parts[(parts_first[i] + 1):parts_first[i + 1]]} added up
  exactly, doubles decreasing in magnitude, the first the nearest double
  in \code{score}.

  \code{ddist(x)} is \eqn{P(X = x)}, 0 off the points;
  \code{pdist(q)} is \eqn{P(X \le q)}, or \eqn{P(X > q)} with
  \code{lower.tail = FALSE}; \code{qdist(p)} is the least point \eqn{x}
  with \eqn{P(X \le x) \ge p}, or with \eqn{P(X > x) \le p} with
  \code{lower.tail = FALSE}: \code{p} of 0 and 1 give the least and the
  greatest point, as \code{qbinom} gives them, and \code{p} outside
  [0, 1] \code{NaN} with a warning. \code{NA} in, \code{NA} out
  (\code{NaN} for \code{NaN}); names and dimensions are kept. A score
  table's point is compared exactly: its sum, not its nearest double, is
  or is not at most \code{q}.

  Each tail is the layer's (\code{distribution_tails}), summed from its
  small side, \eqn{P(X \le x)} from the least point and \eqn{P(X > x)}
  from the greatest, with an exponent of its own, so that a tail is
  accurate where it is tiny: within about \eqn{(k + n) 2^{-53}}
  relatively for a tail of \eqn{k} of the \eqn{n} points, and with
  \code{log.p = TRUE} far below \code{1e-308}. \code{mean} and the
  \code{summary}'s \code{mean}, \code{var} and \code{sd} are sums of
  exact products, the mean within 3 units of \eqn{2^{-53}} relatively
  and the variance within 6 beside the square of the mean's error (the
  source tree's docs/cxx.md, "Distributions as probabilities").
}
\value{
  \code{ddist}, \code{pdist}, \code{qdist}: a double vector of the shape
  of \code{x}, \code{q} or \code{p}. \code{mean}: a number.
  \code{summary}: a list of class \code{summary.tarvolo_distribution}
  with \code{points}, \code{total}, \code{log_total}, \code{smallest},
  \code{largest}, \code{mean}, \code{var} and \code{sd}.
}
\seealso{\code{\link{distribution}}, \code{\link{score_table}},
  \code{\link{dbinom}}.}
\examples{
# Binomial(30, 0.2) as a sum of scores: dbinom, pbinom and qbinom's values.
trials <- score_table(rep(list(0:1), 30), rep(list(c(0.8, 0.2)), 30))
d <- distribution(trials, progress = FALSE)
ddist(c(a = 0, b = 6), d)
pdist(10, d, lower.tail = FALSE)
qdist(c(0.05, 0.5, 0.95), d)
summary(d)

# A tail far below 1e-308: P(K <= 0) of 2000 fair coins, in logarithms.
coins <- score_table(rep(list(0:1), 2000), rep(list(c(0.5, 0.5)), 2000))
pdist(0, distribution(coins, log = TRUE, progress = FALSE), log.p = TRUE)
-2000 * log(2)
}
