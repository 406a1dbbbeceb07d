# A table's whole distribution of products, and certified bounds of its sums where no exact method reaches.

distribution <- function(table, ...) UseMethod("distribution")

distribution.default <- function(table, ...) as_table(table)

distribution.tarvolo_table <- function(table, threads = NULL, progress = interactive(), memory_limit = NULL,
                                       ...) {
    no_more_arguments(...)
    table <- as_table(table)
    threads <- as_threads(threads)
    progress <- as_flag(progress, "progress")
    memory_limit <- as_memory_limit(memory_limit)
    bar <- progress_bar(progress)
    on.exit(bar$close())
    d <- .Call(C_distribution, table, threads, memory_limit, bar$report)
    bar$close()
    data.frame(product = d$product, weight = d$weight)
}

# distribution()'s name before it had the one name of every host.
product_distribution <- function(table, threads = NULL, progress = interactive(), memory_limit = NULL) {
    .Deprecated("distribution", package = "tarvolo")
    distribution(table, threads = threads, progress = progress, memory_limit = memory_limit)
}

prodsum_bounds <- function(table, threshold, ...) UseMethod("prodsum_bounds")

prodsum_bounds.default <- function(table, threshold, ...) as_table(table)

prodsum_bounds.tarvolo_table <- function(table, threshold, rtol = 1e-6, tail = c("upper", "lower"),
                                         comparison = c("exact", "single"), threads = NULL,
                                         progress = interactive(), memory_limit = NULL, ...) {
    no_more_arguments(...)
    names <- if (is.null(dim(threshold))) names(threshold)
    threshold <- as_doubles(threshold, "threshold")
    rtol <- as_double1(rtol, "rtol")
    tail <- as_choice(tail, "tail", eval(formals(prodsum_bounds.tarvolo_table)$tail))
    comparison <- as_choice(comparison, "comparison", eval(formals(prodsum_bounds.tarvolo_table)$comparison))
    threads <- as_threads(threads)
    progress <- as_flag(progress, "progress")
    memory_limit <- as_memory_limit(memory_limit)
    bar <- progress_bar(progress)
    on.exit(bar$close())
    b <- .Call(C_prodsum_bounds, table, threshold, rtol, tail, comparison, threads, memory_limit, bar$report)
    bar$close()
    bounds_frame(issue_warnings(b), threshold, names)
}

# The bounds as prodsum_bounds() gives them: a row per threshold, named by
# the thresholds' names where they name them once each.  NA and NaN
# thresholds bound nothing: their rows are NA (NaN for NaN).
bounds_frame <- function(b, threshold, names) {
    missing <- is.na(threshold)
    b$lower[missing] <- threshold[missing]
    b$upper[missing] <- threshold[missing]
    b$converged[missing] <- NA
    data.frame(threshold = unname(threshold), lower = b$lower, upper = b$upper, converged = b$converged,
               row.names = if (!is.null(names) && !anyDuplicated(names)) names)
}
