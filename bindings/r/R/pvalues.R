# Discrete tests' attainable p-values, and their p-values combined exactly by each of scipy.stats.combine_pvalues' methods.

pvalue_level <- function(pmf, alternative = c("two.sided", "greater", "less"), tie_rtol = 1e-7) {
    # scipy's spelling of the two-sided alternative, as R's.
    if (identical(alternative, "two-sided"))
        alternative <- "two.sided"
    alternative <- as_choice(alternative, "alternative", eval(formals(pvalue_level)$alternative))
    pmf <- as_doubles(pmf, "pmf")
    tie_rtol <- as_double1(tie_rtol, "tie_rtol")
    level <- .Call(C_pvalue_level, pmf, alternative, tie_rtol)
    data.frame(pvalue = level$pvalue, probability = level$probability)
}

# Each combination's statistic, as the htest names it, and its name in the title.
combinations <- list(
    fisher = list(statistic = "-2 sum log p", title = "Fisher's combination"),
    pearson = list(statistic = "2 sum log(1 - p)", title = "Pearson's combination"),
    tippett = list(statistic = "min p", title = "Tippett's combination"),
    stouffer = list(statistic = "Z", title = "Stouffer's combination"),
    mudholkar_george = list(statistic = "-sum log p + sum log(1 - p)", title = "Mudholkar and George's combination"))

combine_pvalues <- function(pvalues, nulls, method = c("fisher", "pearson", "tippett", "stouffer", "mudholkar_george"),
                            weights = NULL, tie_rtol = 1e-7, rtol = 1e-2, max_seconds = 60, threads = NULL,
                            progress = interactive(), memory_limit = NULL) {
    data_name <- paste(paste(deparse(substitute(pvalues)), collapse = " "), "and",
                       paste(deparse(substitute(nulls)), collapse = " "))
    method <- as_choice(method, "method", eval(formals(combine_pvalues)$method))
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
    if (!is.null(weights))
        weights <- as_doubles(weights, "weights")
    tie_rtol <- as_double1(tie_rtol, "tie_rtol")
    rtol <- as_double1(rtol, "rtol")
    max_seconds <- as_double1(max_seconds, "max_seconds")
    threads <- as_threads(threads)
    progress <- as_flag(progress, "progress")
    memory_limit <- as_memory_limit(memory_limit)
    result <- if (anyNA(pvalues) || anyNA(weights)) {
        list(statistic = NA_real_, pvalue = NA_real_, lower = NA_real_, upper = NA_real_, exact = NA,
             method = NA_character_)
    } else {
        bar <- progress_bar(progress)
        on.exit(bar$close())
        combined <- .Call(C_combine_pvalues, pvalues, lapply(levels, `[[`, "pvalue"),
                          lapply(levels, `[[`, "probability"), threads, memory_limit, bar$report, tie_rtol,
                          method, weights, rtol, max_seconds)
        bar$close()
        issue_warnings(combined)
    }
    title <- if (identical(result$exact, FALSE))
        sprintf("%s of discrete tests, bracketed by certified bounds [%s, %s]", combinations[[method]]$title,
                format(result$lower, digits = 4L), format(result$upper, digits = 4L))
    else
        sprintf("%s of discrete tests, exact", combinations[[method]]$title)
    structure(list(statistic = structure(result$statistic, names = combinations[[method]]$statistic),
                   parameter = c(tests = length(pvalues)), p.value = result$pvalue, method = title,
                   data.name = data_name, lower = result$lower, upper = result$upper, exact = result$exact,
                   summed_by = result$method),
              class = "htest")
}
