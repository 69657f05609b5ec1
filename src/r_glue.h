// Helpers shared by the R-facing workers: argument checks with readable
// messages, R allocations and warnings that cannot jump over C++
// destructors, and the interrupt checkpoint handed to long-running
// numerical code.
#ifndef TRAMVEL_R_GLUE_H
#define TRAMVEL_R_GLUE_H

#include <Rcpp.h>

#include <string>

#include "fitting.h"

namespace tramvel {

// Throws std::invalid_argument with `message`; the generated wrappers turn
// it into an R error.
[[noreturn]] void stop(const std::string& message);

// Refuses a vector `arg` of `have` values where `need` are read.
void check_length(const char* arg, R_xlen_t have, R_xlen_t need,
                  const std::string& what_needs_it);

// R's copy of an object, with all its attributes. It runs under R's unwind
// protection: when R cannot allocate the memory, its error unwinds the C++
// stack as an exception, so every working array and every handle on the
// arguments is released, and the wrapper then resumes the very same R
// error. The result is not protected.
SEXP duplicate(SEXP x);

// Issues an R warning. Runs under R's unwind protection, so a handler that
// muffles the warning or turns it into an error (options(warn = 2)) unwinds
// the C++ stack properly instead of jumping over it.
void r_warning(const std::string& message);

// Lets the user interrupt a long computation: throws Rcpp's interrupt
// exception when R has a pending interrupt.
void check_interrupt();

// The checkpoint to hand to the numerical core.
inline Checkpoint interrupt_checkpoint() { return Checkpoint(&check_interrupt); }

// Text for a change-stop fit that could not meet its tolerance, or "".
std::string fit_status_text(const FitResult& fit, double tol);

}  // namespace tramvel

#endif
