// spread_table: every unit's table of a common table P of row proportions,
// cell (i, j) of unit k being x[k, i] * P[i, j], as an I x J x K array.
// Written straight into the array it returns, so that building it at
// national scale holds that array only (the same products in R, a block of
// units at a time, leave some tenths of an array of temporaries behind).
#include <Rinternals.h>

namespace {

// The cube of P (I x J, column-major) spread over the K x I counts x
// (column-major), into out (I x J x K).
void spread(const double* P, const double* x, R_xlen_t I, R_xlen_t J, R_xlen_t K,
            double* out) {
  for (R_xlen_t k = 0; k < K; ++k) {
    double* unit = out + k * I * J;
    for (R_xlen_t j = 0; j < J; ++j) {
      for (R_xlen_t i = 0; i < I; ++i) {
        unit[i + j * I] = P[i + j * I] * x[k + i * K];
      }
    }
  }
}

}  // namespace

// P: I x J double matrix; x: K x I double matrix (checked by the R caller,
// spread_table()).
extern "C" SEXP _tramvel_spread_table(SEXP P, SEXP x) {
  SEXP pdim = Rf_getAttrib(P, R_DimSymbol);
  SEXP xdim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(P) != REALSXP || TYPEOF(x) != REALSXP || Rf_length(pdim) != 2 ||
      Rf_length(xdim) != 2 || INTEGER(pdim)[0] != INTEGER(xdim)[1]) {
    Rf_error("spread_table: P must be an I x J and x a K x I double matrix");
  }
  const R_xlen_t I = INTEGER(pdim)[0];
  const R_xlen_t J = INTEGER(pdim)[1];
  const R_xlen_t K = INTEGER(xdim)[0];
  SEXP out = PROTECT(Rf_allocVector(REALSXP, I * J * K));
  spread(REAL(P), REAL(x), I, J, K, REAL(out));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
  INTEGER(dim)[0] = static_cast<int>(I);
  INTEGER(dim)[1] = static_cast<int>(J);
  INTEGER(dim)[2] = static_cast<int>(K);
  Rf_setAttrib(out, R_DimSymbol, dim);
  UNPROTECT(2);
  return out;
}
