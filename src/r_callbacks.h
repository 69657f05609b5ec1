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

// Evaluates the looked-up functions in R. Only the first element of each
// result is used; an empty result gives a warning and NA.
class RNormalFunctions : public NormalFunctions {
 public:
  // `pnorm2d` may be R_NilValue when the caller never asks for it.
  RNormalFunctions(SEXP qnorm, SEXP pnorm2d) : qnorm_(qnorm), pnorm2d_(pnorm2d) {}
  void qnorm_pair(double u, double v, double* qu, double* qv) override;
  double pnorm2d(double x, double y, double rho) override;

 private:
  SEXP qnorm_;    // kept alive by the caller's handles
  SEXP pnorm2d_;
};

}  // namespace tramvel

#endif
