# A table's whole distribution of products, and certified bounds of its sums where no exact method reaches.

product_distribution <- function(table, threads = NULL, progress = interactive(), memory_limit = NULL) {
    a <- table_arrays(table)
    threads <- as_threads(threads)
    progress <- as_flag(progress, "progress")
    memory_limit <- as_memory_limit(memory_limit)
    bar <- progress_bar(progress)
    on.exit(bar$close())
    d <- .Call(C_distribution, a, threads, memory_limit, bar$report)
    bar$close()
    data.frame(product = d$product, weight = d$weight)
}

prodsum_bounds <- function(table, threshold, rtol = 1e-6, tail = c("upper", "lower"),
                           comparison = c("exact", "single"), threads = NULL,
                           progress = interactive(), memory_limit = NULL) {
    a <- table_arrays(table)
    names <- if (is.null(dim(threshold))) names(threshold)
    threshold <- as_doubles(threshold, "threshold")
    rtol <- as_double1(rtol, "rtol")
    if (is.na(rtol) || !(rtol > 0 && rtol < 1))
        refuse("'rtol' must lie between 0 and 1 (both excluded), not %s", shown(rtol))
    tail <- as_choice(tail, "tail", eval(formals(prodsum_bounds)$tail))
    comparison <- as_choice(comparison, "comparison", eval(formals(prodsum_bounds)$comparison))
    threads <- as_threads(threads)
    progress <- as_flag(progress, "progress")
    memory_limit <- as_memory_limit(memory_limit)
    bar <- progress_bar(progress)
    on.exit(bar$close())
    b <- .Call(C_prodsum_bounds, a, threshold, rtol, tail, comparison, threads, memory_limit, bar$report)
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
