// Pairwise reweighting: see reweighting.h. Loop orders and the grouping of
// every sum and product are part of the result: all sums start at 0 and add
// in ascending index order, and every comparison with a tolerance or bound is
// strict, so that NaN never passes it.
#include "reweighting.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace tramvel {

std::ostream& silent_stream() {
  static std::ostream sink(nullptr);
  return sink;
}

namespace {

inline bool is_infinite(double v) { return std::fabs(v) > DBL_MAX; }
inline bool is_non_finite(double v) { return std::isnan(v) || is_infinite(v); }

// Units of work (cube cells or units) between two interrupt checks.
constexpr std::size_t kCheckpointWork = std::size_t(1) << 16;

// The per-pair values, allocated once and reused for every pair.
struct PairValues {
  explicit PairValues(std::size_t K)
      : s0(K), s1(K), t0(K), t1(K), p(K), q(K), w(K), valid(K),
        x(K), y(K), wv(K) {}
  // Row-pair sums (a + b, c + d) and column-pair sums (a + c, b + d).
  std::vector<double> s0, s1, t0, t1;
  // Row ratio, column ratio and unit weight.
  std::vector<double> p, q, w;
  std::vector<unsigned char> valid;
  // Scores and weights of the valid units, in unit order.
  std::vector<double> x, y, wv;
};

class Reweighter {
 public:
  Reweighter(const ReweightingInput& in, CellStep step, NormalFunctions& normal,
             double* cube, const Checkpoint& checkpoint)
      : in_(in), step_(step), normal_(normal), checkpoint_(checkpoint),
        I_(in.I), J_(in.J), K_(in.K), IJ_(in.I * in.J),
        row_total_(in.K, 0.0), col_total_(in.K, 0.0), V_(cube) {}

  ReweightingOutput run() {
    ReweightingOutput out;
    if (in_.vjk)
      for (std::size_t x = 0; x < IJ_ * K_; ++x) V_[x] = in_.vjk[x];
    compute_totals();

    double previous = cube_total();
    if (std::fabs(previous) > in_.tol) {
      PairValues pv(K_);
      std::vector<double> row_sums(I_), col_sums(J_);
      for (;;) {
        if (K_ > 0) {
          pair_loop(pv);
          restore_margins(row_sums, col_sums);
        }
        ++out.iter;
        const double total = cube_total();
        if (std::fabs(previous - total) > in_.tol && out.iter <= kIterationCap - 1) {
          previous = total;
          continue;
        }
        break;
      }
    }
    if (K_ > 0) out.unconverged = final_fitting();
    return out;
  }

 private:
  double& V(std::size_t i, std::size_t j, std::size_t k) {
    return V_[i + I_ * j + IJ_ * k];
  }
  double A(std::size_t k, std::size_t i) const { return in_.row_margins[k + K_ * i]; }
  double B(std::size_t k, std::size_t j) const { return in_.col_margins[k + K_ * j]; }

  void tick(std::size_t work) {
    if (!checkpoint_) return;
    work_ += work + 1;
    if (work_ >= kCheckpointWork) {
      work_ = 0;
      checkpoint_();
    }
  }

  // Each unit's row-margin and column-margin totals. Its row shares are
  // A(k, i) / row_total_[k] and its column shares B(k, j) / col_total_[k],
  // divided where they are used (unguarded divisions) rather than stored:
  // two more K x I and K x J matrices would be a fifth of the cube again.
  void compute_totals() {
    for (std::size_t k = 0; k < K_; ++k) {
      double rt = 0.0, ct = 0.0;
      for (std::size_t i = 0; i < I_; ++i) rt += A(k, i);
      for (std::size_t j = 0; j < J_; ++j) ct += B(k, j);
      row_total_[k] = rt;
      col_total_[k] = ct;
    }
  }

  double cube_total() const {
    double s = 0.0;
    for (std::size_t x = 0; x < IJ_ * K_; ++x) s += V_[x];
    return s;
  }

  // Every pair of a free row and a free column, rows outer, columns inner.
  void pair_loop(PairValues& pv) {
    const std::size_t r0 = in_.r0, c0 = in_.c0;
    for (std::size_t i = 0; i < I_; ++i) {
      if (i == r0) continue;
      for (std::size_t j = 0; j < J_; ++j) {
        if (j == c0) continue;
        pair_statistics(i, j, pv);
        if (step_ == CellStep::bivariate_normal)
          bivariate_normal_step(i, j, pv);
        else
          yule_step(i, j, pv);
        tick(K_);
      }
    }
  }

  // Sums, ratios, normalised weights and validity of every unit for the
  // pair (free row i, free column j).
  void pair_statistics(std::size_t i, std::size_t j, PairValues& pv) {
    const std::size_t r0 = in_.r0, c0 = in_.c0;
    const bool logit = in_.logit;
    for (std::size_t k = 0; k < K_; ++k) {
      const double a = V(i, j, k), b = V(i, c0, k);
      const double c = V(r0, j, k), d = V(r0, c0, k);
      const double s0 = a + b, s1 = c + d, t0 = a + c, t1 = b + d;
      pv.s0[k] = s0;
      pv.s1[k] = s1;
      pv.t0[k] = t0;
      pv.t1[k] = t1;
      if (logit) {
        pv.p[k] = s0 / s1;
        pv.q[k] = t0 / t1;
      } else {
        pv.p[k] = s0 / (s0 + s1);
        pv.q[k] = t0 / (t0 + t1);
      }
      pv.w[k] = row_total_[k] * (s0 + s1);
    }
    double wsum = 0.0;
    for (std::size_t k = 0; k < K_; ++k) wsum += pv.w[k];
    if (wsum > 0.0)
      for (std::size_t k = 0; k < K_; ++k) pv.w[k] /= wsum;

    for (std::size_t k = 0; k < K_; ++k) {
      const double p = pv.p[k], q = pv.q[k], s0 = pv.s0[k], t0 = pv.t0[k];
      bool ok = !(p == 0.0) && !is_infinite(p) && !std::isnan(p) &&
                !(q == 0.0) && !is_infinite(q) && !std::isnan(q) &&
                0.0 < s0 && s0 < 1.0 && 0.0 < t0 && t0 < 1.0;
      // A proportion of exactly 1 is rejected; an odds of 1 is fine.
      if (!logit) ok = ok && !(p == 1.0) && !(q == 1.0);
      pv.valid[k] = ok;
    }
  }

  // Scores of the valid units (log-odds, or normal quantiles of the
  // proportions) and their pair correlation.
  double collect_and_correlate(PairValues& pv) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < K_; ++k) {
      if (!pv.valid[k]) continue;
      if (in_.logit) {
        pv.x[n] = std::log(pv.p[k]);
        pv.y[n] = std::log(pv.q[k]);
      } else {
        normal_.qnorm_pair(pv.p[k], pv.q[k], &pv.x[n], &pv.y[n]);
      }
      pv.wv[n] = pv.w[k];
      ++n;
    }
    return pair_correlation(pv.x.data(), pv.y.data(), pv.wv.data(), n);
  }

  // Each valid unit's non-zero free cell becomes the bivariate normal
  // probability at the quantiles of a + b and a + c.
  void bivariate_normal_step(std::size_t i, std::size_t j, PairValues& pv) {
    const double r = collect_and_correlate(pv);
    for (std::size_t k = 0; k < K_; ++k) {
      if (!pv.valid[k]) continue;
      double& a = V(i, j, k);
      if (a == 0.0) continue;
      double qx, qy;
      normal_.qnorm_pair(pv.s0[k], pv.t0[k], &qx, &qy);
      a = normal_.pnorm2d(qx, qy, r);
    }
  }

  // Each valid unit's sub-table gets the pair odds ratio, through its free
  // cell: a = c * b * OR / d.
  void yule_step(std::size_t i, std::size_t j, PairValues& pv) {
    const double odds = yule_odds_ratio(collect_and_correlate(pv));
    const std::size_t r0 = in_.r0, c0 = in_.c0;
    for (std::size_t k = 0; k < K_; ++k) {
      if (!pv.valid[k]) continue;
      double& a = V(i, j, k);
      if (a == 0.0) continue;
      const double d = V(r0, c0, k);
      if (d == 0.0) continue;
      const double b = V(i, c0, k), c = V(r0, j, k);
      a = ((c * b) * odds) / d;
    }
  }

  // A cell the clamp sets to 0: negative, and for the Yule step also NaN or
  // infinite. Negative zeros are left alone.
  bool clamped(double v) const {
    if (step_ == CellStep::yule) return v < 0.0 || is_non_finite(v);
    return v < 0.0;
  }

  // Clamp, then rescale the reference-row and reference-column cells of
  // every unit towards its column and row shares. A unit's rescaling reads
  // only its own line sums, taken before any of its cells is rescaled, so
  // the units are done one by one with sums for one unit at a time.
  void restore_margins(std::vector<double>& row_sums, std::vector<double>& col_sums) {
    const std::size_t n = IJ_ * K_;
    for (std::size_t x = 0; x < n; ++x)
      if (clamped(V_[x])) V_[x] = 0.0;

    const std::size_t r0 = in_.r0, c0 = in_.c0;
    for (std::size_t k = 0; k < K_; ++k) {
      std::fill(row_sums.begin(), row_sums.end(), 0.0);
      std::fill(col_sums.begin(), col_sums.end(), 0.0);
      // Each sum adds its cells in ascending order of the other index.
      for (std::size_t j = 0; j < J_; ++j)
        for (std::size_t i = 0; i < I_; ++i) {
          const double v = V(i, j, k);
          row_sums[i] += v;
          col_sums[j] += v;
        }
      for (std::size_t j = 0; j < J_; ++j) {
        if (j == c0) continue;
        const double cs = col_sums[j];
        if (cs != 0.0) V(r0, j, k) = ((B(k, j) / col_total_[k]) / cs) * V(r0, j, k);
      }
      for (std::size_t i = 0; i < I_; ++i) {
        if (i == r0) continue;
        const double rs = row_sums[i];
        if (rs != 0.0) V(i, c0, k) = ((A(k, i) / row_total_[k]) / rs) * V(i, c0, k);
      }
    }
    tick(n);
  }

  // Scales each unit's table by its column-margin total and fits it to its
  // margins. Returns the number of units whose first fitting could not meet
  // tol.
  long final_fitting() {
    long unconverged = 0;
    arma::mat X(I_, J_), Y(I_, J_);
    std::vector<double> rows(I_), cols(J_), row_sums(I_);
    for (std::size_t k = 0; k < K_; ++k) {
      const double N = col_total_[k];
      const double* slice = V_ + IJ_ * k;
      for (std::size_t x = 0; x < IJ_; ++x) {
        // The Yule routine fits its table with the clamp applied.
        double v = slice[x];
        if (step_ == CellStep::yule && clamped(v)) v = 0.0;
        X[x] = v * N;
      }
      for (std::size_t i = 0; i < I_; ++i) rows[i] = A(k, i);
      for (std::size_t j = 0; j < J_; ++j) cols[j] = B(k, j);

      Y = X;
      const FitResult fit = ipf_change_stop(Y.memptr(), X.memptr(), I_, J_,
                                            cols.data(), rows.data(), in_.tol,
                                            checkpoint_);
      if (fit.status != FitStatus::converged) ++unconverged;
      if (margin_gap(Y.memptr(), I_, J_, cols.data(), rows.data(), row_sums.data()) >
          kMarginGapLimit)
        ipf_gap_stop(Y.memptr(), I_, J_, cols.data(), rows.data(), kSecondFitTol,
                     checkpoint_);
      double* dst = V_ + IJ_ * k;
      for (std::size_t x = 0; x < IJ_; ++x) dst[x] = Y[x];
      tick(IJ_);
    }
    return unconverged;
  }

  const ReweightingInput& in_;
  CellStep step_;
  NormalFunctions& normal_;
  const Checkpoint& checkpoint_;
  std::size_t I_, J_, K_, IJ_;
  std::vector<double> row_total_, col_total_;
  double* V_;
  std::size_t work_ = 0;
};

}  // namespace

double pair_correlation(const double* x, const double* y, const double* w,
                        std::size_t n) {
  if (n == 0) return 0.0;
  double S = 0.0, mx = 0.0, my = 0.0;
  for (std::size_t t = 0; t < n; ++t) S += w[t];
  for (std::size_t t = 0; t < n; ++t) {
    mx += w[t] * x[t];
    my += w[t] * y[t];
  }
  if (S > 0.0) {
    mx /= S;
    my /= S;
  }
  double Q = 0.0, vx = 0.0, vy = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const double dx = x[t] - mx, dy = y[t] - my;
    Q += (w[t] * dx) * dy;
    vx += (w[t] * dx) * dx;
    vy += (w[t] * dy) * dy;
  }
  // The cross sum stays undivided by S; the spreads are divided.
  if (S > 0.0) {
    vx /= S;
    vy /= S;
  }
  const double D = std::sqrt(vx * vy);
  return D > 0.0 ? Q / D : 0.0;
}

void independence_start(const double* x, const double* x_total, const double* y,
                        const double* y_total, std::size_t I, std::size_t J,
                        std::size_t K, double* cube) {
  const std::size_t IJ = I * J;
  for (std::size_t k = 0; k < K; ++k) {
    double* slice = cube + IJ * k;
    const double xt = x_total[k], yt = y_total[k];
    for (std::size_t j = 0; j < J; ++j) {
      const double py = y[k + K * j] / yt;
      for (std::size_t i = 0; i < I; ++i) slice[i + I * j] = (x[k + K * i] / xt) * py;
    }
  }
}

double yule_odds_ratio(double r) {
  return (1.0 - r == 0.0) ? 0.0 : (1.0 + r) / (1.0 - r);
}

ReweightingOutput reweight(const ReweightingInput& in, CellStep step,
                           NormalFunctions& normal, double* cube,
                           const Checkpoint& checkpoint) {
  return Reweighter(in, step, normal, cube, checkpoint).run();
}

}  // namespace tramvel
