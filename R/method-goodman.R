# Method "goodman": regression on the unit shares (Goodman's ecological
# regression), constrained so that every proportion lies in [0, 1] and
# every row sums to 1. Every unit's table is the common table spread over
# the unit's origin counts; the final fitting then meets its destinations.

# Finds the I x J table P whose rows lie on the probability simplex and that
# minimises
#   sum_k n_k * || t_k - s_k P ||^2,
# where s_k and t_k are unit k's origin and destination shares and n_k its
# total: the unit-size-weighted least squares of destination shares on
# origin shares. This is a convex quadratic programme in the I * J cells of
# P (one block G = S'WS per destination column), solved exactly by
# quadprog's dual active-set method. A ridge of 1e-10 of G's mean diagonal
# keeps the programme strictly convex when origin shares are collinear (an
# origin with no one in it anywhere); it does not move a well-determined
# solution.
goodman_table <- function(x, y) {
  n <- rowSums(x)
  s <- x / n
  t <- y / n
  I <- ncol(x)
  J <- ncol(y)
  G <- crossprod(s * n, s) / sum(n)
  H <- crossprod(s * n, t) / sum(n)
  G <- G + diag(1e-10 * mean(diag(G)) + 1e-300, I)
  D <- kronecker(diag(J), G)
  # equalities: every row of P sums to 1; inequalities: every cell >= 0
  A <- cbind(kronecker(matrix(1, J, 1), diag(I)), diag(I * J))
  sol <- quadprog::solve.QP(Dmat = D, dvec = as.vector(H), Amat = A,
                            bvec = c(rep(1, I), rep(0, I * J)), meq = I)
  P <- matrix(pmax(sol$solution, 0), I, J)
  P <- P / rowSums(P)
  dimnames(P) <- list(colnames(x), colnames(y))
  P
}

fit_goodman <- function(x, y, options) {
  list(cube = spread_table(goodman_table(x, y), x))
}

register_method(
  "goodman", fit = fit_goodman,
  # constants of confint()'s calibrated intervals (inst/study/intervals.R)
  interval = c(full = 3.01, cheap = 3.57),
  describe = function(options, x, y) {
    "regression on the unit shares (goodman), fitted to every unit's margins"
  }
)
