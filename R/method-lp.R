# Method "lp": the linear-programming family. Three variants share two
# linear programmes, both solved with lpSolve:
#   * the homogeneity programme: one table P of row proportions (rows sum
#     to 1, cells >= 0) minimising sum_k sum_j |y_kj - sum_i x_ki p_ij|,
#     the least absolute deviations of the units' destination counts from
#     what P predicts from their origin counts;
#   * the unit step: for every unit k, the table N_k >= 0 that meets the
#     unit's margins (row sums x_k, column sums y_k) and is nearest in L1 to
#     the target T_k = diag(x_k) P.
# "homogeneous" spreads P over every unit; "two_step" runs the unit step
# once from the homogeneity table; "iterated" then recomputes P as the row
# proportions of the sum of the unit tables and runs the unit step again.
#
# Linear programmes often have many optimal solutions, and which vertex the
# solver returns depends on the order of the variables. So that a result
# depends only on the data, not on how they are ordered, the programmes see
# the categories and the units in one canonical order: origins and
# destinations by decreasing total (ties by position), units by their counts
# in that order. Units in different orders, or categories in a different
# order with distinct totals, give the same estimate. (The fitter already
# hands every method the data in the package's canonical order,
# R/canonical.R, which sorts the same way and breaks ties by the counts, so
# this order is then the identity; it is kept for direct calls of the
# method.) The homogeneity
# programme sees the counts divided by the mean unit total, the unit step
# every unit's counts as shares of its total, so that multiplying all counts
# by a constant multiplies the estimate by it.
#
# Both programmes are degenerate: many tables reach the least deviation
# (which row gives up the people a short column needs is mostly free), and
# the vertex the solver returns turns on the last bits of its input. So
# the programmes see the counts in the form scale_free_counts() gives
# (R/grid.R), the same to the bit at any scale, and every table they are
# given is rounded to the same grid.

lp_options <- list(variant = "iterated", passes = 10L)

# The iterated variant stops before `passes` unit steps when no proportion of
# P moves by more than this between two steps.
lp_settled <- 1e-9

# The most unit steps `passes` may ask for: in the study the error fell over
# the first 5 to 15 passes and then drifted, and every pass solves one
# programme per unit.
lp_max_passes <- 1000L

check_lp <- function(options, x, y) {
  options$variant <- check_choice(options$variant, c("iterated", "two_step", "homogeneous"), "variant")
  passes <- check_number(options$passes, "passes", min = 1, max = lp_max_passes,
                         whole = TRUE,
                         what = paste0("a whole number of passes from 1 to ",
                                       format_num(lp_max_passes), " (in the study ",
                                       "the error stopped falling after 5 to 15; ",
                                       "more only take time)"))
  options$passes <- as.integer(passes)
  options
}

# The homogeneity programme on counts `x` (K x I) and `y` (K x J). Variables:
# the I * J cells of P (column-major), then e+ and e- (K * J each, index
# (j - 1) * K + k), with
#   sum_i x_ki p_ij + e+_kj - e-_kj = y_kj   (K * J rows)
#   sum_j p_ij = 1                            (I rows)
# minimising sum(e+ + e-). Returns P (I x J).
lp_homogeneity_table <- function(x, y) {
  I <- ncol(x)
  J <- ncol(y)
  K <- nrow(x)
  nP <- I * J
  nE <- K * J
  cell_i <- rep(seq_len(I), J)
  cell_j <- rep(seq_len(J), each = I)
  fit_rows <- rep((cell_j - 1L) * K, each = K) + seq_len(K)
  fit_cols <- rep(seq_len(nP), each = K)
  fit_vals <- as.vector(x[, cell_i, drop = FALSE])
  e <- seq_len(nE)
  const <- cbind(c(fit_rows, e, e, nE + cell_i),
                 c(fit_cols, nP + e, nP + nE + e, seq_len(nP)),
                 c(fit_vals, rep(1, nE), rep(-1, nE), rep(1, nP)))
  sol <- lp_solve(c(rep(0, nP), rep(1, 2L * nE)), const, nE + I,
                  c(as.vector(y), rep(1, I)), "homogeneity programme")
  P <- matrix(pmax(sol[seq_len(nP)], 0), I, J)
  P / rowSums(P)
}

# lpSolve::lp() on a minimisation with equality rows only, given as triplets
# (row, column, value); stops unless the solver reports an optimum.
lp_solve <- function(objective, const, rows, rhs, what) {
  out <- lpSolve::lp("min", objective, , rep("=", rows), rhs, dense.const = const)
  if (out$status != 0L) {
    stop("lpSolve found no optimum of the ", what, " (status ", out$status, ").",
         call. = FALSE)
  }
  out$solution
}

# The constraints of the unit step, the same for every unit. Variables: N
# (I * J, column-major), then d+ and d- (I * J each), with
#   N - d+ + d- = T   (I * J rows)
#   row sums of N = x_k, column sums of N = y_k   (I + J rows)
# minimising sum(d+ + d-). One of the margin rows is implied by the others
# (both margins add up to the unit's total); lpSolve copes with that.
lp_unit_constraints <- function(I, J) {
  nC <- I * J
  cells <- seq_len(nC)
  cell_i <- rep(seq_len(I), J)
  cell_j <- rep(seq_len(J), each = I)
  const <- cbind(c(cells, cells, cells, nC + cell_i, nC + I + cell_j),
                 c(cells, nC + cells, 2L * nC + cells, cells, cells),
                 c(rep(1, nC), rep(-1, nC), rep(1, nC), rep(1, 2L * nC)))
  # sorted by row, as lpSolve::lp() would sort it on every call
  const[order(const[, 1L], const[, 2L]), , drop = FALSE]
}

# The unit step for a block of units: `s` and `t` are the units' origin and
# destination shares (rows sum to 1), P the common table. Returns the
# units' tables as shares of their totals (I x J x K). A unit whose target
# already meets its destination shares is its own nearest table.
lp_unit_block <- function(block) {
  s <- block$s
  t <- block$t
  P <- block$P
  I <- ncol(s)
  J <- ncol(t)
  nC <- I * J
  const <- lp_unit_constraints(I, J)
  objective <- c(rep(0, nC), rep(1, 2L * nC))
  out <- array(0, c(I, J, nrow(s)))
  for (k in seq_len(nrow(s))) {
    target <- on_grid(s[k, ] * P)
    if (max(abs(colSums(target) - t[k, ])) <= 1e-15) {
      out[, , k] <- target
      next
    }
    sol <- lp_solve(objective, const, nC + I + J,
                    c(as.vector(target), s[k, ], t[k, ]), "unit step")
    out[, , k] <- pmax(sol[seq_len(nC)], 0)
  }
  out
}

# The unit step for every unit. Every unit's programme is solved on its own,
# so splitting the units into blocks over the workers of the user's plan
# cannot change a result; on one worker all units form one block.
lp_unit_step <- function(P, s, t) {
  K <- nrow(s)
  chunks <- unit_chunks(K)
  blocks <- lapply(chunks, function(units) {
    list(units = units, s = s[units, , drop = FALSE], t = t[units, , drop = FALSE], P = P)
  })
  if (length(blocks) == 1L) return(lp_unit_block(blocks[[1L]]))
  parts <- run_fits(blocks, lp_unit_block,
                    function(b) paste0("unit step of units ", b$units[1L], " to ",
                                       b$units[length(b$units)]),
                    "unit steps of the linear programme")
  out <- array(0, c(ncol(s), ncol(t), K))
  for (i in seq_along(parts)) out[, , chunks[[i]]] <- parts[[i]]
  out
}

fit_lp <- function(x, y, options) {
  I <- ncol(x)
  J <- ncol(y)
  K <- nrow(x)
  # the canonical order (see the top of this file)
  rows <- order(-colSums(x), seq_len(I))
  cols <- order(-colSums(y), seq_len(J))
  xo <- x[, rows, drop = FALSE]
  yo <- y[, cols, drop = FALSE]
  units <- do.call(order, c(unname(as.data.frame(cbind(xo, yo))), list(seq_len(K))))
  xo <- unname(xo[units, , drop = FALSE])
  yo <- unname(yo[units, , drop = FALSE])
  n <- rowSums(xo)
  scale <- mean(n)
  free <- scale_free_counts(xo, yo, scale)
  P <- grid_table(lp_homogeneity_table(free$x, free$y))
  variant <- options$variant
  steps <- 0L
  if (variant == "homogeneous") {
    cube <- spread_table(P, xo)
  } else {
    s <- free$shares_x
    t <- free$shares_y
    passes <- if (variant == "two_step") 1L else options$passes
    repeat {
      shares <- lp_unit_step(P, s, t)
      steps <- steps + 1L
      if (steps >= passes) break
      total <- rowSums(shares * rep(n, each = I * J), dims = 2L)
      mass <- rowSums(total)
      # an origin with no one in it keeps its row (it moves no one)
      P_new <- P
      P_new[mass > 0, ] <- grid_table(total[mass > 0, , drop = FALSE] / mass[mass > 0])
      moved <- max(abs(P_new - P))
      P <- P_new
      if (moved < lp_settled) break
    }
    cube <- shares * rep(n, each = I * J)
  }
  # back to the order of the input
  cube <- cube[order(rows), order(cols), order(units), drop = FALSE]
  P <- P[order(rows), order(cols), drop = FALSE]
  dimnames(P) <- list(colnames(x), colnames(y))
  out <- list(cube = cube, table = P)
  if (variant == "iterated") {
    out$iter <- steps
    out$iter_cap <- options$passes
  }
  out
}

describe_lp <- function(options, x, y) {
  switch(options$variant,
    homogeneous = "linear programming (lp) under homogeneity: one table, least absolute deviations",
    two_step = "linear programming (lp), two-step: every unit's table nearest in L1 to the homogeneity table",
    iterated = paste0("linear programming (lp), iterated: unit tables nearest in L1 to a table ",
                      "recomputed from their sum, at most ", options$passes,
                      if (options$passes == 1L) " pass" else " passes")
  )
}

register_method("lp", fit = fit_lp, options = lp_options, check = check_lp,
                describe = describe_lp)
