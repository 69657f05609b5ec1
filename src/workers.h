// The workers behind the registered .Call routines: the four exported ones
// and the package's internal reweighting_independence_cpp. Each takes typed
// arguments (already converted by its wrapper in registration.cpp) and
// returns a freshly allocated R object; none writes into its arguments.
#ifndef TRAMVEL_WORKERS_H
#define TRAMVEL_WORKERS_H

#include <Rcpp.h>

#include <string>

Rcpp::NumericMatrix IPF_cpp(Rcpp::NumericMatrix seed,
                            Rcpp::NumericVector col_targets,
                            Rcpp::NumericVector row_targets, double tol);

Rcpp::NumericMatrix IPF2_cpp(Rcpp::NumericMatrix seed,
                             Rcpp::NumericVector col_targets,
                             Rcpp::NumericVector row_targets, double tol);

Rcpp::List reweighting_pjk_cpp(Rcpp::NumericVector vjk, Rcpp::IntegerVector dims,
                               int ref_row, int ref_col, std::string link,
                               Rcpp::NumericMatrix row_margins,
                               Rcpp::NumericMatrix col_margins, double tol);

Rcpp::List reweighting_pjk_Yule_cpp(Rcpp::NumericVector vjk,
                                    Rcpp::IntegerVector dims, int ref_row,
                                    int ref_col, std::string link,
                                    Rcpp::NumericMatrix row_margins,
                                    Rcpp::NumericMatrix col_margins, double tol);

Rcpp::List reweighting_independence_cpp(std::string cell_step,
                                        Rcpp::NumericMatrix x,
                                        Rcpp::NumericVector x_totals,
                                        Rcpp::NumericMatrix y,
                                        Rcpp::NumericVector y_totals,
                                        Rcpp::IntegerVector dims, int ref_row,
                                        int ref_col, std::string link,
                                        Rcpp::NumericMatrix row_margins,
                                        Rcpp::NumericMatrix col_margins,
                                        double tol);

#endif
