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
