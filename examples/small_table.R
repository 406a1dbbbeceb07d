# Calls tarvolo from R through .C: prodrecfunction and cumsum.
args <- commandArgs(trailingOnly = TRUE)
dyn.load(if (length(args) > 0) args[1] else "libtarvolo.so.1")

r <- .C("prodrecfunction", result = double(1), threshold = 10,
        values = c(3, 2, 2, 1, 4, 1), weights = c(0.5, 0.5, 0.5, 0.5, 0.25, 0.75),
        nlevels = 3L, counts = c(2L, 2L, 2L), bounds = c(0, 8, 4))
o <- .C("cumsum", x = c(3L, 0L, 2L), n = 3L, out = integer(4))

cat("prodrecfunction:", r$result, " cumsum:", o$out, "\n")
stopifnot(r$result == 0.1875, identical(o$out, c(0L, 3L, 3L, 5L)))
