// Argument checks, the call of the reweighting core and the result list,
// shared by the workers reweighting_pjk_cpp and reweighting_pjk_Yule_cpp and
// by the package's internal reweighting_independence_cpp.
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

// The same, started from every unit's independence table, which the core
// writes straight into the result (independence_start()) from the counts x
// (K x I) and y (K x J) and their row sums x_totals and y_totals: no start
// cube is passed in. Its warnings name `routine`, the registered routine
// whose computation it is.
Rcpp::List run_reweighting_independence(const char* routine, CellStep step,
                                        NormalFunctions& normal,
                                        Rcpp::NumericMatrix x,
                                        Rcpp::NumericVector x_totals,
                                        Rcpp::NumericMatrix y,
                                        Rcpp::NumericVector y_totals,
                                        Rcpp::IntegerVector dims, int ref_row,
                                        int ref_col, const std::string& link,
                                        Rcpp::NumericMatrix row_margins,
                                        Rcpp::NumericMatrix col_margins,
                                        double tol);

}  // namespace tramvel

#endif
