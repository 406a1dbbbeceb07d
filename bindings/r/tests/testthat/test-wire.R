# What crosses to a cluster's workers: results changed on the way are refused, naming their batch;
# a worker keeps its own memory limit and its tables, compared whole.

wire_table <- function(seed = 3) {
    set.seed(seed)
    level_table(lapply(1:6, function(l) runif(8, 0.5, 2)), lapply(1:6, function(l) runif(8, -1, 1)))
}

# Replaces, on every worker of cl, the function that runs a batch by one
# that flips bit `bit` (counted from 0) of the result of the batch whose
# index (the header's word 8) is `index`.
flip_results <- function(cl, index, bit) {
    invisible(parallel::clusterCall(cl, function(index, bit) {
        ns <- asNamespace("tarvolo")
        if (!exists(".tarvolo_worker_batch", envir = globalenv()))
            assign(".tarvolo_worker_batch", get("worker_batch", envir = ns), envir = globalenv())
        run <- get(".tarvolo_worker_batch", envir = globalenv())
        flipping <- function(worker, batch, threads) {
            result <- run(worker, batch, threads)
            k <- sum(as.double(as.integer(batch[65:72])) * 256^(0:7))
            if (k == index) {
                byte <- bit %/% 8 + 1
                result[byte] <- xor(result[byte], as.raw(bitwShiftL(1L, bit %% 8)))
            }
            result
        }
        assignInNamespace("worker_batch", flipping, ns)
        TRUE
    }, index, bit))
}

test_that("a worker that flips one bit of its result is refused with an error naming the batch", {
    cl <- socket_cluster(2)
    on.exit(stop_cluster(cl))
    t <- wire_table()
    thresholds <- c(1e-2, 0.3)
    events <- list(list(method = "meet", tail = "upper", comparison = "single"),
                   list(method = "merge", tail = "upper", comparison = "exact"),
                   list(method = "walk", tail = "upper", comparison = "single"))
    sums <- lapply(events, function(e) do.call(prodsum, c(list(t, thresholds, cluster = cl), e)))
    for (k in seq_along(events))
        expect_bits(sums[[k]], do.call(prodsum, c(list(t, thresholds), events[[k]])))
    # Bits of the header (the plan's id, the batch's index, the checksum) and of the body.
    for (bit in c(6L * 64L + 3L, 8L * 64L, 10L * 64L + 63L, 11L * 64L + 1L)) {
        flip_results(cl, 1, bit)
        expect_error(do.call(prodsum, c(list(t, thresholds, cluster = cl), events[[1]])),
                     "the result of batch 1 of the plan: its checksum fails")
        flip_results(cl, 0, bit)
        for (e in events)
            expect_error(do.call(prodsum, c(list(t, thresholds, cluster = cl), e)),
                         "the result of batch 0 of the plan: its checksum fails")
    }
    expect_identical(holds_nothing(cl), c(TRUE, TRUE))
})

test_that("a worker keeps its own memory limit, and its tables by digest and whole", {
    cl <- socket_cluster(1)
    on.exit(stop_cluster(cl))
    set.seed(5)
    big <- level_table(lapply(1:6, function(l) runif(12, 0.5, 2)), lapply(1:6, function(l) runif(12)))
    merge <- function(...) prodsum(big, 1e-3, method = "merge", tail = "upper", comparison = "exact", ...)
    expect_bits(merge(cluster = cl), merge())
    parallel::clusterEvalQ(cl, options(tarvolo.worker_memory_limit = 65536))
    # The table the worker holds, its Worker made again within the new limit.
    expect_error(merge(cluster = cl), "^worker 1 of 1 .* failed: .*the memory limit of 65536 bytes",
                 class = "tarvolo_input_error")
    parallel::clusterEvalQ(cl, options(tarvolo.worker_memory_limit = NULL))
    expect_bits(merge(cluster = cl), merge())
    digests <- parallel::clusterEvalQ(cl, tarvolo:::worker_tables())[[1]]
    expect_true(all(nchar(digests) == 64L))
    expect_true(big$digest %in% digests)
    # Arrays sent under a kept table's digest are refused where they are
    # another table's: bytes that are not what they claim.
    parts <- c("counts", "values", "weights", "bounds")
    refused <- parallel::clusterCall(cl, function(sent) {
        tryCatch(asNamespace("tarvolo")$worker_prepare(sent, 0), error = function(e) class(e))
    }, c(unclass(wire_table())[parts], digest = big$digest))[[1]]
    expect_identical(refused[1:2], c("tarvolo_wire_error", "tarvolo_input_error"))
})

test_that("the digest is the layer's on every build", {
    # The C++ layer's tests record this table's digest, computed apart from it.
    t <- level_table(list(c(0.5, 0.25), 1), list(c(1, 2), 3))
    expect_identical(t$digest, "8eb11c9705533db00e76be2b142659cafdc385b624efb26b547182cca7df8d31")
})
