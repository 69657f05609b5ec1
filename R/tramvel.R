#' Estimate a transfer table from origin and destination counts
#'
#' For each of K units (polling stations, districts, ...) you know how many
#' people were in each origin category (for example the votes per party at
#' one election) and how many are in each destination category (the votes
#' per party at the next), but not how they moved. `tramvel()` estimates
#' the I x J table of transfers, overall and for every unit, from these
#' totals alone.
#'
#' @section Methods:
#' * `"goodman"`: regression on the unit shares. The destination shares
#'   of the units are regressed on their origin shares, weighted by unit
#'   size, with every proportion kept in \[0, 1\] and every row summing to 1
#'   (a small quadratic programme, solved exactly). It assumes that every
#'   unit moves by one common table, up to noise; each unit's table is that
#'   table fitted to the unit's margins.
#' * `"bvn"` and `"yule"`: the pairwise reweighting. Every unit starts from
#'   the table its own margins imply under independence (or, with
#'   `start = "goodman"`, from the regression table fitted to its margins).
#'   The routine of the cell step ([reweighting_pjk_cpp()] for `"bvn"`,
#'   [reweighting_pjk_Yule_cpp()] for `"yule"`) then gives every pair of a
#'   non-reference row and a non-reference column one association,
#'   estimated across all units, and writes it into every unit's table. It
#'   lets units differ, but assumes the association within a unit equals
#'   the association across units.
#' * `"independence"`: every unit's table is the product of its margins, as
#'   if the second choice did not depend on the first. A floor to compare
#'   with, not an estimate to use.
#' * `"auto"` (the default) chooses, from the margins alone: in a 2 x 2
#'   table, `"yule"` with every row and the largest column as references;
#'   in a larger table, `"goodman"` unless the *contextual diagnostic*
#'   exceeds 0.03, and then that same reweighting. The diagnostic is the
#'   share of what the regression leaves unexplained that the squares of the
#'   origin shares explain, less what that many extra terms explain by
#'   chance: near 0 when units share one table, clearly positive when a
#'   unit's behaviour depends on its own composition (contextual effects,
#'   which bias regression). It is stored in the fit as `diagnostic`, and
#'   `print()` shows it with the branch taken.
#'
#' @section Choosing a method, and what the study found:
#' No method wins on every kind of data. The default was chosen by a
#' simulation study (`make study` in the source repository; the script
#' ships as `system.file("study", "study.R", package = "tramvel")`): 168
#' simulated pairs of elections in four worlds of [simulate_elections()]
#' (homogeneous: one table plus noise; contextual: loyalty grows with a
#' party's local strength; latent: the association the reweighting assumes;
#' sparse: structural zeros and units of 30 to 100 people), with 2 x 2, 4 x 4,
#' 6 x 6 and 10 x 10 categories, 50, 500 and 5,000 units, and units of about
#' 60 or 800 people; and, as a "real" column, the three 2 x 2 data sets with
#' known cells of the eco package (`census`, `reg`, `forgnlit30`). The
#' score is the share of people misallocated in the overall table,
#' `100 * sum(|estimate - truth|) / (2 * total)`. Mean (worst) per world:
#'
#' | method | homogeneous | contextual | latent | sparse | real | fits | s at K = 5,000, 10 x 10 |
#' |---|---|---|---|---|---|---|---|
#' | default (`"auto"`) | 4.8 (28.9) | 14.7 (26.9) | 13.4 (42.7) | 5.4 (35.2) | 1.4 (1.7) | 2.1 | 1.7 |
#' | `"goodman"` | 4.3 (23.1) | 20.5 (37.6) | 14.8 (42.7) | 4.7 (19.9) | 4.3 (7.0) | 0.0 | 0.6 |
#' | `"independence"` | 35.3 (49.7) | 38.0 (62.1) | 17.7 (21.5) | 43.6 (56.2) | 5.5 (7.6) | 0.0 | 0.3 |
#' | `"bvn"`, largest pair | 19.5 (41.2) | 23.1 (51.9) | 18.6 (50.9) | 17.2 (35.9) | 3.1 (7.1) | 1.0 | 8.5 |
#' | `"yule"`, largest pair | 16.2 (55.6) | 17.3 (57.5) | 17.7 (47.1) | 17.1 (34.2) | 1.5 (2.3) | 1.0 | 0.7 |
#' | `"yule"`, every row x largest column | 12.7 (28.9) | 15.1 (29.3) | 12.4 (24.9) | 16.1 (35.2) | 1.4 (1.7) | 5.5 | 3.7 |
#' | `"bvn"`, largest pair, `start = "goodman"` | 23.9 (63.3) | 24.0 (51.1) | 27.1 (55.6) | 23.5 (60.6) | 3.9 (6.9) | 1.0 | 9.7 |
#' | `"bvn"`, every pair (old default) * | 12.3 (32.5) | 18.2 (42.8) | 16.5 (34.7) | 11.2 (32.3) | 1.6 (2.0) | 30.3 | - |
#' | `"bvn"`, every pair, `combine = "median"` * | 17.0 (41.2) | 21.8 (48.3) | 23.7 (52.2) | 13.3 (38.7) | 2.0 (2.8) | 30.3 | - |
#' | `"yule"`, every pair * | 12.0 (30.3) | 14.7 (29.0) | 11.0 (19.7) | 16.6 (37.4) | 2.3 (3.8) | 30.3 | - |
#' | mean of `"goodman"` and `"bvn"`, largest pair | 10.5 (23.5) | 20.4 (44.6) | 13.2 (35.0) | 9.7 (23.3) | 3.6 (5.5) | 1.0 | 9.0 |
#'
#' * Run only where I x J x K <= 18,000 (the smaller problems, on which every
#' method does better); on those data sets the default scored 6.2, 13.7,
#' 16.2, 7.3 and 1.4, and `"goodman"` 5.6, 20.2, 18.1, 6.1 and 4.3. "fits" is
#' the mean number of reweighting fits per data set; seconds are per call on
#' one core, while the study ran two data sets at a time.
#'
#' The honest lesson:
#' * Where units share one table (homogeneous, sparse), regression wins by
#'   far, and the reweighting with a few reference pairs is 2 to 7 times
#'   worse in tables larger than 2 x 2 (the study's table by size, printed
#'   by `make study`).
#' * Where behaviour depends on composition (contextual), regression is
#'   biased and the reweighting does better, but no method is good: the
#'   best misallocate about 15% of people.
#' * In the latent world, the reweighting's own, every method is poor in
#'   large tables; averaging the Yule fits of every pair does best.
#' * On the real 2 x 2 data the reweighting beats regression clearly, yet
#'   the diagnostic does not flag them: their contextual effects leave the
#'   destination shares linear in the origin shares, which no look at the
#'   margins can tell from one common table. Hence the 2 x 2 rule of
#'   `"auto"`: there, the reweighting was better than regression on average
#'   in every world but the homogeneous and sparse ones, where it lost 1.4
#'   and 0.5 points.
#'
#' How you can tell: look at the diagnostic (`fit$diagnostic`); compare
#' `method = "goodman"` with `"yule"` or `"bvn"` on your data (large
#' differences mean the answer rests on the model's assumption, not on the
#' data); and simulate data shaped like yours with [simulate_elections()]
#' in the world you believe in.
#'
#' @section Reference categories:
#' The reweighting measures each association against a reference row and a
#' reference column, and the estimate depends on that choice, sometimes
#' strongly. Give `ref_row` and `ref_col` as category names or positions.
#' When you give several, a fit is run for every combination and the
#' per-unit tables are combined (`combine = "mean"` averages them; an
#' average of tables that meet a unit's margins meets them too). With
#' `method = "bvn"` or `"yule"` and no references, every row and every
#' column serves in turn (I x J fits, slow for large tables).
#'
#' @section Margins and scale:
#' Every method ends by fitting every unit's table to both of its margins
#' with the package's proportional fitting ([IPF2_cpp()]), on the unit's
#' shares, to 1e-9 of the unit's total. Where a method leaves cells at 0
#' that a unit's margins need (say, the estimate has no one moving to a
#' destination that the unit has people in), that unit's table is first
#' blended with a small share of its independence table (a ten-thousandth,
#' more only if needed); `summary()` names any unit that still misses its
#' margins. The reweighting routines see the counts divided by the mean unit
#' total, so multiplying every count by a constant multiplies the estimate
#' by that constant. Warnings of the fits are gathered into one warning per
#' call.
#'
#' @section Two elections as data frames:
#' Results usually come as two tables, one per election, each with a column
#' that identifies the unit (read, for example, with [utils::read.csv()]). Give
#' them as `x` and `y` with `by` naming that key column (two names when it
#' is named differently in the two): every other column is a category and
#' must hold numeric counts. Units are matched by key with
#' [match_units()], which explains the rules: units found on one side only
#' are left out, and one message says how many units and people were left
#' out on either side; duplicated or missing keys, and keys of different
#' kinds on the two sides (numbers in one, text in the other), are errors.
#' Without `by`, units are matched by row names when both `x` and `y` have
#' them, and by position otherwise.
#'
#' @section Electorate change:
#' The method needs every unit to hold the same people at both elections.
#' Between two real elections people come of age, move in, move out or
#' die, so a unit's totals differ. `balance` says what to do:
#' * `"error"` (default): stop, listing the units with the largest
#'   differences.
#' * `"entry_exit"`: model the change. For every unit, people who appear
#'   at the second election but not at the first become the origin category
#'   `new_voters`, and people who disappear the destination category
#'   `exits`: where a unit's `y` total exceeds its `x` total, the difference
#'   is its `new_voters` count (and its `exits` count is 0); where it falls
#'   short, the difference is its `exits` count. Both categories are added
#'   for every unit (0 where they do not apply), so that both margins hold
#'   the same people, and both appear in the estimated table: the
#'   `new_voters` row says how the newcomers voted, the `exits` column how
#'   those who left had voted.
#' * `"rescale"`: scale each unit's `y` to the total of its `x`
#'   (`rescale = TRUE` is an older name for it).
#'
#' What `"entry_exit"` assumes: the totals show only each unit's net change,
#' so it assumes that no unit has both entries and exits beyond that net
#' change. Where in fact 50 people moved in and 30 died, it sees 20
#' newcomers, and it takes the other 30 newcomers and the 30 who died for
#' 30 people who voted at both elections (with the first choices of the
#' ones and the second choices of the others). Apart from that, newcomers
#' and leavers are estimated like any other category, by the same method
#' and under its assumptions. No unit's table
#' moves anyone from `new_voters` to `exits`: a unit that gained voters has
#' no exits, a unit that lost voters no newcomers.
#'
#' How it differs from rescaling: `"rescale"` pretends that the same people
#' voted twice. It stretches or shrinks every destination count of a unit by
#' the same factor, so the newcomers' votes are spread over the voters of
#' every origin category, and the leavers' votes are given to those who
#' stayed; the newcomers, whose choices often differ from the rest, vanish
#' into every cell. `"entry_exit"` keeps the counts as they are and gives
#' the difference a row or a column of its own.
#'
#' @section Checks on the input:
#' Counts must be finite, non-negative numbers without missing values, `x`
#' and `y` must have the same number of units, and every unit's origin
#' total must equal its destination total unless `balance` says otherwise
#' (see "Electorate change"). Units whose total is 0 carry no information:
#' they are an error unless `drop_empty = TRUE`, which drops them with a
#' message. (With `balance = "entry_exit"` a unit empty at the first
#' election but not at the second is not empty: its voters are all
#' newcomers.) When both `x` and `y` have row names, they are the units'
#' keys: the same names in another order are matched (with a message),
#' different names are an error listing them.
#'
#' The reweighting calls the `qnorm` that R finds from the global
#' environment. If that is not R's own (you have defined a `qnorm` of your
#' own), `tramvel()` warns, since the estimate then differs.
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
#' @param method How the table is estimated: `"auto"` (default), `"bvn"`,
#'   `"yule"`, `"goodman"` or `"independence"`; see "Methods".
#' @param link Scale on which the reweighting compares unit proportions:
#'   `"probit"` (default) or `"logit"`.
#' @param ref_row,ref_col Reference origin (row) and destination (column)
#'   categories of the reweighting (`"bvn"`, `"yule"`), by name or position;
#'   several combine over their combinations. `NULL` (default) uses every
#'   category; see "Reference categories".
#' @param start The reweighting's starting tables: `"independence"` (each
#'   unit's table is the product of its margins) or `"goodman"` (the
#'   regression table fitted to each unit's margins).
#' @param combine How the fits of several reference pairs are combined:
#'   `"mean"` of the per-unit tables, or their cell-wise `"median"`, fitted
#'   to the margins afterwards (keeps every fit in memory).
#' @param tol Tolerance of the reweighting's stopping rule and of the final
#'   proportional fitting.
#' @param by The unit key column of data frames `x` and `y`: its name, or
#'   `c(x_name, y_name)` when it is named differently in the two. Units are
#'   matched by it (see "Two elections as data frames" and
#'   [match_units()]). `NULL` (default): `x` and `y` hold counts only.
#' @param balance What to do with units whose totals differ between `x`
#'   and `y`: `"error"` (default), `"entry_exit"` (count the difference as
#'   newcomers, origin `new_voters`, or leavers, destination `exits`) or
#'   `"rescale"` (scale `y` to the totals of `x`); see "Electorate change".
#' @param rescale `TRUE` is the older spelling of `balance = "rescale"`
#'   and is kept for existing code; it cannot be combined with another
#'   `balance`.
#' @param drop_empty If `TRUE`, drop the units whose total is 0 (with a
#'   message) instead of stopping with an error.
#' @param ... For the formula method, arguments passed on to the default
#'   method. Otherwise unused.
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
#'     "Margins and scale"; normally none),
#'   * `iter`: for the reweighting, the matrix of the iterations run by
#'     each fit (rows: reference rows, columns: reference columns; 10 is the
#'     cap); `NULL` otherwise,
#'   * `method` (as asked), `steps` (the method that ran: for `"auto"`,
#'     the branch taken), `chosen` (for `"auto"`: `"homogeneous"`,
#'     `"contextual"` or `"two_by_two"`), `diagnostic` (the contextual
#'     diagnostic; `NA` when there are too few units to compute it),
#'   * `link`, `start`, `combine`, `ref_row`, `ref_col` (category names;
#'     for the reweighting), `tol`,
#'   * `balance`: how unequal totals were treated (`"error"`,
#'     `"entry_exit"` or `"rescale"`), with `gained` and `lost` (names of
#'     the units given `new_voters` and `exits`), `rescaled` (names of the
#'     units whose `y` was rescaled) and `dropped` (names of the units
#'     dropped),
#'   * `by` and `left_out` (with `by`: the key columns, and a list of the
#'     keys found only in `x` and only in `y`; otherwise `NULL`), and
#'     `call`.
#'
#'   Use [print()][print.tramvel], [summary()][summary.tramvel],
#'   [coef()][coef.tramvel], [as.data.frame()][as.data.frame.tramvel] and
#'   [plot()][plot.tramvel] on it.
#' @seealso [elections] for example data, [simulate_elections()] to make
#'   data with a known truth.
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
#' # Matrix form; the reweighting with the largest categories as references
#' x <- as.matrix(elections[1:4])
#' y <- as.matrix(elections[5:9])
#' fit2 <- tramvel(x, y, method = "yule", ref_row = "left_1",
#'                 ref_col = "left_2")
#' summary(fit2)
#'
#' # Where units' behaviour depends on their composition
#' ctx <- simulate_elections(K = 200, I = 3, J = 3, world = "contextual",
#'                           seed = 2)
#' tramvel(ctx$x, ctx$y)
#'
#' # Compare with the true table, known for these synthetic data
#' truth <- apply(elections_truth, c(1, 2), sum)
#' 100 * sum(abs(fit$table - truth)) / (2 * sum(truth))  # % misallocated
#'
#' # Two files of results with a key column `unit`, whose stations changed
#' # and whose electorate changed between the elections
#' first <- read.csv(system.file("extdata", "election1.csv", package = "tramvel"))
#' second <- read.csv(system.file("extdata", "election2.csv", package = "tramvel"))
#' moves <- tramvel(first, second, by = "unit", balance = "entry_exit")
#' moves
#' moves$left_out
#' head(as.data.frame(moves))
#' @export
tramvel <- function(x, ...) {
  UseMethod("tramvel")
}

#' @rdname tramvel
#' @export
tramvel.formula <- function(formula, data = NULL, ...) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    stop("`formula` must have destination counts on the left and origin ",
         "counts on the right, as in `cbind(d1, d2) ~ cbind(o1, o2)`.",
         call. = FALSE)
  }
  mf <- stats::model.frame(formula, data = data, na.action = stats::na.pass)
  columns <- function(frame) {
    parts <- lapply(seq_along(frame), function(i) {
      v <- frame[[i]]
      if (is.matrix(v)) v else matrix(v, ncol = 1L, dimnames = list(NULL, names(frame)[i]))
    })
    out <- do.call(cbind, parts)
    rownames(out) <- row.names(frame)
    out
  }
  fit <- tramvel.default(x = columns(mf[-1L]), y = columns(mf[1L]), ...)
  fit$call <- generic_call(match.call())
  fit
}

#' @rdname tramvel
#' @export
tramvel.default <- function(x, y,
                            method = c("auto", "bvn", "yule", "goodman",
                                       "independence"),
                            link = c("probit", "logit"), ref_row = NULL,
                            ref_col = NULL, start = c("independence", "goodman"),
                            combine = c("mean", "median"), tol = 1e-6,
                            by = NULL,
                            balance = c("error", "rescale", "entry_exit"),
                            rescale = FALSE, drop_empty = FALSE, ...) {
  if (...length() > 0L) {
    extra <- names(list(...))
    extra <- extra[nzchar(extra)]
    stop("Unused argument", if (...length() > 1L) "s",
         if (length(extra)) paste0(": ", paste0("`", extra, "`", collapse = ", ")),
         ".", call. = FALSE)
  }
  balance_given <- !missing(balance)
  balance <- match.arg(balance)
  method <- match.arg(method)
  link <- match.arg(link)
  start <- match.arg(start)
  combine <- match.arg(combine)
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 0) {
    stop("`tol` must be a single non-negative number.", call. = FALSE)
  }
  for (flag in c("rescale", "drop_empty")) {
    value <- get(flag)
    if (!is.logical(value) || length(value) != 1L || is.na(value)) {
      stop("`", flag, "` must be TRUE or FALSE.", call. = FALSE)
    }
  }
  # `rescale = TRUE` is the older spelling of `balance = "rescale"`
  if (rescale) {
    if (balance_given && balance != "rescale") {
      stop("`rescale = TRUE` is the older name of `balance = \"rescale\"` and ",
           "cannot be combined with `balance = \"", balance, "\"`; give ",
           "`balance` alone.", call. = FALSE)
    }
    balance <- "rescale"
  }
  left_out <- NULL
  if (!is.null(by)) {
    matched <- match_units(x, y, by)
    x <- matched$x
    y <- matched$y
    by <- matched$by
    left_out <- list(x = matched$only_x, y = matched$only_y)
  }
  counts <- count_pair(x, y, suggest_by = TRUE)
  x <- counts$x
  y <- counts$y
  if (balance == "entry_exit") check_entry_exit_names(x, y)
  units <- rownames(x) %||% rownames(y) %||% as.character(seq_len(nrow(x)))
  rownames(x) <- rownames(y) <- units

  tx <- rowSums(x)
  ty <- rowSums(y)
  differ <- totals_differ(tx, ty)
  rescaled <- gained <- lost <- character()
  if (balance == "entry_exit") {
    # The net change of each unit's electorate: people found only at the
    # second election enter as the origin `new_voters`, people found only
    # at the first leave to the destination `exits`.
    x <- cbind(x, new_voters = ifelse(differ & ty > tx, ty - tx, 0))
    y <- cbind(y, exits = ifelse(differ & tx > ty, tx - ty, 0))
    gained <- units[differ & ty > tx]
    lost <- units[differ & tx > ty]
  } else if (any(differ)) {
    if (balance == "error") {
      worst <- order(-abs(tx - ty))[seq_len(min(5L, sum(differ)))]
      stop("Origin and destination totals differ in ", n_units(sum(differ)),
           "; the largest differences:\n",
           paste0("  unit ", units[worst], ": `x` total ", format_num(tx[worst]),
                  ", `y` total ", format_num(ty[worst]), collapse = "\n"),
           "\nSet `balance = \"entry_exit\"` to count the differences as ",
           "people who entered (new_voters) or left (exits) the electorate, ",
           "or `balance = \"rescale\"` to scale `y` to the totals of `x`.",
           call. = FALSE)
    }
    cannot <- differ & ty == 0
    if (any(cannot)) {
      stop(if (rescale) "`rescale = TRUE`" else "`balance = \"rescale\"`",
           " cannot scale `y` in ", n_units(sum(cannot)),
           " whose `y` total is 0: ", list_units(units[cannot]),
           ". `balance = \"entry_exit\"` counts their people as exits.",
           call. = FALSE)
    }
    y[differ, ] <- y[differ, , drop = FALSE] * (tx[differ] / ty[differ])
    rescaled <- units[differ]
  }

  empty <- rowSums(x) == 0
  dropped <- units[empty]
  if (any(empty)) {
    if (all(empty)) {
      stop("Every unit has total 0; there is nothing to estimate.",
           call. = FALSE)
    }
    if (!drop_empty) {
      stop(n_units(sum(empty)), " ",
           if (sum(empty) == 1L) "has" else "have", " total 0: ",
           list_units(dropped),
           ". Set `drop_empty = TRUE` to drop them.", call. = FALSE)
    }
    message("Dropped ", n_units(sum(empty)), " with total 0: ",
            list_units(dropped), ".")
    x <- x[!empty, , drop = FALSE]
    y <- y[!empty, , drop = FALSE]
    units <- units[!empty]
  }

  if (!method %in% c("bvn", "yule") && (!is.null(ref_row) || !is.null(ref_col))) {
    stop("`ref_row` and `ref_col` choose the references of the pairwise ",
         "reweighting: use them with `method = \"bvn\"` or `\"yule\"`.",
         call. = FALSE)
  }
  chosen <- NULL
  diagnostic <- contextual_diagnostic(x, y)
  if (method == "auto") {
    chosen <- if (ncol(x) == 2L && ncol(y) == 2L) {
      "two_by_two"
    } else if (isTRUE(diagnostic > auto_rule$threshold)) {
      "contextual"
    } else {
      "homogeneous"
    }
    settings <- auto_rule[[chosen]]
    steps <- settings$method
  } else {
    steps <- method
  }
  iter <- NULL
  refs <- list(NULL, NULL)
  if (steps %in% c("bvn", "yule")) {
    if (method == "auto") {
      ref_row <- auto_refs(settings$ref_row, colSums(x))
      ref_col <- auto_refs(settings$ref_col, colSums(y))
      start <- settings$start
      combine <- settings$combine
    }
    ref_row <- resolve_refs(ref_row, colnames(x), "ref_row", "origin")
    ref_col <- resolve_refs(ref_col, colnames(y), "ref_col", "destination")
    check_qnorm()
    fit <- fit_reweighting(x, y, steps, link, ref_row, ref_col, tol, start,
                           combine)
    cube <- fit$cube
    iter <- fit$iter
    refs <- list(colnames(x)[ref_row], colnames(y)[ref_col])
  } else if (steps == "goodman") {
    cube <- unit_cube(goodman_table(x, y), x)
  } else {
    cube <- unit_cube(matrix(1, ncol(x), ncol(y)), x)
  }
  final <- fit_cube(cube, x, y)

  counts <- final$cube
  dimnames(counts) <- list(origin = colnames(x), destination = colnames(y),
                           unit = units)
  table <- rowSums(counts, dims = 2L)
  gaps <- cbind(
    row = rowSums(abs(x - t(colSums(aperm(counts, c(2L, 1L, 3L)))))),
    col = rowSums(abs(y - t(colSums(counts))))
  )
  rownames(gaps) <- units
  structure(list(
    counts = counts,
    table = table,
    proportions = row_proportions(table),
    x = x, y = y,
    margin_gaps = gaps,
    unmet = units[!final$converged],
    iter = iter,
    method = method, steps = steps, diagnostic = diagnostic, chosen = chosen,
    link = link, start = if (steps %in% c("bvn", "yule")) start,
    combine = if (steps %in% c("bvn", "yule")) combine,
    ref_row = refs[[1]], ref_col = refs[[2]],
    tol = tol, balance = balance, rescaled = setdiff(rescaled, dropped),
    gained = gained, lost = lost, dropped = dropped,
    by = by, left_out = left_out,
    call = generic_call(match.call())
  ), class = "tramvel")
}

# What `method = "auto"` does, as chosen by the method study
# (inst/study/study.R; see ?tramvel): in a 2 x 2 table the Yule reweighting with
# every row and the largest column as references; in larger tables
# regression on the unit shares, unless the contextual diagnostic exceeds
# `threshold`, and then that same reweighting.
auto_rule <- local({
  reweighting <- list(method = "yule", ref_row = "every", ref_col = "largest",
                      start = "independence", combine = "mean")
  list(threshold = 0.03,
       homogeneous = list(method = "goodman"),
       contextual = reweighting,
       two_by_two = reweighting)
})

auto_refs <- function(rule, totals) {
  switch(rule,
         largest = which.max(totals),
         every = seq_along(totals))
}

# The generic's name in the stored call.
generic_call <- function(call) {
  call[[1L]] <- as.name("tramvel")
  call
}

# How much of what the linear model of regression (destination shares on
# origin shares, unit-size weighted) leaves unexplained is explained by
# adding each origin share's square, beyond what that many extra terms
# explain by chance. Near 0 when every unit moves by one table; large when a
# unit's behaviour depends on its own composition (contextual effects).
# NA when there are too few units to tell.
contextual_diagnostic <- function(x, y) {
  n <- rowSums(x)
  s <- x / n
  t <- y / n
  w <- sqrt(n)
  lin <- qr(s * w)
  full <- qr(cbind(s, s^2) * w)
  K <- nrow(x)
  extra <- full$rank - lin$rank
  if (extra == 0L || K - full$rank < 2L) return(NA_real_)
  rss_lin <- sum(qr.resid(lin, t * w)^2)
  rss_full <- sum(qr.resid(full, t * w)^2)
  if (!(rss_lin > 0)) return(0)
  (rss_lin - rss_full) / rss_lin - extra / (K - lin$rank)
}

# Runs the reweighting once for every combination of reference row and
# reference column and combines the fitted cubes cell by cell: their mean,
# or their median refitted to the margins afterwards. The routines see the
# counts divided by the mean unit total, so that nothing they do depends on
# the unit in which the counts are given. Their warnings are gathered and
# given once.
fit_reweighting <- function(x, y, cell_step, link, ref_row, ref_col, tol,
                            start, combine) {
  K <- nrow(x)
  I <- ncol(x)
  J <- ncol(y)
  routine <- switch(cell_step, bvn = reweighting_pjk_cpp,
                    yule = reweighting_pjk_Yule_cpp)
  scale <- mean(rowSums(x))
  start_values <- switch(start,
    independence = start_cube(x, y),
    goodman = as.vector(unit_cube(goodman_table(x, y), x)) /
      rep(rowSums(x), each = I * J)
  )
  iter <- matrix(NA_integer_, length(ref_row), length(ref_col),
                 dimnames = list(colnames(x)[ref_row], colnames(y)[ref_col]))
  n_fits <- length(iter)
  pairs <- expand.grid(a = seq_along(ref_row), b = seq_along(ref_col))
  pairs <- pairs[order(pairs$a, pairs$b), ]
  items <- Map(c, ref_row[pairs$a], ref_col[pairs$b])
  dims <- c(I, J, K)
  rows <- x / scale
  cols <- y / scale
  fit_pair <- pair_fitter(routine, start_values, dims, link, rows, cols, tol)
  label <- function(pair) {
    paste0("fit with reference row '", colnames(x)[pair[1L]],
           "' and reference column '", colnames(y)[pair[2L]], "'")
  }
  # A `qnorm` of the user's lives in this session only: workers would use
  # R's own, so such fits stay in this session to give the same result on
  # every plan.
  if (!qnorm_is_stock()) {
    old <- future::plan("sequential")
    on.exit(future::plan(old), add = TRUE)
  }
  warned <- character()
  fits_warned <- 0L
  keep <- if (combine == "median") vector("list", n_fits)
  cube <- 0
  fit <- 0L
  per_batch <- fits_per_batch(8 * I * J * K)
  for (batch in split(seq_len(n_fits), ceiling(seq_len(n_fits) / per_batch))) {
    results <- run_fits(items[batch], fit_pair, label, "reference-pair fits")
    for (res in results) {
      fit <- fit + 1L
      warned <- c(warned, res$warned)
      fits_warned <- fits_warned + (length(res$warned) > 0L)
      if (combine == "median") keep[[fit]] <- res$cube else cube <- cube + res$cube
      iter[pairs$a[fit], pairs$b[fit]] <- res$iter
    }
    results <- res <- NULL
  }
  if (length(warned)) {
    msgs <- unique(warned)
    warning("The reweighting warned in ", fits_warned, " of ", n_fits,
            if (n_fits == 1L) " fit" else " fits", ": ",
            paste(utils::head(msgs, 3L), collapse = "; "),
            if (length(msgs) > 3L) paste0(" (and ", length(msgs) - 3L, " more)"),
            call. = FALSE)
  }
  cube <- if (combine == "median") {
    apply(do.call(cbind, keep), 1L, stats::median)
  } else {
    cube / n_fits
  }
  list(cube = array(cube * scale, c(I, J, K)), iter = iter)
}

# One reference-pair fit of the reweighting, with its warnings collected.
# Made by a function of its own so that a worker receives only the data the
# fit needs.
pair_fitter <- function(routine, start_values, dims, link, rows, cols, tol) {
  force(routine)
  force(start_values)
  force(dims)
  force(link)
  force(rows)
  force(cols)
  force(tol)
  function(pair) {
    warned <- character()
    res <- withCallingHandlers(
      routine(start_values, dims, pair[1L], pair[2L], link, rows, cols, tol),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      }
    )
    list(cube = res$vjk.array, iter = res$iter, warned = warned)
  }
}

# The starting cube: each unit's table is the product of its row shares and
# its column shares, so that it sums to 1.
start_cube <- function(x, y) {
  I <- ncol(x)
  J <- ncol(y)
  px <- x / rowSums(x)
  py <- y / rowSums(y)
  cells <- px[, rep(seq_len(I), J), drop = FALSE] * py[, rep(seq_len(J), each = I), drop = FALSE]
  as.vector(aperm(array(cells, c(nrow(x), I, J)), c(2L, 3L, 1L)))
}

# Checks one count table and returns it as a double matrix with category
# names (`prefix` and the position when it has none).
# With `suggest_by`, a data frame whose only non-numeric column looks like
# a unit key gets a hint to name it with `by`.
as_counts <- function(m, arg, prefix, suggest_by = FALSE) {
  if (is.data.frame(m)) {
    bad <- !vapply(m, function(v) is.numeric(v) && !is.object(v), logical(1))
    if (any(bad)) {
      key_like <- suggest_by && sum(bad) == 1L &&
        (is.character(m[[which(bad)]]) || is.factor(m[[which(bad)]]))
      stop("`", arg, "` must hold numeric counts; ",
           if (sum(bad) == 1L) "column " else "columns ",
           paste0("'", names(m)[bad], "'", collapse = ", "), " ",
           if (sum(bad) == 1L) "is" else "are", " not numeric.",
           if (key_like) paste0(" If it identifies the units, match them by it ",
                                "with `by = \"", names(m)[bad], "\"`."),
           call. = FALSE)
    }
    m <- as.matrix(m)
  }
  if (!is.matrix(m)) {
    stop("`", arg, "` must be a matrix or data frame with one row per unit ",
         "and one column per category.", call. = FALSE)
  }
  if (!is.numeric(m)) {
    stop("`", arg, "` must hold numeric counts, not ", typeof(m), " values.",
         call. = FALSE)
  }
  if (nrow(m) == 0L || ncol(m) == 0L) {
    stop("`", arg, "` needs at least one unit (row) and one category (column).",
         call. = FALSE)
  }
  storage.mode(m) <- "double"
  units <- rownames(m) %||% as.character(seq_len(nrow(m)))
  for (problem in c("missing", "infinite", "negative")) {
    bad <- switch(problem,
                  missing = rowSums(is.na(m)) > 0,
                  infinite = rowSums(is.infinite(m)) > 0,
                  negative = rowSums(m < 0, na.rm = TRUE) > 0)
    if (any(bad)) {
      stop("`", arg, "` has ", problem, " counts in ", n_units(sum(bad)), ": ",
           list_units(units[bad]), ".", call. = FALSE)
    }
  }
  if (is.null(colnames(m))) colnames(m) <- paste0(prefix, seq_len(ncol(m)))
  if (anyDuplicated(colnames(m))) {
    stop("`", arg, "` has duplicated category names: ",
         paste0("'", unique(colnames(m)[duplicated(colnames(m))]), "'", collapse = ", "),
         ".", call. = FALSE)
  }
  m
}

# The reweighting routines call the `qnorm` that R finds from the global
# environment. When that is not R's own (a function of the user's, or of an
# attached package, that happens to be called qnorm), the estimate changes;
# say so once per call.
check_qnorm <- function() {
  if (qnorm_is_stock()) return(invisible())
  where <- if (exists("qnorm", envir = globalenv(), inherits = FALSE)) {
    "your workspace (the global environment)"
  } else {
    paste0("'", utils::find("qnorm", mode = "function")[1L], "'")
  }
  warning("The reweighting uses the `qnorm` found from the global environment, ",
          "and that is not R's own `stats::qnorm` but one from ", where,
          ", so the estimate differs from the usual one. Remove or rename it ",
          "(for example `rm(qnorm)`) to use R's own.", call. = FALSE)
}

qnorm_is_stock <- function() {
  identical(get0("qnorm", envir = globalenv(), mode = "function"),
            .stock_callbacks$qnorm)
}

# The categories that `balance = "entry_exit"` adds must not be taken.
check_entry_exit_names <- function(x, y) {
  for (side in list(list(x, "x"), list(y, "y"))) {
    taken <- intersect(c("new_voters", "exits"), colnames(side[[1]]))
    if (length(taken)) {
      stop("`balance = \"entry_exit\"` adds the origin category 'new_voters' ",
           "and the destination category 'exits', but `", side[[2]],
           "` already has ", if (length(taken) == 1L) "a category" else "categories",
           " named ", quote_list(taken), ". Rename ",
           if (length(taken) == 1L) "it" else "them", ".", call. = FALSE)
    }
  }
}

# The origin and destination counts checked, with `y`'s units matched to
# `x`'s, as tramvel() and bounds() take them.
count_pair <- function(x, y, suggest_by = FALSE) {
  x <- as_counts(x, "x", "o", suggest_by = suggest_by)
  y <- as_counts(y, "y", "d", suggest_by = suggest_by)
  y <- align_units(x, y)
  if (nrow(x) != nrow(y)) {
    stop("`x` has ", nrow(x), " units (rows) but `y` has ", nrow(y), ".",
         call. = FALSE)
  }
  list(x = x, y = y)
}

# Units whose origin and destination totals differ beyond rounding.
totals_differ <- function(tx, ty) {
  abs(tx - ty) > 1e-8 * pmax(tx, ty)
}

# When both `x` and `y` name their units, the names are the key: the same
# names in another order are matched (with a message), different names are
# an error. Without names on both sides, position is the key.
align_units <- function(x, y) {
  rx <- rownames(x)
  ry <- rownames(y)
  if (is.null(rx) || is.null(ry) || identical(rx, ry)) return(y)
  for (side in list(list(rx, "x"), list(ry, "y"))) {
    dup <- unique(side[[1]][duplicated(side[[1]])])
    if (length(dup)) {
      stop("`", side[[2]], "` has duplicated unit names (row names): ",
           list_units(dup), ".", call. = FALSE)
    }
  }
  only_x <- setdiff(rx, ry)
  only_y <- setdiff(ry, rx)
  if (length(only_x) || length(only_y)) {
    stop("The units (row names) of `x` and `y` differ:",
         if (length(only_x)) paste0("\n  only in `x`: ", list_units(only_x)),
         if (length(only_y)) paste0("\n  only in `y`: ", list_units(only_y)),
         "\nGive both the same units, or drop the row names to pair units by position.",
         call. = FALSE)
  }
  message("Matched the units of `y` to those of `x` by their row names ",
          "(`y` lists them in another order).")
  y[rx, , drop = FALSE]
}

# Reference categories as positions: NULL means all of them; names and
# positions are checked against the categories.
resolve_refs <- function(ref, categories, arg, side) {
  if (is.null(ref)) {
    return(seq_along(categories))
  }
  if (is.character(ref) && length(ref) > 0L) {
    pos <- match(ref, categories)
    if (anyNA(pos)) {
      stop("`", arg, "` names no ", side, " category: ",
           paste0("'", ref[is.na(pos)], "'", collapse = ", "), ". The ", side,
           " categories are ", paste0("'", categories, "'", collapse = ", "), ".",
           call. = FALSE)
    }
  } else if (is.numeric(ref) && length(ref) > 0L && !anyNA(ref) &&
             all(ref == round(ref))) {
    pos <- as.integer(ref)
    if (any(pos < 1L | pos > length(categories))) {
      stop("`", arg, "` must be between 1 and ", length(categories),
           " (the number of ", side, " categories), not ",
           paste(pos[pos < 1L | pos > length(categories)], collapse = ", "), ".",
           call. = FALSE)
    }
  } else {
    stop("`", arg, "` must be ", side, " category names or positions.",
         call. = FALSE)
  }
  unique(pos)
}

row_proportions <- function(table) {
  totals <- rowSums(table)
  out <- table / totals
  out[!(totals > 0), ] <- NA_real_
  out
}

n_units <- function(n) {
  paste(n, if (n == 1L) "unit" else "units")
}

list_units <- function(units, max = 5L) {
  shown <- paste(units[seq_len(min(max, length(units)))], collapse = ", ")
  if (length(units) > max) {
    shown <- paste0(shown, " and ", length(units) - max, " more")
  }
  shown
}

format_num <- function(v) {
  vapply(v, format, "", big.mark = ",", scientific = FALSE, digits = 10,
         trim = TRUE)
}
