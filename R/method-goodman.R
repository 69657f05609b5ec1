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
goodman_zero <- 1e-12

goodman_table <- function(x, y) {
  announce_goodman(ncol(x), ncol(y))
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
  # A cell held at 0 by its bound comes back as rounding noise of about
  # 1e-18, positive or not depending on the last bits of the data (and so
  # on the unit the counts are given in). The final fitting would read such
  # a cell as a path open to people and send a unit's surplus through it, so
  # cells below `goodman_zero` are set to 0: every cell is then either
  # clearly open or closed, whatever the scale of the counts.
  P <- matrix(sol$solution, I, J)
  P[P < goodman_zero] <- 0
  P <- P / rowSums(P)
  dimnames(P) <- list(colnames(x), colnames(y))
  P
}

# The programme's time grows with the cube of its I * J cells (a dense
# matrix of the cells, and up to one active-set step per cell), and quadprog
# cannot be interrupted. About 1e-8 seconds per cell cubed was measured on
# a 2-core machine (600 x 2 categories: 7 to 17 s). Above `goodman_announce`
# cells a message gives the expected time before the solver starts; above
# `goodman_max_cells` (about ten minutes, and two matrices of 128 MB) the
# programme is refused.
goodman_seconds_per_cell3 <- 1e-8
goodman_announce <- 1000
goodman_max_cells <- 4000

announce_goodman <- function(I, J) {
  cells <- I * J
  if (cells <= goodman_announce) return(invisible())
  seconds <- goodman_seconds_per_cell3 * cells^3
  time <- if (seconds < 120) {
    paste(format_num(signif(seconds, 2)), "seconds")
  } else {
    paste(format_num(signif(seconds / 60, 2)), "minutes")
  }
  what <- paste0("Regression on ", format_num(I), " x ", format_num(J),
                 " categories solves one quadratic programme in ",
                 format_num(cells), " cells, whose time grows with the cube of ",
                 "the cells")
  if (cells > goodman_max_cells) {
    stop(what, ": roughly ", time, ", and it cannot be interrupted. It ",
         "takes at most ", format_num(goodman_max_cells), " cells: merge small ",
         "categories into one (the other methods are slow at this size too).",
         call. = FALSE)
  }
  message(what, ": expect roughly ", time, " (it cannot be interrupted).")
  invisible()
}

fit_goodman <- function(x, y, options) {
  P <- goodman_table(x, y)
  # (the regression's garbage, some K x I matrices, is let go before the
  # cube is made)
  collect_before_fit(x, y)
  list(cube = spread_table(P, x))
}

register_method(
  "goodman", fit = fit_goodman,
  # constants of confint()'s calibrated intervals (inst/study/intervals.R)
  interval = c(full = 3.01, cheap = 3.57),
  describe = function(options, x, y) {
    "regression on the unit shares (goodman), fitted to every unit's margins"
  }
)
