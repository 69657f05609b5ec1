#' Intervals for a transfer table
#'
#' Intervals for the overall row proportions (or counts) of a fit. The
#' default, `type = "calibrated"`, widens the estimate by how far the
#' package's methods disagree on the data, with a constant calibrated on
#' real elections with a known answer; `type = "bootstrap"` resamples the
#' units and covers the variation from the sample of units only.
#'
#' @section Calibrated intervals (the default):
#' On real elections the error of an estimate comes mostly from the method:
#' every method rests on an assumption about how units differ, and the
#' data cannot tell which holds. Where the methods disagree, the answer is
#' uncertain whatever the number of units. For every cell `(i, j)` with the
#' fit's row proportion `p` and bounds `[L, U]` (see [bounds()]):
#'
#' * `s` is the standard deviation of the cell's row proportion over the
#'   *reference methods*: regression (`"goodman"`) and the every-pair
#'   reweighting with both cell steps (`"bvn"`, `"yule"`), the members of
#'   the default `"ensemble"`. Beyond the ensemble's budget (`(I J)^2 K >
#'   1e6`, where `method = "auto"` runs the local fits instead) the
#'   every-pair fits are too costly, and the reference methods are
#'   regression and the Yule reweighting with every row and the largest
#'   column, the two fits of `"local"` ("cheap" spread; `"local"` takes
#'   regression's constants, not tuned for it).
#' * the half-width is `h = c * qnorm((1 + level) / 2) / qnorm(0.975) *
#'   sqrt(s^2 + (0.1 * sqrt(p * (1 - p)))^2)`: the disagreement, with a
#'   floor that keeps the interval open where the methods happen to agree;
#' * the interval is `[max(p - h, L), min(p + h, U)]`: it never leaves the
#'   bounds, which hold whatever the method.
#' * in the rows of origins that the units do not identify (too few units
#'   of different compositions; the fit's `unidentified`, see "Checks on
#'   the input" in [tramvel()]), the interval is the bounds `[L, U]`
#'   themselves: there the methods may agree only because they share an
#'   assumption, and the data say no more than the bounds.
#'
#' The constant `c` depends on the method that ran and on the spread used,
#' and was tuned once, so that 95% of the true row proportions of the 208
#' New Zealand electorates of [nz_electorate()] (2002, 2005, 2008) lie
#' inside their 95% intervals; it is then held fixed:
#'
#' ```{r, echo = FALSE, results = "asis"}
#' # written by the interval study (inst/study/results/intervals.md)
#' cat(study_result("intervals"), sep = "\n")
#' ```
#'
#' What these intervals are, and what they are not:
#' * They cover the method's own error as far as the methods' disagreement
#'   reveals it, calibrated on the elections of one country (split votes of
#'   New Zealand electorates, 4 to 8 parties by 3 to 6 candidates, 29 to
#'   698 polling places). On data that differ in kind they may cover more
#'   or less than stated; an error that all methods share is not seen.
#' * They are not sampling intervals: they do not shrink as units are
#'   added, and they say nothing about how another sample of units would
#'   differ (use `type = "bootstrap"` for that).
#' * Levels other than 95% are scaled by the normal quantile, an
#'   assumption: only 95% was calibrated.
#' * With gross change (`entries`, `exits` or `exit_rate` in [tramvel()])
#'   the reference methods estimate the table of the people who stayed and
#'   those who entered, with the fit's split of the exits; the exit
#'   columns, an assumption shared by every reference fit, get the floor's
#'   width only (clipped to their bounds), and the cells from an entry to
#'   an exit are 0. On the simulated worlds of the gross-change study
#'   (`system.file("study", "gross.R", package = "tramvel")`) they held the
#'   share of true row proportions that `?tramvel` reports there.
#' * For methods and references without a tuned constant (a reweighting
#'   with other reference categories, a method registered later such as a
#'   linear programme, an ensemble of other members), the largest tuned
#'   constant of the spread is used, which is conservative on the study's
#'   data.
#'
#' The reference fits come free for the default `"ensemble"` (its members'
#' tables are kept in the fit); for other methods the missing ones are
#' fitted on the fit's counts (on the user's [future::plan()], through the
#' same fitter as [tramvel()]). The calibrated type draws no random
#' numbers: the result is the same on every plan, and the session's random
#' state is left as it was.
#'
#' @section Bootstrap intervals:
#' `type = "bootstrap"` resamples the units with replacement `R` times,
#' refits every resample with the settings of `object` and returns
#' percentile intervals. They cover the variation that comes from the
#' sample of units: how much the estimate would move had other units of the
#' same kind been observed. They do not cover the error of the method
#' itself: if the method's assumption is wrong for your data (see "Choosing
#' a method" in [tramvel()]), every replicate shares that bias and the
#' intervals can miss the truth by far. On the real elections above, 95%
#' bootstrap intervals of the default held only about half of the true row
#' proportions; in the method study's simulated worlds they held 94% where
#' units share one table (homogeneous and sparse worlds), 88% in the latent
#' world and 23% in the contextual world. Bootstrap intervals are clipped
#' to nothing: percentiles of fits that meet the margins lie within the
#' bounds anyway. Rows that the units do not identify (the fit's
#' `unidentified`, which its warning names) get the bounds the margins
#' imply, as in the calibrated type: resampling cannot show their
#' uncertainty (a single unit, resampled, is the same unit again). For the
#' whole of a fit by groups, such a group's rows add the reach of their
#' bounds around its estimate to the percentiles.
#'
#' Every replicate uses the method the fit ran (for `method = "auto"`, the
#' branch it took, with the same reference categories), so the intervals
#' describe that one estimator. The replicates are independent fits and run
#' on the user's [future::plan()]; random numbers come from future's
#' parallel-safe streams, seeded from R's random state, so `set.seed()`
#' before the call reproduces the intervals on any plan. Every replicate
#' refits the counts of the fit directly (no input checks, no new choice
#' of method); warnings of the replicates' fits are counted and given as
#' one warning at the end; a replicate that fails stops the call with an
#' error naming it.
#'
#' @section Fits by group:
#' For a fit by groups (`tramvel(..., groups = )`), `group = "name"` gives
#' that group's intervals (those of its own fit, as above) and `group =
#' TRUE` every group's, stacked with a first column `group`. The intervals
#' of the whole (`group = NULL`) are derived from the groups':
#' * calibrated: every group's intervals in counts are added cell by cell
#'   (the lower limits, and the upper limits; an origin with no one in a
#'   group adds nothing) and divided by the origin's total. If every group's
#'   interval holds its true cell, the whole's holds the true whole; it
#'   assumes nothing about how the groups' errors offset each other, so it
#'   is conservative where they do (the calibration was of single
#'   electorates, not of their sums). Adding the groups' half-widths as
#'   independent errors (square root of the summed squares) would give far
#'   narrower intervals, but the groups' errors need not offset each other:
#'   where the same method errs the same way in every group they add up.
#'   The result has the attribute `derived = "groups"`.
#' * bootstrap: every replicate resamples the units within every group and
#'   refits every group with the method its fit used, so a call runs `R`
#'   times as many fits as there are groups.
#'
#' @param object A `"tramvel"` fit.
#' @param parm Origin categories (names or positions) whose rows to return;
#'   all by default.
#' @param level Confidence level.
#' @param type `"calibrated"` (method disagreement, calibrated on real
#'   elections) or `"bootstrap"` (resampling of units).
#' @param R Number of bootstrap replicates (`type = "bootstrap"` only, at
#'   most 100,000; the calibrated type draws none, and giving `R` with it is
#'   an error).
#' @param counts If `TRUE`, intervals for the overall counts instead of the
#'   row proportions: the row proportion's interval times the origin's
#'   total (for the bootstrap, the percentiles of the replicates' counts).
#' @param ... Not used; an argument given here (say, a misspelled one) is
#'   an error.
#' @param group For a fit by groups: `NULL` (default) for the whole, a
#'   group's name, or `TRUE` for every group (see [tramvel_groups]).
#' @return A data frame with columns `origin`, `destination`, `estimate`,
#'   `lower` and `upper`, one row per cell, with attributes `level`, `type`,
#'   `R` (`NA` for the calibrated type), `method` (the method that ran),
#'   `scale` (`"proportion"` or `"count"`) and, for the calibrated type,
#'   `spread` (`"full"` or `"cheap"`) and `constant` (the `c` used).
#' @seealso [bounds()] for the bounds that the margins alone imply.
#' @examples
#' fit <- tramvel(cbind(left_2, centre_2, right_2, new_2, abstain_2) ~
#'                  cbind(left_1, centre_1, right_1, abstain_1),
#'                data = elections)
#' ci <- confint(fit)
#' head(ci)
#' summary(fit, intervals = ci)
#' # on a real election with a known answer: the share of true row
#' # proportions inside their intervals
#' e <- nz_electorate(2005, "Wellington Central")
#' fit_nz <- tramvel(e$x, e$y)
#' ci_nz <- confint(fit_nz)
#' truth <- as.vector(prop.table(e$truth, 1))
#' mean(truth >= ci_nz$lower & truth <= ci_nz$upper)
#' # sampling variation only
#' set.seed(1)
#' head(confint(fit, type = "bootstrap", R = 50))
#' \donttest{
#' # the same replicates on two local workers
#' future::plan("multisession", workers = 2)
#' set.seed(1)
#' boot2 <- confint(fit, type = "bootstrap", R = 50)
#' future::plan("sequential")
#' set.seed(1)
#' identical(confint(fit, type = "bootstrap", R = 50), boot2)
#' }
#' @importFrom stats confint
#' @export
confint.tramvel <- function(object, parm = NULL, level = 0.95,
                            type = c("calibrated", "bootstrap"), R = 200,
                            counts = FALSE, ..., group = NULL) {
  check_no_dots(list(...), "confint()", c("object", "parm", "level", "type", "R", "counts",
                                          "group"))
  type <- check_choice(type, c("calibrated", "bootstrap"), "type")
  if (type == "calibrated" && !missing(R)) {
    stop("`R` is the number of bootstrap replicates, used only by ",
         "`type = \"bootstrap\"`; the calibrated intervals (the default type) ",
         "draw none. Give `type = \"bootstrap\"` with `R`, or leave `R` out.",
         call. = FALSE)
  }
  level <- check_number(level, "level", min = 0, max = 1, open = TRUE,
                        what = "a single number between 0 and 1")
  R <- check_number(R, "R", min = 2, max = max_replicates, whole = TRUE,
                    what = paste0("a whole number of replicates from 2 to ",
                                  format_num(max_replicates), " (each is a ",
                                  "whole fit, and percentiles do not need more)"))
  counts <- check_flag(counts, "counts")
  if (!is.null(group) || !is.null(object$groups)) {
    group_fit(object, group, allow_all = TRUE)   # checks `group`
    return(confint_groups(object, group, parm, level, type, R, counts))
  }
  rows <- if (is.null(parm)) {
    seq_len(nrow(object$table))
  } else {
    resolve_refs(parm, rownames(object$table), "parm", "origin")
  }
  x <- unname(object$x)
  y <- unname(object$y)
  colnames(x) <- colnames(object$x)
  colnames(y) <- colnames(object$y)
  extra <- list()
  if (type == "calibrated") {
    limits <- calibrated_limits(object, x, y, level)
    if (counts) {
      totals <- rowSums(object$table)
      limits$lower <- limits$lower * totals
      limits$upper <- limits$upper * totals
    }
    extra <- list(spread = limits$spread, constant = limits$constant)
    R <- NA_integer_
  } else {
    limits <- unidentified_to_bounds(bootstrap_limits(object, x, y, level, R, counts),
                                     object, x, y, counts)
  }
  estimate <- if (counts) object$table else object$proportions
  origin <- factor(rownames(estimate), levels = rownames(estimate))
  destination <- factor(colnames(estimate), levels = colnames(estimate))
  out <- expand.grid(origin = origin, destination = destination,
                     KEEP.OUT.ATTRS = FALSE)
  out$estimate <- as.vector(estimate)
  out$lower <- as.vector(limits$lower)
  out$upper <- as.vector(limits$upper)
  out <- out[as.integer(out$origin) %in% rows, , drop = FALSE]
  rownames(out) <- NULL
  do.call(structure, c(list(out, level = level, R = as.integer(R),
                            method = object$steps,
                            scale = if (counts) "count" else "proportion",
                            type = type), extra))
}

# The most bootstrap replicates confint() runs: every replicate is a whole
# fit, and the percentiles of 100,000 replicates are as stable as a
# percentile interval needs; more would only run for hours.
max_replicates <- 1e5

# How summary() and the flow diagram name the intervals of a confint()
# result `ci` (one interval's name unless `plural`).
interval_phrase <- function(ci, plural = TRUE) {
  level <- paste0(100 * attr(ci, "level"), "%")
  noun <- if (plural) "intervals" else "interval"
  if (identical(attr(ci, "type"), "calibrated")) {
    paste0(level, " calibrated ", noun, " (method disagreement, see ?confint.tramvel)")
  } else {
    paste0(level, " bootstrap ", noun, " over units (", attr(ci, "R"), " replicates)")
  }
}

# Calibrated intervals --------------------------------------------------------------

# The floor of the spread: a tenth of the binomial standard deviation of a
# single person's choice, sqrt(p (1 - p)). Tuned with the constants.
interval_floor <- 0.1

# The constants used where a method has none for the spread (see
# ?confint.tramvel): the largest constant tuned for that spread
# (inst/study/intervals.R; the method constants are in each method's
# register_method() call).
interval_fallback <- c(full = 4.93, cheap = 4.55)

# The reference methods whose disagreement sets the width, for counts `x`,
# `y`: "full", regression and the every-pair reweighting with both cell
# steps (the default ensemble's members); "cheap", beyond the ensemble's
# budget, regression and the Yule reweighting with every row and the
# largest column (the fits of the local fits method = "auto" runs there).
interval_members <- function(spread, x, y) {
  if (spread == "full") {
    lapply(ensemble_members, function(m) list(method = m, options = list()))
  } else {
    list(auto_rule$homogeneous,
         list(method = auto_rule$contextual$method,
              options = branch_options(auto_rule$contextual, x, y)))
  }
}

# Which spread a fit on counts `x`, `y` gets: the full one while the
# every-pair fits are within the ensemble's budget.
interval_spread <- function(x, y) {
  if (ensemble_affordable(x, y)) "full" else "cheap"
}

# The constant c of `object`'s method for the spread: the method's
# registered `interval` field (a vector c(full = , cheap = ), or a function
# of the fit's options and counts returning one), or the fallback where it
# gives none.
interval_constant <- function(object, spread, x, y) {
  field <- method_entry(object$steps)$interval
  if (is.function(field)) field <- field(object$options, x, y)
  value <- if (is.null(field)) NA_real_ else unname(field[spread])
  if (length(value) != 1L || is.na(value)) value <- interval_fallback[[spread]]
  value
}

# The overall table (I x J counts) of a reference method `member` on the
# fit's counts: the fit's own table when it ran that method with the same
# options, a member's table kept by an ensemble fit, or else a new fit.
# Returns list(table, warned).
member_table <- function(member, object, x, y, shape = list(x = x, y = y)) {
  entry <- method_entry(member$method)
  options <- method_options(entry, member$options, shape$x, shape$y)
  same <- function(method, opts) identical(method, entry$name) && identical(opts, options)
  if (same(object$steps, object$options)) {
    return(list(table = unname(object$table), warned = character()))
  }
  kept <- object$details$members
  if (length(kept) && length(kept) == length(object$options$members)) {
    for (m in seq_along(object$options$members)) {
      run <- object$options$members[[m]]
      if (same(run$method, run$options)) {
        return(list(table = unname(kept[[m]]), warned = character()))
      }
    }
  }
  run <- collect_warnings(fitter_of(object)(x, y, entry, options))
  list(table = unname(rowSums(run$value$counts, dims = 2L)), warned = run$warned)
}

# The half-width of the calibrated interval of every cell (see
# ?confint.tramvel): row proportions `p` of the fit, `members` a list of the
# reference methods' row proportions (same shape), constant `c`. Shared
# with the interval study, so that the study calibrates what confint()
# computes.
calibrated_halfwidth <- function(p, members, c, level = 0.95) {
  n <- length(members)
  centre <- Reduce(`+`, members) / n
  s <- sqrt(Reduce(`+`, lapply(members, function(m) (m - centre)^2)) / (n - 1L))
  c * stats::qnorm((1 + level) / 2) / stats::qnorm(0.975) *
    sqrt(s^2 + interval_floor^2 * pmax(p * (1 - p), 0))
}

# Lower and upper limits (I x J row proportions) of the calibrated
# intervals of `object` on its counts `x`, `y`, with the spread and constant
# used.
#
# Categories with no one in any unit were left out of the fit (see
# fit_without_empty()), and they are left out here too, so that the other
# cells get the intervals of the fit without them: their own cells are 0
# (a destination no one reached; limits 0) or have no proportion (an
# origin no one was in; NA).
calibrated_limits <- function(object, x, y, level) {
  present <- present_categories(x, y)
  if (!all(present$x) || !all(present$y)) {
    seen <- object
    seen$table <- object$table[present$x, present$y, drop = FALSE]
    seen$proportions <- object$proportions[present$x, present$y, drop = FALSE]
    # the record of gross change on the categories kept: an entry or exit
    # kind with no one is gone from the counts as any other category. The
    # ensemble's kept member tables have every category of the fit, so they
    # are cut to the kept ones.
    if (!is.null(object$gross)) {
      seen$gross <- gross_on(object$gross, colnames(x)[present$x], colnames(y)[present$y])
      seen$details$members <- lapply(object$details$members, function(t) {
        t[present$x, present$y, drop = FALSE]
      })
    }
    inner <- calibrated_limits(seen, x[, present$x, drop = FALSE],
                               y[, present$y, drop = FALSE], level)
    for (side in c("lower", "upper")) {
      full <- matrix(0, ncol(x), ncol(y))
      full[!present$x, ] <- NA_real_
      full[present$x, present$y] <- inner[[side]]
      inner[[side]] <- full
    }
    return(inner)
  }
  # with gross change the methods estimate the stayers' problem: the
  # spread, constant and options are those of that problem
  shape <- if (is.null(object$gross)) list(x = x, y = y) else stayers_problem(x, y, object$gross)
  spread <- interval_spread(shape$x, shape$y)
  constant <- interval_constant(object, spread, shape$x, shape$y)
  runs <- lapply(interval_members(spread, shape$x, shape$y), member_table,
                 object = object, x = x, y = y, shape = shape)
  warned <- lapply(runs, `[[`, "warned")
  gathered_warning("The reference fits of the intervals", sum(lengths(warned) > 0L),
                   length(runs), unlist(warned), noun = "reference fit")
  members <- lapply(runs, function(run) row_proportions(run$table))
  p <- unname(object$proportions)
  h <- calibrated_halfwidth(p, members, constant, level)
  b <- bounds_of(object, x, y)
  lower <- pmax(p - h, matrix(b$lower, nrow(p)))
  upper <- pmin(p + h, matrix(b$upper, nrow(p)))
  # rows that the units do not identify: the data say no more than the
  # bounds, however much the methods happen to agree
  free <- rownames(object$table) %in% object$unidentified
  lower[free, ] <- matrix(b$lower, nrow(p))[free, ]
  upper[free, ] <- matrix(b$upper, nrow(p))[free, ]
  list(lower = lower, upper = upper, spread = spread, constant = constant)
}

# Bootstrap intervals ----------------------------------------------------------------

# Percentile limits (I x J) of `R` bootstrap replicates of `object`.
# `replicate_fit(r)` fits replicate r (by default replicate_fitter()'s).
bootstrap_limits <- function(object, x, y, level, R, counts,
                             replicate_fit = replicate_fitter(x, y, method_entry(object$steps),
                                                              object$options, counts,
                                                              fitter_of(object))) {
  reps <- in_session_if_own_qnorm(
    run_fits(seq_len(R), replicate_fit,
             function(r) paste("bootstrap replicate", r),
             "bootstrap replicates", seed = TRUE),
    "bootstrap replicates")
  warned <- lapply(reps, `[[`, "warned")
  gathered_warning("The estimate", sum(lengths(warned) > 0L), R,
                   unlist(warned), noun = "bootstrap replicate")
  # an I x J x R array (also for a 1 x 1 table, which simplify2array()
  # would flatten)
  stack <- array(unlist(lapply(reps, `[[`, "value")), c(dim(reps[[1L]]$value), R))
  probs <- c((1 - level) / 2, (1 + level) / 2)
  limits <- apply(stack, c(1L, 2L), stats::quantile, probs = probs,
                  na.rm = TRUE, names = FALSE)
  list(lower = limits[1L, , ], upper = limits[2L, , ])
}

# Rows that the units do not identify (the fit's `unidentified`): every
# replicate's table there rests on the method's assumptions, not on the
# data (a single unit, resampled, is itself again), so percentiles would
# give an interval of no width. They get the bounds the margins imply, as
# the calibrated intervals give them.
unidentified_to_bounds <- function(limits, object, x, y, counts) {
  I <- nrow(object$table)
  J <- ncol(object$table)
  limits <- lapply(limits, matrix, I, J)
  free <- rownames(object$table) %in% object$unidentified
  if (!any(free)) return(limits)
  b <- bounds_of(object, x, y)
  scale <- if (counts) rowSums(object$table) else 1
  limits$lower[free, ] <- (matrix(b$lower, I) * scale)[free, ]
  limits$upper[free, ] <- (matrix(b$upper, I) * scale)[free, ]
  limits
}

# For the bootstrap of the whole of a fit by groups: how far the bounds of
# the groups' unidentified rows reach below and above their estimates, in
# counts (I x J each; 0 where every row is identified), and the groups.
# Every replicate refits such a group to much the same table, so its share
# of the whole's interval is the reach of its bounds, added to the
# percentiles of the replicates as the calibrated type adds the groups'
# limits.
groups_unidentified_reach <- function(object) {
  I <- nrow(object$table)
  J <- ncol(object$table)
  below <- above <- matrix(0, I, J)
  named <- character()
  for (name in names(object$groups)) {
    fit <- object$groups[[name]]
    free <- rownames(fit$table) %in% fit$unidentified
    if (!any(free)) next
    named <- c(named, name)
    x <- unname(fit$x)
    y <- unname(fit$y)
    colnames(x) <- colnames(fit$x)
    colnames(y) <- colnames(fit$y)
    b <- bounds_of(fit, x, y)
    totals <- rowSums(fit$table)
    low <- matrix(b$lower, I) * totals - fit$table
    high <- matrix(b$upper, I) * totals - fit$table
    low[!free, ] <- 0
    high[!free, ] <- 0
    below <- below + ifelse(is.na(low), 0, low)
    above <- above + ifelse(is.na(high), 0, high)
  }
  list(below = unname(below), above = unname(above), groups = named)
}

# One bootstrap replicate: units drawn with replacement and refitted by
# the fitter with the method and options of the fit (for "auto", the branch
# it took), its warnings collected for confint() to count. Made by a
# function of its own so that a worker receives only the counts and the
# settings, not the whole fit; it carries the method's registry entry, so
# that workers need not find the method by name.
replicate_fitter <- function(x, y, entry, options, counts, fitter = tramvel_fit) {
  force(fitter)
  force(x)
  force(y)
  force(entry)
  force(options)
  force(counts)
  function(r) {
    units <- sample.int(nrow(x), nrow(x), replace = TRUE)
    out <- collect_warnings(fitter(x[units, , drop = FALSE],
                                   y[units, , drop = FALSE], entry, options))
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
#' For a fit with gross change (`entries`, `exits` or `exit_rate`) the
#' bounds are those of its margins, entries and exits included, with the
#' cells from an entry to an exit at 0; they hold whatever the split of
#' the exits, given the entries and exits.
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
  per_unit <- check_flag(per_unit, "per_unit")
  out <- bounds_of(x, x$x, x$y, per_unit = per_unit)
  if (identical(x$balance, "entry_exit")) {
    attr(out, "net_change") <- paste0(
      "Under balance = \"entry_exit\" these bounds hold only if new_voters and exits ",
      "are the real flows;\nthey are net figures (each unit's net change), and the ",
      "real flows in and out are larger.")
  }
  out
}

# The record of gross change `gross` on the categories `origins` and
# `destinations` that a fit's counts keep: the kinds of entry and exit among
# them, and the given exit weights of the first roll's origins among them
# (an origin with no one loses no one, whatever its weight).
gross_on <- function(gross, origins, destinations) {
  gross$entries <- intersect(gross$entries, origins)
  gross$exits <- intersect(gross$exits, destinations)
  if (is.numeric(gross$weights) && !is.null(names(gross$weights))) {
    gross$weights <- gross$weights[names(gross$weights) %in% origins]
  }
  gross
}

# The bounds of fit `object` on its counts `x`, `y`: with gross change, no
# one goes from an entry row to an exit column, so those cells are 0.
bounds_of <- function(object, x, y, per_unit = FALSE) {
  out <- bounds_of_counts(x, y, per_unit = per_unit)
  if (!is.null(object$gross)) {
    zero <- out$origin %in% object$gross$entries & out$destination %in% object$gross$exits
    out$lower[zero] <- 0
    out$upper[zero] <- 0
    attr(out, "gross") <- object$gross[c("entries", "exits")]
  }
  out
}

#' @export
print.tramvel_bounds <- function(x, ...) {
  print(structure(x, class = "data.frame", net_change = NULL, gross = NULL), ...)
  if (!is.null(attr(x, "net_change"))) cat(attr(x, "net_change"), "\n", sep = "")
  invisible(x)
}

#' @rdname bounds
#' @export
bounds.default <- function(x, y, per_unit = FALSE, by = NULL, ...) {
  check_no_dots(list(...), "bounds()", c("x", "y", "per_unit", "by"))
  per_unit <- check_flag(per_unit, "per_unit")
  counts <- if (is.null(by)) count_pair(x, y) else match_units(x, y, by)
  bounds_of_counts(counts$x, counts$y, per_unit)
}

# The bounds of checked counts `x`, `y` (as bounds() reads them, or as a
# fit holds them). A fit's counts are not read as a results file again:
# with gross change they hold the entries and exits, which the rolls and a
# rate can make fractional throughout, so that they look like shares
# beside whole counts.
bounds_of_counts <- function(x, y, per_unit) {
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
