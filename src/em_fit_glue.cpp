// The registered routine of method "em": checks and converts its R
// arguments, allocates the result, and runs the core (em_fit.cpp) with the
// interrupt checkpoint.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "em_fit.h"
#include "r_glue.h"

using namespace tramvel;

namespace {

// The rows and columns of a double matrix argument, or an error.
void matrix_dims(SEXP m, const char* arg, R_xlen_t* nrow, R_xlen_t* ncol) {
  SEXP dim = Rf_getAttrib(m, R_DimSymbol);
  if (TYPEOF(m) != REALSXP || Rf_length(dim) != 2) {
    stop(std::string("em_fit: `") + arg + "` must be a double matrix.");
  }
  *nrow = INTEGER(dim)[0];
  *ncol = INTEGER(dim)[1];
}

void check_cells(SEXP m, const char* arg) {
  const double* v = REAL(m);
  for (R_xlen_t i = 0; i < XLENGTH(m); ++i) {
    if (!std::isfinite(v[i]) || v[i] < 0) {
      stop(std::string("em_fit: `") + arg + "` must hold finite non-negative numbers.");
    }
  }
}

// The exact E-step enumerates every table with a unit's margins: it needs
// whole counts, and units with at most kExactMaxTables such tables (an
// upper bound: the ways of splitting every origin over the destinations,
// or every destination over the origins, whichever is fewer).
constexpr double kExactMaxTables = 1e6;

double log_ways(const double* m, R_xlen_t K, R_xlen_t k, R_xlen_t n, R_xlen_t parts) {
  double sum = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const double v = m[k + K * i];
    // log choose(v + parts - 1, parts - 1)
    sum += std::lgamma(v + parts) - std::lgamma(v + 1.0) - std::lgamma(static_cast<double>(parts));
  }
  return sum;
}

void check_exact(SEXP x, SEXP y, R_xlen_t K, R_xlen_t I, R_xlen_t J) {
  for (SEXP m : {x, y}) {
    const double* v = REAL(m);
    for (R_xlen_t i = 0; i < XLENGTH(m); ++i) {
      if (v[i] != std::floor(v[i]) || v[i] > 1e6) {
        stop("em_fit: the exact E-step needs whole counts of at most 1e6.");
      }
    }
  }
  for (R_xlen_t k = 0; k < K; ++k) {
    const double ways = std::min(log_ways(REAL(x), K, k, I, J), log_ways(REAL(y), K, k, J, I));
    if (ways > std::log(kExactMaxTables)) {
      stop("em_fit: the exact E-step refuses a unit with more than 1e6 tables.");
    }
  }
}

// list(table = I x J double, cube = I x J x K double, iter = integer,
// change = double, loglik = double), values unset, allocated in one step
// under unwind protection: when R cannot allocate it, its error unwinds the
// C++ stack as an exception (see duplicate() in r_glue.h). The list leaves
// the protected call through `out`, not as its value: R keeps the value of
// an unwind-protected call in the continuation token, a second reference
// that would make R copy the cube at the caller's first change of it (the
// final fitting overwrites it in place). The list is kept protected at
// the caller's index `slot` of the protection stack (REPROTECT changes no
// reference count).
SEXP result_list(R_xlen_t I, R_xlen_t J, R_xlen_t K, PROTECT_INDEX slot) {
  SEXP out = R_NilValue;
  Rcpp::unwindProtect([&]() -> SEXP {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP table = Rf_allocMatrix(REALSXP, static_cast<int>(I), static_cast<int>(J));
    SET_VECTOR_ELT(list, 0, table);
    SEXP cube = Rf_allocVector(REALSXP, I * J * K);
    SET_VECTOR_ELT(list, 1, cube);
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
    INTEGER(dim)[0] = static_cast<int>(I);
    INTEGER(dim)[1] = static_cast<int>(J);
    INTEGER(dim)[2] = static_cast<int>(K);
    Rf_setAttrib(cube, R_DimSymbol, dim);
    SET_VECTOR_ELT(list, 2, Rf_allocVector(INTSXP, 1));
    SET_VECTOR_ELT(list, 3, Rf_allocVector(REALSXP, 1));
    SET_VECTOR_ELT(list, 4, Rf_allocVector(REALSXP, 1));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
    const char* labels[] = {"table", "cube", "iter", "change", "loglik"};
    for (int i = 0; i < 5; ++i) SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
    Rf_setAttrib(list, R_NamesSymbol, names);
    REPROTECT(list, slot);
    UNPROTECT(3);
    out = list;
    return R_NilValue;
  });
  return out;
}

}  // namespace

// x: K x I and y: K x J double matrices of counts; start: I x J double
// matrix of row proportions; estep: "raking", "saddlepoint", "aggregate", "mean",
// "others" or "exact";
// tol: one double; max_iter: one integer from 1 to 1e6; passes: one
// integer from 1 to 100.
RcppExport SEXP _tramvel_em_fit(SEXP x, SEXP y, SEXP start, SEXP estep, SEXP tol,
                                SEXP max_iter, SEXP passes) {
  BEGIN_RCPP
  R_xlen_t K, I, Ky, J, Is, Js;
  matrix_dims(x, "x", &K, &I);
  matrix_dims(y, "y", &Ky, &J);
  matrix_dims(start, "start", &Is, &Js);
  if (Ky != K || Is != I || Js != J) {
    stop("em_fit: `x` (K x I), `y` (K x J) and `start` (I x J) do not match.");
  }
  check_cells(x, "x");
  check_cells(y, "y");
  check_cells(start, "start");
  if (TYPEOF(estep) != STRSXP || XLENGTH(estep) != 1 ||
      STRING_ELT(estep, 0) == NA_STRING) {
    stop("em_fit: `estep` must be one string.");
  }
  const std::string step = CHAR(STRING_ELT(estep, 0));
  EmInput in;
  if (step == "raking") {
    in.estep = EStep::raking;
  } else if (step == "saddlepoint") {
    in.estep = EStep::saddlepoint;
  } else if (step == "aggregate") {
    in.estep = EStep::aggregate;
  } else if (step == "mean") {
    in.estep = EStep::mean;
  } else if (step == "others") {
    in.estep = EStep::others;
  } else if (step == "exact") {
    in.estep = EStep::exact;
  } else {
    stop("em_fit: `estep` must be \"raking\", \"saddlepoint\", \"aggregate\", \"mean\", \"others\" or \"exact\".");
  }
  if (TYPEOF(tol) != REALSXP || XLENGTH(tol) != 1 || std::isnan(REAL(tol)[0]) ||
      REAL(tol)[0] < 0) {
    stop("em_fit: `tol` must be one non-negative double.");
  }
  if (TYPEOF(max_iter) != INTSXP || XLENGTH(max_iter) != 1 ||
      INTEGER(max_iter)[0] == NA_INTEGER || INTEGER(max_iter)[0] < 1 ||
      INTEGER(max_iter)[0] > 1000000) {
    stop("em_fit: `max_iter` must be one integer from 1 to 1e6.");
  }
  if (TYPEOF(passes) != INTSXP || XLENGTH(passes) != 1 ||
      INTEGER(passes)[0] == NA_INTEGER || INTEGER(passes)[0] < 1 ||
      INTEGER(passes)[0] > 100) {
    stop("em_fit: `passes` must be one integer from 1 to 100.");
  }
  in.passes = INTEGER(passes)[0];
  if (in.estep == EStep::exact) check_exact(x, y, K, I, J);
  in.x = REAL(x);
  in.y = REAL(y);
  in.K = static_cast<std::size_t>(K);
  in.I = static_cast<std::size_t>(I);
  in.J = static_cast<std::size_t>(J);
  in.start = REAL(start);
  in.tol = REAL(tol)[0];
  in.max_iter = INTEGER(max_iter)[0];

  // (protected at an index of its own until the routine returns; an error
  // below unwinds the protection stack with the call)
  PROTECT_INDEX slot;
  PROTECT_WITH_INDEX(R_NilValue, &slot);
  SEXP result = result_list(I, J, K, slot);
  const EmOutput out = em_fit(in, REAL(VECTOR_ELT(result, 0)),
                              REAL(VECTOR_ELT(result, 1)), interrupt_checkpoint());
  INTEGER(VECTOR_ELT(result, 2))[0] = static_cast<int>(out.iter);
  REAL(VECTOR_ELT(result, 3))[0] = out.change;
  REAL(VECTOR_ELT(result, 4))[0] = in.estep == EStep::exact ? out.loglik : NA_REAL;
  UNPROTECT(1);
  return result;
  END_RCPP
}
