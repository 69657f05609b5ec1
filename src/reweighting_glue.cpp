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

// The dimensions (I, J, K) from `dims`, checked, and the number of cells.
struct Dimensions {
  std::size_t I, J, K;
  R_xlen_t cells;
};

Dimensions checked_dimensions(const Rcpp::IntegerVector& dims) {
  if (dims.size() < 3) {
    std::ostringstream msg;
    msg << "`dims` must hold the three dimensions (I, J, K); it has " << dims.size()
        << (dims.size() == 1 ? " value." : " values.");
    stop(msg.str());
  }
  Dimensions d;
  d.I = checked_dimension(dims, 0, "I");
  d.J = checked_dimension(dims, 1, "J");
  d.K = checked_dimension(dims, 2, "K");

  // Each dimension is below 2^31, so I*J and K*I fit in 64 bits; the cube
  // size must also fit an R vector.
  const std::uint64_t IJ = std::uint64_t(d.I) * d.J;
  const std::uint64_t limit = std::uint64_t(R_XLEN_T_MAX);
  if (d.K != 0 && IJ > limit / d.K) {
    std::ostringstream msg;
    msg << "`dims` describe a cube of " << d.I << " x " << d.J << " x " << d.K
        << " cells, more than a vector can hold.";
    stop(msg.str());
  }
  d.cells = static_cast<R_xlen_t>(IJ * d.K);
  return d;
}

// Checks the references and margins, allocates the result, lets `fill`
// write the start into it when `vjk` is nullptr, runs the core straight
// into it and gives the core's warning.
template <typename Fill>
Rcpp::List run_checked(const char* routine, CellStep step, NormalFunctions& normal,
                       const Dimensions& d, const double* vjk, Fill fill,
                       int ref_row, int ref_col, const std::string& link,
                       Rcpp::NumericMatrix& row_margins,
                       Rcpp::NumericMatrix& col_margins, double tol) {
  check_reference("ref_row", ref_row, d.I, "I");
  check_reference("ref_col", ref_col, d.J, "J");
  check_length("row_margins", row_margins.size(), static_cast<R_xlen_t>(d.K * d.I),
               "K * I from `dims`");
  check_length("col_margins", col_margins.size(), static_cast<R_xlen_t>(d.K * d.J),
               "K * J from `dims`");

  // The result is allocated before any working array exists, and the core
  // writes the cube straight into it: when R cannot allocate it, nothing of
  // the core is alive yet, and no copy of the cube is ever needed.
  Rcpp::List result(result_list(d.cells));
  double* cube = REAL(VECTOR_ELT(result, 0));
  if (!vjk) fill(cube);

  ReweightingInput in;
  in.vjk = vjk;
  in.I = d.I;
  in.J = d.J;
  in.K = d.K;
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

}  // namespace

Rcpp::List run_reweighting(const char* routine, CellStep step,
                           NormalFunctions& normal, Rcpp::NumericVector vjk,
                           Rcpp::IntegerVector dims, int ref_row, int ref_col,
                           const std::string& link,
                           Rcpp::NumericMatrix row_margins,
                           Rcpp::NumericMatrix col_margins, double tol) {
  const Dimensions d = checked_dimensions(dims);
  check_length("vjk", vjk.size(), d.cells, "I * J * K from `dims`");
  return run_checked(routine, step, normal, d, vjk.begin(), [](double*) {},
                     ref_row, ref_col, link, row_margins, col_margins, tol);
}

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
                                        double tol) {
  const Dimensions d = checked_dimensions(dims);
  check_length("x", x.size(), static_cast<R_xlen_t>(d.K * d.I), "K * I from `dims`");
  check_length("x_totals", x_totals.size(), static_cast<R_xlen_t>(d.K), "K from `dims`");
  check_length("y", y.size(), static_cast<R_xlen_t>(d.K * d.J), "K * J from `dims`");
  check_length("y_totals", y_totals.size(), static_cast<R_xlen_t>(d.K), "K from `dims`");
  const double* xs = x.begin();
  const double* xt = x_totals.begin();
  const double* ys = y.begin();
  const double* yt = y_totals.begin();
  return run_checked(routine, step, normal, d, nullptr,
                     [&](double* cube) {
                       independence_start(xs, xt, ys, yt, d.I, d.J, d.K, cube);
                     },
                     ref_row, ref_col, link, row_margins, col_margins, tol);
}

}  // namespace tramvel
