#' Bootstrap intervals for a transfer table
#'
#' Resamples the units with replacement `R` times, refits every resample
#' with the settings of `object` and returns percentile intervals for the
#' overall row proportions (or counts).
#'
#' The intervals cover the variation that comes from the sample of units:
#' how much the estimate would move had other units of the same kind been
#' observed. They do not cover the error of the method itself: if the
#' method's assumption is wrong for your data (see "Choosing a method" in
#' [tramvel()]), every replicate shares that bias and the intervals can
#' miss the truth by far. In the method study (`make study`; 95% intervals
#' of the default, 100 replicates, 4 x 4 tables of 300 units, three data
#' sets per world) they held the true row proportion in 94% of the cells
#' where units share one table (homogeneous and sparse worlds), 88% in the
#' latent world, and only 23% in the contextual world, where the estimate
#' itself is biased.
#'
#' Every replicate uses the method the fit ran (for `method = "auto"`, the
#' branch it took, with the same reference categories), so the intervals
#' describe that one estimator. The replicates are independent fits and run
#' on the user's [future::plan()]; random numbers come from future's
#' parallel-safe streams, seeded from R's random state, so `set.seed()`
#' before the call reproduces the intervals on any plan. Every replicate
#' refits the counts of the fit directly (no input checks, no new choice
#' of method); warnings of the replicates' fits are counted and given as
#' one warning at the end.
#'
#' @param object A `"tramvel"` fit.
#' @param parm Origin categories (names or positions) whose rows to return;
#'   all by default.
#' @param level Confidence level.
#' @param R Number of bootstrap replicates.
#' @param counts If `TRUE`, intervals for the overall counts instead of the
#'   row proportions.
#' @param ... Not used; an argument given here (say, a misspelled one) is
#'   an error.
#' @return A data frame with columns `origin`, `destination`, `estimate`,
#'   `lower` and `upper`, one row per cell, with attributes `level`, `R` and
#'   `method`.
#' @seealso [bounds()] for the bounds that the margins alone imply.
#' @examples
#' fit <- tramvel(cbind(left_2, centre_2, right_2, new_2, abstain_2) ~
#'                  cbind(left_1, centre_1, right_1, abstain_1),
#'                data = elections)
#' set.seed(1)
#' ci <- confint(fit, R = 50)
#' head(ci)
#' summary(fit, intervals = ci)
#' \donttest{
#' # the same replicates on two local workers
#' future::plan("multisession", workers = 2)
#' set.seed(1)
#' identical(confint(fit, R = 50), ci)
#' future::plan("sequential")
#' }
#' @importFrom stats confint
#' @export
confint.tramvel <- function(object, parm = NULL, level = 0.95, R = 200,
                            counts = FALSE, ...) {
  check_no_dots(list(...), "confint()", c("object", "parm", "level", "R", "counts"))
  level <- check_number(level, "level", min = 0, max = 1, open = TRUE,
                        what = "a single number between 0 and 1")
  R <- check_number(R, "R", min = 2, whole = TRUE,
                    what = "a whole number of replicates, at least 2")
  counts <- check_flag(counts, "counts")
  rows <- if (is.null(parm)) {
    seq_len(nrow(object$table))
  } else {
    resolve_refs(parm, rownames(object$table), "parm", "origin")
  }
  x <- unname(object$x)
  y <- unname(object$y)
  colnames(x) <- colnames(object$x)
  colnames(y) <- colnames(object$y)
  replicate_fit <- replicate_fitter(x, y, method_spec(object$steps),
                                    object$options, counts)
  reps <- in_session_if_own_qnorm(
    run_fits(seq_len(R), replicate_fit,
             function(r) paste("bootstrap replicate", r),
             "bootstrap replicates", seed = TRUE),
    "bootstrap replicates")
  warned <- lapply(reps, `[[`, "warned")
  gathered_warning("The estimate", sum(lengths(warned) > 0L), R,
                   unlist(warned), noun = "bootstrap replicate")
  stack <- simplify2array(lapply(reps, `[[`, "value"))
  probs <- c((1 - level) / 2, (1 + level) / 2)
  limits <- apply(stack, c(1L, 2L), stats::quantile, probs = probs,
                  na.rm = TRUE, names = FALSE)
  estimate <- if (counts) object$table else object$proportions
  origin <- factor(rownames(estimate), levels = rownames(estimate))
  destination <- factor(colnames(estimate), levels = colnames(estimate))
  out <- expand.grid(origin = origin, destination = destination,
                     KEEP.OUT.ATTRS = FALSE)
  out$estimate <- as.vector(estimate)
  out$lower <- as.vector(limits[1L, , ])
  out$upper <- as.vector(limits[2L, , ])
  out <- out[as.integer(out$origin) %in% rows, , drop = FALSE]
  rownames(out) <- NULL
  structure(out, level = level, R = as.integer(R), method = object$steps,
            scale = if (counts) "count" else "proportion")
}

# One bootstrap replicate: units drawn with replacement and refitted by
# the fitter with the method and options of the fit (for "auto", the branch
# it took), its warnings collected for confint() to count. Made by a
# function of its own so that a worker receives only the counts and the
# settings, not the whole fit; it carries the method's registry entry, so
# that workers need not find the method by name.
replicate_fitter <- function(x, y, spec, options, counts) {
  force(x)
  force(y)
  force(spec)
  force(options)
  force(counts)
  function(r) {
    units <- sample.int(nrow(x), nrow(x), replace = TRUE)
    out <- collect_warnings(tramvel_fit(x[units, , drop = FALSE],
                                        y[units, , drop = FALSE], spec, options))
    table <- rowSums(out$value$counts, dims = 2L)
    list(value = if (counts) table else row_proportions(table), warned = out$warned)
  }
}

#' Bounds of a transfer table implied by the margins alone
#'
#' The method of bounds: in a unit with `n` people, `x_i` in origin `i` and
#' `y_j` in destination `j`, the cell `(i, j)` holds at least
#' `max(0, x_i + y_j - n)` and at most `min(x_i, y_j)` people, whatever
#' these same `n` people did. Summed over units and divided by the origin
#' totals, these give bounds for the overall row proportions that hold
#' without any model of how people moved. Every estimate of [tramvel()] lies
#' within them, since every unit's estimated table meets its margins.
#'
#' The bounds need the same people at both elections. For a fit with
#' `balance = "entry_exit"` they hold only given that setting's
#' assumption: its `new_voters` and `exits` are each unit's net change, so
#' where people both came and went in a unit the real flows in and out are
#' larger, and the true share of leavers or newcomers can lie outside the
#' bounds (in a simulation where 5% of every party's voters left, the
#' bounds of the `exits` column reached only 2.5 to 2.9%). Printing the
#' result says so.
#'
#' @param x A `"tramvel"` fit, or origin counts (K x I, one row per unit),
#'   or, with `by`, a data frame of the first election with a key column.
#' @param y Destination counts (K x J), when `x` is a count matrix (or,
#'   with `by`, a data frame of the second election); every unit's totals
#'   must agree.
#' @param per_unit If `TRUE`, the bounds of every unit's row proportions
#'   (`NA` where the unit has no one in the origin).
#' @param by The key column of data frames `x` and `y`, as in [tramvel()]
#'   and [match_units()]: units are matched by it. `NULL` (default): `x`
#'   and `y` hold counts only.
#' @param ... Not used; an argument given here is an error.
#' @return A data frame (of class `"tramvel_bounds"`, which prints the note
#'   above for `"entry_exit"` fits) with columns `origin`, `destination`,
#'   `lower` and `upper` (row proportions), with a first column `unit` when
#'   `per_unit`.
#' @examples
#' fit <- tramvel(cbind(left_2, centre_2, right_2, new_2, abstain_2) ~
#'                  cbind(left_1, centre_1, right_1, abstain_1),
#'                data = elections)
#' b <- bounds(fit)
#' head(b)
#' mean(b$upper - b$lower)   # mean width
#' head(bounds(fit, per_unit = TRUE))
#' @export
bounds <- function(x, ...) {
  UseMethod("bounds")
}

#' @rdname bounds
#' @export
bounds.tramvel <- function(x, per_unit = FALSE, ...) {
  check_no_dots(list(...), "bounds()", c("x", "per_unit"))
  out <- bounds.default(x$x, x$y, per_unit = per_unit)
  if (identical(x$balance, "entry_exit")) {
    attr(out, "net_change") <- paste0(
      "Under balance = \"entry_exit\" these bounds hold only if new_voters and exits ",
      "are the real flows;\nthey are net figures (each unit's net change), and the ",
      "real flows in and out are larger.")
  }
  out
}

#' @export
print.tramvel_bounds <- function(x, ...) {
  print(structure(x, class = "data.frame", net_change = NULL), ...)
  if (!is.null(attr(x, "net_change"))) cat(attr(x, "net_change"), "\n", sep = "")
  invisible(x)
}

#' @rdname bounds
#' @export
bounds.default <- function(x, y, per_unit = FALSE, by = NULL, ...) {
  check_no_dots(list(...), "bounds()", c("x", "y", "per_unit", "by"))
  per_unit <- check_flag(per_unit, "per_unit")
  counts <- if (is.null(by)) count_pair(x, y) else match_units(x, y, by)
  x <- counts$x
  y <- counts$y
  n <- rowSums(x)
  if (any(totals_differ(n, rowSums(y)))) {
    stop("Origin and destination totals differ in ",
         n_units(sum(totals_differ(n, rowSums(y)))), "; bounds need the same ",
         "people on both sides. Fit with `tramvel(..., balance = \"entry_exit\")` ",
         "and call bounds() on the fit.", call. = FALSE)
  }
  I <- ncol(x)
  J <- ncol(y)
  K <- nrow(x)
  # K x I x J arrays of every unit's cell bounds, in counts
  xi <- array(x, c(K, I, J))
  yj <- array(y[, rep(seq_len(J), each = I)], c(K, I, J))
  lower <- xi + yj - n
  lower[lower < 0] <- 0
  upper <- pmin(xi, yj)
  origin <- factor(colnames(x), levels = colnames(x))
  destination <- factor(colnames(y), levels = colnames(y))
  if (!per_unit) {
    totals <- colSums(x)
    out <- expand.grid(origin = origin, destination = destination,
                       KEEP.OUT.ATTRS = FALSE)
    share <- function(a) as.vector(share_or_na(colSums(a), totals))
    out$lower <- share(lower)
    out$upper <- share(upper)
    return(structure(out, class = c("tramvel_bounds", "data.frame")))
  }
  units <- unit_names(x)
  out <- expand.grid(unit = factor(units, levels = units), origin = origin,
                     destination = destination, KEEP.OUT.ATTRS = FALSE)
  base <- as.vector(xi)
  out$lower <- share_or_na(as.vector(lower), base)
  out$upper <- share_or_na(as.vector(upper), base)
  out <- out[order(out$unit, out$destination, out$origin),
             c("unit", "origin", "destination", "lower", "upper")]
  rownames(out) <- NULL
  structure(out, class = c("tramvel_bounds", "data.frame"))
}
