# Estimators that need no pairwise reweighting: regression on the unit
# shares (Goodman's ecological regression, constrained) and independence
# within units, plus the exact fitting of unit tables to their margins that
# every method ends with.

# Constrained ecological regression. Finds the I x J table P whose rows lie
# on the probability simplex and that minimises
#   sum_k n_k * || t_k - s_k P ||^2,
# where s_k and t_k are unit k's origin and destination shares and n_k its
# total: the unit-size-weighted least squares of destination shares on
# origin shares, with every proportion in [0, 1] and every row summing to 1.
# The problem is a small convex quadratic programme in I * J unknowns; it is
# solved by accelerated projected gradient steps (the objective is smooth,
# the feasible set a product of simplices with a cheap exact projection).
goodman_table <- function(x, y, max_steps = 20000L, tol = 1e-13) {
  n <- rowSums(x)
  s <- x / n
  t <- y / n
  G <- crossprod(s * n, s) / sum(n)
  H <- crossprod(s * n, t) / sum(n)
  I <- ncol(x)
  J <- ncol(y)
  # Step size from the largest eigenvalue of G (the gradient is 2 (G P - H)).
  L <- 2 * max(eigen(G, symmetric = TRUE, only.values = TRUE)$values)
  if (!(L > 0)) L <- 1
  P <- project_rows(matrix(colSums(y) / sum(y), I, J, byrow = TRUE))
  Z <- P
  a <- 1
  for (step in seq_len(max_steps)) {
    P_old <- P
    P <- project_rows(Z - (2 / L) * (G %*% Z - H))
    a_new <- (1 + sqrt(1 + 4 * a^2)) / 2
    Z <- P + ((a - 1) / a_new) * (P - P_old)
    a <- a_new
    if (max(abs(P - P_old)) <= tol) break
    # restart the momentum when it stops helping
    if (sum((Z - P) * (P - P_old)) < 0) {
      Z <- P
      a <- 1
    }
  }
  dimnames(P) <- list(colnames(x), colnames(y))
  P
}

# Euclidean projection of every row of `m` onto the probability simplex.
project_rows <- function(m) {
  J <- ncol(m)
  sorted <- t(apply(m, 1L, sort, decreasing = TRUE))
  if (J == 1L) sorted <- t(sorted)
  cums <- t(apply(sorted, 1L, cumsum))
  if (J == 1L) cums <- t(cums)
  k <- rep(seq_len(J), each = nrow(m))
  ok <- sorted - (cums - 1) / matrix(k, nrow(m)) > 0
  rho <- max.col(ok * matrix(k, nrow(m)), ties.method = "last")
  theta <- (cums[cbind(seq_len(nrow(m)), rho)] - 1) / rho
  out <- m - theta
  out[out < 0] <- 0
  out
}

# Per-unit tables of a common table P of row proportions: cell (i, j) of
# unit k is x[k, i] * P[i, j], so every unit's rows already sum to its
# origin counts; fit_cube() then fits the columns.
unit_cube <- function(P, x) {
  I <- ncol(x)
  J <- ncol(P)
  K <- nrow(x)
  array(as.vector(P), c(I, J, K)) * array(t(x)[, rep(seq_len(K), each = J)], c(I, J, K))
}

# Fits every unit's table in `cube` (I x J x K) to its origin counts x[k, ]
# and destination counts y[k, ] by proportional fitting, all units at once.
# The work is done on shares of each unit's total, so the result scales
# exactly with the counts, and a unit stops once its row and column sums are
# within `tol` of its shares. Units that cannot reach their margins within
# `max_passes` (a zero pattern that the margins contradict) keep their last
# table and are reported in `converged`.
fit_cube <- function(cube, x, y, tol = 1e-12, max_passes = 5000L) {
  I <- ncol(x)
  J <- ncol(y)
  K <- nrow(x)
  n <- rowSums(x)
  row_t <- t(x / n)              # I x K target shares
  col_t <- t(y / n)              # J x K
  m <- matrix(cube, I * J, K)
  m <- m / rep(pmax(colSums(m), .Machine$double.xmin), each = I * J)
  m[!is.finite(m)] <- 0
  row_of <- diag(I)[rep(seq_len(I), J), , drop = FALSE]   # (I*J) x I
  col_of <- diag(J)[rep(seq_len(J), each = I), , drop = FALSE]  # (I*J) x J
  ratio <- function(target, sums) {
    f <- target / sums
    f[!(sums > 0)] <- 0
    f
  }
  gap <- rep(Inf, K)
  active <- seq_len(K)
  passes <- 0L
  while (length(active) && passes < max_passes) {
    passes <- passes + 1L
    a <- m[, active, drop = FALSE]
    a <- a * (row_of %*% ratio(row_t[, active, drop = FALSE], crossprod(row_of, a)))
    a <- a * (col_of %*% ratio(col_t[, active, drop = FALSE], crossprod(col_of, a)))
    m[, active] <- a
    g <- colSums(abs(crossprod(row_of, a) - row_t[, active, drop = FALSE])) +
      colSums(abs(crossprod(col_of, a) - col_t[, active, drop = FALSE]))
    gap[active] <- g
    active <- active[!(g <= tol)]
  }
  list(cube = array(m * rep(n, each = I * J), c(I, J, K)),
       converged = gap <= tol, gap = gap, passes = passes)
}
