// Declaration of mvtnorm's C entry point for multivariate normal and t
// probabilities (defined in mvtnorm_api.cpp from mvtnorm's API header).
#ifndef TRAMVEL_MVTNORM_API_H
#define TRAMVEL_MVTNORM_API_H

void mvtnorm_C_mvtdst(int* n, int* nu, double* lower, double* upper, int* infin,
                      double* corr, double* delta, int* maxpts, double* abseps,
                      double* releps, double* error, double* value, int* inform,
                      int* rnd);

// P(X <= x, Y <= y) for a standard bivariate normal pair with correlation
// rho, clamped into [-1, 1]: mvtdst with exactly the arguments
// mvtnorm::pmvnorm(upper = c(x, y), corr = ...) passes for finite x and y
// (lower limits -Inf, zero means, GenzBretz defaults maxpts 25000, abseps
// 0.001, releps 0). In two dimensions mvtdst is exact and draws no random
// numbers, so it is called without touching R's generator state (RND 0).
inline double mvtnorm_bvn_lower(double x, double y, double rho) {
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

#endif
