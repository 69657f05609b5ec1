// Iterative proportional fitting of one two-way table: the numerical core
// shared by IPF_cpp, IPF2_cpp and the final fitting of the reweighting
// routines. Plain C++ over column-major arrays; no R headers.
#ifndef TRAMVEL_FITTING_H
#define TRAMVEL_FITTING_H

#include <cstddef>
#include <functional>
#include <vector>

namespace tramvel {

// How a fit ended.
enum class FitStatus {
  converged,  // the stop test was met (or the fit needed no loop at all)
  cycled,     // the passes revisit an earlier table: the test can never be met
  pass_cap    // the safety cap on the number of passes was reached
};

struct FitResult {
  FitStatus status;
  long passes;  // passes run, the first one included
};

// Called every so many cells of work so that a long fit can be interrupted;
// it may throw, and nothing the fit owns leaks when it does.
using Checkpoint = std::function<void()>;

// Pass limit of ipf_change_stop: a last resort, far beyond any fit that
// makes progress (cycles are caught exactly long before this).
constexpr long kChangeStopPassCap = 100000;

// Pass limit of ipf_gap_stop, counted after the first pass.
constexpr int kGapStopPassLimit = 1000;

// Fits `table` (nrow x ncol, column-major, in place) to the row and column
// targets by alternating row and column scaling. Stops when one pass moves
// no cell by more than `tol`; a negative `tol` is treated as 0, because the
// change can never fall below 0. The first pass is compared with `seed`
// (the table as given, nrow x ncol). Then rescales rows and columns once
// more and sets every cell that is NaN or infinite to 0.
//
// With a tolerance of 0, rounding can make the passes cycle through a few
// tables that differ in the last bit. The passes are a deterministic map of
// the table, so once a table recurs bit for bit, and every change in that
// cycle exceeded `tol`, the test can never be met: the fit stops there
// (status `cycled`). The recurrence is found with Brent's method, which
// keeps one saved table. Whenever the stop test is met the result is the
// same as without these safeguards.
//
// Targets: row_targets needs nrow values and col_targets ncol values.
FitResult ipf_change_stop(double* table, const double* seed,
                          std::size_t nrow, std::size_t ncol,
                          const double* col_targets, const double* row_targets,
                          double tol, const Checkpoint& checkpoint = nullptr);

// Fits `table` (in place) by the same passes, stopping when the larger of
// the row gap and the column gap (sums of absolute differences between the
// table's sums and their targets) is not greater than `tol`, or after
// kGapStopPassLimit passes beyond the first. No closing rescale, no
// clean-up of non-finite cells.
FitResult ipf_gap_stop(double* table, std::size_t nrow, std::size_t ncol,
                       const double* col_targets, const double* row_targets,
                       double tol, const Checkpoint& checkpoint = nullptr);

// Margin gap of a table against its targets: the column gap when it is
// greater than the row gap, otherwise the row gap (also when either is NaN).
// `row_sums` is scratch space for nrow values.
double margin_gap(const double* table, std::size_t nrow, std::size_t ncol,
                  const double* col_targets, const double* row_targets,
                  double* row_sums);

}  // namespace tramvel

#endif
