% prodsum: the sums of a level table on every core or on a cluster, by the walk, meet in the middle, merge or the automatic choice, over either tail and comparison, with a progress bar, interrupts and warnings.
\name{prodsum}
\alias{prodsum}
\alias{prodsum.tarvolo_table}
\title{Product Sums of a Level Table}
\description{
  For each threshold, the sum of the weight products of the combinations
  (one item from each level) whose value product passes the threshold: by
  default those whose exact product is at least the threshold, by the
  method that the library's cost estimates choose; with \code{tail} and
  \code{comparison}, those at most the threshold, or compared in single
  precision as \code{\link{prodrecfunction}} compares them.
}
\usage{
prodsum(table, threshold, ...)

\method{prodsum}{tarvolo_table}(table, threshold, threads = NULL, progress = interactive(),
        method = c("auto", "walk", "meet", "merge"), cluster = NULL,
        memory_limit = NULL, tail = c("upper", "lower"),
        comparison = c("exact", "single"), ...)
}
\arguments{
  \item{table}{a level table made by \code{\link{level_table}}; for a
    score table made by \code{\link{score_table}}, see there.}
  \item{threshold}{a numeric vector (or matrix, or array) of thresholds,
    one walk each. \code{NA} gives \code{NA} and \code{NaN} gives
    \code{NaN}: no combination passes them; \code{-Inf} passes
    everything. With \code{comparison = "single"}, a positive finite
    threshold outside binary32's normal range warns; see
    \sQuote{Thresholds outside binary32's range}. A threshold of 0, or a
    subnormal one, compared exactly warns where the table's products
    reach below binary64's normal range; see \sQuote{Thresholds that
    underflowed}.}
  \item{threads}{the number of threads to walk on; \code{NULL} for every
    core this process may run on, and no more than those are started
    however many are asked for. Walks too small to gain from threads run on the calling thread
    alone. With a \code{cluster}, the threads that each worker runs its
    batches on, \code{NULL} for all the cores of its machine (a cluster's
    worker is a process of its own); Python's \code{prodsum(executor = )}
    takes \code{threads} alike, the threads of each batch on its worker.}
  \item{progress}{whether to draw a text progress bar
    (\code{\link[utils]{txtProgressBar}}) while a walk lasts; a walk that
    ends within a tenth of a second draws none, and a meet draws none while
    it is being planned.}
  \item{method}{how to sum: \code{"auto"}, the default, the method that
    the library's cost estimates choose, the same for the same table,
    thresholds and arguments on every machine (see
    \code{\link{chosen_method}}); \code{"walk"}, the library's walk, with
    the bits of \code{\link{prodrecfunction}}, for the upper tail with
    \code{comparison = "single"} only; \code{"meet"}, meet in the
    middle, the same combinations at the cost of two half tables, with
    sums of its own bits; or \code{"merge"}, the walk level by level with
    equal partial products merged. See \sQuote{Meet in the middle} and
    \sQuote{Merging equal products}.}
  \item{cluster}{\code{NULL} to walk in this session, or a cluster made by
    the \pkg{parallel} package to walk on its workers: a socket cluster
    (\code{\link[parallel]{makePSOCKcluster}}, or
    \code{\link[parallel]{makeCluster}} of its default type), on this
    machine or on others, or a fork cluster
    (\code{\link[parallel]{makeForkCluster}}). Its workers need this
    version of tarvolo installed. See \sQuote{Walks on a cluster}.}
  \item{memory_limit}{for \code{method = "meet"}, \code{"merge"} and
    \code{"auto"}: \code{NULL}, or the most bytes that the meet's list of
    lower combinations may take, with its sort and prefix sums, or that
    merge's states may take, a whole number of at least 1; beside it a
    call takes at most 32 MiB more (meet's upper walks and tasks). See
    \sQuote{Meet in the middle} and \sQuote{Merging equal products}. The
    walk keeps neither and refuses a limit.}
  \item{tail}{which combinations are summed: \code{"upper"}, those whose
    product is at least the threshold, or \code{"lower"}, those whose
    product is at most the threshold.}
  \item{comparison}{how a combination's product is compared with the
    threshold: \code{"exact"}, the default, the exact real product of the
    items' values against the threshold itself, ties passing in both
    tails, at any threshold; or \code{"single"}, the product formed level
    by level in binary64 and the threshold, both rounded to binary32 (the
    walk's test, which \code{\link{prodrecfunction}} always takes). The
    walk answers the upper tail by the single-precision test alone, and
    refuses the others, naming the methods that answer them: for the
    bits of \code{\link{prodrecfunction}}, give \code{method = "walk",
    comparison = "single"}.}
  \item{...}{nothing more: an argument not named above is refused.}
}
\details{
  The walk is split into tasks that run on the threads; their results are
  added in the order of the walk on one thread, so every thread count
  gives the same bits as \code{\link{prodrecfunction}} on the table's
  arrays. The threads take the calling thread's rounding mode.

  About ten times a second the calling thread runs R's interrupt check
  and draws the progress bar. An interrupt (Ctrl-C) or a time limit set
  with \code{\link{setTimeLimit}} stops the call within half a second:
  the threads finish the tasks they hold and end, and the interrupt or
  error goes on in R as it began, so \code{tryCatch(interrupt = )} and
  error handlers see it.
}
\section{Meet in the middle}{
  With \code{method = "meet"} the table is split between its upper and
  its lower levels. The combinations of the lower levels are listed once,
  sorted by their value products, with the prefix sums of their weight
  products; each path through the upper levels then finds all its
  qualifying partners by one search in the list. Where the two halves'
  rounded products could decide otherwise than the walk's product,
  formed level by level, that product is formed, so the meet sums exactly
  the combinations the walk sums.

  Its sums are not the walk's bits: the weight products are added
  without rounding until the end (but for the lists' prefix sums, in
  double-double), so that each sum differs from the exact sum of the
  qualifying weight products by at most \eqn{(n + 2) 2^{-53}}{(n + 2) 2^-53}
  times the sum of their magnitudes, \eqn{n} the number of levels (plus
  \eqn{n N 2^{-1074}}{n N 2^-1074} for subnormal products, \eqn{N} the
  qualifying combinations, where weights are at most 1 in magnitude); its
  error is that of rounding the weight products. Its bits are the same for
  every thread count, every run and every cluster, and do not depend on
  the rounding mode.

  The walk costs a step per qualifying combination; the meet costs about
  as much as the two halves of the table, the walk of the upper levels and
  the list of the lower ones. So the meet is the faster for large walks,
  of many levels and low thresholds: some hundred times on a walk of
  seconds (ten levels of twenty items), more on longer ones. A walk of a
  millisecond gains a few times at most, and on the smallest tables, walks
  of microseconds, the walk is the faster. Choose the walk where its bits
  are what you need. The list takes 48 bytes per listed combination while
  it is built. Progress, interrupts and time limits work as for the walk.

  Where the table is split, and so how the weight products are added, is
  chosen for lists of up to 1 GiB (\code{memory_limit = NULL}). With \code{memory_limit = NULL} that
  choice is the same on every machine, and so are the sums' bits; only a
  machine that cannot hold such a list (its memory, or an address-space
  limit of this process) moves the split, walking more levels and listing
  fewer, and warns. An explicit \code{memory_limit} below what the split
  needs moves it too, down to no list at all: the same combinations, but
  slower and with other last bits, and a warning of class
  \code{"tarvolo_memory_warning"} says so. Where memory for a list
  cannot be had at all, the error says how many bytes it needed and what
  to do.

  On a cluster the plan of the meet is made in this session, within
  \code{memory_limit}, and each threshold's tasks are dealt round-robin
  into batches of their own, a few for each worker. A worker builds each
  list its batches need once, on \code{threads} threads, within the limit
  that the plan was made with, and keeps the last few it used with the
  table (see \sQuote{Walks on a cluster}), so that the next calls on the
  same table find them; the exact partial sums of its batches come back
  here and are added up into the bits of a meet in this session. The
  workers' lists count against their own memory, and an interrupt here
  waits for the lists being built, as for the batches the workers hold.
}
\section{Merging equal products}{
  With \code{method = "merge"} the table is summed level by level, with
  the combinations whose partial products are equal merged into one
  state that carries their summed weight: every path to a product has the
  same future. The cost grows with the distinct partial products, not with
  the combinations, so that tables of many equal products (trials of two
  values, dice) of thousands of levels are summed at once, every
  threshold from one pass; where few products are equal, merging gains
  little. It sums the same combinations as the walk (or, with
  \code{comparison = "exact"}, those the exact products decide), their
  weights added exactly and rounded once. Its states are kept within
  \code{memory_limit} (\code{NULL}: 1 GiB, on every machine, so that
  whether merge refuses a table is the same everywhere); past it, merge
  refuses the table with an error that names the level and the methods
  that scale to it. It needs a table as \code{\link{level_table}} made it.
  On a cluster, a merge is one batch, run by one worker on its threads.

  With \code{method = "auto"} the library's cost estimates choose among
  the methods that answer the tail and comparison asked for; the choice
  depends on the table, the thresholds and the arguments alone, never on
  the machine or the timing, so the sums are the same everywhere.
  \code{\link{chosen_method}} says which method it is. Like meet and
  merge, it needs a table as \code{\link{level_table}} made it.
}
\section{Thresholds outside binary32's range}{
  With \code{comparison = "single"}, the single-precision test rounds each value product and the threshold
  to binary32. Below its least normal number, about 1.2e-38, binary32
  keeps fewer bits the smaller a number is and rounds products below about
  1.4e-45 to 0; above its largest, about 3.4e38, it rounds every product to
  infinity. There products that the threshold separates round alike, so
  the sum is not the weight of the products at or above the threshold: at
  1e-50 every product passes, as 0 passes 0, and at 1e50 every product
  above about 3.4e38 passes. Such a call warns, with a warning of class
  \code{"tarvolo_precision_warning"} (and \code{"tarvolo_warning"}) that
  names the threshold; thresholds within the range, zeros, negative
  thresholds, infinities, \code{NA} and \code{NaN} never warn. With
  \code{comparison = "exact"} nothing is rounded to binary32, and no
  threshold warns of binary32's range (the default). The
  warnings are issued once the sums are made, so that
  \code{options(warn = 2)} turns them into an error as for any R
  warning. A table changed since \code{\link{level_table}} made it is
  refused by every method, with an error that says what to do: make a
  new table of the changed items with \code{level_table}, or walk arrays
  as they stand, without the promises of a built table, with
  \code{\link{prodrecfunction}}.
}
\section{Thresholds that underflowed}{
  A product of many small doubles, such as \code{prod()} of a thousand
  p-values, underflows below binary64's least normal number, about
  2.2e-308, to a subnormal number or to 0, and no longer stands for the
  product meant: \code{prodsum(t, prod(p), tail = "lower")} then sums the
  products at or below that rounded value, 0 for a threshold of 0. Where
  a threshold compared exactly (the default) is 0 or subnormal and the
  table's products reach below binary64's normal range, the call warns
  (with \code{comparison = "single"}, subnormal thresholds warn of
  binary32's range instead) with a warning of class
  \code{"tarvolo_precision_warning"}. \code{\link{combine_pvalues}}
  compares the products with the exact product of the observed values,
  however small.
}
\section{Walks on a cluster}{
  With a \code{cluster}, the plan of the walks is made in this session and
  their tasks are dealt round-robin into batches, a few for each worker
  and more for a long walk, so that none is expected to take more than
  about half a second. A worker gets the table with its first batch of a
  call, unless it holds it from an earlier call, and runs its batches one
  after another on \code{threads} threads of its own. Each worker keeps
  the last three tables it used (the C++ layer keeps them, for Python's
  executors too), found by a digest of their arrays, with what their
  batches built, and frees the one used least recently when a fourth
  comes. A table goes to a worker as its arrays and digest, and is made
  again there once, refused unless it is the table of that digest. The results come back here and are added in the
  order of the walk, so the sums have the same bits as without a cluster.
  The plan warns as \code{prodsum} does here, once for all the
  thresholds. Before any work is sent, every worker is asked which
  version of tarvolo it loads, and which tables it holds: one that cannot
  load it, or loads another version, stops the call with an error naming
  it. The progress bar advances as batches come back.

  An interrupt or an error in this session (a time limit, say) stops
  handing out batches: the batches the workers hold are waited for, their
  results dropped, and then the interrupt or error goes on, leaving the
  cluster in step for its next call. A worker that sends nothing for a
  second meanwhile (its process stopped with \code{SIGSTOP} or in a
  debugger, say) is not waited for: the call returns, with a warning that
  the worker is out of step and still owes replies. So does a second
  interrupt while the replies are collected. The next call on the cluster
  first collects what such a worker owes and then goes on as usual; should
  the worker send nothing for five seconds, that call stops with an error
  that names it and what it owes, and the cluster stays marked so: call
  again once the worker goes on, or stop the cluster with
  \code{\link[parallel]{stopCluster}} and make a new one. Until a call of
  \code{prodsum} has caught up, \pkg{parallel}'s own functions
  (\code{clusterCall}, say) would take what the worker owes for their
  answers. A message cut off
  half-way (an interrupt while a large batch was written) leaves its worker
  out of step for good, and the next call says so at once.
  The workers stop their batches at once when they are interrupted
  themselves, as a Ctrl-C at a terminal interrupts the workers on its
  machine too; a worker interrupted alone ends the call with an error that
  names it. An error on a worker ends the call with that error. Either way
  the cluster stays usable.

  A worker that is lost during a call, its process killed or its machine
  gone, ends the call with an error that names it, never with a partial
  sum; this session goes on. \pkg{parallel} cannot restart a worker, nor
  run a lost worker's tasks on another one, so the cluster cannot be used
  any more: stop it with \code{\link[parallel]{stopCluster}} and make a new
  one. The other workers are left in step, so \code{cluster[-k]} without
  the lost worker \code{k} can go on too.

  Every batch and result carries the table's SHA-256 digest, its plan's
  random id, its place in the plan and a checksum of its bytes: a result
  changed on the way, another batch's or another call's ends the call with
  an error naming the batch, never a wrong sum. A worker keeps its lists
  and states within its own memory limit, the option
  \code{tarvolo.worker_memory_limit} set on the worker (unset or 0: as for
  a call in this session), whatever a batch asks for.

  To see each result as it comes back, \code{prodsum} talks to the workers
  itself, over the nodes' connections and in \pkg{parallel}'s own
  messages; other kinds of cluster (MPI, say) are refused, and nothing else
  may use the cluster during the call. Several workers on one machine each
  take all its cores unless \code{threads} says otherwise.
}
\section{Errors}{
  Refusals of the arguments' types and shapes are R's own errors, naming
  the argument. What the C++ layer refuses or cannot do is an error of
  condition classes that say its kind, for \code{tryCatch} to tell apart
  without reading the message: \code{"tarvolo_input_error"} for input it
  refuses (a table's items, a threshold, an option), with a class of its
  own before it where the input is a p-value or probability of
  \code{\link{combine_pvalues}} (\code{"tarvolo_observed_pvalue_error"},
  \code{"tarvolo_null_pvalue_error"}, \code{"tarvolo_probability_error"})
  or bytes from another process that are not what they claim
  (\code{"tarvolo_wire_error"}); \code{"tarvolo_memory_error"} for memory
  it could not obtain; each also of class \code{"tarvolo_error"}. An error
  of the layer on a cluster's worker keeps its classes; a worker lost
  during a call is a \code{"tarvolo_batch_lost_error"}, as Python's
  \code{BatchLostError}.
}
\value{
  A double vector with one sum per threshold, with the names, \code{dim}
  and \code{dimnames} of \code{threshold}, as \code{\link{pnorm}} keeps
  them.
}
\seealso{\code{\link{level_table}}, \code{\link{chosen_method}},
  \code{\link{distribution}}, \code{\link{prodsum_bounds}},
  \code{\link{prodrecfunction}}, \code{\link[parallel]{makePSOCKcluster}}.}
\examples{
t <- level_table(list(c(3, 2), c(2, 1), c(4, 1)),
                 list(c(0.5, 0.5), c(0.5, 0.5), c(0.25, 0.75)))
prodsum(t, 10)                 # 3*2*4, 3*1*4 and 2*2*4 pass: 0.1875
prodsum(t, c(0, 10, 20, NA, NaN))
prodsum(t, c(low = 1, high = 10))  # names and dim are kept
chosen_method(t, 10)           # the method the estimates choose
prodsum(t, 10, method = "walk", comparison = "single")  # the module's walk
prodsum(t, 1e-50, method = "walk", comparison = "single")  # warns: 1e-50 is 0 in binary32
prodsum(t, 1e-50)              # compared exactly: every product passes
prodsum(t, 10, threads = 1)    # the same bits on any number of threads

# Six levels of ten items, every combination passing.
big <- level_table(rep(list(1:10), 6), rep(list(rep(0.1, 10)), 6))
prodsum(big, 1, threads = 2, progress = FALSE, method = "walk", comparison = "single")

# The same walks on a cluster of two workers on this machine, one thread
# each; the workers look for tarvolo in this session's libraries.
cl <- parallel::makePSOCKcluster(2)
invisible(parallel::clusterCall(cl, .libPaths, .libPaths()))
prodsum(big, c(1, 1e4), threads = 1, progress = FALSE, cluster = cl,
        method = "walk", comparison = "single")
identical(prodsum(big, c(1, 1e4), threads = 1, cluster = cl), prodsum(big, c(1, 1e4)))
parallel::stopCluster(cl)

# Meet in the middle: the same combinations, sums of its own bits, the
# same on any number of threads.
many <- level_table(rep(list(seq(0.5, 2, length.out = 12)), 8),
                    rep(list(2^-(1:12)), 8))
walk <- prodsum(many, c(1, 10, 100), progress = FALSE, method = "walk",
                comparison = "single")
meet <- prodsum(many, c(1, 10, 100), progress = FALSE, method = "meet",
                comparison = "single")
meet
max(abs(meet - walk) / walk)   # the same sums, up to rounding
identical(prodsum(many, c(1, 10, 100), threads = 1, method = "meet",
                  comparison = "single"), meet)
# Lists of at most 100 kB: the same combinations, the split moved, so a
# warning says that the last bits may differ.
limited <- prodsum(many, c(1, 10, 100), progress = FALSE, method = "meet",
                   comparison = "single", memory_limit = 1e5)
max(abs(limited - walk) / walk)

# The lower tail and the exact comparison, by meet and by merge: forty
# trials of values 2 and 1 give 41 distinct products, which merge sums at
# once.
trials <- level_table(rep(list(c(2, 1)), 40), rep(list(c(0.3, 0.7)), 40))
prodsum(trials, 2^20, method = "merge", tail = "lower")
pbinom(20, 40, 0.3)
prodsum(t, 12, method = "meet", tail = "lower", comparison = "single")
prodsum(t, 12)
chosen_method(t, 12)
}
