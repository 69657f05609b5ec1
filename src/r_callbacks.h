// The R functions the reweighting routines call back: their lookups and a
// NormalFunctions implementation that evaluates them in R, one scalar per
// argument, in the global environment.
#ifndef TRAMVEL_R_CALLBACKS_H
#define TRAMVEL_R_CALLBACKS_H

#include <Rcpp.h>

#include "reweighting.h"

namespace tramvel {

// `pnorm2d_mvtnorm` as bound in the frame of the namespace "tramvel"
// (enclosing environments are not searched); it must be a function.
Rcpp::RObject find_pnorm2d_mvtnorm();

// `qnorm` by R's function lookup starting at the global environment, so a
// user's own `qnorm` is the one found.
Rcpp::RObject find_qnorm();

// Evaluates the looked-up functions. Only the first element of each R
// result is used; an empty result gives a warning and NA.
//
// Native path: when a looked-up function is the stock one (R's own
// stats::qnorm, or the package's own pnorm2d_mvtnorm, captured when the
// namespace loaded; the very object, not debugged) and the argument lies
// where the C computation is exactly what the R function would compute
// without a warning, the value is computed in C: R's normal quantile
// routine, and mvtnorm's C API with the arguments pnorm2d_mvtnorm hands to
// it. Otherwise, and always under options(tramvel.native = FALSE), the call
// goes to R.
class NormalCallbacks : public NormalFunctions {
 public:
  // `pnorm2d` may be R_NilValue when the caller never asks for it.
  NormalCallbacks(SEXP qnorm, SEXP pnorm2d);
  void qnorm_pair(double u, double v, double* qu, double* qv) override;
  double pnorm2d(double x, double y, double rho) override;

 private:
  SEXP qnorm_;    // kept alive by the caller's handles
  SEXP pnorm2d_;
  bool native_qnorm_ = false;
  bool native_pnorm2d_ = false;
};

}  // namespace tramvel

#endif
