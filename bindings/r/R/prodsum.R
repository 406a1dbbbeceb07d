# Product sums of a level table on every core, by the walk or by meet in the middle, with a progress bar and R's interrupts.

prodsum <- function(table, threshold, threads = NULL, progress = interactive(),
                    method = c("walk", "meet"), cluster = NULL) {
    a <- table_arrays(table)
    threshold <- as_doubles(threshold, "threshold")
    threads <- as_threads(threads)
    if (!is.logical(progress) || length(progress) != 1L || is.na(progress))
        refuse("'progress' must be TRUE or FALSE, not %s", shown(progress))
    method <- as_method(method)
    bar <- NULL
    on.exit(if (!is.null(bar)) close(bar))
    # Called on this thread about every 0.1 s of the walk or meet and once
    # at its end (on a cluster, as each batch comes back); one that ends
    # before its first report draws no bar.
    report <- if (progress) function(done, total) {
        if (is.null(bar)) {
            if (done >= total)
                return(invisible(NULL))
            bar <<- txtProgressBar(max = total, style = 3)
        }
        setTxtProgressBar(bar, done)
    }
    if (!is.null(cluster)) {
        on_cluster <- if (method == "meet") meet_on_cluster else prodsum_on_cluster
        return(on_cluster(cluster, a, threshold, threads, report))
    }
    .Call(if (method == "meet") C_meet else C_prodsum, a$counts, a$values, a$weights, a$bounds,
          threshold, threads, report)
}
