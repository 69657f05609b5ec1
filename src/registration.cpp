// The surface R sees: one wrapper per registered .Call routine and the
// registration entry. A wrapper converts its arguments with Rcpp's
// conversions (whose failures carry Rcpp's own messages and condition
// classes), runs its worker inside R's random-number-state scope, and lets
// BEGIN_RCPP/END_RCPP turn any exception into an R error; R errors raised by
// callbacks resume unchanged once the C++ stack has unwound.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include "workers.h"

using Rcpp::traits::input_parameter;

RcppExport SEXP _tramvel_IPF_cpp(SEXP seedSEXP, SEXP col_targetsSEXP,
                                 SEXP row_targetsSEXP, SEXP tolSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  input_parameter<Rcpp::NumericMatrix>::type seed(seedSEXP);
  input_parameter<Rcpp::NumericVector>::type col_targets(col_targetsSEXP);
  input_parameter<Rcpp::NumericVector>::type row_targets(row_targetsSEXP);
  input_parameter<double>::type tol(tolSEXP);
  result = Rcpp::wrap(IPF_cpp(seed, col_targets, row_targets, tol));
  return result;
  END_RCPP
}

RcppExport SEXP _tramvel_IPF2_cpp(SEXP seedSEXP, SEXP col_targetsSEXP,
                                  SEXP row_targetsSEXP, SEXP tolSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  input_parameter<Rcpp::NumericMatrix>::type seed(seedSEXP);
  input_parameter<Rcpp::NumericVector>::type col_targets(col_targetsSEXP);
  input_parameter<Rcpp::NumericVector>::type row_targets(row_targetsSEXP);
  input_parameter<double>::type tol(tolSEXP);
  result = Rcpp::wrap(IPF2_cpp(seed, col_targets, row_targets, tol));
  return result;
  END_RCPP
}

static const R_CallMethodDef call_routines[] = {
    {"_tramvel_IPF_cpp", (DL_FUNC)&_tramvel_IPF_cpp, 4},
    {"_tramvel_IPF2_cpp", (DL_FUNC)&_tramvel_IPF2_cpp, 4},
    {NULL, NULL, 0}};

RcppExport void R_init_tramvel(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
