# The package's native routines as R sees them: the .Call wrappers of the
# proportional fitting and the pairwise reweighting, and the R side of the
# reweighting's callbacks (qnorm and pnorm2d_mvtnorm).

#' Iterative proportional fitting of one table
#'
#' Rescales a copy of `seed` alternately by rows and by columns until it
#' matches the given totals.
#'
#' * `IPF_cpp()` stops once a whole pass moves no cell by more than `tol`,
#'   then rescales rows and columns once more and sets every cell that is
#'   not a finite number to 0. A negative `tol` counts as 0. With `tol = 0`
#'   rounding can make the passes cycle through tables that differ in the
#'   last bit; the fit then stops as soon as a table recurs exactly (the
#'   test could never be met), or after 100,000 passes, and warns.
#' * `IPF2_cpp()` stops once the larger of the row gap and the column gap
#'   (the sums of absolute differences between the table's line sums and
#'   their targets) is at most `tol`, or after 1,000 passes beyond the
#'   first, and returns the table as the last pass left it.
#'
#' Every line sum adds its cells in ascending order, and a line whose sum is
#' 0 or not a number is multiplied by 0.
#'
#' @param seed Numeric matrix to fit (integer and logical matrices are
#'   converted). Its attributes, such as dimnames, are kept.
#' @param col_targets Column totals, one per column of `seed`.
#' @param row_targets Row totals, one per row of `seed`.
#' @param tol Tolerance of the stopping test (a single number).
#' @return The fitted matrix, with the attributes of `seed`.
#' @examples
#' seed <- matrix(1, 2, 3, dimnames = list(c("a", "b"), c("x", "y", "z")))
#' fit <- IPF_cpp(seed, col_targets = c(10, 20, 30), row_targets = c(25, 35),
#'                tol = 1e-10)
#' fit
#' rowSums(fit)
#' IPF2_cpp(seed, c(10, 20, 30), c(25, 35), tol = 0.01)
#' @family native routines
#' @keywords internal
#' @export
IPF_cpp <- function(seed, col_targets, row_targets, tol) {
  .Call(`_tramvel_IPF_cpp`, seed, col_targets, row_targets, tol)
}

#' @rdname IPF_cpp
#' @export
IPF2_cpp <- function(seed, col_targets, row_targets, tol) {
  .Call(`_tramvel_IPF2_cpp`, seed, col_targets, row_targets, tol)
}

#' Pairwise reweighting of unit tables
#'
#' Low-level routines that adjust a cube
#' of per-unit I x J tables of cell fractions, pair by pair of a free row and
#' a free column (relative to a reference row and a reference column), so
#' that the association of every pair is shared across units, and then fit
#' every unit's table to its margins.
#'
#' Each iteration visits every pair of a free row `i` and a free column `j`.
#' For every unit it forms the 2 x 2 sub-table of cells (i, j), (i, ref_col),
#' (ref_row, j) and (ref_row, ref_col), its row and column proportions
#' (probit form) or odds (`link = "logit"`), and a weight (the unit's total
#' times the sub-table total, normalised over units). Units whose sub-table
#' lies strictly inside the unit square are valid. The weighted association
#' of their transformed proportions (the weighted covariance left undivided
#' by the weight total, over the weighted standard deviations) is the pair
#' correlation. Then
#' * `reweighting_pjk_cpp()` sets each valid unit's non-zero free cell to
#'   `pnorm2d_mvtnorm(qnorm(a + b), qnorm(a + c), rho = r)`, calling R's
#'   `qnorm` (the one visible from the global environment) and the package's
#'   [pnorm2d_mvtnorm()];
#' * `reweighting_pjk_Yule_cpp()` reads `r` as Yule's coefficient and gives
#'   each valid unit's sub-table the odds ratio `(1 + r) / (1 - r)` by
#'   rewriting its free cell.
#'
#' After each sweep negative cells are set to 0 (the Yule routine also sets
#' NaN and infinite cells to 0) and the reference-row and reference-column
#' cells are rescaled towards the unit's column and row shares. Iterations
#' stop when the cube total changes by at most `tol`, or after 10. Last,
#' every unit's table is multiplied by its column-margin total and fitted to
#' its margins with [IPF_cpp()] (tolerance `tol`) and, where its margin gap
#' is still above 0.01, [IPF2_cpp()] (tolerance 0.01).
#'
#' @section Speed:
#' When the `qnorm` found from the global environment is R's own
#' `stats::qnorm` and the package's `pnorm2d_mvtnorm` binding is the package's
#' own function (neither replaced, traced nor debugged), both are computed in
#' C, with R's normal quantile routine and mvtnorm's C API, for every
#' argument on which that gives the very same double without a warning;
#' otherwise the routines call back into R. Set
#' `options(tramvel.native = FALSE)` to call back into R for every value.
#'
#' @param vjk Numeric vector of the I x J x K cube (column-major: cell
#'   (i, j, k) at position `i + I*j + I*J*k`, 0-based).
#' @param dims Integer vector `c(I, J, K)`.
#' @param ref_row,ref_col Reference row and column (1-based).
#' @param link `"logit"` for log-odds; any other text gives the probit form.
#' @param row_margins K x I matrix of per-unit row totals.
#' @param col_margins K x J matrix of per-unit column totals.
#' @param tol Tolerance of the stopping rule and of the first fitting.
#' @return A list with `vjk.array`, the fitted cube as a plain numeric
#'   vector in the same layout as `vjk` (on the scale of the margins), and
#'   `iter`, the number of iterations run (0 to 10).
#' @examples
#' rows <- rbind(c(60, 40), c(30, 70), c(50, 50))   # K = 3 units, I = 2
#' cols <- rbind(c(20, 30, 50), c(40, 40, 20), c(35, 35, 30))  # J = 3
#' K <- 3; I <- 2; J <- 3
#' cube <- array(0, c(I, J, K))
#' for (k in 1:K) cube[, , k] <- outer(rows[k, ] / sum(rows[k, ]),
#'                                     cols[k, ] / sum(cols[k, ]))
#' fit <- reweighting_pjk_cpp(as.vector(cube), c(I, J, K), 1L, 1L, "probit",
#'                            rows, cols, 1e-6)
#' fit$iter
#' array(fit$vjk.array, c(I, J, K))[, , 1]
#' reweighting_pjk_Yule_cpp(as.vector(cube), c(I, J, K), 1L, 1L, "logit",
#'                          rows, cols, 1e-6)$iter
#' @family native routines
#' @keywords internal
#' @export
reweighting_pjk_cpp <- function(vjk, dims, ref_row, ref_col, link,
                                row_margins, col_margins, tol) {
  .Call(`_tramvel_reweighting_pjk_cpp`, vjk, dims, ref_row, ref_col, link,
        row_margins, col_margins, tol)
}

#' @rdname reweighting_pjk_cpp
#' @export
reweighting_pjk_Yule_cpp <- function(vjk, dims, ref_row, ref_col, link,
                                     row_margins, col_margins, tol) {
  .Call(`_tramvel_reweighting_pjk_Yule_cpp`, vjk, dims, ref_row, ref_col, link,
        row_margins, col_margins, tol)
}

# The reweighting of reweighting_pjk_cpp() (`cell_step = "bvn"`) or
# reweighting_pjk_Yule_cpp() (`cell_step = "yule"`) started from every
# unit's independence table, which the native routine writes into the result
# itself from the counts `x` (K x I) and `y` (K x J): the same result, to the
# last bit, as that routine's given
# `shares_product(row_shares(x), row_shares(y))` as `vjk`, without that
# start cube (at national scale hundreds of megabytes). The row sums are
# R's, so that the shares are the very doubles R's would be.
reweighting_independence <- function(cell_step, x, y, dims, ref_row, ref_col,
                                     link, row_margins, col_margins, tol) {
  .Call(`_tramvel_reweighting_independence_cpp`, cell_step, x, rowSums(x), y,
        rowSums(y), dims, ref_row, ref_col, link, row_margins, col_margins, tol)
}

#' Bivariate standard normal distribution function
#'
#' The probability that a standard bivariate normal pair with correlation
#' `rho` lies at or below `(x, y)` in both coordinates, computed by
#' [mvtnorm::pmvnorm()] with its default algorithm (exact and deterministic
#' in two dimensions). The reweighting routine [reweighting_pjk_cpp()] calls
#' it for every cell it rewrites.
#'
#' The arguments are recycled to a common length, as in R's own
#' distribution functions. A correlation that lies outside \[-1, 1\] only
#' through rounding is clamped into that interval. Missing values give `NA`.
#'
#' @param x,y Upper limits of the two coordinates.
#' @param rho Correlation of the pair.
#' @return A numeric vector of probabilities.
#' @examples
#' pnorm2d_mvtnorm(0, 0)            # 0.25
#' pnorm2d_mvtnorm(0, 0, rho = 0.5) # 1/3
#' pnorm2d_mvtnorm(c(-1, 0, 1), 0, rho = c(-0.3, 0, 0.3))
#' @family native routines
#' @keywords internal
#' @export
pnorm2d_mvtnorm <- function(x, y, rho = 0) {
  n <- if (length(x) && length(y) && length(rho)) {
    max(length(x), length(y), length(rho))
  } else {
    0L
  }
  x <- rep_len(as.numeric(x), n)
  y <- rep_len(as.numeric(y), n)
  rho <- rep_len(as.numeric(rho), n)
  rho <- pmin(pmax(rho, -1), 1)
  out <- rep(NA_real_, n)
  for (i in which(!is.na(x) & !is.na(y) & !is.na(rho))) {
    out[i] <- mvtnorm::pmvnorm(
      lower = c(-Inf, -Inf), upper = c(x[i], y[i]),
      corr = matrix(c(1, rho[i], rho[i], 1), 2L), keepAttr = FALSE
    )
  }
  out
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

# Evaluates `expr`, fits that may call the reweighting (the bootstrap
# replicates of `what`), on the sequential plan when the `qnorm` found from
# the global environment is not R's own: workers of another plan would not
# see it and would use R's own, so the result would depend on the plan. Says
# so when it overrides a plan the user set.
in_session_if_own_qnorm <- function(expr, what) {
  if (qnorm_is_stock()) return(expr)
  if (!plan_in_session()) {
    message("A `qnorm` of your own is defined, which the workers of your ",
            "future plan would not see; the ", what, " run in this session, ",
            "one after another, so that the result does not depend on the plan.")
  }
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  expr
}
