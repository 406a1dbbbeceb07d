# References for the tests, written in R: every combination enumerated, the module's walk step by step, and the warnings a sum should give.

# binary64 to binary32 and back, rounding to nearest as a C cast does.
f32 <- function(x) readBin(writeBin(as.double(x), raw(), size = 4), "double", size = 4, n = length(x))

# The single-precision test: NaN on either side fails.
passes <- function(lhs, threshold) {
    ok <- f32(lhs) >= f32(threshold)
    !is.na(ok) & ok
}

# Left to right from +0.0, one binary64 addition at a time (base R's sum
# accumulates in extended precision).
add_up <- function(x) {
    total <- 0
    for (v in x) total <- total + v
    total
}

# The weight products of every combination (one item per level) whose value
# product, formed level by level from 1 in binary64, passes the test; a NaN
# threshold, which no combination passes, sums to itself (NA to NA).
brute_force <- function(values, weights, threshold) {
    grid <- as.matrix(expand.grid(lapply(values, seq_along)))
    vp <- rep(1, nrow(grid))
    wp <- rep(1, nrow(grid))
    for (l in seq_along(values)) {
        vp <- vp * values[[l]][grid[, l]]
        wp <- wp * weights[[l]][grid[, l]]
    }
    vapply(threshold, function(t) if (is.na(t)) t else add_up(wp[passes(vp, t)]), 0)
}

# Thresholds beyond binary32's normal range, 2^-126 to its largest
# finite value: there the single-precision test rounds products that the
# threshold separates alike, and a sum of a built table warns.
outside_binary32 <- function(threshold) {
    !is.na(threshold) & threshold > 0 & is.finite(threshold) &
        (threshold < 2^-126 | threshold > (2 - 2^-23) * 2^127)
}

# The value of expr, a sum of a built table at the thresholds, with its
# warnings checked and muffled: precision warnings where some threshold
# lies beyond binary32's normal range, and none otherwise.
sums_warned <- function(expr, thresholds) {
    kinds <- character(0)
    value <- withCallingHandlers(expr, warning = function(w) {
        kinds <<- c(kinds, class(w)[1L])
        invokeRestart("muffleWarning")
    })
    expect_identical(unique(kinds), if (any(outside_binary32(thresholds))) "tarvolo_precision_warning" else character(0),
                     label = "the classes of the warnings")
    value
}

# The conditions that expr signals, of class `class`, muffled, with its value.
conditions_of <- function(expr, class = "warning") {
    caught <- list()
    value <- withCallingHandlers(expr, condition = function(w) {
        if (inherits(w, class)) {
            caught[[length(caught) + 1L]] <<- w
            if (inherits(w, "warning"))
                invokeRestart("muffleWarning")
        }
    })
    list(value = value, conditions = caught)
}

# The module's recfun as the routine is described, level counted from 1
# and offsets from 0: each call scans its level's items in order up to the
# first that fails and adds its contributions from +0.0.
model_recfun <- function(level, valueprod, weightprod, threshold, values, weights, counts,
                         offsets, bounds) {
    count <- counts[level]
    if (is.na(count) || count <= 0L)
        return(0)
    last <- level == length(counts)
    total <- 0
    for (i in seq_len(count)) {
        k <- offsets[level] + i
        p <- valueprod * values[k]
        if (!passes(if (last) p else p * bounds[level + 1L], threshold))
            break
        w <- weights[k] * weightprod
        total <- total + if (last) w else
            model_recfun(level + 1L, p, w, threshold, values, weights, counts, offsets, bounds)
    }
    total
}

model_prodrecfunction <- function(threshold, values, weights, counts, bounds) {
    offsets <- c(0, cumsum(as.double(counts)))
    model_recfun(1L, 1, 1, threshold, values, weights, counts, offsets, bounds)
}

# Bit for bit: num.eq = FALSE tells -0 from +0 and one NaN from another.
expect_bits <- function(object, expected) {
    same <- identical(object, expected, num.eq = FALSE)
    expect(same, sprintf("%s differs from %s in its bits",
                         paste(format(object, digits = 17), collapse = " "),
                         paste(format(expected, digits = 17), collapse = " ")))
    invisible(object)
}

# Equal numbers, zeros of the same sign, and a NaN wherever the other has
# one, of whatever payload: NaN payloads follow operand order, which the
# reference need not share.
expect_same_numbers <- function(object, expected) {
    both_nan <- is.na(object) & is.na(expected)
    same <- length(object) == length(expected) &&
        all(both_nan | (!is.na(object) & !is.na(expected) & object == expected &
                        sign(1 / object) == sign(1 / expected)))
    expect(isTRUE(same), sprintf("%s is not %s", paste(format(object, digits = 17), collapse = " "),
                                 paste(format(expected, digits = 17), collapse = " ")))
    invisible(object)
}

# Random items: a list of values and of weights per level, unsorted, with
# ties and zeros; weights are small powers of two (and 0), so that every
# sum of their products is exact in any order.
random_items <- function(levels = sample(1:4, 1), most = 5,
                         value_pool = c(0, 0.25, 0.5, 1, 1, 1.5, 2, 3)) {
    counts <- sample(0:most, levels, replace = TRUE, prob = c(0.04, rep(0.96 / most, most)))
    draw <- function(n) {
        switch(sample(3, 1),
               sample(value_pool, n, replace = TRUE),
               round(runif(n, 0, 3), 1),
               runif(n, 0, 3))
    }
    list(values = lapply(counts, draw),
         weights = lapply(counts, function(n) sample(c(0, 0.125, 0.25, 0.5, 1, 2, -0.5, -1),
                                                     n, replace = TRUE)))
}

# Thresholds worth trying on items: specials, and values products take.
thresholds_for <- function(values) {
    products <- Reduce(function(p, v) as.vector(outer(p, v)), values, 1)
    some <- if (length(products)) products[sample.int(length(products), min(3, length(products)))]
    c(0, -1, -Inf, Inf, NaN, NA, 1e-300, 2^-149, 2^-150, some, some * (1 + 2^-30),
      some * (1 + 2^-22), some * (1 - 2^-22), runif(2, 0, 10))
}

# Raw arrays for the module's routines: counts of 0 or less among them,
# special values and bounds, and arrays that hold every item a walk from
# the first level reaches (and maybe a little more).
random_raw <- function() {
    special <- c(NaN, NA, Inf, -Inf, 0, -0, -2, 2^-170, 0.5, 1, 3, 2^130)
    levels <- sample(1:4, 1)
    counts <- sample(-1:4, levels, replace = TRUE, prob = c(0.05, 0.05, rep(0.9 / 4, 4)))
    reach <- if (any(counts <= 0)) which(counts <= 0)[1] - 1 else levels
    n <- sum(counts[seq_len(reach)]) + sample(0:2, 1)
    pick <- function(n, pool, p) ifelse(runif(n) < p, sample(pool, n, replace = TRUE), runif(n, 0, 3))
    list(values = pick(n, special, 0.2), weights = pick(n, c(NaN, Inf, -Inf, 2^53, -2^53, -1, 0), 0.1),
         counts = counts, bounds = pick(levels, c(Inf, NaN, 0, -1, 1e300), 0.2),
         threshold = sample(c(special, runif(3, 0, 10)), 1))
}

# The module built by CMake, for .C calls; its path comes from the
# environment, and the tests that need it are skipped without it.
module_path <- function() Sys.getenv("TARVOLO_MODULE")

skip_without_module <- function() {
    path <- module_path()
    skip_if(!nzchar(path) || !file.exists(path),
            "TARVOLO_MODULE does not name the module built by CMake")
    if (!is.loaded("prodrecfunction", PACKAGE = "libtarvolo"))
        dyn.load(path)
}

module_prodrecfunction <- function(threshold, values, weights, counts, bounds) {
    .C("prodrecfunction", result = double(1), as.double(threshold), as.double(values),
       as.double(weights), length(counts), as.integer(counts), as.double(bounds),
       NAOK = TRUE, PACKAGE = "libtarvolo")$result
}

module_cumsum <- function(x) {
    .C("cumsum", as.integer(x), length(x), out = integer(length(x) + 1L),
       NAOK = TRUE, PACKAGE = "libtarvolo")$out
}

# A walk of about 20^10 leaves: minutes on one core, hours at worst.
long_walk_table <- function() {
    level_table(rep(list(seq(1, 2, length.out = 20)), 10), rep(list(rep(0.5, 20)), 10))
}

thread_count_now <- function() length(list.files("/proc/self/task"))

# The threads of this process once those above `before` have had up to
# `seconds` to end: a thread that has been joined can still be listed in
# /proc a moment after its join has returned.
thread_count_settled <- function(before, seconds = 10) {
    deadline <- proc.time()[["elapsed"]] + seconds
    repeat {
        now <- thread_count_now()
        if (now <= before || proc.time()[["elapsed"]] > deadline)
            return(now)
        Sys.sleep(0.01)
    }
}

# Whether this process catches SIGINT (bit 1 of SigCgt, for signal 2).
# R installs its handler at start-up even where it starts with SIGINT
# ignored, as in the background of a non-interactive shell.
catches_sigint <- function() {
    caught <- sub("^SigCgt:[[:space:]]*", "", grep("^SigCgt:", readLines("/proc/self/status"), value = TRUE))
    bitwAnd(strtoi(substring(caught, nchar(caught)), 16L), 2L) != 0
}

# Starts a shell that sends SIGINT to this process once `marker` exists,
# polling for it every 50 ms, and gives up after a minute.  It runs before
# the walk starts, so that R's system() (which ignores SIGINT while its
# command runs) has returned long before the signal is sent.
interrupt_when_created <- function(marker) {
    script <- sprintf(paste("i=0; while [ ! -e %s ]; do [ $i -ge 1200 ] && exit 1;",
                            "i=$((i + 1)); sleep 0.05; done; kill -INT %d"),
                      shQuote(marker), Sys.getpid())
    system2("sh", c("-c", shQuote(script)), wait = FALSE)
}

# prodsum() of the event that most of these tests were written for: the
# upper tail by the single-precision test, by the walk unless the call
# names another method.  prodsum()'s own defaults (the automatic choice,
# comparing exactly) are tested where a test calls it without them.
single_sum <- function(table, threshold, ..., method = "walk", comparison = "single")
    prodsum(table, threshold, ..., method = method, comparison = comparison)
