// Declaration of mvtnorm's C entry point for multivariate normal and t
// probabilities (defined in mvtnorm_api.cpp from mvtnorm's API header).
#ifndef TRAMVEL_MVTNORM_API_H
#define TRAMVEL_MVTNORM_API_H

void mvtnorm_C_mvtdst(int* n, int* nu, double* lower, double* upper, int* infin,
                      double* corr, double* delta, int* maxpts, double* abseps,
                      double* releps, double* error, double* value, int* inform,
                      int* rnd);

#endif
