# Prototype estimators and helpers of the real-election study
# (inst/study/real.R), kept apart so that other studies and benchmarks can
# source them: the linear-programming peers, the fitting of unit tables to
# their margins, and the reading of the New Zealand electorates.
#
# Cubes are I x J x K arrays of counts (origin, destination, unit).

misallocated <- function(estimate, truth) {
  100 * sum(abs(estimate - truth)) / (2 * sum(truth))
}

# ---- data ------------------------------------------------------------------

# Reads one year of the real-rxc collection into a list of electorates,
# each with x (units x parties), y (units x candidates) and truth
# (parties x candidates), in the collection's option order.
read_real_year <- function(dir, year) {
  units <- utils::read.csv(file.path(dir, sprintf("nz%d-units.csv.gz", year)),
                           stringsAsFactors = FALSE)
  truth <- utils::read.csv(file.path(dir, sprintf("nz%d-truth.csv.gz", year)),
                           stringsAsFactors = FALSE)
  out <- list()
  for (d in unique(units$district)) {
    e <- tramvel:::electorate_tables(units, truth, d)
    stopifnot(isTRUE(all.equal(rowSums(e$truth), colSums(e$x), check.attributes = FALSE)),
              isTRUE(all.equal(colSums(e$truth), colSums(e$y), check.attributes = FALSE)))
    out[[paste(year, d)]] <- c(list(year = year, district = d), e)
  }
  out
}

# ---- margins ---------------------------------------------------------------

# Fits every unit's table of `cube` to its margins x[k, ] and y[k, ] with the
# package's proportional fitting, on shares (as tramvel() does); a unit with
# zeros its margins contradict is blended with a little of its independence
# table first.
fit_margins <- function(cube, x, y, tol = 1e-10) {
  I <- ncol(x); J <- ncol(y); K <- nrow(x)
  dim(cube) <- c(I, J, K)
  n <- rowSums(x)
  rs <- x / n
  cs <- y / n
  for (k in seq_len(K)) {
    s <- cube[, , k]
    s <- if (sum(s) > 0) s / sum(s) else outer(rs[k, ], cs[k, ])
    for (b in c(0, 1e-4, 1e-2, 1e-1)) {
      seed <- (1 - b) * s + b * outer(rs[k, ], cs[k, ])
      f <- IPF2_cpp(seed, cs[k, ], rs[k, ], tol)
      gap <- sum(abs(rowSums(f) - rs[k, ])) + sum(abs(colSums(f) - cs[k, ]))
      if (gap <= 1e-6) break
    }
    cube[, , k] <- f * n[k]
  }
  cube
}

# Per-unit tables x[k, i] * P[i, j] of a table P of row proportions.
unit_tables <- function(P, x) {
  I <- ncol(x); J <- ncol(P); K <- nrow(x)
  array(as.vector(P), c(I, J, K)) *
    array(t(x)[, rep(seq_len(K), each = J)], c(I, J, K))
}

row_props <- function(tab) {
  r <- rowSums(tab)
  P <- tab / ifelse(r > 0, r, 1)
  P[r == 0, ] <- 1 / ncol(tab)
  P
}

overall <- function(cube) rowSums(cube, dims = 2L)

# ---- linear-programming peers ----------------------------------------------

# LP under homogeneity: one table P of row proportions (rows sum to 1, cells
# >= 0) minimising sum_k sum_j |y_kj - sum_i x_ki p_ij|. Variables: the
# I * J cells of P (column-major), then e+ and e- (K * J each) with
#   sum_i x_ki p_ij + e+_kj - e-_kj = y_kj.
# `solver`: "glpk" (Rglpk) or "lpsolve" (lpSolve), both fed sparse triplets.
lp_homogeneous <- function(x, y, solver = c("glpk", "lpsolve")) {
  solver <- match.arg(solver)
  I <- ncol(x); J <- ncol(y); K <- nrow(x)
  nP <- I * J
  nE <- K * J
  # fit rows: index (k, j) -> (j - 1) * K + k
  ri <- integer(); ci <- integer(); v <- numeric()
  for (j in seq_len(J)) {
    for (i in seq_len(I)) {
      ri <- c(ri, (j - 1L) * K + seq_len(K))
      ci <- c(ci, rep((j - 1L) * I + i, K))
      v <- c(v, x[, i])
    }
  }
  e <- seq_len(nE)
  ri <- c(ri, e, e)
  ci <- c(ci, nP + e, nP + nE + e)
  v <- c(v, rep(1, nE), rep(-1, nE))
  # row sums of P
  for (i in seq_len(I)) {
    ri <- c(ri, rep(nE + i, J))
    ci <- c(ci, (seq_len(J) - 1L) * I + i)
    v <- c(v, rep(1, J))
  }
  nrow_c <- nE + I
  nvar <- nP + 2L * nE
  obj <- c(rep(0, nP), rep(1, 2L * nE))
  rhs <- c(as.vector(y), rep(1, I))
  sol <- if (solver == "glpk") {
    A <- slam::simple_triplet_matrix(ri, ci, v, nrow_c, nvar)
    Rglpk::Rglpk_solve_LP(obj, A, rep("==", nrow_c), rhs)$solution
  } else {
    lpSolve::lp("min", obj, , rep("=", nrow_c), rhs,
                dense.const = cbind(ri, ci, v))$solution
  }
  P <- matrix(pmax(sol[seq_len(nP)], 0), I, J)
  P <- row_props(P)
  dimnames(P) <- list(colnames(x), colnames(y))
  P
}

# The unit step: for each unit, the table that meets the unit's margins and
# is nearest in L1 to its target table T_k = x_k * P (T_k's rows already sum
# to x_k). Variables per unit: N (I * J, >= 0), d+ and d- (>= 0) with
#   N - d+ + d- = T_k,  row sums of N = x_k,  column sums of N = y_k,
# minimising sum(d+ + d-). The constraint matrix is the same for every unit,
# so it is built once. Solved unit by unit with lpSolve, or all units as
# one block-diagonal programme with GLPK.
unit_lp_matrix <- function(I, J) {
  nC <- I * J
  ri <- c(seq_len(nC), seq_len(nC), seq_len(nC))
  ci <- c(seq_len(nC), nC + seq_len(nC), 2L * nC + seq_len(nC))
  v <- c(rep(1, nC), rep(-1, nC), rep(1, nC))
  cell_i <- rep(seq_len(I), J)
  cell_j <- rep(seq_len(J), each = I)
  ri <- c(ri, nC + cell_i, nC + I + cell_j)
  ci <- c(ci, seq_len(nC), seq_len(nC))
  v <- c(v, rep(1, 2L * nC))
  list(ri = ri, ci = ci, v = v, nrow = nC + I + J, nvar = 3L * nC)
}

unit_lp <- function(P, x, y, solver = c("lpsolve", "glpk"), M = NULL) {
  solver <- match.arg(solver)
  I <- ncol(x); J <- ncol(y); K <- nrow(x)
  nC <- I * J
  if (is.null(M)) M <- unit_lp_matrix(I, J)
  target <- unit_tables(P, x)
  out <- array(0, c(I, J, K))
  obj <- c(rep(0, nC), rep(1, 2L * nC))
  if (solver == "lpsolve") {
    dc <- cbind(M$ri, M$ci, M$v)
    dirs <- rep("=", M$nrow)
    for (k in seq_len(K)) {
      rhs <- c(as.vector(target[, , k]), x[k, ], y[k, ])
      s <- lpSolve::lp("min", obj, , dirs, rhs, dense.const = dc)$solution
      out[, , k] <- s[seq_len(nC)]
    }
  } else {
    # one block-diagonal programme
    off_r <- rep((seq_len(K) - 1L) * M$nrow, each = length(M$ri))
    off_c <- rep((seq_len(K) - 1L) * M$nvar, each = length(M$ri))
    A <- slam::simple_triplet_matrix(rep(M$ri, K) + off_r, rep(M$ci, K) + off_c,
                                     rep(M$v, K), K * M$nrow, K * M$nvar)
    rhs <- as.vector(rbind(matrix(target, nC, K), t(x), t(y)))
    s <- Rglpk::Rglpk_solve_LP(rep(obj, K), A, rep("==", K * M$nrow), rhs)$solution
    out[] <- matrix(s, M$nvar, K)[seq_len(nC), ]
  }
  pmax(out, 0)
}

# Two-step unit LP from a given table P (by default LP under homogeneity).
lp_two_step <- function(x, y, P = lp_homogeneous(x, y), solver = "lpsolve") {
  unit_lp(P, x, y, solver)
}

# Iterated unit LP: P from the sum of the unit tables, unit step again, until
# no proportion moves by more than `tol` (at most `max_iter` steps).
lp_iterated <- function(x, y, P = lp_homogeneous(x, y), solver = "lpsolve",
                        tol = 1e-6, max_iter = 100L) {
  M <- unit_lp_matrix(ncol(x), ncol(y))
  cube <- unit_lp(P, x, y, solver, M)
  for (it in seq_len(max_iter)) {
    P_new <- row_props(overall(cube))
    moved <- max(abs(P_new - P))
    P <- P_new
    if (moved < tol) break
    cube <- unit_lp(P, x, y, solver, M)
  }
  attr(cube, "iter") <- it
  cube
}
