# Distribution objects of level and score tables: ddist, pdist and qdist as dbinom, pbinom and qbinom read them, relative to the weights' total, with the layer's tails.

# The data frame of a table's distribution (its points in the first column,
# "product" or "score", and "weight"), as the object of class
# tarvolo_distribution: the weights as given (their logarithms where log),
# a score table's exact sums as the attributes parts_first and parts.
new_distribution <- function(points, weights, point_name, log, parts_first = NULL, parts = NULL) {
    d <- data.frame(points, weight = weights)
    names(d)[1L] <- point_name
    attr(d, "log") <- log
    if (!is.null(parts_first)) {
        attr(d, "parts_first") <- parts_first
        attr(d, "parts") <- parts
    }
    class(d) <- c("tarvolo_distribution", "data.frame")
    d
}

as_distribution <- function(dist) {
    if (!inherits(dist, "tarvolo_distribution"))
        refuse("'dist' must be a distribution made by distribution(), not %s", describe(dist))
    dist
}

support_of <- function(dist) dist[[1L]]

# The layer's probabilities by point (list(total, log_total, pmf, cdf, sf,
# log_pmf, log_cdf, log_sf)), or NULL where the weights give none (no
# point, a total of 0 or infinity: the layer warns of the latter).
tails_of <- function(dist) {
    t <- issue_warnings(.Call(C_distribution_tails, dist$weight, as.integer(attr(dist, "log"))))
    if (length(dist$weight) == 0L || !(t$total > 0) || !is.finite(t$log_total)) NULL else t
}

# For each point, the sign of its exact sum less its double: 0 where the
# double is exact (every product of a level table).
rest_signs <- function(dist) {
    first <- attr(dist, "parts_first", exact = TRUE)
    n <- nrow(dist)
    if (is.null(first))
        return(integer(n))
    parts <- attr(dist, "parts", exact = TRUE)
    more <- diff(first) >= 2
    signs <- integer(n)
    signs[more] <- as.integer(sign(parts[first[-length(first)][more] + 2]))
    signs
}

# How many points are at most each x, their exact sums compared with x
# (points of one double are in their exact order: those below it or at it
# first), and the point equal to x, or 0: NA for NA or NaN.
points_at <- function(x, dist) {
    s <- support_of(dist)
    signs <- rest_signs(dist)
    lo <- findInterval(x, s, left.open = TRUE)  # points below x
    hi <- findInterval(x, s)                     # points at most x, as doubles
    above <- c(0L, cumsum(signs > 0))
    at_most <- hi - (above[hi + 1L] - above[lo + 1L])
    last <- pmax(at_most, 1L)
    equal <- ifelse(at_most > lo & is.finite(x) & signs[last] == 0L, at_most, 0L)
    list(at_most = at_most, equal = equal)
}

# The result for x: NA in, NA out (NaN for NaN), its dim, dimnames and names.
as_shaped <- function(out, x, shape) {
    missing <- is.na(x)
    out[missing] <- x[missing]
    attributes(out) <- shape
    out
}

ddist <- function(x, dist, log = FALSE) {
    dist <- as_distribution(dist)
    shape <- shape_of(x)
    x <- as_doubles(x, "x")
    log <- as_flag(log, "log")
    t <- tails_of(dist)
    if (is.null(t))
        return(as_shaped(rep(NaN, length(x)), x, shape))
    at <- points_at(x, dist)
    values <- if (log) t$log_pmf else t$pmf
    out <- rep(if (log) -Inf else 0, length(x))
    on <- !is.na(at$equal) & at$equal > 0L
    out[on] <- values[at$equal[on]]
    as_shaped(out, x, shape)
}

pdist <- function(q, dist, lower.tail = TRUE, log.p = FALSE) {
    dist <- as_distribution(dist)
    shape <- shape_of(q)
    q <- as_doubles(q, "q")
    lower.tail <- as_flag(lower.tail, "lower.tail")
    log.p <- as_flag(log.p, "log.p")
    t <- tails_of(dist)
    if (is.null(t))
        return(as_shaped(rep(NaN, length(q)), q, shape))
    at <- points_at(q, dist)$at_most
    values <- if (lower.tail) (if (log.p) t$log_cdf else t$cdf) else (if (log.p) t$log_sf else t$sf)
    none <- if (lower.tail) 0 else 1  # below every point
    out <- rep(if (log.p) log(none) else none, length(q))
    on <- !is.na(at) & at > 0L
    out[on] <- values[at[on]]
    as_shaped(out, q, shape)
}

qdist <- function(p, dist, lower.tail = TRUE, log.p = FALSE) {
    dist <- as_distribution(dist)
    shape <- shape_of(p)
    p <- as_doubles(p, "p")
    lower.tail <- as_flag(lower.tail, "lower.tail")
    log.p <- as_flag(log.p, "log.p")
    t <- tails_of(dist)
    if (is.null(t))
        return(as_shaped(rep(NaN, length(p)), p, shape))
    s <- support_of(dist)
    n <- length(s)
    # p as a probability's own scale: 0 and 1 (-Inf and 0 in logarithms)
    # are the least and the greatest point, as qbinom gives them.
    zero <- if (log.p) -Inf else 0
    one <- if (log.p) 0 else 1
    valid <- !is.na(p) & p >= zero & p <= one
    out <- rep(NaN, length(p))
    inside <- valid & p > zero & p < one
    # The least point whose lower tail reaches p, or whose upper tail falls
    # to p: tails made monotone for the search (the running extreme's first
    # crossing is the tail's own first crossing).
    if (lower.tail) {
        tail <- if (log.p) cummax(t$log_cdf) else t$cdf
        k <- findInterval(p[inside], tail, left.open = TRUE) + 1L
    } else {
        tail <- if (log.p) cummin(t$log_sf) else t$sf
        k <- findInterval(-p[inside], -tail, left.open = TRUE) + 1L
    }
    out[inside] <- s[pmin(k, n)]
    out[valid & p == zero] <- if (lower.tail) s[1L] else s[n]
    out[valid & p == one] <- if (lower.tail) s[n] else s[1L]
    if (any(!valid & !is.na(p)))
        warning("NaNs produced")
    as_shaped(out, p, shape)
}

moments_of <- function(dist) {
    .Call(C_distribution_moments, support_of(dist), dist$weight, as.integer(attr(dist, "log")))
}

mean.tarvolo_distribution <- function(x, ...) moments_of(x)[1L]

summary.tarvolo_distribution <- function(object, ...) {
    t <- issue_warnings(.Call(C_distribution_tails, object$weight, as.integer(attr(object, "log"))))
    m <- moments_of(object)
    s <- support_of(object)
    structure(list(points = length(s), what = names(object)[1L], log = attr(object, "log"),
                   total = t$total, log_total = t$log_total,
                   smallest = if (length(s)) s[1L] else NA_real_, largest = if (length(s)) s[length(s)] else NA_real_,
                   mean = m[1L], var = m[2L], sd = sqrt(m[2L])),
              class = "summary.tarvolo_distribution")
}

print.summary.tarvolo_distribution <- function(x, ...) {
    cat(sprintf("tarvolo distribution of %d %s%s", x$points, x$what, if (x$points == 1L) "" else "s"),
        if (x$points > 0L) sprintf(" in [%s, %s]", format(x$smallest), format(x$largest)), "\n", sep = "")
    cat("weights", if (x$log) " (as logarithms)", " add up to ", format(x$total),
        if (!is.finite(x$total) || x$total == 0) sprintf(" (log %s)", format(x$log_total)), "\n", sep = "")
    cat(sprintf("mean %s, variance %s, sd %s\n", format(x$mean), format(x$var), format(x$sd)))
    invisible(x)
}

print.tarvolo_distribution <- function(x, ...) {
    print(summary(x))
    shown <- utils::head(as.data.frame(x), 10L)
    attr(shown, "log") <- NULL
    attr(shown, "parts_first") <- NULL
    attr(shown, "parts") <- NULL
    print(shown, ...)
    if (nrow(x) > nrow(shown))
        cat(sprintf("... and %d more\n", nrow(x) - nrow(shown)))
    invisible(x)
}
