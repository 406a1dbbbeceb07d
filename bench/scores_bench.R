# Poisson-binomial pmfs by tarvolo's R package beside PoissonBinomial's DivideFFT and Convolve, and a binomial's log-tails beside pbinom, on the same p in one run.
#
# Run by ./bench.sh (R_LIBS pointing at the package it installs).  Each
# case is timed `repeats` times, alternating between the methods so that
# a change of the machine's load falls on all of them; the report gives
# each method's median, least and greatest time, and the ratio of tarvolo's
# median to each other's with its spread (the ratios of the repetitions,
# least to greatest).  PoissonBinomial (Debian's r-cran-poissonbinomial)
# is a benchmark dependency only: where it is missing, its columns are
# skipped with a message.  Its DivideFFT and Convolve run on one thread;
# tarvolo runs on one thread but where the case says otherwise.
suppressPackageStartupMessages(library(tarvolo))
have_poisson_binomial <- requireNamespace("PoissonBinomial", quietly = TRUE)
if (!have_poisson_binomial)
    message("PoissonBinomial is not installed (Debian's r-cran-poissonbinomial): its DivideFFT and ",
            "Convolve are skipped, and tarvolo is timed alone")

seconds <- function(f) {
    gc(FALSE)
    t <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - t
}

# Times each of the named functions `repeats` times, in turn, each time
# `calls` calls in a row (elapsed time is read to the millisecond), and
# gives the time of a call.
time_all <- function(methods, repeats, calls = 1) {
    times <- matrix(NA_real_, repeats, length(methods), dimnames = list(NULL, names(methods)))
    for (r in seq_len(repeats))
        for (m in names(methods))
            times[r, m] <- seconds(function() for (i in seq_len(calls)) methods[[m]]()) / calls
    times
}

report <- function(case, times) {
    cat(sprintf("\n%s (%d repetitions; load average %s)\n", case, nrow(times),
                paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
    for (m in colnames(times))
        cat(sprintf("  %-28s median %10.3f ms  (least %9.3f, greatest %9.3f)\n", m, 1e3 * median(times[, m]),
                    1e3 * min(times[, m]), 1e3 * max(times[, m])))
    ours <- times[, 1]
    for (m in colnames(times)[-1]) {
        ratio <- ours / times[, m]
        cat(sprintf("  %s / %s: %.3f (repetitions %.3f to %.3f)\n", colnames(times)[1], m,
                    median(ours) / median(times[, m]), min(ratio), max(ratio)))
    }
}

count_table <- function(p) score_table(rep(list(c(0, 1)), length(p)), lapply(p, function(q) c(1 - q, q)))

poisson_binomial <- function(n, repeats, calls = 1, threads = 1L) {
    set.seed(29)
    p <- runif(n)
    t <- count_table(p)
    ours <- sprintf("tarvolo, %d thread%s", threads, if (threads == 1L) "" else "s")
    methods <- list()
    # Most of the pmf lies below the doubles' range: tarvolo warns (its
    # logarithms hold it), PoissonBinomial gives 0 or subnormals.
    methods[[ours]] <- function() suppressWarnings(distribution(t, threads = threads, progress = FALSE))
    if (have_poisson_binomial) {
        methods[["PoissonBinomial DivideFFT"]] <- function() PoissonBinomial::dpbinom(NULL, p, method = "DivideFFT")
        methods[["PoissonBinomial Convolve"]] <- function() PoissonBinomial::dpbinom(NULL, p, method = "Convolve")
    }
    times <- time_all(methods, repeats, calls)
    report(sprintf("Poisson-binomial pmf of %d trials, p uniform in (0, 1)", n), times)
    if (have_poisson_binomial) {
        # How far each is from tarvolo's pmf, relatively, where the pmf is
        # a normal double, and how many of the points it gives as 0.
        ours_pmf <- suppressWarnings(distribution(t, threads = threads, progress = FALSE))$weight
        for (m in c("DivideFFT", "Convolve")) {
            theirs <- PoissonBinomial::dpbinom(NULL, p, method = m)
            normal <- ours_pmf >= .Machine$double.xmin
            cat(sprintf("  %s: largest relative difference %.2g; %d of %d points 0 where tarvolo's are not\n", m,
                        max(abs(theirs[normal] - ours_pmf[normal]) / ours_pmf[normal]),
                        sum(theirs == 0 & ours_pmf > 0), length(ours_pmf)))
        }
    }
}

binomial_tails <- function(n, p, repeats) {
    t <- count_table(rep(p, n))
    k <- 0:n
    times <- time_all(list(
        "tarvolo, 1 thread" = function() prodsum(t, k, method = "merge", tail = "upper", log = TRUE, threads = 1L,
                                                 progress = FALSE),
        "pbinom" = function() suppressWarnings(pbinom(k - 1, n, p, lower.tail = FALSE, log.p = TRUE))), repeats, 5)
    report(sprintf("every upper log-tail of a binomial of %d trials at p = %g", n, p), times)
}

poisson_binomial(1000, 21, calls = 20)
poisson_binomial(10000, 11, calls = 2)
binomial_tails(10000, 0.3, 11)
poisson_binomial(100000, 3, threads = 15L)
