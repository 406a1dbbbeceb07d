# Score tables' prodsum on clusters of the parallel package: the local bits for both tails, atol and log, warnings and NA, and what crossed refused as it came.

lattice_table <- function() {
    set.seed(21)
    p <- runif(60)
    score_table(rep(list(0:1), 60), lapply(p, function(q) c(1 - q, q)))
}

scattered_table <- function() {
    set.seed(22)
    score_table(lapply(1:12, function(l) runif(3)), lapply(1:12, function(l) runif(3)))
}

score_thresholds <- c(-Inf, 0, 1.5, 2, 3.25, 7, 30, NaN, NA, Inf)

test_that("a cluster gives a score table's local bits for both tails, atol and log", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    cases <- list(list(lattice_table(), c("merge", "auto")), list(scattered_table(), c("merge", "meet", "auto")))
    options <- list(list(atol = 0, log = FALSE), list(atol = 0, log = TRUE), list(atol = 0.5, log = FALSE))
    for (case in cases) {
        for (method in case[[2]]) {
            for (tail in c("upper", "lower")) {
                for (o in options) {
                    args <- c(list(case[[1]], score_thresholds, method = method, tail = tail, progress = FALSE), o)
                    local <- suppressWarnings(do.call(prodsum, args))
                    there <- suppressWarnings(do.call(prodsum, c(args, list(cluster = cl))))
                    expect_identical(there, local)
                    # Each batch on two threads of its worker.
                    expect_identical(suppressWarnings(do.call(prodsum, c(args, list(cluster = cl, threads = 2)))),
                                     local)
                }
            }
        }
    }
    t <- scattered_table()
    expect_identical(prodsum(t, numeric(0), method = "meet", tail = "upper", progress = FALSE, cluster = cl),
                     numeric(0))
    # Names and dim as here.
    x <- matrix(c(1, 2, 3, 4), 2, dimnames = list(c("a", "b"), NULL))
    expect_identical(prodsum(t, x, method = "meet", tail = "lower", progress = FALSE, cluster = cl),
                     prodsum(t, x, method = "meet", tail = "lower", progress = FALSE))
    expect_identical(holds_nothing(cl), c(TRUE, TRUE))
})

test_that("on a cluster score sums beyond doubles warn as here", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    t <- score_table(rep(list(0:1), 3), rep(list(c(1e300, 1e300)), 3))
    for (method in c("merge", "meet")) {
        expect_warning(sums <- prodsum(t, c(0, 3), method = method, tail = "upper", progress = FALSE, cluster = cl),
                       "2 of 2 sums lie beyond binary64's largest double", class = "tarvolo_precision_warning")
        expect_identical(sums, c(Inf, Inf))
        expect_no_warning(prodsum(t, c(0, 3), method = method, tail = "upper", log = TRUE, progress = FALSE,
                                  cluster = cl))
    }
})

test_that("a score table or batch changed on the way to a worker is refused, with its classes", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    t <- scattered_table()
    # Worker 1 holds two batches at once: both of the meet's batches go to it.
    on_worker_call(cl[1], "worker_table", quote(start$table$weights[1] <- 2 * start$table$weights[1]))
    expect_error(prodsum(t, 1:4, method = "meet", tail = "upper", progress = FALSE, cluster = cl),
                 "worker 1 of 2 .* failed: .*not those of the score table they were sent as",
                 class = "tarvolo_wire_error")
    no_tracer(cl[1], "worker_table")
    on_worker_call(cl[1], "worker_batch", quote(batch[length(batch)] <- xor(batch[length(batch)], as.raw(1))))
    expect_error(prodsum(t, 1:4, method = "meet", tail = "upper", progress = FALSE, cluster = cl),
                 "worker 1 of 2 .* failed: .*checksum fails", class = "tarvolo_wire_error")
    no_tracer(cl[1], "worker_batch")
    expect_identical(holds_nothing(cl), c(TRUE, TRUE))
    expect_identical(prodsum(t, 1:4, method = "meet", tail = "upper", progress = FALSE, cluster = cl),
                     prodsum(t, 1:4, method = "meet", tail = "upper", progress = FALSE))
})
