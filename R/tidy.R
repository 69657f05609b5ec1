#' Tidy results of a transfer table
#'
#' The methods of the `generics` package (used by `broom`) for the result
#' of [tramvel()]: data frames with one row per estimated quantity
#' (`tidy()`), per fit (`glance()`) and per unit and cell (`augment()`).
#'
#' * `tidy()` gives one row per cell of the overall table, origin by
#'   origin: `origin`, `destination`, `estimate` (the row proportion, the
#'   share of the origin's people who went to the destination, as in
#'   [coef()][coef.tramvel]) and `count` (the estimated number of people).
#'   With intervals it adds `conf.low` and `conf.high`, the
#'   interval of the row proportion: pass `intervals = confint(fit)`, or
#'   `conf.int = TRUE` to run [confint()][confint.tramvel] here (arguments
#'   in `...` such as `type` and `R` go to it).
#' * `glance()` gives one row: `method` (the method that ran; for
#'   `method = "auto"` the branch it took), `requested` (the method asked
#'   for), `nobs` (units used, as [nobs()][nobs.tramvel]), `people` (the
#'   total of the table), `origins` and `destinations` (numbers of
#'   categories), `diagnostic` (the contextual diagnostic, see [tramvel()]),
#'   `balance` (how unequal totals were treated) and `unmet` (the number of
#'   units whose estimated table misses its margins; normally 0).
#' * `augment()` gives every unit's estimated cells, unit by unit: `unit`,
#'   `origin`, `destination`, `count` and `proportion` (the share of the
#'   unit's people of that origin; `NA` where the unit has no one in it).
#'   The fit has no per-row data to add columns to, so `data` and `newdata`
#'   are not accepted.
#'
#' `origin`, `destination` and `unit` are factors whose levels follow the
#' table, so plots and sorts keep the order of the categories.
#'
#' @param x A `"tramvel"` fit.
#' @param conf.int If `TRUE`, add `conf.low` and `conf.high`.
#' @param conf.level Confidence level of the intervals that `conf.int =
#'   TRUE` computes.
#' @param intervals The result of [confint()][confint.tramvel] on the fit
#'   (for the proportions); its intervals are used as they are.
#' @param ... For `tidy()`, arguments passed to [confint()][confint.tramvel]
#'   when it runs (for example `type = "bootstrap"` and `R`); otherwise
#'   not used.
#' @param group For a fit by groups (`tramvel(..., groups = )`): `NULL`
#'   (default) for the whole, a group's name for that group's cells, or
#'   `TRUE` for every group's, stacked with a first column `group` (give
#'   `intervals = confint(fit, group = TRUE)`, or `conf.int = TRUE`).
#' @return A data frame.
#' @seealso [as.data.frame()][as.data.frame.tramvel], which gives the same
#'   cells with the package's own column names.
#' @examples
#' fit <- tramvel(cbind(left_2, centre_2, right_2, new_2, abstain_2) ~
#'                  cbind(left_1, centre_1, right_1, abstain_1),
#'                data = elections)
#' cells <- tidy(fit)
#' head(cells)
#' # the largest flows
#' head(cells[order(-cells$count), ], 3)
#' glance(fit)
#' units <- augment(fit)
#' units[units$unit == "u001" & units$origin == "left_1", ]
#' head(tidy(fit, conf.int = TRUE))
#' \donttest{
#' # bootstrap intervals over units instead (R replicates)
#' set.seed(1)
#' head(tidy(fit, conf.int = TRUE, type = "bootstrap", R = 50))
#' }
#' @name tidy.tramvel
NULL

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @importFrom generics augment
#' @export
generics::augment

#' @rdname tidy.tramvel
#' @export
tidy.tramvel <- function(x, conf.int = FALSE, conf.level = 0.95,
                         intervals = NULL, ..., group = NULL) {
  if (!is.logical(conf.int) || length(conf.int) != 1L || is.na(conf.int)) {
    stop("`conf.int` must be TRUE or FALSE.", call. = FALSE)
  }
  if (conf.int || !missing(conf.level)) {
    conf.level <- check_number(conf.level, "conf.level", min = 0, max = 1, open = TRUE,
                               what = "a single number between 0 and 1")
  }
  chosen <- group_fit(x, group, allow_all = TRUE)
  if (isTRUE(chosen)) {
    if (is.null(intervals) && conf.int) {
      intervals <- confint(x, level = conf.level, ..., group = TRUE)
    }
    return(stack_groups(x, function(fit, name) {
      tidy(fit, intervals = group_intervals(intervals, x, name))
    }))
  }
  x <- chosen
  ci <- check_intervals(intervals, x)
  if (!is.null(ci) && !missing(conf.level) &&
      !isTRUE(all.equal(conf.level, attr(ci, "level")))) {
    stop("`conf.level` (", conf.level, ") differs from the level of ",
         "`intervals` (", attr(ci, "level"), "); give one of them.",
         call. = FALSE)
  }
  if (is.null(ci) && conf.int) ci <- confint(x, level = conf.level, ...)
  origin <- rownames(x$table)
  destination <- colnames(x$table)
  I <- length(origin)
  J <- length(destination)
  # origin by origin: the cells of row 1, then row 2, ...
  out <- data.frame(
    origin = factor(rep(origin, each = J), levels = origin),
    destination = factor(rep(destination, times = I), levels = destination),
    estimate = as.vector(t(x$proportions)),
    count = as.vector(t(x$table))
  )
  if (!is.null(ci)) {
    at <- match_cells(out$origin, out$destination, ci$origin, ci$destination)
    out$conf.low <- ci$lower[at]
    out$conf.high <- ci$upper[at]
  }
  out
}

#' @rdname tidy.tramvel
#' @export
glance.tramvel <- function(x, ...) {
  data.frame(
    method = x$steps,
    requested = x$method,
    nobs = nobs(x),
    people = sum(x$table),
    origins = nrow(x$table),
    destinations = ncol(x$table),
    diagnostic = if (is.null(x$diagnostic)) NA_real_ else x$diagnostic,
    balance = x$balance,
    unmet = length(x$unmet)
  )
}

#' @rdname tidy.tramvel
#' @export
augment.tramvel <- function(x, ...) {
  given <- intersect(c("data", "newdata"), names(list(...)))
  if (length(given)) {
    stop("augment() on a tramvel fit returns its per-unit cells; `",
         given[1L], "` is not used (the fit has no per-row predictions).",
         call. = FALSE)
  }
  cells <- as.data.frame(x, per_unit = TRUE)
  cells <- cells[order(cells$unit, cells$origin, cells$destination), ]
  rownames(cells) <- NULL
  cells
}
