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

#define TRAMVEL_FITTING_WRAPPER(name)                                          \
  RcppExport SEXP _tramvel_##name(SEXP seedSEXP, SEXP col_targetsSEXP,         \
                                  SEXP row_targetsSEXP, SEXP tolSEXP) {        \
    BEGIN_RCPP                                                                 \
    Rcpp::RObject result;                                                      \
    Rcpp::RNGScope rng_scope;                                                  \
    input_parameter<Rcpp::NumericMatrix>::type seed(seedSEXP);                 \
    input_parameter<Rcpp::NumericVector>::type col_targets(col_targetsSEXP);   \
    input_parameter<Rcpp::NumericVector>::type row_targets(row_targetsSEXP);   \
    input_parameter<double>::type tol(tolSEXP);                                \
    result = Rcpp::wrap(name(seed, col_targets, row_targets, tol));            \
    return result;                                                             \
    END_RCPP                                                                   \
  }

// The two fitting routines share their argument list (4 arguments).
TRAMVEL_FITTING_WRAPPER(IPF_cpp)
TRAMVEL_FITTING_WRAPPER(IPF2_cpp)

#define TRAMVEL_REWEIGHTING_WRAPPER(name)                                      \
  RcppExport SEXP _tramvel_##name(SEXP vjkSEXP, SEXP dimsSEXP,                 \
                                  SEXP ref_rowSEXP, SEXP ref_colSEXP,          \
                                  SEXP linkSEXP, SEXP row_marginsSEXP,         \
                                  SEXP col_marginsSEXP, SEXP tolSEXP) {        \
    BEGIN_RCPP                                                                 \
    Rcpp::RObject result;                                                      \
    Rcpp::RNGScope rng_scope;                                                  \
    input_parameter<Rcpp::NumericVector>::type vjk(vjkSEXP);                   \
    input_parameter<Rcpp::IntegerVector>::type dims(dimsSEXP);                 \
    input_parameter<int>::type ref_row(ref_rowSEXP);                           \
    input_parameter<int>::type ref_col(ref_colSEXP);                           \
    input_parameter<std::string>::type link(linkSEXP);                         \
    input_parameter<Rcpp::NumericMatrix>::type row_margins(row_marginsSEXP);   \
    input_parameter<Rcpp::NumericMatrix>::type col_margins(col_marginsSEXP);   \
    input_parameter<double>::type tol(tolSEXP);                                \
    result = Rcpp::wrap(name(vjk, dims, ref_row, ref_col, link, row_margins,   \
                             col_margins, tol));                               \
    return result;                                                             \
    END_RCPP                                                                   \
  }

// The two reweighting routines share their argument list (8 arguments).
TRAMVEL_REWEIGHTING_WRAPPER(reweighting_pjk_cpp)
TRAMVEL_REWEIGHTING_WRAPPER(reweighting_pjk_Yule_cpp)

static const R_CallMethodDef call_routines[] = {
    {"_tramvel_IPF_cpp", (DL_FUNC)&_tramvel_IPF_cpp, 4},
    {"_tramvel_IPF2_cpp", (DL_FUNC)&_tramvel_IPF2_cpp, 4},
    {"_tramvel_reweighting_pjk_cpp", (DL_FUNC)&_tramvel_reweighting_pjk_cpp, 8},
    {"_tramvel_reweighting_pjk_Yule_cpp", (DL_FUNC)&_tramvel_reweighting_pjk_Yule_cpp, 8},
    {NULL, NULL, 0}};

RcppExport void R_init_tramvel(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
