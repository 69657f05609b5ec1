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

namespace {

// An argument of another basic type is converted with R's coercion, which
// allocates a copy (for an integer `vjk`, a whole second cube). Done by
// Rcpp's conversion, an allocation failure there would be an R error jumping
// over the C++ stack: the handles on the arguments already converted would
// stay in Rcpp's preserve list for the rest of the session, and the RNG
// scope would never close. So each argument is coerced here first, as Rcpp
// would coerce it (R's coercion of the basic vector types; a scalar only
// when it has one element), under unwind protection, which turns R's error
// into an exception; Rcpp's conversion then finds the type it wants.
// Arguments that Rcpp refuses pass through untouched, so its messages and
// condition classes stay the same.
SEXP coerced(SEXP x, SEXPTYPE type, bool scalar) {
  if (TYPEOF(x) == type) return x;
  switch (TYPEOF(x)) {
    case REALSXP: case RAWSXP: case LGLSXP: case CPLXSXP: case INTSXP:
      break;
    default:
      return x;
  }
  if (scalar && Rf_length(x) != 1) return x;
  return Rcpp::unwindProtect([&]() -> SEXP { return Rf_coerceVector(x, type); });
}

}  // namespace

// Declares `var`, the argument `sexp` to be converted to `cls`, after
// coercing it to `rtype`; the coerced object stays protected while the
// wrapper runs.
#define TRAMVEL_ARG(cls, var, sexp, rtype, scalar)                             \
  Rcpp::Shield<SEXP> var##_coerced(coerced(sexp, rtype, scalar));              \
  input_parameter<cls>::type var(var##_coerced)

#define TRAMVEL_FITTING_WRAPPER(name)                                          \
  RcppExport SEXP _tramvel_##name(SEXP seedSEXP, SEXP col_targetsSEXP,         \
                                  SEXP row_targetsSEXP, SEXP tolSEXP) {        \
    BEGIN_RCPP                                                                 \
    Rcpp::RObject result;                                                      \
    Rcpp::RNGScope rng_scope;                                                  \
    TRAMVEL_ARG(Rcpp::NumericMatrix, seed, seedSEXP, REALSXP, false);          \
    TRAMVEL_ARG(Rcpp::NumericVector, col_targets, col_targetsSEXP, REALSXP,    \
                false);                                                        \
    TRAMVEL_ARG(Rcpp::NumericVector, row_targets, row_targetsSEXP, REALSXP,    \
                false);                                                        \
    TRAMVEL_ARG(double, tol, tolSEXP, REALSXP, true);                          \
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
    TRAMVEL_ARG(Rcpp::NumericVector, vjk, vjkSEXP, REALSXP, false);            \
    TRAMVEL_ARG(Rcpp::IntegerVector, dims, dimsSEXP, INTSXP, false);           \
    TRAMVEL_ARG(int, ref_row, ref_rowSEXP, INTSXP, true);                      \
    TRAMVEL_ARG(int, ref_col, ref_colSEXP, INTSXP, true);                      \
    input_parameter<std::string>::type link(linkSEXP);                         \
    TRAMVEL_ARG(Rcpp::NumericMatrix, row_margins, row_marginsSEXP, REALSXP,    \
                false);                                                        \
    TRAMVEL_ARG(Rcpp::NumericMatrix, col_margins, col_marginsSEXP, REALSXP,    \
                false);                                                        \
    TRAMVEL_ARG(double, tol, tolSEXP, REALSXP, true);                          \
    result = Rcpp::wrap(name(vjk, dims, ref_row, ref_col, link, row_margins,   \
                             col_margins, tol));                               \
    return result;                                                             \
    END_RCPP                                                                   \
  }

// The two reweighting routines share their argument list (8 arguments).
TRAMVEL_REWEIGHTING_WRAPPER(reweighting_pjk_cpp)
TRAMVEL_REWEIGHTING_WRAPPER(reweighting_pjk_Yule_cpp)

// The package's own entry to the reweighting from every unit's
// independence table (12 arguments; not exported).
RcppExport SEXP _tramvel_reweighting_independence_cpp(
    SEXP cell_stepSEXP, SEXP xSEXP, SEXP x_totalsSEXP, SEXP ySEXP,
    SEXP y_totalsSEXP, SEXP dimsSEXP, SEXP ref_rowSEXP, SEXP ref_colSEXP,
    SEXP linkSEXP, SEXP row_marginsSEXP, SEXP col_marginsSEXP, SEXP tolSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  input_parameter<std::string>::type cell_step(cell_stepSEXP);
  TRAMVEL_ARG(Rcpp::NumericMatrix, x, xSEXP, REALSXP, false);
  TRAMVEL_ARG(Rcpp::NumericVector, x_totals, x_totalsSEXP, REALSXP, false);
  TRAMVEL_ARG(Rcpp::NumericMatrix, y, ySEXP, REALSXP, false);
  TRAMVEL_ARG(Rcpp::NumericVector, y_totals, y_totalsSEXP, REALSXP, false);
  TRAMVEL_ARG(Rcpp::IntegerVector, dims, dimsSEXP, INTSXP, false);
  TRAMVEL_ARG(int, ref_row, ref_rowSEXP, INTSXP, true);
  TRAMVEL_ARG(int, ref_col, ref_colSEXP, INTSXP, true);
  input_parameter<std::string>::type link(linkSEXP);
  TRAMVEL_ARG(Rcpp::NumericMatrix, row_margins, row_marginsSEXP, REALSXP, false);
  TRAMVEL_ARG(Rcpp::NumericMatrix, col_margins, col_marginsSEXP, REALSXP, false);
  TRAMVEL_ARG(double, tol, tolSEXP, REALSXP, true);
  result = Rcpp::wrap(reweighting_independence_cpp(cell_step, x, x_totals, y,
                                                   y_totals, dims, ref_row,
                                                   ref_col, link, row_margins,
                                                   col_margins, tol));
  return result;
  END_RCPP
}

// Hands free memory of the allocator back to the system (no arguments;
// release_free_memory.cpp).
extern "C" SEXP _tramvel_release_free_memory();

// Every unit's table of a common table (spread_table.cpp).
extern "C" SEXP _tramvel_spread_table(SEXP P, SEXP x);

// The final fitting of a block of units to their margins (fit_units.cpp).
RcppExport SEXP _tramvel_fit_units(SEXP tables, SEXP x, SEXP y, SEXP tol,
                                   SEXP blends, SEXP rows_back, SEXP cols_back,
                                   SEXP first);

// The running sum's operations in place (running_sum.cpp).
extern "C" SEXP _tramvel_sum_add(SEXP sum, SEXP v, SEXP weight);
extern "C" SEXP _tramvel_sum_scale(SEXP sum, SEXP divisor, SEXP factor);

// Method "em": maximum likelihood by EM (em_fit_glue.cpp).
extern "C" SEXP _tramvel_em_fit(SEXP x, SEXP y, SEXP start, SEXP estep, SEXP tol,
                                SEXP max_iter, SEXP passes);

static const R_CallMethodDef call_routines[] = {
    {"_tramvel_IPF_cpp", (DL_FUNC)&_tramvel_IPF_cpp, 4},
    {"_tramvel_IPF2_cpp", (DL_FUNC)&_tramvel_IPF2_cpp, 4},
    {"_tramvel_reweighting_pjk_cpp", (DL_FUNC)&_tramvel_reweighting_pjk_cpp, 8},
    {"_tramvel_reweighting_pjk_Yule_cpp", (DL_FUNC)&_tramvel_reweighting_pjk_Yule_cpp, 8},
    {"_tramvel_reweighting_independence_cpp",
     (DL_FUNC)&_tramvel_reweighting_independence_cpp, 12},
    {"_tramvel_release_free_memory", (DL_FUNC)&_tramvel_release_free_memory, 0},
    {"_tramvel_spread_table", (DL_FUNC)&_tramvel_spread_table, 2},
    {"_tramvel_sum_add", (DL_FUNC)&_tramvel_sum_add, 3},
    {"_tramvel_sum_scale", (DL_FUNC)&_tramvel_sum_scale, 3},
    {"_tramvel_em_fit", (DL_FUNC)&_tramvel_em_fit, 7},
    {"_tramvel_fit_units", (DL_FUNC)&_tramvel_fit_units, 8},
    {NULL, NULL, 0}};

RcppExport void R_init_tramvel(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
