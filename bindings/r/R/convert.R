# Conversions from R's vectors to the types the native routines take; the C++ layer checks the rest.

refuse <- function(...) stop(sprintf(...), call. = FALSE)

# Doubles from a numeric vector, or from one of logical NAs only (NA as R
# writes it); NA, NaN and infinities pass through.
as_doubles <- function(x, what) {
    if (!(is.numeric(x) || (is.logical(x) && all(is.na(x)))))
        refuse("'%s' must be a numeric vector, not %s", what, describe(x))
    as.double(x)
}

# A single double.
as_double1 <- function(x, what) {
    x <- as_doubles(x, what)
    if (length(x) != 1L)
        refuse("'%s' must be a single number, not %d of them", what, length(x))
    x
}

# Int32 entries from an integer vector as it is (NA is the int32 -2^31), or
# from a double vector of whole numbers within the int32 range.
as_int32 <- function(x, what) {
    if (is.integer(x))
        return(as.vector(x, "integer"))
    if (!is.double(x))
        refuse("'%s' must be an integer vector, not %s", what, describe(x))
    if (any(is.na(x) | x != trunc(x) | abs(x) > .Machine$integer.max))
        refuse("'%s' must hold whole numbers from -2147483647 to 2147483647", what)
    as.integer(x)
}

# A list with a numeric vector per level, as doubles.
as_levels <- function(x, what) {
    if (!is.list(x))
        refuse("'%s' must be a list with a numeric vector per level, not %s", what, describe(x))
    lapply(seq_along(x), function(l) {
        items <- x[[l]]
        if (!is.numeric(items))
            refuse("'%s': level %d must be a numeric vector, not %s", what, l, describe(items))
        as.double(items)
    })
}

# The threads argument: NULL for every core (0 to the layer), else a count.
as_threads <- function(threads) {
    if (is.null(threads))
        return(0L)
    if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
        threads != trunc(threads) || threads < 1 || threads > .Machine$integer.max)
        refuse("'threads' must be NULL (every core) or a whole number of at least 1, not %s",
               shown(threads))
    as.integer(threads)
}

# A choice among `choices`, as match.arg() takes it (the whole vector of
# choices for the first), its refusals naming the argument.
as_choice <- function(x, what, choices) {
    tryCatch(match.arg(x, choices),
             error = function(e) refuse("'%s' must be one of %s (or the start of one), not %s", what,
                                        paste0('"', choices, '"', collapse = ", "), shown(x)))
}

# TRUE or FALSE.
as_flag <- function(x, what) {
    if (!is.logical(x) || length(x) != 1L || is.na(x))
        refuse("'%s' must be TRUE or FALSE, not %s", what, shown(x))
    x
}

# The memory limit in bytes of meet's lists and merge's states: NULL for
# the layer's default (0), else a whole number of bytes that a size_t
# holds, as a double.  The walk keeps neither, and takes none.
as_memory_limit <- function(memory_limit, method = "merge") {
    if (is.null(memory_limit))
        return(0)
    # The layer's methods, each TRUE where it keeps lists or states.
    keeps <- .Call(C_methods)
    if (!keeps[[method]]) {
        kept <- paste0('"', names(keeps)[keeps], '"')
        said <- paste(paste(kept[-length(kept)], collapse = ", "), "or", kept[length(kept)])
        refuse("'memory_limit' is for method = %s, whose lists and states it limits: the %s keeps neither",
               said, method)
    }
    if (!is.numeric(memory_limit) || length(memory_limit) != 1L || is.na(memory_limit) ||
        memory_limit != trunc(memory_limit) || memory_limit < 1 || memory_limit >= 2^64)
        refuse("'memory_limit' must be NULL (the default) or a whole number of bytes, at least 1 and below 2^64, not %s",
               shown(memory_limit))
    as.double(memory_limit)
}

# The `...` of a method, which its generic passes on: empty, so that a
# misspelt argument is refused as a function without `...` refuses it.
no_more_arguments <- function(...) {
    if (...length() > 0L) {
        given <- names(list(...))
        if (is.null(given))
            given <- character(...length())
        given[!nzchar(given)] <- "an argument without a name"
        refuse("unused argument%s: %s", if (length(given) == 1L) "" else "s",
               paste(given, collapse = ", "))
    }
}

describe <- function(x) {
    if (is.null(x)) "NULL" else sprintf("%s of length %d", class(x)[1L], length(x))
}

# A short argument as R prints it, a longer one described.
shown <- function(x) {
    if (is.atomic(x) && length(x) == 1L && is.na(x) && !is.nan(x)) "NA" else
        if (is.atomic(x) && length(x) == 1L) deparse(unname(x)) else describe(x)
}

# The version compiled into the C++ layer, which configure takes from DESCRIPTION.
layer_version <- function() .Call(C_version)
