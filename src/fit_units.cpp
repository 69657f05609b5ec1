// fit_units: the final fitting of a block of units (fit_block() in
// R/estimate.R), every unit's table fitted to both its margins in native
// code, giving the very doubles that the same steps written in R give.
//
// For unit k, with n = the sum of its origin counts x[k, ], row shares
// rt = x[k, ] / n and column shares ct = y[k, ] / n:
//   * its table is turned into shares of its total (a table whose total is
//     0 or not finite is multiplied by 0), and cells that are then not
//     finite become 0;
//   * it is fitted with ipf_gap_stop() (what IPF2_cpp runs) with half the
//     tolerance, in up to five rounds: after each round the margin gap
//     g = sum(abs(rowSums(t) - rt)) + sum(abs(colSums(t) - ct)) is taken,
//     and the rounds stop once g <= tol, or once a round failed to halve
//     the gap of the round before;
//   * while g > tol, the table is blended with its independence table,
//     (1 - b) * table / sum(table) + b * outer(rt, ct) for each b of
//     `blends` in turn, and fitted again from that;
//   * the fitted table times n, with its rows and columns put in the order
//     rows_back and cols_back, is the unit's result, and g its gap.
//
// The sums are R's: sum(), rowSums() and colSums() add in long double, in
// ascending index order, and sum() gives an infinity where its long double
// total lies beyond the largest double. Every other step is one IEEE
// operation as R does it, with no fused multiply-add. Where R's tests
// would meet a missing value (a gap that is not a number) R stops with an
// error, and so does this routine.
#include <Rcpp.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "fitting.h"
#include "r_glue.h"

#if defined(__GNUC__) && !defined(__clang__)
#define TRAMVEL_NO_CONTRACT __attribute__((optimize("fp-contract=off")))
#else
#define TRAMVEL_NO_CONTRACT
#endif

namespace {

using tramvel::Checkpoint;

// R's sum() of n doubles.
double r_sum(const double* v, std::size_t n) {
  long double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += v[i];
  if (s > DBL_MAX) return std::numeric_limits<double>::infinity();
  if (s < -DBL_MAX) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(s);
}

// R's logical values, with NA, for the stop tests.
enum class Logical { no, yes, na };

Logical less_equal(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return Logical::na;
  return a <= b ? Logical::yes : Logical::no;
}

Logical less(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return Logical::na;
  return a < b ? Logical::yes : Logical::no;
}

Logical negation(Logical a) {
  if (a == Logical::na) return a;
  return a == Logical::yes ? Logical::no : Logical::yes;
}

// R's `a || b`
Logical either(Logical a, Logical b) {
  if (a == Logical::yes || b == Logical::yes) return Logical::yes;
  if (a == Logical::na || b == Logical::na) return Logical::na;
  return Logical::no;
}

// The block of units: tables (I x J x K), counts x (K x I) and y (K x J),
// all column-major; results into out (I x J x K) and gap (K).
struct Block {
  const double* tables;
  const double* x;
  const double* y;
  std::size_t I, J, K;
  double tol;
  const double* blends;
  std::size_t n_blends;
  const int* rows_back;  // 0-based, I values
  const int* cols_back;  // 0-based, J values
  long first;            // the number of unit 0, for messages
  double* out;
  double* gap;
};

// Work between two checkpoints, in cells touched.
constexpr std::size_t kCheckpointCells = std::size_t(1) << 20;

class UnitFitter {
 public:
  UnitFitter(const Block& b, const Checkpoint& checkpoint)
      : b_(b), checkpoint_(checkpoint), cells_(b.I * b.J), seed_(cells_),
        rt_(b.I), ct_(b.J), row_sums_(b.I), row_acc_(b.I) {}

  void run() {
    for (std::size_t k = 0; k < b_.K; ++k) fit_unit(k);
  }

 private:
  // R's `if (test)`: a missing value is an error, as in R.
  bool holds(Logical test, std::size_t k) const {
    if (test == Logical::na) {
      std::ostringstream msg;
      msg << "The final fitting of unit " << (b_.first + static_cast<long>(k))
          << " met a margin gap or tolerance that is not a number.";
      throw std::domain_error(msg.str());
    }
    return test == Logical::yes;
  }

  TRAMVEL_NO_CONTRACT
  void fit_unit(std::size_t k) {
    const std::size_t I = b_.I, J = b_.J, K = b_.K;
    const double* table = b_.tables + k * cells_;
    // n[k] = rowSums(x)[k]; the shares x[k, ] / n[k] and y[k, ] / n[k]
    long double acc = 0.0;
    for (std::size_t i = 0; i < I; ++i) acc += b_.x[k + i * K];
    const double n = static_cast<double>(acc);
    for (std::size_t i = 0; i < I; ++i) rt_[i] = b_.x[k + i * K] / n;
    for (std::size_t j = 0; j < J; ++j) ct_[j] = b_.y[k + j * K] / n;

    for (std::size_t c = 0; c < cells_; ++c) seed_[c] = table[c];
    double g = fit_one(k);
    for (std::size_t bi = 0; bi < b_.n_blends; ++bi) {
      if (holds(less_equal(g, b_.tol), k)) break;
      const double blend = b_.blends[bi];
      const double keep = 1.0 - blend;
      const double total = r_sum(table, cells_);
      for (std::size_t j = 0; j < J; ++j) {
        for (std::size_t i = 0; i < I; ++i) {
          const std::size_t c = i + j * I;
          const double own = keep * table[c] / total;
          const double product = rt_[i] * ct_[j];
          const double independence = blend * product;
          seed_[c] = own + independence;
        }
      }
      g = fit_one(k);
    }

    double* out = b_.out + k * cells_;
    for (std::size_t j = 0; j < J; ++j) {
      const double* col = seed_.data() + static_cast<std::size_t>(b_.cols_back[j]) * I;
      for (std::size_t i = 0; i < I; ++i) {
        out[i + j * I] = col[b_.rows_back[i]] * n;
      }
    }
    b_.gap[k] = g;
  }

  // Fits seed_ as shares of its total, in rounds; returns its margin gap.
  double fit_one(std::size_t k) {
    double* t = seed_.data();
    const double total = r_sum(t, cells_);
    if (total > 0 && std::isfinite(total)) {
      for (std::size_t c = 0; c < cells_; ++c) t[c] = t[c] / total;
    } else {
      for (std::size_t c = 0; c < cells_; ++c) t[c] = t[c] * 0.0;
    }
    for (std::size_t c = 0; c < cells_; ++c) {
      if (!std::isfinite(t[c])) t[c] = 0.0;
    }
    double last = std::numeric_limits<double>::infinity();
    double g = 0.0;
    for (int round = 0; round < 5; ++round) {
      const tramvel::FitResult fit = tramvel::ipf_gap_stop(
          t, b_.I, b_.J, ct_.data(), rt_.data(), b_.tol / 2, checkpoint_);
      tick(static_cast<std::size_t>(fit.passes) * (cells_ + 1));
      g = margin_gap(t);
      if (holds(either(less_equal(g, b_.tol), negation(less(g, 0.5 * last))), k)) break;
      last = g;
    }
    return g;
  }

  // sum(abs(rowSums(t) - rt)) + sum(abs(colSums(t) - ct)), as R computes it.
  double margin_gap(const double* t) {
    const std::size_t I = b_.I, J = b_.J;
    std::vector<long double>& rows = row_acc_;
    for (std::size_t i = 0; i < I; ++i) rows[i] = 0.0;
    for (std::size_t j = 0; j < J; ++j) {
      for (std::size_t i = 0; i < I; ++i) rows[i] += t[i + j * I];
    }
    for (std::size_t i = 0; i < I; ++i) {
      row_sums_[i] = std::fabs(static_cast<double>(rows[i]) - rt_[i]);
    }
    long double col_gap = 0.0;
    for (std::size_t j = 0; j < J; ++j) {
      long double s = 0.0;
      for (std::size_t i = 0; i < I; ++i) s += t[i + j * I];
      col_gap += std::fabs(static_cast<double>(s) - ct_[j]);
    }
    double col = static_cast<double>(col_gap);
    if (col_gap > DBL_MAX) col = std::numeric_limits<double>::infinity();
    if (col_gap < -DBL_MAX) col = -std::numeric_limits<double>::infinity();
    return r_sum(row_sums_.data(), I) + col;
  }

  void tick(std::size_t work) {
    if (!checkpoint_) return;
    work_ += work;
    if (work_ >= kCheckpointCells) {
      work_ = 0;
      checkpoint_();
    }
  }

  const Block& b_;
  const Checkpoint& checkpoint_;
  std::size_t cells_;
  std::vector<double> seed_, rt_, ct_, row_sums_;
  std::vector<long double> row_acc_;
  std::size_t work_ = 0;
};

// The positions `v` (1-based, `n` of them, each in 1..`size`) 0-based.
std::vector<int> positions(const Rcpp::IntegerVector& v, std::size_t n,
                           std::size_t size, const char* arg) {
  if (static_cast<std::size_t>(v.size()) != n) {
    tramvel::stop(std::string("fit_units: `") + arg + "` must have one value per " +
                  (arg[0] == 'r' ? "row" : "column") + " of the tables.");
  }
  std::vector<int> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (v[i] == NA_INTEGER || v[i] < 1 || static_cast<std::size_t>(v[i]) > size) {
      tramvel::stop(std::string("fit_units: `") + arg + "` must be positions of the tables' " +
                    (arg[0] == 'r' ? "rows." : "columns."));
    }
    out[i] = v[i] - 1;
  }
  return out;
}

}  // namespace

// tables: I x J x K double array (its dim attribute gives I and J); x, y:
// K x I and K x J double matrices; tol: one double; blends: doubles;
// rows_back, cols_back: integer positions (I and J of them); first: the
// number of the block's first unit, for messages. Returns list(cube =
// I x J x K array, gap = K doubles). The R caller (fit_block()) converts the
// arguments to these types.
RcppExport SEXP _tramvel_fit_units(SEXP tablesSEXP, SEXP xSEXP, SEXP ySEXP,
                                   SEXP tolSEXP, SEXP blendsSEXP,
                                   SEXP rows_backSEXP, SEXP cols_backSEXP,
                                   SEXP firstSEXP) {
  BEGIN_RCPP
  Rcpp::NumericVector tables(tablesSEXP);
  Rcpp::NumericMatrix x(xSEXP);
  Rcpp::NumericMatrix y(ySEXP);
  const double tol = Rcpp::as<double>(tolSEXP);
  Rcpp::NumericVector blends(blendsSEXP);
  Rcpp::IntegerVector rows_back(rows_backSEXP);
  Rcpp::IntegerVector cols_back(cols_backSEXP);
  const long first = Rcpp::as<long>(firstSEXP);

  const std::size_t K = x.nrow();
  const std::size_t I = x.ncol();
  const std::size_t J = y.ncol();
  if (static_cast<std::size_t>(y.nrow()) != K ||
      static_cast<std::size_t>(tables.size()) != I * J * K) {
    tramvel::stop("fit_units: `tables` must hold an I x J table for every row of `x` and `y`.");
  }
  const std::vector<int> rows = positions(rows_back, I, I, "rows_back");
  const std::vector<int> cols = positions(cols_back, J, J, "cols_back");

  Rcpp::NumericVector cube(I * J * K);
  cube.attr("dim") = Rcpp::IntegerVector::create(static_cast<int>(I),
                                                 static_cast<int>(J),
                                                 static_cast<int>(K));
  Rcpp::NumericVector gap(K);
  Block block{tables.begin(), x.begin(), y.begin(), I, J, K, tol,
              blends.begin(), static_cast<std::size_t>(blends.size()),
              rows.data(), cols.data(), first, cube.begin(), gap.begin()};
  const Checkpoint checkpoint = tramvel::interrupt_checkpoint();
  UnitFitter(block, checkpoint).run();
  return Rcpp::List::create(Rcpp::Named("cube") = cube, Rcpp::Named("gap") = gap);
  END_RCPP
}
