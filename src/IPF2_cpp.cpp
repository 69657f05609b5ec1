// IPF2_cpp: proportional fitting of one table with a margin-gap stop and a
// limit of 1000 passes after the first. The numerics live in fitting.cpp.
#include <Rcpp.h>

#include "fitting.h"
#include "r_glue.h"
#include "workers.h"

using namespace tramvel;

Rcpp::NumericMatrix IPF2_cpp(Rcpp::NumericMatrix seed,
                             Rcpp::NumericVector col_targets,
                             Rcpp::NumericVector row_targets, double tol) {
  // Every margin gap reads all row and all column targets.
  check_length("row_targets", row_targets.size(), seed.nrow(), "one per row of `seed`");
  check_length("col_targets", col_targets.size(), seed.ncol(), "one per column of `seed`");
  Rcpp::NumericMatrix fitted(duplicate(seed));
  ipf_gap_stop(fitted.begin(), seed.nrow(), seed.ncol(), col_targets.begin(),
               row_targets.begin(), tol, interrupt_checkpoint());
  return fitted;
}
