// Bare evaluations for the benchmark floor: the normal quantiles and
// bivariate normal probabilities a reweighting run must compute, evaluated
// in a plain loop with the same C routines the native path uses.
// [[Rcpp::depends(mvtnorm)]]
#include <Rcpp.h>
#include <mvtnormAPI.h>

#include "mvtnorm_api.h"

#include <vector>

// The very computation of the native path (src/mvtnorm_api.h).
static double bvn(double x, double y, double rho) {
  return mvtnorm_bvn_lower(x, y, rho);
}

// Recorded arguments of every evaluation of one run.
static std::vector<double> rec_q, rec_x, rec_y, rec_rho;

// Recording stand-ins for the callbacks: they store their arguments and
// return the very values of the stock functions.
// [[Rcpp::export]]
double bench_record_qnorm(double p) {
  rec_q.push_back(p);
  return R::qnorm(p, 0.0, 1.0, 1, 0);
}

// [[Rcpp::export]]
double bench_record_bvn(double x, double y, double rho) {
  rec_x.push_back(x);
  rec_y.push_back(y);
  rec_rho.push_back(rho);
  return bvn(x, y, rho);
}

// Hands over the recorded arguments and clears the record.
// [[Rcpp::export]]
Rcpp::List bench_take_record() {
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("q") = Rcpp::wrap(rec_q), Rcpp::Named("x") = Rcpp::wrap(rec_x),
      Rcpp::Named("y") = Rcpp::wrap(rec_y), Rcpp::Named("r") = Rcpp::wrap(rec_rho));
  rec_q.clear(); rec_x.clear(); rec_y.clear(); rec_rho.clear();
  return out;
}

// All recorded evaluations; returns their sum so nothing is optimised away.
// [[Rcpp::export]]
double bench_floor(Rcpp::NumericVector q, Rcpp::NumericVector x,
                   Rcpp::NumericVector y, Rcpp::NumericVector rho) {
  double s = 0.0;
  for (R_xlen_t i = 0; i < q.size(); ++i) s += R::qnorm(q[i], 0.0, 1.0, 1, 0);
  for (R_xlen_t i = 0; i < x.size(); ++i) s += bvn(x[i], y[i], rho[i]);
  return s;
}
