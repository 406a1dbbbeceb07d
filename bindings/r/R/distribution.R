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
    new_distribution(d$product, d$weight, "product", FALSE)
}

# distribution()'s name before it had the one name of every host.
product_distribution <- function(table, threads = NULL, progress = interactive(), memory_limit = NULL) {
    .Deprecated("distribution", package = "tarvolo")
    distribution(table, threads = threads, progress = progress, memory_limit = memory_limit)
}

prodsum_bounds <- function(table, threshold, rtol = 1e-6, tail = c("upper", "lower"),
                           comparison = c("exact", "single"), threads = NULL,
                           progress = interactive(), memory_limit = NULL) {
    table <- as_table(table)
    names <- if (is.null(dim(threshold))) names(threshold)
    threshold <- as_doubles(threshold, "threshold")
    rtol <- as_double1(rtol, "rtol")
    tail <- as_choice(tail, "tail", eval(formals(prodsum_bounds)$tail))
    comparison <- as_choice(comparison, "comparison", eval(formals(prodsum_bounds)$comparison))
    threads <- as_threads(threads)
    progress <- as_flag(progress, "progress")
    memory_limit <- as_memory_limit(memory_limit)
    bar <- progress_bar(progress)
    on.exit(bar$close())
    b <- .Call(C_prodsum_bounds, table, threshold, rtol, tail, comparison, threads, memory_limit, bar$report)
    bar$close()
    b <- issue_warnings(b)
    # NA and NaN thresholds bound nothing: their rows are NA (NaN for NaN).
    missing <- is.na(threshold)
    b$lower[missing] <- threshold[missing]
    b$upper[missing] <- threshold[missing]
    b$converged[missing] <- NA
    data.frame(threshold = unname(threshold), lower = b$lower, upper = b$upper, converged = b$converged,
               row.names = if (!is.null(names) && !anyDuplicated(names)) names)
}
