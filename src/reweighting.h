// Pairwise reweighting of a cube of unit tables: the numerical core shared
// by reweighting_pjk_cpp (bivariate-normal cell step) and
// reweighting_pjk_Yule_cpp (Yule cell step). Plain C++ and Armadillo; the
// two normal-distribution functions arrive as a plain interface, so the core
// never sees an R object.
#ifndef TRAMVEL_REWEIGHTING_H
#define TRAMVEL_REWEIGHTING_H

#include <cstddef>

#include "arma_core.h"
#include "fitting.h"

namespace tramvel {

// The two statistical functions the cell steps need.
class NormalFunctions {
 public:
  virtual ~NormalFunctions() = default;
  // Standard normal quantiles of u and then of v; both are evaluated before
  // either value is used.
  virtual void qnorm_pair(double u, double v, double* qu, double* qv) = 0;
  // P(X <= x, Y <= y) for a standard bivariate normal pair with correlation rho.
  virtual double pnorm2d(double x, double y, double rho) = 0;
};

enum class CellStep { bivariate_normal, yule };

// Inputs, already checked: vjk holds at least I*J*K values, row_margins at
// least K*I (read as a K x I column-major matrix), col_margins at least K*J,
// 0 <= r0 < I and 0 <= c0 < J.
struct ReweightingInput {
  // The start; nullptr when the caller has already written the start into
  // the cube the core works on (see independence_start()).
  const double* vjk;
  std::size_t I, J, K;
  std::size_t r0, c0;
  bool logit;
  const double* row_margins;
  const double* col_margins;
  double tol;
};

struct ReweightingOutput {
  int iter = 0;          // iterations run, 0 to kIterationCap
  long unconverged = 0;  // units whose first fitting could not meet tol
};

constexpr int kIterationCap = 10;
constexpr double kMarginGapLimit = 0.01;
constexpr double kSecondFitTol = 0.01;

// Runs the iterations (pair loop with the chosen cell step, then margin
// restoration) until the cube total changes by at most tol or 10 iterations
// have run, then fits every unit's table, scaled by its column-margin total,
// to its margins (IPF with tol, and the margin-gap fit with 0.01 where the
// margins are still off by more than 0.01).
//
// The cube is worked on in `cube` (I*J*K values, column-major I x J x K,
// not overlapping the inputs), which starts as a copy of in.vjk (or, when
// in.vjk is nullptr, as the caller filled it) and holds the result. The
// caller owns it, so that it can be the memory of the result the caller
// returns.
ReweightingOutput reweight(const ReweightingInput& in, CellStep step,
                           NormalFunctions& normal, double* cube,
                           const Checkpoint& checkpoint = nullptr);

// Writes every unit's independence table, as shares of its total, into
// `cube` (I*J*K values, column-major I x J x K): cell (i, j, k) is
// (x[k, i] / x_total[k]) * (y[k, j] / y_total[k]), with x (K x I) and
// y (K x J) column-major and x_total, y_total K values each. These are the
// very doubles that R's (x / x_total)[k, i] * (y / y_total)[k, j] gives, so
// a start built here is the same, to the last bit, as one built in R and
// passed as in.vjk, without a second cube.
void independence_start(const double* x, const double* x_total, const double* y,
                        const double* y_total, std::size_t I, std::size_t J,
                        std::size_t K, double* cube);

// Weighted association of the scores of the valid units: the weighted
// covariance left undivided by the weight total S over the weighted standard
// deviations (so S times the weighted correlation when S > 0); 0 when there
// is no unit or the spreads give no positive denominator.
double pair_correlation(const double* x, const double* y, const double* w,
                        std::size_t n);

// Odds ratio with Yule coefficient r: (1 + r) / (1 - r), and 0 when r is 1.
double yule_odds_ratio(double r);

}  // namespace tramvel

#endif
