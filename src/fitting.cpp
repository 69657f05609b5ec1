// Iterative proportional fitting: see fitting.h for what each fit computes.
//
// Every line sum starts at 0 and adds its cells in ascending index order.
// Row sums are accumulated column by column (all rows at once), which walks
// the column-major table in memory order yet adds each row's cells in the
// same order as a row-by-row loop, so the sums are identical to the bit.
#include "fitting.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace tramvel {

namespace {

// Work between two checkpoints, in cells touched.
constexpr std::size_t kCheckpointCells = std::size_t(1) << 20;

// t / s for a usable line sum, else 0: a line whose sum is 0 or NaN is
// multiplied by 0 and its target is not read.
inline double scale_factor(double s, const double* target) {
  return (s != 0.0 && !std::isnan(s)) ? *target / s : 0.0;
}

inline bool is_finite_number(double v) {
  return !std::isnan(v) && !(std::fabs(v) > DBL_MAX);
}

// The table's own buffers for one fit: the scratch table receiving the
// row-scaled values and the per-row sums and factors.
class Passes {
 public:
  Passes(double* table, std::size_t nrow, std::size_t ncol,
         const double* col_targets, const double* row_targets,
         const Checkpoint& checkpoint)
      : w_(table), nrow_(nrow), ncol_(ncol), ct_(col_targets),
        rt_(row_targets), checkpoint_(checkpoint),
        scratch_(nrow * ncol, 0.0), line_(nrow, 0.0) {}

  // One pass: row step into the scratch table, column step back.
  void run() {
    const std::size_t n = nrow_;
    // Row step.
    row_factors();
    for (std::size_t j = 0; j < ncol_; ++j) {
      const double* src = w_ + j * n;
      double* dst = scratch_.data() + j * n;
      for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] * line_[i];
    }
    // Column step.
    for (std::size_t j = 0; j < ncol_; ++j) {
      const double* src = scratch_.data() + j * n;
      double* dst = w_ + j * n;
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) s += src[i];
      const double g = scale_factor(s, ct_ + j);
      for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] * g;
    }
    tick();
  }

  // The row scale factors of the working table, into line_: each row sum
  // starts at 0 and adds the columns in ascending order.
  void row_factors() {
    double* f = line_.data();
    for (std::size_t i = 0; i < nrow_; ++i) f[i] = 0.0;
    for (std::size_t j = 0; j < ncol_; ++j) {
      const double* col = w_ + j * nrow_;
      for (std::size_t i = 0; i < nrow_; ++i) f[i] += col[i];
    }
    for (std::size_t i = 0; i < nrow_; ++i) f[i] = scale_factor(f[i], rt_ + i);
  }

  // Closing rescale, rows then columns, in place; each cell that comes out
  // NaN or infinite becomes 0 right after its multiplication.
  void closing_rescale() {
    const std::size_t n = nrow_;
    row_factors();
    for (std::size_t j = 0; j < ncol_; ++j) {
      double* col = w_ + j * n;
      for (std::size_t i = 0; i < n; ++i) {
        const double v = col[i] * line_[i];
        col[i] = is_finite_number(v) ? v : 0.0;
      }
    }
    for (std::size_t j = 0; j < ncol_; ++j) {
      double* col = w_ + j * n;
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) s += col[i];
      const double g = scale_factor(s, ct_ + j);
      for (std::size_t i = 0; i < n; ++i) {
        const double v = col[i] * g;
        col[i] = is_finite_number(v) ? v : 0.0;
      }
    }
  }

  std::size_t cells() const { return nrow_ * ncol_; }

  // Margin gap of the working table; the row-factor buffer, which the next
  // pass recomputes anyway, holds the row sums.
  double gap() {
    return margin_gap(w_, nrow_, ncol_, ct_, rt_, line_.data());
  }

 private:
  void tick() {
    if (!checkpoint_) return;
    work_ += cells() + 1;
    if (work_ >= kCheckpointCells) {
      work_ = 0;
      checkpoint_();
    }
  }

  double* w_;
  std::size_t nrow_, ncol_;
  const double* ct_;
  const double* rt_;
  const Checkpoint& checkpoint_;
  std::vector<double> scratch_;
  std::vector<double> line_;
  std::size_t work_ = 0;
};

// Largest absolute cell difference; a NaN difference never raises it.
double max_change(const double* a, const double* b, std::size_t n) {
  double m = 0.0;
  for (std::size_t x = 0; x < n; ++x) {
    const double d = std::fabs(a[x] - b[x]);
    if (d > m) m = d;
  }
  return m;
}

}  // namespace

double margin_gap(const double* table, std::size_t nrow, std::size_t ncol,
                  const double* col_targets, const double* row_targets,
                  double* rs) {
  for (std::size_t i = 0; i < nrow; ++i) rs[i] = 0.0;
  for (std::size_t j = 0; j < ncol; ++j) {
    const double* col = table + j * nrow;
    for (std::size_t i = 0; i < nrow; ++i) rs[i] += col[i];
  }
  double row_gap = 0.0;
  for (std::size_t i = 0; i < nrow; ++i)
    row_gap += std::fabs(row_targets[i] - rs[i]);
  double col_gap = 0.0;
  for (std::size_t j = 0; j < ncol; ++j) {
    const double* col = table + j * nrow;
    double s = 0.0;
    for (std::size_t i = 0; i < nrow; ++i) s += col[i];
    col_gap += std::fabs(col_targets[j] - s);
  }
  return col_gap > row_gap ? col_gap : row_gap;
}

FitResult ipf_change_stop(double* table, const double* seed,
                          std::size_t nrow, std::size_t ncol,
                          const double* col_targets, const double* row_targets,
                          double tol, const Checkpoint& checkpoint) {
  // The change is never below 0, so a negative tolerance means "no change".
  if (tol < 0.0) tol = 0.0;

  Passes passes(table, nrow, ncol, col_targets, row_targets, checkpoint);
  const std::size_t n = passes.cells();
  FitResult result{FitStatus::converged, 1};

  passes.run();
  double change = max_change(table, seed, n);

  if (change > tol) {
    std::vector<double> previous(n);
    // Brent's cycle finding: `saved` is the table `lam` passes back; it
    // moves forward whenever `lam` reaches the current power of two.
    std::vector<double> saved(table, table + n);
    long power = 1, lam = 0;
    const std::size_t bytes = n * sizeof(double);

    while (change > tol) {
      if (result.passes >= kChangeStopPassCap) {
        result.status = FitStatus::pass_cap;
        break;
      }
      std::memcpy(previous.data(), table, bytes);
      passes.run();
      ++result.passes;
      change = max_change(table, previous.data(), n);
      ++lam;
      if (!(change > tol)) break;
      // Every change since `saved` exceeded tol; if the table is back to
      // `saved`, the same changes repeat for ever.
      if (std::memcmp(table, saved.data(), bytes) == 0) {
        result.status = FitStatus::cycled;
        break;
      }
      if (lam == power) {
        std::memcpy(saved.data(), table, bytes);
        power *= 2;
        lam = 0;
      }
    }
  }

  passes.closing_rescale();
  return result;
}

FitResult ipf_gap_stop(double* table, std::size_t nrow, std::size_t ncol,
                       const double* col_targets, const double* row_targets,
                       double tol, const Checkpoint& checkpoint) {
  Passes passes(table, nrow, ncol, col_targets, row_targets, checkpoint);
  FitResult result{FitStatus::converged, 1};

  passes.run();
  double gap = passes.gap();
  int extra = 0;
  while (gap > tol) {
    passes.run();
    ++result.passes;
    gap = passes.gap();
    ++extra;
    if (!(gap > tol)) break;
    if (extra >= kGapStopPassLimit) {
      result.status = FitStatus::pass_cap;
      break;
    }
  }
  return result;
}

}  // namespace tramvel
