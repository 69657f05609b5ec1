#include "reweighting_glue.h"

#include <cstdint>
#include <limits>
#include <sstream>

#include "r_glue.h"

namespace tramvel {

namespace {

std::size_t checked_dimension(const Rcpp::IntegerVector& dims, int index,
                              const char* name) {
  const int v = dims[index];
  if (v == NA_INTEGER) {
    std::ostringstream msg;
    msg << "`dims` must hold (I, J, K) without NA; " << name << " is NA.";
    stop(msg.str());
  }
  if (v < 0) {
    std::ostringstream msg;
    msg << "`dims` must not be negative; " << name << " is " << v << ".";
    stop(msg.str());
  }
  return static_cast<std::size_t>(v);
}

void check_reference(const char* arg, int value, std::size_t n, const char* dim) {
  if (value == NA_INTEGER || value < 1 || static_cast<std::size_t>(value) > n) {
    std::ostringstream msg;
    msg << "`" << arg << "` must be a category between 1 and " << dim << " = " << n
        << "; got " << (value == NA_INTEGER ? std::string("NA") : std::to_string(value))
        << ".";
    stop(msg.str());
  }
}

// list(vjk.array = <cells doubles>, iter = <one integer>), values unset,
// allocated in one step under unwind protection: when R cannot
// allocate it, its error unwinds the C++ stack as an exception (see
// duplicate() in r_glue.h).
SEXP result_list(R_xlen_t cells) {
  return Rcpp::unwindProtect([&]() -> SEXP {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(list, 0, Rf_allocVector(REALSXP, cells));
    SET_VECTOR_ELT(list, 1, Rf_allocVector(INTSXP, 1));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("vjk.array"));
    SET_STRING_ELT(names, 1, Rf_mkChar("iter"));
    Rf_setAttrib(list, R_NamesSymbol, names);
    UNPROTECT(2);
    return list;
  });
}

}  // namespace

Rcpp::List run_reweighting(const char* routine, CellStep step,
                           NormalFunctions& normal, Rcpp::NumericVector vjk,
                           Rcpp::IntegerVector dims, int ref_row, int ref_col,
                           const std::string& link,
                           Rcpp::NumericMatrix row_margins,
                           Rcpp::NumericMatrix col_margins, double tol) {
  if (dims.size() < 3) {
    std::ostringstream msg;
    msg << "`dims` must hold the three dimensions (I, J, K); it has " << dims.size()
        << (dims.size() == 1 ? " value." : " values.");
    stop(msg.str());
  }
  const std::size_t I = checked_dimension(dims, 0, "I");
  const std::size_t J = checked_dimension(dims, 1, "J");
  const std::size_t K = checked_dimension(dims, 2, "K");

  // Each dimension is below 2^31, so I*J and K*I fit in 64 bits; the cube
  // size must also fit an R vector.
  const std::uint64_t IJ = std::uint64_t(I) * J;
  const std::uint64_t limit = std::uint64_t(R_XLEN_T_MAX);
  if (K != 0 && IJ > limit / K) {
    std::ostringstream msg;
    msg << "`dims` describe a cube of " << I << " x " << J << " x " << K
        << " cells, more than a vector can hold.";
    stop(msg.str());
  }
  const R_xlen_t cells = static_cast<R_xlen_t>(IJ * K);
  check_length("vjk", vjk.size(), cells, "I * J * K from `dims`");
  check_reference("ref_row", ref_row, I, "I");
  check_reference("ref_col", ref_col, J, "J");
  check_length("row_margins", row_margins.size(), static_cast<R_xlen_t>(K * I),
               "K * I from `dims`");
  check_length("col_margins", col_margins.size(), static_cast<R_xlen_t>(K * J),
               "K * J from `dims`");

  // The result is allocated before any working array exists, and the core
  // writes the cube straight into it: when R cannot allocate it, nothing of
  // the core is alive yet, and no copy of the cube is ever needed.
  Rcpp::List result(result_list(cells));
  double* cube = REAL(VECTOR_ELT(result, 0));

  ReweightingInput in;
  in.vjk = vjk.begin();
  in.I = I;
  in.J = J;
  in.K = K;
  in.r0 = static_cast<std::size_t>(ref_row - 1);
  in.c0 = static_cast<std::size_t>(ref_col - 1);
  in.logit = (link == "logit");
  in.row_margins = row_margins.begin();
  in.col_margins = col_margins.begin();
  in.tol = tol;

  const ReweightingOutput out = reweight(in, step, normal, cube, interrupt_checkpoint());
  INTEGER(VECTOR_ELT(result, 1))[0] = out.iter;

  if (out.unconverged > 0) {
    std::ostringstream msg;
    msg << routine << ": the final fitting of " << out.unconverged
        << (out.unconverged == 1 ? " unit" : " units")
        << " could not move every cell by at most tol = " << tol
        << " (the fitting passes cycle); the last fitted tables are used.";
    r_warning(msg.str());
  }
  return result;
}

}  // namespace tramvel
