# Level tables from lists of items: the promise against brute force, the layout, the refusals.

small_values <- list(c(3, 2), c(2, 1), c(4, 1))
small_weights <- list(c(0.5, 0.5), c(0.5, 0.5), c(0.25, 0.75))

test_that("the three-level table sums to 0.1875 at threshold 10", {
    t <- level_table(small_values, small_weights)
    expect_s3_class(t, "tarvolo_table")
    expect_identical(single_sum(t, 10), 0.1875)
    expect_identical(single_sum(t, c(10, 0, 100)), c(0.1875, 1, 0))
})

test_that("tables sum exactly the qualifying combinations of random unsorted items", {
    set.seed(1)
    for (k in 1:300) {
        items <- random_items()
        t <- level_table(items$values, items$weights)
        thresholds <- thresholds_for(items$values)
        expect_identical(sums_warned(single_sum(t, thresholds, threads = 1), thresholds),
                         brute_force(items$values, items$weights, thresholds))
    }
})

test_that("products that underflow or grow large keep the promise", {
    set.seed(2)
    pool <- c(0, 2^-1074, 3 * 2^-1060, 2^-520, 2^-149, 0.75, 1, 2^150, 2^300)
    for (k in 1:150) {
        items <- random_items(levels = sample(1:3, 1), most = 4, value_pool = pool)
        items$values <- lapply(items$values, function(v) sample(pool, length(v), replace = TRUE))
        t <- level_table(items$values, items$weights)
        thresholds <- c(thresholds_for(items$values), 2^-160, 2^-1000, 2^128, 2^-126)
        expect_identical(sums_warned(single_sum(t, thresholds, threads = 1), thresholds),
                         brute_force(items$values, items$weights, thresholds))
    }
})

test_that("a table is sorted by non-increasing value, ties in their order, with bounds", {
    t <- level_table(list(c(1, 3, 2, 3)), list(c(0.1, 0.2, 0.3, 0.4)))
    expect_identical(t$counts, 4L)
    expect_identical(t$values, c(3, 3, 2, 1))
    expect_identical(t$weights, c(0.2, 0.4, 0.3, 0.1))
    t <- level_table(small_values, small_weights)
    expect_identical(t$counts, c(2L, 2L, 2L))
    expect_true(all(t$bounds[2:3] >= c(8, 4)))
})

test_that("integer items, empty levels and a data frame of levels are taken", {
    expect_identical(single_sum(level_table(list(3:2, 2:1, c(4L, 1L)), small_weights), 10), 0.1875)
    expect_identical(single_sum(level_table(list(c(1, 2), numeric(0)), list(c(1, 1), numeric(0))), 0), 0)
    frame <- data.frame(a = c(2, 1), b = c(3, 1))
    expect_identical(single_sum(level_table(frame, frame), 2), 2 * 3 + 1 * 3 + 2 * 1)
})

test_that("print and summary show levels, items and counts", {
    t <- level_table(small_values, small_weights)
    expect_output(print(t), "tarvolo level table: 3 levels, 6 items")
    expect_output(print(t), "items per level: 2 2 2")
    capture.output(shown <- withVisible(print(t)))
    expect_false(shown$visible)
    s <- summary(t)
    expect_s3_class(s, "summary.tarvolo_table")
    expect_identical(s$levels, 3L)
    expect_identical(s$items, 6L)
    expect_identical(s$counts, c(2L, 2L, 2L))
    expect_identical(s$per_level$largest, c(3, 2, 4))
    expect_identical(s$per_level$smallest, c(2, 1, 1))
    expect_output(print(s), "level items largest smallest bound")
    one <- level_table(list(5), list(1))
    expect_output(print(one), "1 level, 1 item\n")
})

test_that("a table survives serialization", {
    t <- level_table(small_values, small_weights)
    file <- tempfile(fileext = ".rds")
    on.exit(unlink(file))
    saveRDS(t, file)
    again <- readRDS(file)
    # Its arrays and digest, and a pointer that arrives empty, restored
    # from them at its first use.
    expect_identical(unclass(again)[names(t) != "pointer"], unclass(t)[names(t) != "pointer"])
    expect_identical(single_sum(again, 10), 0.1875)
    expect_identical(single_sum(again, 10, method = "meet"), single_sum(t, 10, method = "meet"))
})

test_that("a table's pointer arriving from another process is restored once, from arrays checked against its digest", {
    t <- level_table(small_values, small_weights)
    address <- function(table) format(table$pointer)
    again <- unserialize(serialize(t, NULL))
    expect_identical(address(again), "<pointer: (nil)>")
    expect_identical(single_sum(again, c(10, 1)), single_sum(t, c(10, 1)))
    restored <- address(again)
    expect_false(identical(restored, "<pointer: (nil)>"))
    # Held from now on: no restore per call, and changes are refused as in
    # a table made here.
    for (method in c("walk", "meet", "merge"))
        expect_identical(prodsum(again, 10, method = method, comparison = "single"),
                         prodsum(t, 10, method = method, comparison = "single"))
    expect_identical(address(again), restored)
    changed <- again
    changed$weights[1] <- 0.25
    expect_error(single_sum(changed, 10), "^'table': its weights are not those level_table\\(\\) made it with")
    # Arrays of another table under this one's digest, and this one's
    # arrays under another digest: bytes that are not what they claim.
    other <- level_table(list(c(5, 1), c(2, 1)), list(c(0.5, 0.5), c(0.5, 0.5)))
    parts <- c("counts", "values", "weights", "bounds")
    forged <- unserialize(serialize(t, NULL))
    forged[parts] <- unclass(other)[parts]
    expect_error(single_sum(forged, 10), paste0("^'table': these arrays are not those of the table they were sent as: ",
                                                "its digest is ", t$digest), class = "tarvolo_wire_error")
    renamed <- unserialize(serialize(t, NULL))
    renamed$digest <- other$digest
    expect_error(single_sum(renamed, 10), "^'table': these arrays are not those of the table", class = "tarvolo_wire_error")
    # Arrays that building does not give back are refused as any other.
    unsorted <- unserialize(serialize(t, NULL))
    unsorted$values[1:2] <- unsorted$values[2:1]
    expect_error(single_sum(unsorted, 10), "^'table': level 1: its items or its bound are not those that building",
                 class = "tarvolo_input_error")
})

test_that("refusals name the argument, the level and the item counted from 1, and NA as NA", {
    for (case in list(
        list(list(c(1, 2), c(1, NaN, 3)), list(c(1, 1), c(1, 1, 1)),
             "^'values': level 2, item 2: the value is NaN; values must be finite and at least 0$"),
        list(list(c(1, 2), c(1, 2, NA)), list(c(1, 1), c(1, 1, 1)),
             "^'values': level 2, item 3: the value is NA; values must be finite and at least 0$"),
        list(list(NA_integer_), list(1), "^'values': level 1, item 1: the value is NA;"),
        list(list(c(1, Inf)), list(c(1, 1)), "^'values': level 1, item 2: the value is infinite"),
        list(list(1, c(2, -1)), list(1, c(1, 1)), "^'values': level 2, item 2: the value is negative"),
        list(list(1, c(2, 1, 3)), list(1, c(1, 1)),
             "^'values' and 'weights': level 2, item 3: 3 values but 2 weights$"),
        list(list(1, 2), list(1), "^'values' and 'weights': 2 levels of values but 1 levels of weights$"),
        list(list(), list(), "^'values': .*at least one level"),
        list(list(2^600, 2^600, 2^600), list(1, 1, 1),
             "^'values': level 2: the largest values of this level and the levels before it .*overflow"),
        list(list(2^-600, 2^600, 2^600), list(1, 1, 1),
             "^'values': level 2: the bound factor of this level and the levels after it"),
        # 1e200 * 1e300 overflows to +Inf, which the tiny values below would
        # leave +Inf: no bound can follow it.
        list(list(c(1e200, 5e-324), c(1e300, 1e200, 0, 2, 0), c(5e-324, 1e-300), c(5e-324, 0)),
             list(c(0.3, 0.6), c(-0.6, -0.3, -0.4, 1, -2^41), c(0.8, 0.7), c(0.4, 0.9)),
             "^'values': level 2: the largest values of this level and the levels before it multiply to about 2\\^1661"),
        list(list(1, "2"), list(1, 1), "^'values': level 2 must be a numeric vector, not character of length 1$"),
        list(c(1, 2), list(1, 2), "^'values' must be a list with a numeric vector per level, not numeric of length 2$"),
        list(list(1), list(factor("a")), "^'weights': level 1 must be a numeric vector, not factor of length 1$"),
        list(list(1), NULL, "^'weights' must be a list with a numeric vector per level, not NULL$"))) {
        expect_error(level_table(case[[1]], case[[2]]), case[[3]])
    }
})

test_that("weights may be anything: NaN and infinities are carried into the sum", {
    t <- level_table(list(c(1, 2)), list(c(Inf, 1)))
    expect_identical(single_sum(t, 0), Inf)
    expect_identical(single_sum(t, 1.5), 1)
    expect_true(is.nan(single_sum(level_table(list(1), list(NaN)), 0)))
})
