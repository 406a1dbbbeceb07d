# Product sums of a level table on every core, by the automatic choice, the walk, meet in the middle or merge, over either tail and comparison, with a progress bar, R's interrupts and the layer's warnings.

# prodsum(), chosen_method() and distribution() dispatch on the table:
# level tables (tarvolo_table) here, score tables (tarvolo_score_table) in
# R/scores.R; anything else is refused as no table.
prodsum <- function(table, threshold, ...) UseMethod("prodsum")

prodsum.default <- function(table, threshold, ...) as_table(table)

prodsum.tarvolo_table <- function(table, threshold, threads = NULL, progress = interactive(),
                                  method = c("auto", "walk", "meet", "merge"), cluster = NULL,
                                  memory_limit = NULL, tail = c("upper", "lower"),
                                  comparison = c("exact", "single"), ...) {
    no_more_arguments(...)
    table <- as_table(table)
    shape <- shape_of(threshold)
    threshold <- as_doubles(threshold, "threshold")
    threads <- as_threads(threads)
    progress <- as_flag(progress, "progress")
    method <- as_choice(method, "method", eval(formals(prodsum.tarvolo_table)$method))
    tail <- as_choice(tail, "tail", eval(formals(prodsum.tarvolo_table)$tail))
    # Left out, the comparison is the layer's default for a built table.
    comparison <- if (missing(comparison)) "default" else
        as_choice(comparison, "comparison", eval(formals(prodsum.tarvolo_table)$comparison))
    memory_limit <- as_memory_limit(memory_limit, method)
    bar <- progress_bar(progress)
    on.exit(bar$close())
    sums <- if (!is.null(cluster)) {
        prodsum_on_cluster(cluster, table, threshold, threads, bar$report, method, memory_limit, tail, comparison)
    } else {
        .Call(C_prodsum, table, threshold, method, tail, comparison, threads, memory_limit, bar$report)
    }
    # The bar's line ends before any warning is shown.
    bar$close()
    # The layer's warnings come back with the sums, and are R's warnings
    # only now, once no native frame is left that a warning turned into an
    # error (options(warn = 2)) could unwind.
    sums <- issue_warnings(sums)
    attributes(sums) <- shape
    sums
}

# The method that prodsum() with these arguments sums by: the method
# itself, or for "auto" the one the layer's estimates choose, the same on
# every machine.
chosen_method <- function(table, threshold, ...) UseMethod("chosen_method")

chosen_method.default <- function(table, threshold, ...) as_table(table)

chosen_method.tarvolo_table <- function(table, threshold, method = "auto", tail = c("upper", "lower"),
                                        comparison = c("exact", "single"), memory_limit = NULL, ...) {
    no_more_arguments(...)
    table <- as_table(table)
    threshold <- as_doubles(threshold, "threshold")
    method <- as_choice(method, "method", eval(formals(prodsum.tarvolo_table)$method))
    tail <- as_choice(tail, "tail", eval(formals(prodsum.tarvolo_table)$tail))
    comparison <- if (missing(comparison)) "default" else
        as_choice(comparison, "comparison", eval(formals(prodsum.tarvolo_table)$comparison))
    memory_limit <- as_memory_limit(memory_limit, method)
    .Call(C_chosen_method, table, threshold, method, tail, comparison, memory_limit)
}

# The attributes of the thresholds that the sums keep, as pnorm keeps them.
shape_of <- function(x) {
    kept <- attributes(x)[c("dim", "dimnames", "names")]
    kept[!vapply(kept, is.null, FALSE)]
}

# Issues the warnings that the native routines return as the attribute
# "warnings" of a result (a character vector named by their kinds), each
# as a condition of class tarvolo_<kind>_warning, and gives the result
# without them.
issue_warnings <- function(x) {
    messages <- attr(x, "warnings", exact = TRUE)
    attr(x, "warnings") <- NULL
    for (k in seq_along(messages)) {
        kind <- names(messages)[k]
        warning(structure(class = c(paste0("tarvolo_", kind, "_warning"), "tarvolo_warning",
                                    "warning", "condition"),
                          list(message = messages[[k]], call = NULL)))
    }
    x
}

# The progress bar of a call: report(done, total) is called on this
# thread about every 0.1 s of the work and once at its end (on a cluster,
# as each batch comes back).  It draws nothing while the total is not
# known yet (0, as while a meet is planned), nor for work that ends before
# its first report; the bar shows the share done, so that a total that
# changes on the way (planned anew) keeps it within its bounds.
progress_bar <- function(progress) {
    bar <- NULL
    report <- function(done, total) {
        if (!(total > 0))
            return(invisible(NULL))
        if (is.null(bar)) {
            if (done >= total)
                return(invisible(NULL))
            bar <<- txtProgressBar(max = 1, style = 3)
        }
        setTxtProgressBar(bar, min(done / total, 1))
    }
    list(report = if (progress) report,
         close = function() {
             if (!is.null(bar))
                 close(bar)
             bar <<- NULL
         })
}
