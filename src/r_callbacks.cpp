// Lookups and evaluation of the R callbacks. Everything that can raise an R
// error (forcing a lazy binding, evaluating a call, a warning turned into an
// error) runs inside Rcpp::unwindProtect: the R error then unwinds the C++
// stack as an exception, every working array is freed, and the wrapper
// resumes the very same R error for the caller. No C++ exception is thrown
// while R's own frames sit in between; type errors are flagged and thrown
// afterwards.
#include "r_callbacks.h"

#include <Rmath.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "mvtnorm_api.h"

namespace tramvel {

namespace {

// Forces a lazily loaded binding; must run under unwind protection.
[[maybe_unused]] SEXP force(SEXP value) {
  if (TYPEOF(value) == PROMSXP) return Rf_eval(value, R_GlobalEnv);
  return value;
}

// The value bound to `sym` in the frame of `env` itself (forced when it is a
// lazy binding), or R_UnboundValue. R 4.5 offers this through its public
// interface; older releases only through the frame lookup they export.
SEXP frame_value(SEXP env, SEXP sym) {
#if R_VERSION >= R_Version(4, 5, 0)
  if (!R_existsVarInFrame(env, sym)) return R_UnboundValue;
  return R_getVar(sym, env, FALSE);
#else
  return force(Rf_findVarInFrame3(env, sym, TRUE));
#endif
}

SEXP parent_env(SEXP env) {
#if R_VERSION >= R_Version(4, 5, 0)
  return R_ParentEnv(env);
#else
  return ENCLOS(env);
#endif
}

// Whether `fun` has been marked for debugging (debug() or debugonce()).
// R 4.5 reaches the flag through base::isdebugged(), which sees debug().
bool is_debugged(SEXP fun) {
#if R_VERSION >= R_Version(4, 5, 0)
  SEXP call = PROTECT(Rf_lang2(Rf_install("isdebugged"), fun));
  SEXP res = Rf_eval(call, R_BaseEnv);
  UNPROTECT(1);
  return TYPEOF(res) == LGLSXP && XLENGTH(res) == 1 && LOGICAL(res)[0] == TRUE;
#else
  return RDEBUG(fun) || RSTEP(fun);
#endif
}

// No type problem so far (every SEXPTYPE, NULL's included, is >= 0).
constexpr int kConvertible = -1;

// First element of a callback's result as a double. Must run under unwind
// protection (it may warn). Leaves `bad_type` set, and returns NA, when the
// result is not a vector that converts to double.
double first_element(SEXP result, int* bad_type) {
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

[[noreturn]] void not_numeric(int type) {
  throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                             Rf_type2char(static_cast<SEXPTYPE>(type)),
                             Rf_type2char(REALSXP));
}

// Evaluates fun(value) in the global environment; under unwind protection.
SEXP call1(SEXP fun, double value) {
  SEXP call = PROTECT(Rf_lang2(fun, R_NilValue));
  SETCADR(call, Rf_ScalarReal(value));
  SEXP result = Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
  return result;
}

// The callback as R would compute it: one R call, first element.
double r_qnorm(SEXP fun, double p, int* bad) {
  double value = NA_REAL;
  Rcpp::unwindProtect([&]() -> SEXP {
    SEXP result = PROTECT(call1(fun, p));
    value = first_element(result, bad);
    UNPROTECT(1);
    return R_NilValue;
  });
  return value;
}

// True when the native path is allowed: options(tramvel.native) is not
// FALSE.
bool native_enabled() {
  // Installing the option's symbol may allocate: under unwind protection.
  SEXP opt = Rcpp::unwindProtect(
      []() -> SEXP { return Rf_GetOption1(Rf_install("tramvel.native")); });
  if (opt == R_NilValue) return true;
  return !(TYPEOF(opt) == LGLSXP && XLENGTH(opt) == 1 && LOGICAL(opt)[0] == FALSE);
}

// Whether `fun` is the stock object saved under `name` when the namespace
// loaded, and is not being debugged.
bool is_stock(SEXP fun, const char* name) {
  SEXP stock = Rcpp::unwindProtect([name]() -> SEXP {
    SEXP ns_name = PROTECT(Rf_mkString("tramvel"));
    SEXP ns = PROTECT(R_FindNamespace(ns_name));
    SEXP state = frame_value(ns, Rf_install(".stock_callbacks"));
    SEXP value = R_NilValue;
    if (TYPEOF(state) == ENVSXP) value = frame_value(state, Rf_install(name));
    UNPROTECT(2);
    return value;
  });
  if (fun != stock || TYPEOF(fun) != CLOSXP) return false;
  SEXP debugged = Rcpp::unwindProtect([fun]() -> SEXP {
    return Rf_ScalarLogical(is_debugged(fun));
  });
  return LOGICAL(debugged)[0] == FALSE;
}

// Inside (0, 1) stats::qnorm returns qnorm5(p, 0, 1, TRUE, FALSE) with no
// warning; elsewhere R's own call decides (and warns where it warns).
inline bool qnorm_native_domain(double p) { return p > 0.0 && p < 1.0; }

double native_qnorm(double p) { return Rf_qnorm5(p, 0.0, 1.0, 1, 0); }

// pnorm2d_mvtnorm(x, y, rho) for finite x and y and a correlation that is a
// number: the clamp of rho into [-1, 1], then pmvnorm's call of mvtdst.
inline bool pnorm2d_native_domain(double x, double y, double rho) {
  return std::isfinite(x) && std::isfinite(y) && !std::isnan(rho);
}

double native_pnorm2d(double x, double y, double rho) {
  return mvtnorm_bvn_lower(x, y, rho);
}

}  // namespace

Rcpp::RObject find_pnorm2d_mvtnorm() {
  SEXP fun = Rcpp::unwindProtect([]() -> SEXP {
    SEXP name = PROTECT(Rf_mkString("tramvel"));
    SEXP ns = PROTECT(R_FindNamespace(name));
    SEXP value = frame_value(ns, Rf_install("pnorm2d_mvtnorm"));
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
    for (SEXP env = R_GlobalEnv; env != R_EmptyEnv; env = parent_env(env)) {
      SEXP value = frame_value(env, sym);
      if (value == R_UnboundValue) continue;
      if (Rf_isFunction(value)) return value;
    }
    return R_NilValue;
  });
  if (fun == R_NilValue) throw std::runtime_error("could not find function \"qnorm\".");
  return Rcpp::RObject(fun);
}

NormalCallbacks::NormalCallbacks(SEXP qnorm, SEXP pnorm2d)
    : qnorm_(qnorm), pnorm2d_(pnorm2d) {
  if (native_enabled()) {
    native_qnorm_ = is_stock(qnorm, "qnorm");
    native_pnorm2d_ = pnorm2d != R_NilValue && is_stock(pnorm2d, "pnorm2d_mvtnorm");
  }
}

void NormalCallbacks::qnorm_pair(double u, double v, double* qu, double* qv) {
  const bool native_u = native_qnorm_ && qnorm_native_domain(u);
  const bool native_v = native_qnorm_ && qnorm_native_domain(v);
  if (native_u && native_v) {
    *qu = native_qnorm(u);
    *qv = native_qnorm(v);
    return;
  }
  int bad = kConvertible;
  if (native_u || native_v) {
    // Only one call goes to R, so its warnings come in the same order.
    *qu = native_u ? native_qnorm(u) : r_qnorm(qnorm_, u, &bad);
    if (bad == kConvertible) *qv = native_v ? native_qnorm(v) : r_qnorm(qnorm_, v, &bad);
    if (bad != kConvertible) not_numeric(bad);
    return;
  }
  SEXP qnorm = qnorm_;
  Rcpp::unwindProtect([&]() -> SEXP {
    SEXP ru = PROTECT(call1(qnorm, u));
    SEXP rv = PROTECT(call1(qnorm, v));
    *qu = first_element(ru, &bad);
    if (bad == kConvertible) *qv = first_element(rv, &bad);
    UNPROTECT(2);
    return R_NilValue;
  });
  if (bad != kConvertible) not_numeric(bad);
}

double NormalCallbacks::pnorm2d(double x, double y, double rho) {
  if (native_pnorm2d_ && pnorm2d_native_domain(x, y, rho))
    return native_pnorm2d(x, y, rho);
  int bad = kConvertible;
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
  if (bad != kConvertible) not_numeric(bad);
  return value;
}

}  // namespace tramvel
