// reweighting_pjk_cpp: pairwise reweighting with the bivariate-normal cell
// step. Looks up its two R callbacks first (`pnorm2d_mvtnorm` in the package
// namespace, then `qnorm` from the global environment) and hands them to the
// shared core in reweighting.cpp.
#include <Rcpp.h>

#include "r_callbacks.h"
#include "reweighting_glue.h"
#include "workers.h"

using namespace tramvel;

Rcpp::List reweighting_pjk_cpp(Rcpp::NumericVector vjk, Rcpp::IntegerVector dims,
                               int ref_row, int ref_col, std::string link,
                               Rcpp::NumericMatrix row_margins,
                               Rcpp::NumericMatrix col_margins, double tol) {
  const Rcpp::RObject pnorm2d = find_pnorm2d_mvtnorm();
  const Rcpp::RObject qnorm = find_qnorm();
  NormalCallbacks normal(qnorm, pnorm2d);
  return run_reweighting("reweighting_pjk_cpp", CellStep::bivariate_normal, normal,
                         vjk, dims, ref_row, ref_col, link, row_margins,
                         col_margins, tol);
}
