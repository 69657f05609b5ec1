// running_sum: the cell-by-cell operations of the running sum of fitted
// cubes (running_sum() in R/blocks.R), done in place on the sum. In R the
// same operations, a block of cells at a time, leave some tenths of a cube
// of temporaries behind at national scale, on top of the sum and the cube
// being added; here they leave none.
//
// The sum is a vector that only the running sum refers to, so changing it
// in place changes nothing any other R object sees; a shared vector is
// refused. Every cell is computed exactly as R computes it: s + w * v (or
// s + v), and s / d * f, with no fused multiply-add, so the results are the
// very same doubles.
#include <Rinternals.h>

namespace {

#if defined(__GNUC__) && !defined(__clang__)
#define TRAMVEL_NO_CONTRACT __attribute__((optimize("fp-contract=off")))
#else
#define TRAMVEL_NO_CONTRACT
#endif

TRAMVEL_NO_CONTRACT
void add_weighted(double* sum, const double* v, double weight, R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; ++i) {
    const double term = weight * v[i];
    sum[i] = sum[i] + term;
  }
}

void add_plain(double* sum, const double* v, R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; ++i) sum[i] = sum[i] + v[i];
}

void divide_multiply(double* sum, double divisor, double factor, R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; ++i) {
    const double share = sum[i] / divisor;
    sum[i] = share * factor;
  }
}

void check_sum(SEXP sum) {
  if (TYPEOF(sum) != REALSXP || MAYBE_SHARED(sum)) {
    Rf_error("running sum: the sum must be a double vector of its own");
  }
}

}  // namespace

// sum += weight * v (weight NULL: sum += v), in place.
extern "C" SEXP _tramvel_sum_add(SEXP sum, SEXP v, SEXP weight) {
  check_sum(sum);
  if (TYPEOF(v) != REALSXP || XLENGTH(v) != XLENGTH(sum)) {
    Rf_error("running sum: the vector added must be a double vector of the sum's length");
  }
  if (Rf_isNull(weight)) {
    add_plain(REAL(sum), REAL(v), XLENGTH(sum));
  } else {
    if (TYPEOF(weight) != REALSXP || XLENGTH(weight) != 1) {
      Rf_error("running sum: the weight must be one double");
    }
    add_weighted(REAL(sum), REAL(v), REAL(weight)[0], XLENGTH(sum));
  }
  return R_NilValue;
}

// sum <- sum / divisor * factor, in place.
extern "C" SEXP _tramvel_sum_scale(SEXP sum, SEXP divisor, SEXP factor) {
  check_sum(sum);
  if (TYPEOF(divisor) != REALSXP || XLENGTH(divisor) != 1 ||
      TYPEOF(factor) != REALSXP || XLENGTH(factor) != 1) {
    Rf_error("running sum: the divisor and factor must be one double each");
  }
  divide_multiply(REAL(sum), REAL(divisor)[0], REAL(factor)[0], XLENGTH(sum));
  return R_NilValue;
}
