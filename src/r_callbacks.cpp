// Lookups and evaluation of the R callbacks. Everything that can raise an R
// error (forcing a lazy binding, evaluating a call, a warning turned into an
// error) runs inside Rcpp::unwindProtect: the R error then unwinds the C++
// stack as an exception, every working array is freed, and the wrapper
// resumes the very same R error for the caller. No C++ exception is thrown
// while R's own frames sit in between; type errors are flagged and thrown
// afterwards.
#include "r_callbacks.h"

#include <stdexcept>
#include <string>

namespace tramvel {

namespace {

// Forces a lazily loaded binding; must run under unwind protection.
SEXP force(SEXP value) {
  if (TYPEOF(value) == PROMSXP) return Rf_eval(value, R_GlobalEnv);
  return value;
}

// First element of a callback's result as a double. Must run under unwind
// protection (it may warn). Leaves `bad_type` set, and returns NA, when the
// result is not a vector that converts to double.
double first_element(SEXP result, SEXPTYPE* bad_type) {
  const int type = TYPEOF(result);
  switch (type) {
    case REALSXP: case INTSXP: case LGLSXP: case CPLXSXP: case RAWSXP:
      break;
    default:
      *bad_type = type;
      return NA_REAL;
  }
  if (XLENGTH(result) == 0) {
    Rf_warning("subscript out of bounds (index %s >= vector size %s)", "0", "0");
    return NA_REAL;
  }
  switch (type) {
    case REALSXP:
      return REAL(result)[0];
    case INTSXP: {
      const int v = INTEGER(result)[0];
      return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
    }
    case LGLSXP: {
      const int v = LOGICAL(result)[0];
      return v == NA_LOGICAL ? NA_REAL : static_cast<double>(v);
    }
    case RAWSXP:
      return static_cast<double>(RAW(result)[0]);
    default: {
      // Complex: R's own coercion, with its warning about imaginary parts.
      SEXP converted = PROTECT(Rf_coerceVector(result, REALSXP));
      const double v = REAL(converted)[0];
      UNPROTECT(1);
      return v;
    }
  }
}

[[noreturn]] void not_numeric(SEXPTYPE type) {
  throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=double].",
                             Rf_type2char(type), Rf_type2char(REALSXP));
}

// Evaluates fun(value) in the global environment; under unwind protection.
SEXP call1(SEXP fun, double value) {
  SEXP call = PROTECT(Rf_lang2(fun, R_NilValue));
  SETCADR(call, Rf_ScalarReal(value));
  SEXP result = Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
  return result;
}

}  // namespace

Rcpp::RObject find_pnorm2d_mvtnorm() {
  SEXP fun = Rcpp::unwindProtect([]() -> SEXP {
    SEXP name = PROTECT(Rf_mkString("tramvel"));
    SEXP ns = PROTECT(R_FindNamespace(name));
    SEXP value = force(Rf_findVarInFrame(ns, Rf_install("pnorm2d_mvtnorm")));
    UNPROTECT(2);
    return value;
  });
  if (fun == R_UnboundValue || !Rf_isFunction(fun))
    throw std::runtime_error(
        "the namespace 'tramvel' has no function `pnorm2d_mvtnorm`.");
  return Rcpp::RObject(fun);
}

Rcpp::RObject find_qnorm() {
  SEXP fun = Rcpp::unwindProtect([]() -> SEXP {
    SEXP sym = Rf_install("qnorm");
    for (SEXP env = R_GlobalEnv; env != R_EmptyEnv; env = ENCLOS(env)) {
      SEXP value = Rf_findVarInFrame3(env, sym, TRUE);
      if (value == R_UnboundValue) continue;
      PROTECT(value);
      value = force(value);
      UNPROTECT(1);
      if (Rf_isFunction(value)) return value;
    }
    return R_NilValue;
  });
  if (fun == R_NilValue) throw std::runtime_error("could not find function \"qnorm\".");
  return Rcpp::RObject(fun);
}

void RNormalFunctions::qnorm_pair(double u, double v, double* qu, double* qv) {
  SEXPTYPE bad = NILSXP;
  SEXP qnorm = qnorm_;
  Rcpp::unwindProtect([&]() -> SEXP {
    SEXP ru = PROTECT(call1(qnorm, u));
    SEXP rv = PROTECT(call1(qnorm, v));
    *qu = first_element(ru, &bad);
    if (bad == NILSXP) *qv = first_element(rv, &bad);
    UNPROTECT(2);
    return R_NilValue;
  });
  if (bad != NILSXP) not_numeric(bad);
}

double RNormalFunctions::pnorm2d(double x, double y, double rho) {
  SEXPTYPE bad = NILSXP;
  double value = NA_REAL;
  SEXP fun = pnorm2d_;
  Rcpp::unwindProtect([&]() -> SEXP {
    SEXP call = PROTECT(Rf_lang4(fun, R_NilValue, R_NilValue, R_NilValue));
    SEXP args = CDR(call);
    SETCAR(args, Rf_ScalarReal(x));
    SETCADR(args, Rf_ScalarReal(y));
    SETCADDR(args, Rf_ScalarReal(rho));
    SET_TAG(CDDR(args), Rf_install("rho"));
    SEXP result = PROTECT(Rf_eval(call, R_GlobalEnv));
    value = first_element(result, &bad);
    UNPROTECT(2);
    return R_NilValue;
  });
  if (bad != NILSXP) not_numeric(bad);
  return value;
}

}  // namespace tramvel
