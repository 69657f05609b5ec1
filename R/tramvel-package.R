#' tramvel: estimating transfer tables from row and column totals
#'
#' The package estimates the cells of two-way tables from per-unit row and
#' column totals. Its native routines are [IPF_cpp()] and [IPF2_cpp()]
#' (iterative proportional fitting) and the two pairwise reweighting
#' routines.
#'
#' @keywords internal
#' @useDynLib tramvel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
