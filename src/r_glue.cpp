/*
 * Links the numerical core to R: short arguments become C++ exceptions, R calls that may fail run
 * under unwind protection, and a fit's status becomes text that IPF_cpp raises as a warning.
 */
#include "r_glue.h"

#include <sstream>
#include <stdexcept>

namespace tramvel {

void stop(const std::string& message) { throw std::invalid_argument(message); }

void check_length(const char* arg, R_xlen_t have, R_xlen_t need,
                  const std::string& what_needs_it) {
  // Only too few values are refused: with `need` 3, a vector of 2 throws and one of 5 passes.
  if (have < need) {
    std::ostringstream msg;
    msg << "`" << arg << "` has " << have << (have == 1 ? " value" : " values")
        << " but " << need << " are needed (" << what_needs_it << ").";
    stop(msg.str());
  }
}

SEXP duplicate(SEXP x) {
  return Rcpp::unwindProtect([&]() -> SEXP { return Rf_duplicate(x); });
}

void r_warning(const std::string& message) {
  Rcpp::unwindProtect([&]() -> SEXP {
    // The message goes in as an argument of "%s", so a percent sign in it is not read as a format.
    Rf_warningcall(R_NilValue, "%s", message.c_str());
    return R_NilValue;
  });
}

void check_interrupt() { Rcpp::checkUserInterrupt(); }

std::string fit_status_text(const FitResult& fit, double tol) {
  std::ostringstream msg;
  switch (fit.status) {
    case FitStatus::converged:
      return "";
    case FitStatus::cycled:
      // `passes` includes the first pass, and the table returned has also had the closing rescale.
      msg << "the passes returned to an earlier table after " << fit.passes
          << " passes, so no pass can move every cell by at most tol = "
          << tol << "; the current table is returned";
      break;
    case FitStatus::pass_cap:
      msg << "no convergence within " << fit.passes
          << " passes (tol = " << tol << "); the current table is returned";
      break;
  }
  return msg.str();
}

}  // namespace tramvel
