// EM for the multinomial transfer model: see em_fit.h. All sums start at 0
// and add in ascending index order (units, then categories), so the result
// is a fixed function of the arrays it is given.
#include "em_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tramvel {

namespace {

// Cells of work between two interrupt checks.
constexpr std::size_t kCheckpointWork = std::size_t(1) << 16;

const double kNegInf = -std::numeric_limits<double>::infinity();

// The smallest exponent of a saddlepoint factor (see saddlepoint_unit()).
constexpr double kSaddlepointFloor = -30.0;

// The exact E-step of one unit: every table with the unit's margins,
// weighted by its probability under p, enumerated depth first (row by row,
// the last column of a row and the whole last row fixed by the margins).
// The weights are kept on the log scale against the largest seen so far,
// so that no weight underflows before it is compared with the others.
class TableEnumerator {
 public:
  TableEnumerator(std::size_t I, std::size_t J)
      : I_(I), J_(J), n_(I * J), col_left_(J), acc_(I * J), row_(I) {}

  // Sets `expected` (I x J) to the unit's expected table under `log_p`
  // (I x J, log p with -inf for 0), given the whole origin counts `rows`
  // and destination counts `cols`, and returns the log of the probability
  // of `cols` given `rows` (-inf when no table has positive probability,
  // in which case `expected` is left as it was).
  double run(const double* log_p, const long* rows, const long* cols,
             const double* log_factorial, double* expected,
             const Checkpoint& checkpoint) {
    log_p_ = log_p;
    log_factorial_ = log_factorial;
    checkpoint_ = &checkpoint;
    std::copy(rows, rows + I_, row_.begin());
    std::copy(cols, cols + J_, col_left_.begin());
    std::fill(acc_.begin(), acc_.end(), 0.0);
    top_ = kNegInf;
    total_ = 0;
    if (I_ == 0 || J_ == 0) return kNegInf;
    visit(0, 0, row_[0], 0.0);
    if (!(total_ > 0)) return kNegInf;
    for (std::size_t cell = 0; cell < I_ * J_; ++cell) expected[cell] = acc_[cell] / total_;
    double log_rows = 0;  // the multinomial coefficients' x[g]! terms
    for (std::size_t g = 0; g < I_; ++g) log_rows += log_factorial_[row_[g]];
    return std::log(total_) + top_ + log_rows;
  }

 private:
  // The log weight of v movers in cell (g, c): v log p - log v!.
  double term(std::size_t g, std::size_t c, long v) const {
    if (v == 0) return 0.0;
    const double lp = log_p_[g + I_ * c];
    if (lp == kNegInf) return kNegInf;
    return static_cast<double>(v) * lp - log_factorial_[v];
  }

  void visit(std::size_t g, std::size_t c, long row_left, double log_w) {
    if (g + 1 == I_) {
      // the last row is what the columns have left, if that is its total
      long left = 0;
      for (std::size_t j = 0; j < J_; ++j) left += col_left_[j];
      if (left != row_[g]) return;
      double w = log_w;
      for (std::size_t j = 0; j < J_ && w != kNegInf; ++j) {
        n_[g + I_ * j] = col_left_[j];
        w += term(g, j, col_left_[j]);
      }
      if (w != kNegInf) add(w);
      return;
    }
    if (c + 1 == J_) {
      // the row's last cell is what the row has left
      if (row_left > col_left_[c]) return;
      const double w = log_w + term(g, c, row_left);
      if (w == kNegInf) return;
      n_[g + I_ * c] = row_left;
      col_left_[c] -= row_left;
      visit(g + 1, 0, row_[g + 1], w);
      col_left_[c] += row_left;
      return;
    }
    const long most = std::min(row_left, col_left_[c]);
    for (long v = 0; v <= most; ++v) {
      const double w = log_w + term(g, c, v);
      if (w == kNegInf) continue;
      n_[g + I_ * c] = v;
      col_left_[c] -= v;
      visit(g, c + 1, row_left - v, w);
      col_left_[c] += v;
    }
  }

  void add(double log_w) {
    if (log_w > top_) {
      // rescale what was added against the new largest weight
      const double shrink = top_ == kNegInf ? 0.0 : std::exp(top_ - log_w);
      for (double& a : acc_) a *= shrink;
      total_ *= shrink;
      top_ = log_w;
    }
    const double w = std::exp(log_w - top_);
    for (std::size_t cell = 0; cell < I_ * J_; ++cell) {
      acc_[cell] += w * static_cast<double>(n_[cell]);
    }
    total_ += w;
    if (++visited_ % kCheckpointWork == 0 && *checkpoint_) (*checkpoint_)();
  }

  std::size_t I_, J_;
  std::vector<long> n_, col_left_;
  std::vector<double> acc_;
  std::vector<long> row_;
  const double* log_p_ = nullptr;
  const double* log_factorial_ = nullptr;
  const Checkpoint* checkpoint_ = nullptr;
  double top_ = kNegInf, total_ = 0;
  std::size_t visited_ = 0;
};

class EmFitter {
 public:
  EmFitter(const EmInput& in, const Checkpoint& checkpoint)
      : in_(in), checkpoint_(checkpoint), K_(in.K), I_(in.I), J_(in.J),
        total_(K_), share_x_(K_ * I_), share_y_(K_ * J_), weight_(K_ * I_),
        mean_(J_), ratio_(J_), row_(J_), next_(I_ * J_), present_(I_, 0) {
    prepare();
  }

  EmOutput run(double* p, double* cube) {
    EmOutput out;
    for (std::size_t cell = 0; cell < I_ * J_; ++cell) p[cell] = in_.start[cell];
    const long cap = std::max(1L, in_.max_iter);
    for (;;) {
      sweep(p, nullptr, &out.loglik);
      // M-step: rows of origins with someone in them become the expected
      // movers' shares (renormalised against rounding); others stay.
      double change = 0;
      for (std::size_t g = 0; g < I_; ++g) {
        if (!present_[g]) continue;
        double sum = 0;
        for (std::size_t c = 0; c < J_; ++c) sum += next_[g + I_ * c];
        for (std::size_t c = 0; c < J_; ++c) {
          const double v = sum > 0 ? next_[g + I_ * c] / sum : p[g + I_ * c];
          const double d = std::fabs(v - p[g + I_ * c]);
          if (d > change || std::isnan(d)) change = d;
          p[g + I_ * c] = v;
        }
      }
      ++out.iter;
      out.change = change;
      if (!(change > in_.tol) || out.iter >= cap) break;
    }
    // the expected tables (and the exact log-likelihood) at the final p
    sweep(p, cube, &out.loglik);
    return out;
  }

 private:
  void prepare() {
    // Shares of every unit's total, and every unit's share of each origin's
    // total: for whole counts these are the same doubles whatever the
    // common multiple of the counts, so the fit is invariant to it.
    std::vector<double> origin_total(I_, 0.0);
    for (std::size_t g = 0; g < I_; ++g) {
      for (std::size_t k = 0; k < K_; ++k) origin_total[g] += in_.x[k + K_ * g];
      present_[g] = origin_total[g] > 0;
    }
    for (std::size_t k = 0; k < K_; ++k) {
      double n = 0;
      for (std::size_t g = 0; g < I_; ++g) n += in_.x[k + K_ * g];
      total_[k] = n;
      for (std::size_t g = 0; g < I_; ++g) {
        share_x_[k + K_ * g] = n > 0 ? in_.x[k + K_ * g] / n : 0.0;
        weight_[k + K_ * g] = present_[g] ? in_.x[k + K_ * g] / origin_total[g] : 0.0;
      }
      double m = 0;
      for (std::size_t c = 0; c < J_; ++c) m += in_.y[k + K_ * c];
      for (std::size_t c = 0; c < J_; ++c) {
        share_y_[k + K_ * c] = m > 0 ? in_.y[k + K_ * c] / m : 0.0;
      }
    }
    if (in_.estep == EStep::raking || in_.estep == EStep::saddlepoint) {
      col_factor_.assign(K_ * J_, 0.0);
      unit_q_.assign(I_ * J_, 0.0);
    }
    if (in_.estep == EStep::saddlepoint) {
      active_.assign(J_, 0);
      sigma_.assign(J_ * J_, 0.0);
      inverse_.assign(J_ * J_, 0.0);
      lower_.assign(J_ * J_, 0.0);
      solve_.assign(J_, 0.0);
    }
    if (in_.estep == EStep::exact) {
      long largest = 0;
      rows_.assign(K_ * I_, 0);
      cols_.assign(K_ * J_, 0);
      for (std::size_t k = 0; k < K_; ++k) {
        long n_rows = 0;
        for (std::size_t g = 0; g < I_; ++g) {
          rows_[k + K_ * g] = std::lround(in_.x[k + K_ * g]);
          n_rows += rows_[k + K_ * g];
        }
        for (std::size_t c = 0; c < J_; ++c) {
          cols_[k + K_ * c] = std::lround(in_.y[k + K_ * c]);
        }
        // (a unit whose totals differ has no table: its rows fall back)
        largest = std::max(largest, n_rows);
      }
      log_factorial_.assign(static_cast<std::size_t>(largest) + 1, 0.0);
      for (long v = 1; v <= largest; ++v) {
        log_factorial_[v] = log_factorial_[v - 1] + std::log(static_cast<double>(v));
      }
      log_p_.assign(I_ * J_, 0.0);
      unit_rows_.assign(I_, 0);
      unit_cols_.assign(J_, 0);
      expected_.assign(I_ * J_, 0.0);
      enumerator_ = std::vector<TableEnumerator>(1, TableEnumerator(I_, J_));
    }
  }

  // One E-step over every unit at p: adds every unit's expected movers'
  // shares into next_ (weighted by the unit's share of each origin) and,
  // when `cube` is not null, writes the unit's expected table there.
  void sweep(const double* p, double* cube, double* loglik) {
    std::fill(next_.begin(), next_.end(), 0.0);
    if (in_.estep == EStep::exact) {
      for (std::size_t cell = 0; cell < I_ * J_; ++cell) {
        log_p_[cell] = p[cell] > 0 ? std::log(p[cell]) : kNegInf;
      }
      *loglik = 0;
    }
    first_sweep_ = !factors_set_;
    factors_set_ = true;
    for (std::size_t k = 0; k < K_; ++k) {
      if (in_.estep == EStep::exact) {
        exact_unit(k, cube, loglik);
      } else if (in_.estep == EStep::raking || in_.estep == EStep::saddlepoint) {
        raking_unit(k, p, cube);
      } else {
        approximate_unit(k, p, cube);
      }
      work_ += I_ * J_;
      if (work_ >= kCheckpointWork) {
        work_ = 0;
        if (checkpoint_) checkpoint_();
      }
    }
  }

  // Adds origin g's expected destination shares `q` (J values summing to 1)
  // in unit k to next_, and its expected counts to the cube.
  void take_row(std::size_t k, std::size_t g, const double* q, double* cube) {
    const double w = weight_[k + K_ * g];
    for (std::size_t c = 0; c < J_; ++c) next_[g + I_ * c] += w * q[c];
    if (cube) {
      const double n = in_.x[k + K_ * g];
      double* unit = cube + I_ * J_ * k;
      for (std::size_t c = 0; c < J_; ++c) unit[g + I_ * c] = n * q[c];
    }
  }

  // Where a row's approximation leaves no destination with positive
  // weight (the row moves no one to any destination the unit has people
  // in), its people are spread as the unit's destinations are.
  void fallback_row(std::size_t k) {
    for (std::size_t c = 0; c < J_; ++c) row_[c] = share_y_[k + K_ * c];
  }

  void approximate_unit(std::size_t k, const double* p, double* cube) {
    // the unit's mean destination probabilities (as shares of its total)
    for (std::size_t c = 0; c < J_; ++c) {
      double m = 0;
      for (std::size_t h = 0; h < I_; ++h) m += share_x_[k + K_ * h] * p[h + I_ * c];
      mean_[c] = m;
      const double s = share_y_[k + K_ * c];
      ratio_[c] = s > 0 && m > 0 ? s / m : 0.0;
    }
    for (std::size_t g = 0; g < I_; ++g) {
      double* unit = cube ? cube + I_ * J_ * k : nullptr;
      if (!(in_.x[k + K_ * g] > 0)) {
        if (unit) for (std::size_t c = 0; c < J_; ++c) unit[g + I_ * c] = 0.0;
        continue;
      }
      double z = 0;
      if (in_.estep == EStep::mean || in_.estep == EStep::aggregate) {
        for (std::size_t c = 0; c < J_; ++c) {
          row_[c] = p[g + I_ * c] * ratio_[c];
          z += row_[c];
        }
      } else {
        z = others_row(k, g, p);
      }
      if (!(z > 0 && std::isfinite(z))) {
        fallback_row(k);
      } else if (in_.estep != EStep::aggregate) {
        for (std::size_t c = 0; c < J_; ++c) row_[c] /= z;
      }
      take_row(k, g, row_.data(), cube);
    }
  }

  // The person-excluded weights of origin g in unit k, in counts: p[g, c]
  // y[k, c] / (the others' expected movers to c). Where the others' expected
  // movers to c are not positive although someone went to c, the others
  // cannot have produced that person, so only such destinations remain
  // (weighted p[g, c] y[k, c]). Returns the weights' sum.
  double others_row(std::size_t k, std::size_t g, const double* p) {
    const double n = total_[k];
    bool forced = false;
    for (std::size_t c = 0; c < J_; ++c) {
      const double pc = p[g + I_ * c];
      const double yc = in_.y[k + K_ * c];
      if (pc > 0 && yc > 0 && !(n * mean_[c] - pc > 0)) forced = true;
    }
    double z = 0;
    for (std::size_t c = 0; c < J_; ++c) {
      const double pc = p[g + I_ * c];
      const double yc = in_.y[k + K_ * c];
      double v = 0;
      if (pc > 0 && yc > 0) {
        const double others = n * mean_[c] - pc;
        if (forced) {
          v = others > 0 ? 0.0 : pc * yc;
        } else {
          v = pc * yc / others;
        }
      }
      row_[c] = v;
      z += v;
    }
    return z;
  }

  // The raking E-step of unit k: its rows' destination shares at its
  // current column factors (`passes` times, each followed by one column
  // step of the factors), the last shares taken. On the first sweep the
  // factors start as the unit's destination shares over its mean
  // probabilities, so that the first shares are those of EStep::mean.
  void raking_unit(std::size_t k, const double* p, double* cube) {
    double* beta = col_factor_.data() + J_ * k;
    if (first_sweep_) {
      for (std::size_t c = 0; c < J_; ++c) {
        double m = 0;
        for (std::size_t h = 0; h < I_; ++h) m += share_x_[k + K_ * h] * p[h + I_ * c];
        const double s = share_y_[k + K_ * c];
        beta[c] = s > 0 && m > 0 ? s / m : 0.0;
      }
    }
    const long passes = std::max(1L, in_.passes);
    for (long pass = 0; pass < passes; ++pass) {
      // rows: every origin's shares at the column factors
      for (std::size_t g = 0; g < I_; ++g) {
        double* q = unit_q_.data() + J_ * g;
        if (!(in_.x[k + K_ * g] > 0)) {
          for (std::size_t c = 0; c < J_; ++c) q[c] = 0.0;
          continue;
        }
        double z = 0;
        for (std::size_t c = 0; c < J_; ++c) {
          q[c] = p[g + I_ * c] * beta[c];
          z += q[c];
        }
        if (z > 0 && std::isfinite(z)) {
          for (std::size_t c = 0; c < J_; ++c) q[c] /= z;
        } else {
          for (std::size_t c = 0; c < J_; ++c) q[c] = share_y_[k + K_ * c];
        }
      }
      // columns: every factor scaled by the unit's destination share over
      // the share the rows now give it
      for (std::size_t c = 0; c < J_; ++c) {
        double sum = 0;
        for (std::size_t g = 0; g < I_; ++g) sum += share_x_[k + K_ * g] * unit_q_[c + J_ * g];
        const double s = share_y_[k + K_ * c];
        if (!(s > 0)) {
          beta[c] = 0.0;
        } else if (sum > 0) {
          const double scaled = beta[c] * (s / sum);
          if (std::isfinite(scaled)) beta[c] = scaled;
        }
      }
    }
    if (in_.estep == EStep::saddlepoint) saddlepoint_unit(k);
    for (std::size_t g = 0; g < I_; ++g) {
      if (!(in_.x[k + K_ * g] > 0)) {
        if (cube) {
          double* unit = cube + I_ * J_ * k;
          for (std::size_t c = 0; c < J_; ++c) unit[g + I_ * c] = 0.0;
        }
        continue;
      }
      take_row(k, g, unit_q_.data() + J_ * g, cube);
    }
  }

  // The saddlepoint correction of unit k's raked rows (unit_q_, in place).
  // The covariance of the unit's destination counts when every person
  // moves as its raked row is N_k times sum_h a[k, h] (diag q_h - q_h q_h');
  // it is singular (the counts add up to N_k), so it is inverted on the
  // destinations the rows reach less the last of them, which gives a
  // generalised inverse S (zero elsewhere): the quadratic form of a
  // difference e_c - q_g (whose cells add up to 0) is the same for every
  // generalised inverse. Expanded, row g's factor for c is
  // exp((S q_g)_c - S_cc / 2) up to a constant of the row. A unit whose
  // covariance cannot be inverted keeps its raked rows.
  void saddlepoint_unit(std::size_t k) {
    // the destinations some row reaches
    std::size_t A = 0;
    for (std::size_t c = 0; c < J_; ++c) {
      double sum = 0;
      for (std::size_t g = 0; g < I_; ++g) sum += share_x_[k + K_ * g] * unit_q_[c + J_ * g];
      if (sum > 0) active_[A++] = c;
    }
    if (A < 2 || !(total_[k] > 0)) return;
    const std::size_t n = A - 1;  // the last reached destination is left out
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        const std::size_t ci = active_[i], cj = active_[j];
        double v = 0;
        for (std::size_t g = 0; g < I_; ++g) {
          const double a = share_x_[k + K_ * g];
          if (!(a > 0)) continue;
          const double* q = unit_q_.data() + J_ * g;
          v += a * ((i == j ? q[ci] : 0.0) - q[ci] * q[cj]);
        }
        sigma_[i + n * j] = v * total_[k];
      }
    }
    if (!invert_spd(n)) return;
    for (std::size_t g = 0; g < I_; ++g) {
      if (!(share_x_[k + K_ * g] > 0)) continue;
      double* q = unit_q_.data() + J_ * g;
      double top = -std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < n; ++i) {
        double sq = 0;
        for (std::size_t j = 0; j < n; ++j) sq += inverse_[i + n * j] * q[active_[j]];
        solve_[i] = sq - 0.5 * inverse_[i + n * i];
        top = std::max(top, solve_[i]);
      }
      top = std::max(top, 0.0);  // the left-out destination's exponent is 0
      double z = 0;
      for (std::size_t i = 0; i < A; ++i) {
        const std::size_t c = active_[i];
        const double e = i < n ? solve_[i] : 0.0;
        // (a factor is kept above e^-30: in units of a person or two the
        // expansion is far outside its range, and a factor that
        // underflows to 0 would leave a destination no one can reach)
        q[c] *= std::exp(std::max(e - top, kSaddlepointFloor));
        z += q[c];
      }
      if (!(z > 0) || !std::isfinite(z)) return;  // (cannot happen: q_g reaches some c)
      for (std::size_t i = 0; i < A; ++i) q[active_[i]] /= z;
    }
  }

  // Inverts the symmetric positive definite n x n matrix in sigma_ (its
  // lower triangle, column-major with leading dimension n) into inverse_
  // by its Cholesky factor. Returns false when it is not positive definite
  // to working precision.
  bool invert_spd(std::size_t n) {
    double* L = lower_.data();
    for (std::size_t j = 0; j < n; ++j) {
      double d = sigma_[j + n * j];
      for (std::size_t m = 0; m < j; ++m) d -= L[j + n * m] * L[j + n * m];
      if (!(d > 1e-12 * std::fabs(sigma_[j + n * j])) || !(d > 0)) return false;
      const double root = std::sqrt(d);
      L[j + n * j] = root;
      for (std::size_t i = j + 1; i < n; ++i) {
        double v = sigma_[i + n * j];
        for (std::size_t m = 0; m < j; ++m) v -= L[i + n * m] * L[j + n * m];
        L[i + n * j] = v / root;
      }
    }
    // inverse_ = L^-T L^-1, one column of the identity at a time
    for (std::size_t col = 0; col < n; ++col) {
      // forward: L w = e_col
      for (std::size_t i = 0; i < n; ++i) {
        double v = i == col ? 1.0 : 0.0;
        for (std::size_t m = 0; m < i; ++m) v -= L[i + n * m] * solve_[m];
        solve_[i] = v / L[i + n * i];
      }
      // backward: L' z = w
      for (std::size_t ii = n; ii-- > 0;) {
        double v = solve_[ii];
        for (std::size_t m = ii + 1; m < n; ++m) v -= L[m + n * ii] * inverse_[m + n * col];
        inverse_[ii + n * col] = v / L[ii + n * ii];
      }
    }
    return true;
  }

  void exact_unit(std::size_t k, double* cube, double* loglik) {
    for (std::size_t g = 0; g < I_; ++g) unit_rows_[g] = rows_[k + K_ * g];
    for (std::size_t c = 0; c < J_; ++c) unit_cols_[c] = cols_[k + K_ * c];
    const double ll = enumerator_[0].run(log_p_.data(), unit_rows_.data(),
                                         unit_cols_.data(), log_factorial_.data(),
                                         expected_.data(), checkpoint_);
    *loglik += ll;
    for (std::size_t g = 0; g < I_; ++g) {
      double* unit = cube ? cube + I_ * J_ * k : nullptr;
      if (!(in_.x[k + K_ * g] > 0)) {
        if (unit) for (std::size_t c = 0; c < J_; ++c) unit[g + I_ * c] = 0.0;
        continue;
      }
      const double n = static_cast<double>(unit_rows_[g]);
      if (ll == kNegInf || !(n > 0)) {
        fallback_row(k);
      } else {
        for (std::size_t c = 0; c < J_; ++c) row_[c] = expected_[g + I_ * c] / n;
      }
      take_row(k, g, row_.data(), cube);
    }
  }

  const EmInput& in_;
  const Checkpoint& checkpoint_;
  std::size_t K_, I_, J_;
  std::vector<double> total_, share_x_, share_y_, weight_;
  std::vector<double> mean_, ratio_, row_, next_;
  std::vector<char> present_;
  std::size_t work_ = 0;
  // raking E-step only: every unit's column factors (unit by unit, J each),
  // set on the first sweep, and one unit's destination shares per origin
  std::vector<double> col_factor_, unit_q_;
  bool factors_set_ = false, first_sweep_ = false;
  // saddlepoint E-step only: the reached destinations, the covariance, its
  // Cholesky factor and inverse (n x n, n < J) and a vector
  std::vector<std::size_t> active_;
  std::vector<double> sigma_, inverse_, lower_, solve_;
  // exact E-step only
  std::vector<long> rows_, cols_, unit_rows_, unit_cols_;
  std::vector<double> log_factorial_, log_p_, expected_;
  std::vector<TableEnumerator> enumerator_;
};

}  // namespace

EmOutput em_fit(const EmInput& in, double* p, double* cube,
                const Checkpoint& checkpoint) {
  EmFitter fitter(in, checkpoint);
  return fitter.run(p, cube);
}

}  // namespace tramvel
