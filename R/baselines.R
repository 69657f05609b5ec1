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
# This is a convex quadratic programme in the I * J cells of P (one block
# G = S'WS per destination column), solved exactly by quadprog's dual
# active-set method. A ridge of 1e-10 of G's mean diagonal keeps the
# programme strictly convex when origin shares are collinear (an origin
# with no one in it anywhere); it does not move a well-determined solution.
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
# and destination counts y[k, ] with the package's proportional fitting
# (IPF2_cpp), unit by unit. The work is done on shares of each unit's total,
# so the result scales exactly with the counts; a unit counts as fitted when
# its row and column sums are within `tol` of its shares.
#
# A unit whose table has zeros that its margins contradict (a destination
# with people in it that, by the table, no origin present in the unit moves
# to) has no exact fit. Such a unit's table is blended with a small share of
# its independence table (positive wherever both margins are), a
# ten-thousandth first and more only if that is not enough, and fitted
# again: the blended share goes where independence puts it. Units that still
# miss their margins are reported in `converged`.
fit_cube <- function(cube, x, y, tol = 1e-12, blends = c(1e-4, 1e-2, 1e-1)) {
  I <- ncol(x)
  J <- ncol(y)
  K <- nrow(x)
  dim(cube) <- c(I, J, K)
  # Every unit is fitted on its own, so splitting the units over the
  # workers of the user's plan cannot change a result; each block carries
  # only its own units' data. On one worker (the sequential plan) all units
  # form one block.
  workers <- future::nbrOfWorkers()
  chunks <- if (workers > 1L && K >= 1000L) {
    split(seq_len(K), ceiling(seq_len(K) / ceiling(K / workers)))
  } else {
    list(seq_len(K))
  }
  blocks <- lapply(chunks, function(units) {
    whole <- length(units) == K
    list(units = units, cube = if (whole) cube else cube[, , units, drop = FALSE],
         x = x[units, , drop = FALSE], y = y[units, , drop = FALSE],
         tol = tol, blends = blends)
  })
  parts <- if (length(blocks) > 1L) {
    run_fits(blocks, fit_block,
             function(b) paste0("fitting of units ", b$units[1L], " to ",
                                b$units[length(b$units)], " to their margins"),
             "fitting of units to their margins")
  } else {
    list(fit_block(blocks[[1L]]))
  }
  out <- array(0, c(I, J, K))
  gap <- numeric(K)
  for (i in seq_along(parts)) {
    out[, , chunks[[i]]] <- parts[[i]]$cube
    gap[chunks[[i]]] <- parts[[i]]$gap
  }
  list(cube = out, converged = gap <= tol, gap = gap)
}

# Fits the units of one block (fit_cube()) one by one.
fit_block <- function(block) {
  x <- block$x
  y <- block$y
  cube <- block$cube
  tol <- block$tol
  I <- ncol(x)
  J <- ncol(y)
  K <- nrow(x)
  n <- rowSums(x)
  row_t <- x / n
  col_t <- y / n
  margin_gap <- function(t, k) {
    sum(abs(rowSums(t) - row_t[k, ])) + sum(abs(colSums(t) - col_t[k, ]))
  }
  # IPF2_cpp runs at most 1,000 passes and stops as soon as both gaps are
  # within its tolerance; a unit that still improves gets more rounds, a
  # unit that stalls (zeros its margins contradict) stops early.
  fit_one <- function(seed, k) {
    total <- sum(seed)
    seed <- if (total > 0 && is.finite(total)) seed / total else seed * 0
    seed[!is.finite(seed)] <- 0
    last <- Inf
    for (round in 1:5) {
      seed <- IPF2_cpp(seed, col_t[k, ], row_t[k, ], tol / 2)
      g <- margin_gap(seed, k)
      if (g <= tol || !(g < 0.5 * last)) break
      last <- g
    }
    attr(seed, "gap") <- g
    seed
  }
  out <- array(0, c(I, J, K))
  gap <- numeric(K)
  for (k in seq_len(K)) {
    fitted <- fit_one(cube[, , k], k)
    g <- attr(fitted, "gap")
    for (b in block$blends) {
      if (g <= tol) break
      seed <- cube[, , k]
      seed <- (1 - b) * seed / sum(seed) + b * outer(row_t[k, ], col_t[k, ])
      fitted <- fit_one(seed, k)
      g <- attr(fitted, "gap")
    }
    out[, , k] <- fitted * n[k]
    gap[k] <- g
  }
  list(cube = out, gap = gap)
}
