// Bare evaluations for the benchmark floor: the normal quantiles and
// bivariate normal probabilities a reweighting run must compute, evaluated
// in a plain loop with the same C routines the native path uses.
// [[Rcpp::depends(mvtnorm)]]
#include <Rcpp.h>
#include <mvtnormAPI.h>

static double bvn(double x, double y, double rho) {
  if (rho < -1.0) rho = -1.0;
  if (rho > 1.0) rho = 1.0;
  int n = 2, nu = 0, infin[2] = {0, 0}, maxpts = 25000, inform = 0, rnd = 0;
  double lower[2] = {0.0, 0.0}, upper[2] = {x, y}, corr[1] = {rho};
  double delta[2] = {0.0, 0.0}, abseps = 0.001, releps = 0.0;
  double error = 0.0, value = 0.0;
  mvtnorm_C_mvtdst(&n, &nu, lower, upper, infin, corr, delta, &maxpts, &abseps,
                   &releps, &error, &value, &inform, &rnd);
  return value;
}

// One bivariate normal probability (what the recording callback returns).
// [[Rcpp::export]]
double bench_bvn(double x, double y, double rho) { return bvn(x, y, rho); }

// All recorded evaluations; returns their sum so nothing is optimised away.
// [[Rcpp::export]]
double bench_floor(Rcpp::NumericVector q, Rcpp::NumericVector x,
                   Rcpp::NumericVector y, Rcpp::NumericVector rho) {
  double s = 0.0;
  for (R_xlen_t i = 0; i < q.size(); ++i) s += R::qnorm(q[i], 0.0, 1.0, 1, 0);
  for (R_xlen_t i = 0; i < x.size(); ++i) s += bvn(x[i], y[i], rho[i]);
  return s;
}
