// Argument checks, the call of the reweighting core and the result list,
// shared by the workers reweighting_pjk_cpp and reweighting_pjk_Yule_cpp.
#ifndef TRAMVEL_REWEIGHTING_GLUE_H
#define TRAMVEL_REWEIGHTING_GLUE_H

#include <Rcpp.h>

#include <string>

#include "reweighting.h"

namespace tramvel {

// Refuses, with an R error naming the argument, every input the core cannot
// read safely; runs the core; returns list(vjk.array, iter).
Rcpp::List run_reweighting(const char* routine, CellStep step,
                           NormalFunctions& normal, Rcpp::NumericVector vjk,
                           Rcpp::IntegerVector dims, int ref_row, int ref_col,
                           const std::string& link,
                           Rcpp::NumericMatrix row_margins,
                           Rcpp::NumericMatrix col_margins, double tol);

}  // namespace tramvel

#endif
