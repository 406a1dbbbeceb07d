# The recorded corpus's bits by R's prodsum: an excerpt of tests/cxx/data/corpus.txt (its tables and the lines of every method and event that R's options give), which the C++ tests keep equal to the corpus.

# 16 hex digits, a double's bits, as the double.
from_hex <- function(h) {
    vapply(h, function(x) readBin(as.raw(strtoi(substring(x, seq(1, 15, 2), seq(2, 16, 2)), 16L)),
                                  "double", size = 8, endian = "big"), 0, USE.NAMES = FALSE)
}

# Whether two doubles have the same bits, any NaN (NA too) matching any NaN.
same_bits <- function(a, b) {
    nan <- is.na(a)
    identical(nan, is.na(b)) &&
        identical(writeBin(a[!nan], raw(), endian = "big"), writeBin(b[!nan], raw(), endian = "big"))
}

# The excerpt's tables: their levels, thresholds and recorded lines, by name.
read_excerpt <- function(path) {
    lines <- readLines(path)
    words <- strsplit(lines, " ", fixed = TRUE)
    heads <- vapply(words, `[`, "", 1)
    starts <- which(heads == "table")
    lapply(seq_along(starts), function(k) {
        first <- starts[k]
        n <- as.integer(words[[first]][2])
        rest <- function(i) from_hex(words[[i]][-1])
        levels <- first + 2 * seq_len(n) - 1
        last <- if (k < length(starts)) starts[k + 1] - 1 else length(lines)
        recorded <- (first + 2 * n + 2):last
        list(number = k, values = lapply(levels, rest), weights = lapply(levels + 1, rest),
             thresholds = rest(first + 2 * n + 1),
             lines = stats::setNames(lapply(recorded, function(i) words[[i]][-1]), heads[recorded]))
    })
}

# How each line was made, as prodsum's arguments: merge within its 64 MiB.
corpus_ways <- list(
    "walk" = list(method = "walk", tail = "upper", comparison = "single"),
    "meet" = list(method = "meet", tail = "upper", comparison = "single"),
    "merge" = list(method = "merge", tail = "upper", comparison = "single", memory_limit = 2^26),
    "merge-exact" = list(method = "merge", tail = "upper", comparison = "exact", memory_limit = 2^26),
    "merge-lower" = list(method = "merge", tail = "lower", comparison = "single", memory_limit = 2^26),
    "merge-lower-exact" = list(method = "merge", tail = "lower", comparison = "exact", memory_limit = 2^26),
    "auto" = list(method = "auto", tail = "upper", comparison = "single"),
    "auto-lower" = list(method = "auto", tail = "lower", comparison = "single"),
    "auto-exact" = list(method = "auto", tail = "upper", comparison = "exact"),
    "auto-lower-exact" = list(method = "auto", tail = "lower", comparison = "exact"))

test_that("prodsum gives the corpus's bits for every method and event", {
    tables <- read_excerpt(test_path("corpus-excerpt.txt"))
    expect_gt(length(tables), 5)
    checked <- 0
    for (e in tables) {
        table <- level_table(e$values, e$weights)
        expect_setequal(names(e$lines), names(corpus_ways))
        for (name in names(corpus_ways)) {
            where <- sprintf("table %d of the excerpt, %s", e$number, name)
            recorded <- e$lines[[name]]
            # Thresholds beyond binary32's range warn, as they should; the
            # bits are what is checked here.
            sums <- function() suppressWarnings(do.call(prodsum, c(list(table, e$thresholds, progress = FALSE),
                                                                  corpus_ways[[name]])))
            if (identical(recorded, "refused")) {
                expect_error(sums(), "memory", info = where)
                next
            }
            got <- sums()
            want <- from_hex(recorded)
            moved <- which(!vapply(seq_along(want), function(i) same_bits(got[i], want[i]), TRUE))
            expect(length(got) == length(want) && length(moved) == 0,
                   sprintf("%s: at threshold %d (%s) %s where %s was recorded", where, moved[1],
                           format(e$thresholds[moved[1]], digits = 17), format(got[moved[1]], digits = 17),
                           format(want[moved[1]], digits = 17)))
            checked <- checked + length(want)
        }
    }
    expect_gt(checked, 2000)
})
