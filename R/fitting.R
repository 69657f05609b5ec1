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
#' @export
IPF_cpp <- function(seed, col_targets, row_targets, tol) {
  .Call(`_tramvel_IPF_cpp`, seed, col_targets, row_targets, tol)
}

#' @rdname IPF_cpp
#' @export
IPF2_cpp <- function(seed, col_targets, row_targets, tol) {
  .Call(`_tramvel_IPF2_cpp`, seed, col_targets, row_targets, tol)
}
