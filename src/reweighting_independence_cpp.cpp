// reweighting_independence_cpp: the package's own entry to the pairwise
// reweighting when every unit starts from its independence table. It runs
// the computation of reweighting_pjk_cpp (cell_step "bvn") or
// reweighting_pjk_Yule_cpp (cell_step "yule") with the same callbacks,
// looked up in the same order, and the same core, but writes each unit's
// start into the result itself, from the counts and their row sums, instead
// of reading a start cube: a national-scale fit then holds one cube less.
// The result is the very same, to the last bit, as that routine's given
// the start computed in R.
#include <Rcpp.h>

#include "r_callbacks.h"
#include "r_glue.h"
#include "reweighting_glue.h"
#include "workers.h"

using namespace tramvel;

Rcpp::List reweighting_independence_cpp(std::string cell_step,
                                        Rcpp::NumericMatrix x,
                                        Rcpp::NumericVector x_totals,
                                        Rcpp::NumericMatrix y,
                                        Rcpp::NumericVector y_totals,
                                        Rcpp::IntegerVector dims, int ref_row,
                                        int ref_col, std::string link,
                                        Rcpp::NumericMatrix row_margins,
                                        Rcpp::NumericMatrix col_margins,
                                        double tol) {
  if (cell_step == "bvn") {
    const Rcpp::RObject pnorm2d = find_pnorm2d_mvtnorm();
    const Rcpp::RObject qnorm = find_qnorm();
    NormalCallbacks normal(qnorm, pnorm2d);
    return run_reweighting_independence("reweighting_pjk_cpp",
                                        CellStep::bivariate_normal, normal, x,
                                        x_totals, y, y_totals, dims, ref_row,
                                        ref_col, link, row_margins, col_margins,
                                        tol);
  }
  if (cell_step == "yule") {
    const Rcpp::RObject qnorm = find_qnorm();
    NormalCallbacks normal(qnorm, R_NilValue);
    return run_reweighting_independence("reweighting_pjk_Yule_cpp", CellStep::yule,
                                        normal, x, x_totals, y, y_totals, dims,
                                        ref_row, ref_col, link, row_margins,
                                        col_margins, tol);
  }
  stop("`cell_step` must be \"bvn\" or \"yule\"; got \"" + cell_step + "\".");
}
