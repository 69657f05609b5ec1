#' tramvel: estimating transfer tables from row and column totals
#'
#' The package estimates the cells of two-way tables from per-unit row and
#' column totals. Start with [tramvel()], the estimator, and the vignette
#' "getting-started": `vignette("getting-started", package = "tramvel")`
#' where the package was installed from a tarball made by `R CMD build`
#' (as `make check` makes it); `make install` builds no vignettes, and the
#' source is `vignettes/getting-started.Rmd` in the repository. Its native routines
#' are [IPF_cpp()] and [IPF2_cpp()] (iterative proportional fitting) and
#' the two pairwise reweighting routines.
#'
#' @aliases tramvel-package
#' @keywords internal
#' @useDynLib tramvel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom mvtnorm pmvnorm
"_PACKAGE"
