# Discrete tests' attainable p-values, and their p-values combined exactly by Fisher's product of p-values.

pvalue_level <- function(pmf, alternative = c("greater", "less", "two.sided")) {
    alternative <- as_choice(alternative, "alternative", eval(formals(pvalue_level)$alternative))
    pmf <- as_doubles(pmf, "pmf")
    bad <- which(is.na(pmf) | !is.finite(pmf) | pmf < 0)
    if (length(bad) > 0L)
        refuse("'pmf': outcome %d has probability %s; probabilities must be finite and not negative",
               bad[1L], shown(pmf[bad[1L]]))
    level <- .Call(C_pvalue_level, pmf, alternative)
    data.frame(pvalue = level$pvalue, probability = level$probability)
}

combine_pvalues <- function(pvalues, nulls, method = "fisher", threads = NULL,
                            progress = interactive(), memory_limit = NULL) {
    data_name <- paste(paste(deparse(substitute(pvalues)), collapse = " "), "with nulls",
                       paste(deparse(substitute(nulls)), collapse = " "))
    method <- as_choice(method, "method", "fisher")
    pvalues <- as_doubles(pvalues, "pvalues")
    if (!is.list(nulls) || is.data.frame(nulls))
        refuse("'nulls' must be a list with a data frame of pvalue_level() per test, not %s", describe(nulls))
    if (length(nulls) != length(pvalues))
        refuse("'nulls' must have one entry per p-value: %d p-values but %d nulls", length(pvalues),
               length(nulls))
    levels <- lapply(seq_along(nulls), function(i) {
        level <- nulls[[i]]
        if (!is.data.frame(level) || !all(c("pvalue", "probability") %in% names(level)) ||
            !is.numeric(level$pvalue) || !is.numeric(level$probability))
            refuse("'nulls[[%d]]' must be a data frame of numeric columns pvalue and probability, as pvalue_level() makes, not %s",
                   i, describe(level))
        list(pvalue = as.double(level$pvalue), probability = as.double(level$probability))
    })
    threads <- as_threads(threads)
    progress <- as_flag(progress, "progress")
    memory_limit <- as_memory_limit(memory_limit)
    result <- if (anyNA(pvalues)) {
        list(statistic = NA_real_, pvalue = NA_real_, lower = NA_real_, upper = NA_real_, exact = NA,
             method = NA_character_)
    } else {
        bad <- which(!is.finite(pvalues) | pvalues < 0)
        if (length(bad) > 0L)
            refuse("'pvalues': p-value %d is %s; p-values must be finite and not negative", bad[1L],
                   shown(pvalues[bad[1L]]))
        bar <- progress_bar(progress)
        on.exit(bar$close())
        combined <- .Call(C_combine_pvalues, pvalues, lapply(levels, `[[`, "pvalue"),
                          lapply(levels, `[[`, "probability"), threads, memory_limit, bar$report)
        bar$close()
        issue_warnings(combined)
    }
    structure(list(statistic = c("-2 sum log p" = result$statistic), p.value = result$pvalue,
                   lower = result$lower, upper = result$upper, exact = result$exact,
                   method = result$method, combination = method, data.name = data_name),
              class = "tarvolo_combined")
}

print.tarvolo_combined <- function(x, digits = getOption("digits"), ...) {
    cat("\n\tFisher's combination of discrete tests, by their exact product of p-values\n\n")
    cat("data:  ", x$data.name, "\n", sep = "")
    number <- function(v) format(v, digits = max(1L, digits - 2L))
    cat(names(x$statistic), " = ", number(unname(x$statistic)), ", p-value = ", number(x$p.value), "\n",
        sep = "")
    how <- if (is.na(x$method)) "NA" else if (isTRUE(x$exact)) sprintf("exact, by %s", x$method) else
        sprintf("bracketed by certified bounds [%s, %s], by %s", number(x$lower), number(x$upper), x$method)
    cat("p-value: ", how, "\n\n", sep = "")
    invisible(x)
}
