#' Estimate a transfer table from origin and destination counts
#'
#' @description
#' For each of K units (polling stations, districts, ...) you know how many
#' people were in each origin category (for example the votes per party at
#' one election) and how many are in each destination category (the votes
#' per party at the next), but not how they moved. `tramvel()` estimates
#' the I x J table of transfers, overall and for every unit, from these
#' totals alone.
#'
#' **Typical use.** Two files of results, one per election, each with a column naming the
#' unit and one column of counts per party (abstention included):
#'
#' ```
#' first  <- read.csv("election1.csv")
#' second <- read.csv("election2.csv")
#' fit <- tramvel(first, second, by = "unit")
#' fit                  # the table, in row percentages, and how it was made
#' summary(fit)         # the counts, and checks on the fit
#' confint(fit)         # intervals for every row proportion
#' plot_flows(fit)      # the flows as a diagram
#' as.data.frame(fit)   # the table as a data frame, to save or plot
#' ```
#'
#' Where the two rolls differ (people came of age, moved or died), add
#' what you know about them: see [tramvel_electorate_change]. The default
#' `method = "auto"` is a good start; [tramvel_methods] says what the others
#' assume. In the browser, without writing R: [run_app()].
#'
#' **Methods.** `method =` one of (each is described in
#' [tramvel_methods]):
#' * `"auto"` (the default): chooses from the size of the problem and the
#'   margins: on small problems the mean of the unit tables of regression,
#'   the Yule reweighting and EM; on large ones, local fits with EM;
#' * `"ensemble"`: the mean of the unit tables of several methods (by
#'   default regression and both pairwise reweightings);
#' * `"local"`: fits by groups of units that lack the same categories;
#' * `"em"`: maximum likelihood of one common table of probabilities by EM;
#' * `"goodman"`: regression on the unit shares (one common table);
#' * `"bvn"` and `"yule"`: the pairwise reweighting, bivariate normal or
#'   Yule-type;
#' * `"lp"`: linear programming;
#' * `"independence"`: every unit's table the product of its margins, a
#'   floor to compare with.
#'
#' **More on each topic**, on pages of their own:
#' * [tramvel_methods]: the methods, their options, the rule of `"auto"`,
#'   reference categories, and how every unit's table is fitted to its
#'   margins;
#' * [tramvel_electorate_change]: people who joined or left the roll
#'   (`entries`, `exits`, `exit_rate`, `balance`);
#' * [tramvel_groups]: fits by group of units (`groups`), and when they
#'   help;
#' * [tramvel_input]: two files matched by a key, the checks on the
#'   input, and categories with no one in them;
#' * [tramvel_parallel]: large problems, parallel fits and memory;
#' * [tramvel_studies]: the studies behind the default, and where it loses.
#'
#' @param x Origin counts: a numeric matrix or data frame with one row per
#'   unit and one column per origin category. Its column names name the
#'   categories and its row names the units. With `by`, a data frame with
#'   a key column as well.
#' @param formula A formula `cbind(d1, d2, ...) ~ cbind(o1, o2, ...)` with
#'   the destination counts on the left and the origin counts on the right
#'   (`o1 + o2 + ...` works on the right as well). Name the columns inside
#'   `cbind()` to rename the categories; the row names of `data` name the
#'   units.
#' @param y Destination counts: a numeric matrix or data frame with one row
#'   per unit (in the same order as `x`) and one column per destination
#'   category. With `by`, a data frame with a key column as well, in any
#'   order.
#' @param data A data frame holding the variables of the formula.
#' @param method How the table is estimated: `"auto"` (default), `"ensemble"`,
#'   `"local"`, `"em"`, `"bvn"`, `"yule"`, `"goodman"`, `"lp"` or `"independence"`; see
#'   [tramvel_methods].
#' @param link Scale on which the reweighting compares unit proportions:
#'   `"probit"` (the default) or `"logit"`.
#' @param ref_row,ref_col Reference origin (row) and destination (column)
#'   categories of the reweighting (`"bvn"`, `"yule"`), by name or position;
#'   several combine over their combinations. `NULL` (default) uses every
#'   category; see [tramvel_methods], "Reference categories".
#' @param start The reweighting's starting tables: `"independence"` (the
#'   default; each unit's table is the product of its margins) or
#'   `"goodman"` (the regression table fitted to each unit's margins).
#' @param combine How the fits of several reference pairs are combined:
#'   `"mean"` (the default) of the per-unit tables, or their cell-wise
#'   `"median"`, fitted to the margins afterwards (keeps every fit in
#'   memory).
#' @param tol Tolerance of the reweighting's stopping rule (default 1e-6):
#'   its sweeps stop when the total of all the unit tables changes by at
#'   most `tol` from one sweep to the next, or after 10 sweeps. Each unit's
#'   table is held as shares of the unit's total, so that total is about
#'   the number of units and its change grows with them: on real data
#'   (hundreds of units) fits run all 10 sweeps at the default, and `tol`
#'   changes nothing until it is near 1. `print()` and `summary()` say when
#'   fits ran all 10. A finite number of at least 0. The final fitting to
#'   the margins has a fixed tolerance (see [tramvel_methods], "Margins and scale").
#' @param by The unit key column of data frames `x` and `y`: its name, or
#'   `c(x_name, y_name)` when it is named differently in the two. Units are
#'   matched by it (see [tramvel_input] and
#'   [match_units()]). `NULL` (default): `x` and `y` hold counts only.
#' @param balance What to do with units whose totals differ between `x`
#'   and `y`: `"error"` (default), `"entry_exit"` (count the difference as
#'   newcomers, origin `new_voters`, or leavers, destination `exits`) or
#'   `"rescale"` (scale `y` to the totals of `x`); see [tramvel_electorate_change].
#' @param rescale `TRUE` is the older spelling of `balance = "rescale"`
#'   and is kept for existing code; it cannot be combined with another
#'   `balance`.
#' @param drop_empty If `TRUE`, drop the units whose total is 0 (with a
#'   message) instead of stopping with an error.
#' @param groups Fit every group of units on its own and add the tables
#'   (see [tramvel_groups]): the name of a column of `x` or `y` (of `data`
#'   for the formula) holding every unit's group, or a vector with one
#'   group per unit (row of `x` or of `data`). A vector with names is
#'   matched to the units by name, as `x` and `y` are (every unit named
#'   once); without names, by position. Dates are groups by their day.
#'   `NULL` (default): one fit over all units. Goes with `entries`, `exits`, `exit_weights` and
#'   `exit_rate`: every group is then fitted with its units' entries and
#'   exits (see [tramvel_electorate_change]).
#' @param ... For the formula method, arguments passed on to the default
#'   method (except `by`: the rows of `data` are the units). For the default
#'   method, further options of the method, by name; an option the method
#'   does not take is an error.
#' @param entries The people who joined each unit's roll between the
#'   elections: a vector with one count per unit, a matrix with one column
#'   per kind of entry, or names of columns of `y` (of `data` with a
#'   formula) holding them. `NULL` (default): none given. See
#'   [tramvel_electorate_change].
#' @param exits The people who left each unit's roll: as `entries`, with
#'   column names of `x`.
#' @param exit_weights How the exits spread over a unit's origins: `NULL`
#'   (default) or `"estimated"`, with exits given per unit, by exit rates
#'   per origin and kind estimated from the units' exits, drawn toward the
#'   common rate as far as they are uncertain, and kept only as far as the
#'   second election bears them out (with `exit_rate`, `NULL` spreads them
#'   in proportion to the origins' people); one positive number, in
#'   proportion to the origins' people; or one non-negative weight per
#'   origin category (in order or named by them), in proportion to their
#'   people times the weights. See [tramvel_electorate_change].
#' @param exit_rate The share of the first roll that left, from 0 to below
#'   1: one number, or one per origin category. Each unit's exits are then
#'   derived from its first roll and its entries from its second; not with
#'   `entries` or `exits`.
#' @return An object of class `"tramvel"`, a list with
#'   * `counts`: I x J x K array of the estimated counts per unit (origin,
#'     destination, unit),
#'   * `table`: the I x J overall table of estimated counts,
#'   * `proportions`: the overall table as proportions of each origin row,
#'   * `x`, `y`: the origin and destination counts used (after matching,
#'     dropping empty units and balancing; with `balance = "entry_exit"`
#'     `x` has the column `new_voters` and `y` the column `exits`),
#'   * `margin_gaps`: K x 2 matrix, per unit, of the summed absolute
#'     differences between the estimated table's row sums and `x`, and
#'     between its column sums and `y`,
#'   * `unmet`: names of the units whose table misses its margins (see
#'     [tramvel_methods]; normally none),
#'   * `unidentified`: names of the origins whose rows the units do not
#'     identify (see [tramvel_input]; normally none),
#'   * `iter`: for the reweighting, the matrix of the iterations run by
#'     each fit (rows: reference rows, columns: reference columns), and
#'     `iter_cap` the most a fit may run (10); `NULL` otherwise,
#'   * `method` (as asked), `steps` (the method that ran: for `"auto"`,
#'     the branch taken), `chosen` (for `"auto"`: `"two_by_two"`,
#'     `"ensemble"` or `"local"`), `diagnostic` (the contextual
#'     diagnostic; `NA` when there are too few units to compute it),
#'   * `options`: the options of the method that ran, as it used them
#'     (defaults filled in, reference categories as names), each also a
#'     field of its own: for the reweighting `link`, `start`, `combine`,
#'     `ref_row`, `ref_col` and `tol` (`NULL` for methods that take no such
#'     option); `description`, the method as `print()` names it, and
#'     `details`, anything else the method reported,
#'   * `balance`: how unequal totals were treated (`"error"`,
#'     `"entry_exit"` or `"rescale"`), with `gained` and `lost` (names of
#'     the units given `new_voters` and `exits`), `rescaled` (names of the
#'     units whose `y` was rescaled) and `dropped` (names of the units
#'     dropped),
#'   * `by` and `left_out` (with `by`: the key columns, and a list of the
#'     keys found only in `x` and only in `y`; otherwise `NULL`), and
#'     `call`;
#'   * with `entries`, `exits` or `exit_rate` only, `gross`: a list with
#'     `entries` and `exits` (the names of the rows and columns added),
#'     `weights` (the exit weights used), `how` (`"counts"` or `"rate"`),
#'     `rate`, `derived` (what was derived from the rolls) and `clipped`
#'     (units whose entries the rate made negative); with `groups` as
#'     well, every group's fit has its own, with its own `clipped` units;
#'     and `exit_rates` (not with `groups`, where every group's fit has its
#'     own): `weights`, the rates per origin (rows) and kind of exit
#'     (columns) that the exits were spread by, and `kept`, where they were
#'     estimated, the share of their spread around the common rate that
#'     the second election kept (0: the exits in proportion; `NULL`
#'     otherwise);
#'   * with `groups`: `groups`, a list of every group's own `"tramvel"`
#'     fit, named by the groups (as text) in their order (a factor's
#'     levels, numbers by value, text alphabetically); `group`, every unit's
#'     group (text, named by unit); and `groups_by`, the group column's name
#'     (`NULL` for a vector). `steps` then lists the methods that ran, and
#'     `iter`, `options`, `chosen` and `diagnostic` are the groups' own
#'     (`NULL` or `NA` for the whole).
#'
#'   Use [print()][print.tramvel], [summary()][summary.tramvel],
#'   [coef()][coef.tramvel], [as.data.frame()][as.data.frame.tramvel] and
#'   [plot()][plot.tramvel] on it.
#' @seealso [elections] for example data, [simulate_elections()] to make
#'   data with a known truth, [tramvel_studies] for the studies behind the
#'   default.
#' @examples
#' # Four origin categories (election 1), five destinations (election 2)
#' fit <- tramvel(cbind(left_2, centre_2, right_2, new_2, abstain_2) ~
#'                  cbind(left_1, centre_1, right_1, abstain_1),
#'                data = elections)
#' fit                     # row percentages, and the method "auto" chose
#' fit$diagnostic          # the contextual diagnostic
#' coef(fit)               # the same as proportions
#' head(as.data.frame(fit))
#'
#' # Matrix form, and a method chosen for the data: every unit of these
#' # synthetic elections moves by one table (up to noise), the case the
#' # regression assumes
#' x <- as.matrix(elections[1:4])
#' y <- as.matrix(elections[5:9])
#' fit2 <- tramvel(x, y, method = "goodman")
#' summary(fit2)
#'
#' # Where units' behaviour depends on their composition
#' ctx <- simulate_elections(K = 200, I = 3, J = 3, world = "contextual",
#'                           seed = 2)
#' tramvel(ctx$x, ctx$y)
#'
#' # Compare with the true table, known for these synthetic data
#' truth <- apply(elections_truth, c(1, 2), sum)
#' misallocated <- function(f) 100 * sum(abs(f$table - truth)) / (2 * sum(truth))
#' misallocated(fit)    # the default, in %
#' misallocated(fit2)   # the regression, right for these data
#'
#' # Two files of results with a key column `unit`, whose stations changed
#' # and whose electorate changed between the elections
#' first <- read.csv(system.file("extdata", "election1.csv", package = "tramvel"))
#' second <- read.csv(system.file("extdata", "election2.csv", package = "tramvel"))
#' moves <- tramvel(first, second, by = "unit", balance = "entry_exit")
#' moves
#' moves$left_out
#' head(as.data.frame(moves))
#'
#' # Rolls that changed (see ?tramvel_electorate_change); the truth is known
#' truth <- apply(rolls_truth, c(1, 2), sum)
#' first <- rolls[c("left_1", "centre_1", "right_1", "abstain_1")]
#' second <- rolls[c("left_2", "centre_2", "right_2", "new_2", "abstain_2")]
#' # 1. every unit's entries and exits known, by kind
#' known <- tramvel(first, second, entries = cbind(young = rolls$young,
#'                                                 moved_in = rolls$moved_in),
#'                  exits = cbind(died = rolls$died, moved_out = rolls$moved_out),
#'                  method = "goodman")
#' known
#' 100 * sum(abs(known$table - truth)) / (2 * sum(truth))  # % misallocated
#' # 2. only the rolls and the overall exit rate (here 8%)
#' rate <- tramvel(first, second, exit_rate = 0.08, method = "goodman")
#' rate$table
#' # 3. only the rolls: the net change
#' net <- tramvel(first, second, balance = "entry_exit", method = "goodman")
#' net$table
#'
#' # Three regions whose voters moved differently, each fitted on its own
#' regions <- lapply(1:3, function(r) {
#'   s <- simulate_elections(K = 40, I = 3, J = 3, loyalty = r, seed = r)
#'   data.frame(region = paste("region", r), s$x, s$y)
#' })
#' votes <- do.call(rbind, regions)
#' by_region <- tramvel(cbind(d1, d2, d3) ~ cbind(o1, o2, o3), data = votes,
#'                      groups = "region")
#' by_region                          # the whole: the sum of the regions
#' coef(by_region, group = "region 2")
#' head(tidy(by_region, group = TRUE))
#' summary(by_region)
#' @export
tramvel <- function(x, ...) {
  UseMethod("tramvel")
}

#' @rdname tramvel
#' @export
tramvel.formula <- function(formula, data = NULL, ..., groups = NULL) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    stop("`formula` must have destination counts on the left and origin ",
         "counts on the right, as in `cbind(d1, d2) ~ cbind(o1, o2)`.",
         call. = FALSE)
  }
  if (!is.null(list(...)$by)) {
    stop("`by` matches the units of two data frames, one per election; with ",
         "a formula every count comes from the rows of `data`, which are the ",
         "units already. Match two data frames with `tramvel(x, y, by = ...)`.",
         call. = FALSE)
  }
  env <- environment(formula) %||% parent.frame()
  if (!is.null(groups)) groups <- formula_groups(groups, formula, data)
  x <- formula_counts(formula[[3L]], data, env)
  y <- formula_counts(formula[[2L]], data, env)
  # entries and exits given as column names are columns of `data`
  named <- intersect(c("entries", "exits"), names(match.call(expand.dots = FALSE)$...))
  if (length(named)) {
    dots <- list(...)
    for (arg in named) {
      if (!is.character(dots[[arg]])) next
      counted <- intersect(dots[[arg]], all.vars(formula))
      if (length(counted)) {
        stop("The ", arg, " column", if (length(counted) > 1L) "s", " ",
             quote_list(counted), if (length(counted) > 1L) " are" else " is",
             " also counts in the formula; ", arg, " are ",
             if (arg == "entries") "an origin row" else "a destination column",
             " of their own, not a category. Leave ",
             if (length(counted) > 1L) "them" else "it", " out of the formula.",
             call. = FALSE)
      }
      dots[[arg]] <- data_columns(dots[[arg]], data, arg)
    }
    fit <- do.call(tramvel.default, c(list(x = x, y = y), dots, list(groups = groups)))
  } else {
    fit <- tramvel.default(x = x, y = y, ..., groups = groups)
  }
  fit$call <- generic_call(match.call())
  fit
}

#' @rdname tramvel
#' @export
tramvel.default <- function(x, y, method = "auto", link = NULL, ref_row = NULL,
                            ref_col = NULL, start = NULL, combine = NULL,
                            tol = NULL, by = NULL,
                            balance = c("error", "rescale", "entry_exit"),
                            rescale = FALSE, drop_empty = FALSE, groups = NULL, ...,
                            entries = NULL, exits = NULL, exit_weights = NULL,
                            exit_rate = NULL) {
  method <- check_choice(method, c("auto", method_names()), "method")
  # The method's options: the reweighting's named here, any method's in
  # `...`; the method checks them (see method_options()).
  extra <- list(...)
  if (length(extra) && (is.null(names(extra)) || any(!nzchar(names(extra))))) {
    stop("Unused unnamed argument", if (length(extra) > 1L) "s", ".", call. = FALSE)
  }
  options <- c(list(link = link, ref_row = ref_row, ref_col = ref_col,
                    start = start, combine = combine, tol = tol), extra)
  options <- options[!vapply(options, is.null, logical(1))]
  call <- generic_call(match.call())
  if (!is.null(groups)) {
    split <- group_input(x, y, groups, by)
    x <- split$x
    y <- split$y
  }
  counts <- prepare_counts(x, y, by = by, balance = balance, rescale = rescale,
                           drop_empty = drop_empty,
                           gross = list(entries = entries, exits = exits,
                                        exit_weights = exit_weights,
                                        exit_rate = exit_rate))
  if (!is.null(groups)) {
    return(fit_by_groups(counts, split, method, options, call))
  }
  if (!is.null(counts$record$gross)) {
    return(fit_gross_counts(counts$x, counts$y, method, options, counts$record, call))
  }
  fit_counts(counts$x, counts$y, method, options, counts$record, call)
}

# The estimate on prepared counts with gross change (the record's `gross`):
# the method is chosen, and the diagnostic read, on the stayers' problem
# that it estimates (see R/gross-change.R).
fit_gross_counts <- function(x, y, method, options, record, call) {
  if (!any(second_roll(y, record$gross) > 0)) {
    stop("No unit has anyone at the second election: every person of the ",
         "first roll left and no one joined, so there is no table of the ",
         "people who stayed or came to estimate.", call. = FALSE)
  }
  fit <- tramvel_gross(x, y, record$gross, method, options)
  out <- new_tramvel(fit$fit, x, y, record = record, method = method,
                     chosen = fit$run$chosen, how_chosen = fit$run$describe,
                     diagnostic = fit$diagnostic, call = call)
  # the exit rates the exits were spread by (one column per kind), and,
  # where they were estimated, how much of their spread the second
  # election kept (for print() and summary())
  out$exit_rates <- list(weights = fit$weights, kept = fit$kept)
  out
}

# Every unit's second roll under gross change: its `y` without the exit
# columns (the people who stayed and those who joined).
second_roll <- function(y, gross) {
  rowSums(y[, !colnames(y) %in% gross$exits, drop = FALSE])
}

# The estimate on prepared counts (prepare_counts()): the contextual
# diagnostic, the choice of method for "auto", the fit and the result
# object. Categories with no one in any unit are left out of the
# diagnostic, of the choice and of the check of identification, as the
# fitter leaves them out of the fit (fit_without_empty()), so that they
# change nothing.
fit_counts <- function(x, y, method, options, record, call) {
  present <- present_categories(x, y)
  seen_x <- if (all(present$x)) x else x[, present$x, drop = FALSE]
  seen_y <- if (all(present$y)) y else y[, present$y, drop = FALSE]
  # Units with no one at the first election (all their people are
  # new_voters) sit at one corner of the share space, where the squared
  # shares single them out; they say nothing about how the other categories
  # moved, so the diagnostic leaves them out.
  # It is computed on the canonical order of the data (R/canonical.R), as
  # every fit is, so that it does not depend on the order of the units to
  # the last bit.
  canonical <- in_canonical_order(seen_x, seen_y)
  informative <- if (record$balance == "entry_exit") {
    rowSums(canonical$x[, colnames(canonical$x) != "new_voters", drop = FALSE]) > 0
  } else {
    rep(TRUE, nrow(seen_x))
  }
  diagnostic <- contextual_diagnostic(canonical$x[informative, , drop = FALSE],
                                      canonical$y[informative, , drop = FALSE])
  canonical <- NULL
  if (method == "auto") {
    run <- choose_method(seen_x, seen_y, options, diagnostic)
  } else {
    run <- list(method = method, options = options)
  }
  fit <- tramvel_fit(x, y, run$method, run$options)
  unidentified <- unidentified_origins(seen_x)
  if (length(unidentified)) {
    unidentified_warning(unidentified, ncol(seen_x), ncol(seen_y), nrow(x))
  }
  new_tramvel(fit, x, y, record = record, method = method,
              unidentified = unidentified,
              chosen = run$chosen, how_chosen = run$describe,
              diagnostic = diagnostic, call = call)
}

# The counts of one side of a formula (`cbind(a, b)`, `a + b` or a mix) as
# a matrix with one column per category, named by the names given inside
# cbind() or by the expressions themselves (`I(a + b)`), with the row names
# of `data`. Each side is read on its own, so that both may use the same
# columns. Every variable must hold numbers: cbind() would read a factor as
# its level codes.
formula_counts <- function(side, data, env) {
  for (v in all.vars(side)) {
    if (is.list(data) && v %in% names(data)) {
      data[[v]] <- plain_numbers(data[[v]], paste0("The formula's variable `", shown_names(v), "`"))
    }
    value <- if (is.list(data) && v %in% names(data)) data[[v]] else get0(v, envir = env)
    # classed numbers (AsIs from I(), a classed numeric) are plain numbers
    # underneath; 64-bit integers are not (their doubles are the bits)
    if (!is.null(value) && !is.function(value) &&
        (!is.numeric(value) || is.factor(value) || inherits(value, "integer64"))) {
      stop("The formula's variable `", shown_names(v), "` must hold numeric counts, not ",
           if (is.factor(value)) "a factor (cbind() would read its level codes as counts); convert it, for example with `as.numeric(as.character(...))`"
           else if (inherits(value, "integer64")) "64-bit integers (class 'integer64', as data.table::fread() reads large numbers); convert it with `as.numeric()`"
           else describe_class(value),
           ".", call. = FALSE)
    }
  }
  mf <- stats::model.frame(call("~", side), data = data, na.action = stats::na.pass)
  parts <- lapply(seq_along(mf), function(i) {
    v <- mf[[i]]
    if (!is.matrix(v)) {
      return(matrix(v, ncol = 1L, dimnames = list(NULL, names(mf)[i])))
    }
    term <- str2lang(names(mf)[i])
    if (is.call(term) && identical(term[[1L]], as.name("cbind"))) {
      args <- as.list(term)[-1L]
      labels <- names(args) %||% rep("", length(args))
      blank <- !nzchar(labels)
      labels[blank] <- vapply(args[blank], term_label, "")
      if (ncol(v) == length(args)) {
        cn <- colnames(v) %||% rep("", ncol(v))
        cn[!nzchar(cn)] <- labels[!nzchar(cn)]
        colnames(v) <- cn
      }
    }
    v
  })
  out <- do.call(cbind, parts)
  rownames(out) <- row.names(mf)
  out
}

# The groups of a formula's units: a column of `data` named by `groups`
# (which must not be counts of the formula as well), or a vector as given.
formula_groups <- function(groups, formula, data) {
  if (!(is.character(groups) && length(groups) == 1L && !is.na(groups))) return(groups)
  if (groups %in% all.vars(formula)) {
    stop("The group column '", shown_names(groups), "' is also counts in the ",
         "formula; a group is not a category. Leave it out of the formula.",
         call. = FALSE)
  }
  if (!is.list(data) || !groups %in% names(data)) {
    if (NROW(data) == 1L) return(groups)
    stop("`groups` names no column of `data`: '", shown_names(groups), "'. Give ",
         "the name of the column that holds every unit's group, or a vector ",
         "with one group per unit (row of `data`).", call. = FALSE)
  }
  structure(data[[groups]], column = groups)
}

term_label <- function(expr) {
  paste(deparse(expr, width.cutoff = 500L), collapse = " ")
}

# The generic's name in the stored call.
generic_call <- function(call) {
  call[[1L]] <- as.name("tramvel")
  call
}
