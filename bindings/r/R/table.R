# Level tables built from lists of items, and what print and summary show of them.

level_table <- function(values, weights) {
    values <- as_levels(values, "values")
    weights <- as_levels(weights, "weights")
    table <- .Call(C_level_table, values, weights)
    class(table) <- "tarvolo_table"
    table
}

# The table as the native routines take it: a level table that
# level_table() made, which they hold behind its external pointer (and
# refuse where its arrays were changed since).
as_table <- function(table) {
    if (!inherits(table, "tarvolo_table"))
        refuse("'table' must be a level table made by level_table(), not %s: make one from the items with level_table(values, weights)",
               describe(table))
    table
}

# The table's arrays, for print and summary: counts an integer vector, the
# others double vectors, as level_table() makes them.
table_arrays <- function(table) {
    parts <- unclass(as_table(table))
    a <- lapply(c(counts = "counts", values = "values", weights = "weights", bounds = "bounds"),
                function(part) parts[[part]])
    for (part in names(a)) {
        kind <- if (part == "counts") "integer" else "double"
        if (typeof(a[[part]]) != kind)
            refuse("'table': its %s must be a%s %s vector, as level_table() makes them, not %s",
                   part, if (kind == "integer") "n" else "", kind, describe(a[[part]]))
    }
    a
}

print.tarvolo_table <- function(x, ...) {
    a <- table_arrays(x)
    cat(headline(a), "\n", sep = "")
    shown <- utils::head(a$counts, 20L)
    cat("items per level: ", paste(shown, collapse = " "),
        if (length(a$counts) > length(shown)) " ...", "\n", sep = "")
    invisible(x)
}

summary.tarvolo_table <- function(object, ...) {
    a <- table_arrays(object)
    first <- c(0L, cumsum(a$counts))
    level_range <- function(l, f) {
        if (a$counts[l] > 0L) f(a$values[first[l] + seq_len(a$counts[l])]) else NA_real_
    }
    levels <- seq_along(a$counts)
    structure(list(levels = length(a$counts), items = sum(a$counts), counts = a$counts,
                   per_level = data.frame(
                       level = levels,
                       items = a$counts,
                       largest = vapply(levels, level_range, 0, f = max),
                       smallest = vapply(levels, level_range, 0, f = min),
                       bound = a$bounds)),
              class = "summary.tarvolo_table")
}

print.summary.tarvolo_table <- function(x, ...) {
    cat(headline(x), "\n", sep = "")
    print(x$per_level, row.names = FALSE, ...)
    invisible(x)
}

headline <- function(x) {
    levels <- length(x$counts)
    items <- sum(x$counts)
    sprintf("tarvolo level table: %d level%s, %.0f item%s", levels, if (levels == 1L) "" else "s",
            items, if (items == 1) "" else "s")
}
