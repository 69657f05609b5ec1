#' tramvel: estimating transfer tables from row and column totals
#'
#' The package estimates the cells of two-way tables from per-unit row and
#' column totals. Start with [tramvel()], the estimator, and the vignette
#' "getting-started": `vignette("getting-started", package = "tramvel")`
#' (installed by `make demo`, `make install` and `R CMD INSTALL` of a
#' tarball made by `R CMD build`; the source is
#' `vignettes/getting-started.Rmd`). The studies behind the default method
#' and its intervals are in [tramvel_studies].
#'
#' The native routines under the methods are documented but kept out of the
#' help index, as they are not needed to use the package:
#' [IPF_cpp()] and [IPF2_cpp()] (iterative proportional fitting),
#' [reweighting_pjk_cpp()] and [reweighting_pjk_Yule_cpp()] (the two pairwise
#' reweighting routines) and [pnorm2d_mvtnorm()] (the bivariate normal
#' distribution function the first of them calls).
#'
#' @aliases tramvel-package
#' @keywords internal
#' @useDynLib tramvel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom mvtnorm pmvnorm
"_PACKAGE"
