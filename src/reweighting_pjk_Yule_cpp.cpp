// reweighting_pjk_Yule_cpp: pairwise reweighting with the Yule cell step,
// which gives every valid unit's pair sub-table the odds ratio whose Yule
// coefficient is the pair correlation. It calls back only `qnorm` (probit
// scores), never `pnorm2d_mvtnorm`, and does not touch the package
// namespace. The clamp and the final fitting also set NaN and infinite
// cells to 0; see reweighting.cpp.
#include <Rcpp.h>

#include "r_callbacks.h"
#include "reweighting_glue.h"
#include "workers.h"

using namespace tramvel;

Rcpp::List reweighting_pjk_Yule_cpp(Rcpp::NumericVector vjk,
                                    Rcpp::IntegerVector dims, int ref_row,
                                    int ref_col, std::string link,
                                    Rcpp::NumericMatrix row_margins,
                                    Rcpp::NumericMatrix col_margins, double tol) {
  const Rcpp::RObject qnorm = find_qnorm();
  NormalCallbacks normal(qnorm, R_NilValue);
  return run_reweighting("reweighting_pjk_Yule_cpp", CellStep::yule, normal, vjk,
                         dims, ref_row, ref_col, link, row_margins, col_margins,
                         tol);
}
