# Score tables built from lists of items: the distribution, tails and certified bounds of sums of independent discrete scores, the sums exact, with logarithms as dbinom's log = TRUE.

score_table <- function(scores, weights) {
    scores <- as_levels(scores, "scores")
    weights <- as_levels(weights, "weights")
    table <- .Call(C_score_table, scores, weights)
    class(table) <- "tarvolo_score_table"
    table
}

prodsum.tarvolo_score_table <- function(table, threshold, tail = c("upper", "lower"),
                                        method = c("auto", "merge", "meet"), atol = 0, log = FALSE,
                                        threads = NULL, progress = interactive(), memory_limit = NULL, ...) {
    no_more_arguments(...)
    shape <- shape_of(threshold)
    threshold <- as_doubles(threshold, "threshold")
    tail <- as_choice(tail, "tail", eval(formals(prodsum.tarvolo_score_table)$tail))
    method <- as_choice(method, "method", eval(formals(prodsum.tarvolo_score_table)$method))
    atol <- as_double1(atol, "atol")
    log <- as_flag(log, "log")
    threads <- as_threads(threads)
    progress <- as_flag(progress, "progress")
    memory_limit <- as_memory_limit(memory_limit, method)
    bar <- progress_bar(progress)
    on.exit(bar$close())
    sums <- .Call(C_score_prodsum, table, threshold, method, tail, atol, as.integer(log), threads,
                  memory_limit, bar$report)
    bar$close()
    sums <- issue_warnings(sums)
    # NA in, NA out (the layer, which knows no NA, gives NaN for both).
    sums[is.na(threshold) & !is.nan(threshold)] <- NA
    attributes(sums) <- shape
    sums
}

chosen_method.tarvolo_score_table <- function(table, threshold, method = "auto", tail = c("upper", "lower"),
                                              memory_limit = NULL, ...) {
    no_more_arguments(...)
    threshold <- as_doubles(threshold, "threshold")
    method <- as_choice(method, "method", eval(formals(prodsum.tarvolo_score_table)$method))
    tail <- as_choice(tail, "tail", eval(formals(prodsum.tarvolo_score_table)$tail))
    memory_limit <- as_memory_limit(memory_limit, method)
    .Call(C_score_chosen_method, table, threshold, method, tail, memory_limit)
}

prodsum_bounds.tarvolo_score_table <- function(table, threshold, rtol = 1e-6, tail = c("upper", "lower"),
                                               atol = 0, log = FALSE, threads = NULL, progress = interactive(),
                                               memory_limit = NULL, ...) {
    no_more_arguments(...)
    names <- if (is.null(dim(threshold))) names(threshold)
    threshold <- as_doubles(threshold, "threshold")
    rtol <- as_double1(rtol, "rtol")
    tail <- as_choice(tail, "tail", eval(formals(prodsum_bounds.tarvolo_score_table)$tail))
    atol <- as_double1(atol, "atol")
    log <- as_flag(log, "log")
    threads <- as_threads(threads)
    progress <- as_flag(progress, "progress")
    memory_limit <- as_memory_limit(memory_limit)
    bar <- progress_bar(progress)
    on.exit(bar$close())
    b <- .Call(C_score_prodsum_bounds, table, threshold, rtol, tail, atol, as.integer(log), threads, memory_limit,
               bar$report)
    bar$close()
    bounds_frame(issue_warnings(b), threshold, names)
}

distribution.tarvolo_score_table <- function(table, log = FALSE, threads = NULL, progress = interactive(),
                                             memory_limit = NULL, ...) {
    no_more_arguments(...)
    log <- as_flag(log, "log")
    threads <- as_threads(threads)
    progress <- as_flag(progress, "progress")
    memory_limit <- as_memory_limit(memory_limit)
    bar <- progress_bar(progress)
    on.exit(bar$close())
    d <- .Call(C_score_distribution, table, as.integer(log), threads, memory_limit, bar$report)
    bar$close()
    d <- issue_warnings(d)
    data.frame(score = d$score, weight = d$weight)
}

print.tarvolo_score_table <- function(x, ...) {
    levels <- length(x$scores)
    items <- sum(lengths(x$scores))
    cat(sprintf("tarvolo score table: %d level%s, %.0f item%s\n", levels, if (levels == 1L) "" else "s",
                items, if (items == 1) "" else "s"))
    invisible(x)
}
