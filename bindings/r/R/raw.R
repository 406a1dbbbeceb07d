# The library's raw routines on arrays as given, their extents checked before they run.

prodrecfunction <- function(threshold, values, weights, counts, bounds) {
    .Call(C_prodrecfunction, as_double1(threshold, "threshold"), as_doubles(values, "values"),
          as_doubles(weights, "weights"), as_int32(counts, "counts"), as_doubles(bounds, "bounds"))
}

# level counts from 1, as R counts; the module's levels count from 0.
recfun <- function(level, valueprod, weightprod, threshold, values, weights, counts, offsets,
                   bounds) {
    counts <- as_int32(counts, "counts")
    if (!is.numeric(level) || length(level) != 1L || is.na(level) || level != trunc(level))
        refuse("'level' must be a single whole number")
    # Levels below 1 do not exist in R's counting; the layer refuses those
    # past the last.
    if (level < 1 || level > 2147483648)
        refuse("level %.0f: not one of the table's %d levels", level, length(counts))
    .Call(C_recfun, as.integer(level - 1), as_double1(valueprod, "valueprod"),
          as_double1(weightprod, "weightprod"), as_double1(threshold, "threshold"),
          as_doubles(values, "values"), as_doubles(weights, "weights"), counts,
          as_int32(offsets, "offsets"), as_doubles(bounds, "bounds"))
}
