// IPF_cpp: proportional fitting of one table with a change-based stop.
// The numerics live in fitting.cpp; this worker checks the targets, copies
// the seed (with all its attributes) and reports a fit that cannot converge.
#include <Rcpp.h>

#include "fitting.h"
#include "r_glue.h"
#include "workers.h"

using namespace tramvel;

Rcpp::NumericMatrix IPF_cpp(Rcpp::NumericMatrix seed,
                            Rcpp::NumericVector col_targets,
                            Rcpp::NumericVector row_targets, double tol) {
  const R_xlen_t nrow = seed.nrow(), ncol = seed.ncol();
  // With no cells every line sum is 0 and no target is ever read.
  if (nrow > 0 && ncol > 0) {
    check_length("row_targets", row_targets.size(), nrow, "one per row of `seed`");
    check_length("col_targets", col_targets.size(), ncol, "one per column of `seed`");
  }
  Rcpp::NumericMatrix fitted(duplicate(seed));
  const FitResult fit =
      ipf_change_stop(fitted.begin(), seed.begin(), nrow, ncol,
                      col_targets.begin(), row_targets.begin(), tol,
                      interrupt_checkpoint());
  const std::string problem = fit_status_text(fit, tol);
  if (!problem.empty()) r_warning("IPF_cpp: " + problem + ".");
  return fitted;
}
