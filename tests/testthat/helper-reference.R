# Plain-R reference implementations of tramvel's numerical routines.
#
# These functions are a literal reading of the documented algorithms of the
# package's native routines (IPF_cpp, IPF2_cpp, reweighting_pjk_cpp and
# reweighting_pjk_Yule_cpp). They exist only so that the test suite can check
# the compiled code against an independent implementation, bit for bit.
#
# Because the goal is agreement to the last bit, the code below deliberately
# avoids R's vectorised reductions: sum(), rowSums(), colSums(), mean() and
# crossprod() accumulate in long double or in their own order. Every sum is
# an explicit loop that starts at 0 and adds in ascending index order in
# double precision, and every product or quotient is grouped exactly as the
# documented algorithm states it. Comparisons against a tolerance or a limit
# are strict "greater than" tests that a NaN never passes (see `.ref_gt()`).
#
# Indices inside the loops are 0-based, as in the native code; `.ref_cell()`
# turns (i, j, k) into the 1-based position of the column-major cube.

# ---------------------------------------------------------------------------
# Small helpers
# ---------------------------------------------------------------------------

# Largest finite double: a value counts as infinite when its absolute value
# exceeds it.
.ref_double_max <- 1.7976931348623157e308

# Strict a > b that is FALSE whenever either side is NaN or NA, as the
# native code's IEEE comparison is.
.ref_gt <- function(a, b) isTRUE(a > b)

# IEEE "unequal" that is TRUE for a NaN operand (NaN != 0 holds in C++, while
# R would give NA).
.ref_ne <- function(a, b) is.na(a) || is.na(b) || a != b

# IEEE "equal": FALSE for a NaN operand.
.ref_eq <- function(a, b) isTRUE(a == b)

# Infinite in the documented sense: absolute value above the largest double.
.ref_is_inf <- function(x) .ref_gt(abs(x), .ref_double_max)

# Not finite: NaN/NA or infinite.
.ref_not_finite <- function(x) is.na(x) || .ref_is_inf(x)

# Scale factor of a line with current sum s and target t: t / s unless the
# sum is 0 or not a number, in which case 0 (and the target is not read).
.ref_scale_factor <- function(s, targets, index) {
  if (is.na(s) || s == 0) {
    return(0)
  }
  targets[index] / s
}

# First element of a callback result, after conversion to a numeric vector.
# Only logical, integer, double, complex and raw results can be converted;
# an empty result gives a warning and NA stands in for the missing element.
.ref_first_numeric <- function(res) {
  if (!(typeof(res) %in% c("logical", "integer", "double", "complex", "raw"))) {
    stop("callback result cannot be converted to a numeric vector: ",
         typeof(res))
  }
  res <- if (is.complex(res)) suppressWarnings(as.double(Re(res))) else as.double(res)
  if (length(res) == 0L) {
    warning("subscript out of bounds (index 0 >= vector size 0)")
    return(NA_real_)
  }
  res[1L]
}

# ---------------------------------------------------------------------------
# Proportional fitting (IPF_cpp and IPF2_cpp)
# ---------------------------------------------------------------------------

# Copy of the seed as a double matrix that keeps every attribute (dim,
# dimnames and any other), as the native routines return it.
.ref_fit_copy <- function(seed) {
  if (!is.matrix(seed)) {
    stop("Not a matrix.")
  }
  out <- seed
  storage.mode(out) <- "double"
  out
}

# One pass of proportional fitting on the column-major data `w` of an
# nr x nc table: a row step into the scratch table, then a column step back
# into the working table. Returns the new working data.
.ref_fit_pass <- function(w, nr, nc, col_targets, row_targets) {
  scratch <- numeric(nr * nc)
  # Row step: rows ascending, each row's sum over columns ascending.
  for (i in seq_len(nr) - 1L) {
    s <- 0
    for (j in seq_len(nc) - 1L) s <- s + w[1L + i + nr * j]
    f <- .ref_scale_factor(s, row_targets, i + 1L)
    for (j in seq_len(nc) - 1L) scratch[1L + i + nr * j] <- w[1L + i + nr * j] * f
  }
  # Column step: columns ascending, each column's sum over rows ascending.
  for (j in seq_len(nc) - 1L) {
    s <- 0
    for (i in seq_len(nr) - 1L) s <- s + scratch[1L + i + nr * j]
    g <- .ref_scale_factor(s, col_targets, j + 1L)
    for (i in seq_len(nr) - 1L) w[1L + i + nr * j] <- scratch[1L + i + nr * j] * g
  }
  w
}

# Largest absolute cell difference between two tables (rows outer, columns
# inner); a NaN difference never raises it, so the result is never NaN.
.ref_fit_change <- function(a, b, nr, nc) {
  m <- 0
  for (i in seq_len(nr) - 1L) {
    for (j in seq_len(nc) - 1L) {
      d <- abs(a[1L + i + nr * j] - b[1L + i + nr * j])
      if (.ref_gt(d, m)) m <- d
    }
  }
  m
}

# Margin gap of a table: the column gap when it exceeds the row gap, else the
# row gap. Each gap is the ascending sum of |target - line sum|. The row gap
# is computed before the column gap.
.ref_margin_gap <- function(w, nr, nc, col_targets, row_targets) {
  row_gap <- 0
  for (i in seq_len(nr) - 1L) {
    s <- 0
    for (j in seq_len(nc) - 1L) s <- s + w[1L + i + nr * j]
    row_gap <- row_gap + abs(row_targets[i + 1L] - s)
  }
  col_gap <- 0
  for (j in seq_len(nc) - 1L) {
    s <- 0
    for (i in seq_len(nr) - 1L) s <- s + w[1L + i + nr * j]
    col_gap <- col_gap + abs(col_targets[j + 1L] - s)
  }
  if (.ref_gt(col_gap, row_gap)) col_gap else row_gap
}

# Literal reading of the documented IPF_cpp: passes until no cell moves by
# more than `tol` (strictly), then a closing rescale of rows and of columns in
# place, with every non-finite cell set to 0 right after its multiplication.
#
# The documented routine has no pass limit; `max_passes` (total passes,
# the first one included) only keeps a test from hanging: exceeding it is an
# error, never a silent stop, so a result of this function is always the
# result of the unlimited algorithm.
ref_ipf <- function(seed, col_targets, row_targets, tol, max_passes = Inf) {
  out <- .ref_fit_copy(seed)
  col_targets <- as.double(col_targets)
  row_targets <- as.double(row_targets)
  tol <- as.double(tol)
  nr <- nrow(out)
  nc <- ncol(out)
  seed_data <- as.vector(out)
  w <- seed_data

  # First pass, measured against the seed itself.
  w <- .ref_fit_pass(w, nr, nc, col_targets, row_targets)
  passes <- 1
  change <- .ref_fit_change(w, seed_data, nr, nc)

  # Further passes, each measured against the table before it.
  while (.ref_gt(change, tol)) {
    if (passes >= max_passes) {
      stop("ref_ipf: no convergence within ", max_passes, " passes")
    }
    previous <- w
    w <- .ref_fit_pass(w, nr, nc, col_targets, row_targets)
    passes <- passes + 1
    change <- .ref_fit_change(w, previous, nr, nc)
  }

  # Closing rescale of rows, in place: the row sum is taken first, then each
  # cell is multiplied and cleaned up at once.
  for (i in seq_len(nr) - 1L) {
    s <- 0
    for (j in seq_len(nc) - 1L) s <- s + w[1L + i + nr * j]
    f <- .ref_scale_factor(s, row_targets, i + 1L)
    for (j in seq_len(nc) - 1L) {
      v <- w[1L + i + nr * j] * f
      if (.ref_not_finite(v)) v <- 0
      w[1L + i + nr * j] <- v
    }
  }
  # Closing rescale of columns, on the row-rescaled table.
  for (j in seq_len(nc) - 1L) {
    s <- 0
    for (i in seq_len(nr) - 1L) s <- s + w[1L + i + nr * j]
    g <- .ref_scale_factor(s, col_targets, j + 1L)
    for (i in seq_len(nr) - 1L) {
      v <- w[1L + i + nr * j] * g
      if (.ref_not_finite(v)) v <- 0
      w[1L + i + nr * j] <- v
    }
  }

  out[] <- w
  out
}

# Literal reading of the documented IPF2_cpp: passes until the margin gap is
# no longer greater than `tol`, with at most 1000 passes after the first; no
# closing rescale and no clean-up of non-finite cells.
ref_ipf2 <- function(seed, col_targets, row_targets, tol) {
  out <- .ref_fit_copy(seed)
  col_targets <- as.double(col_targets)
  row_targets <- as.double(row_targets)
  tol <- as.double(tol)
  nr <- nrow(out)
  nc <- ncol(out)
  w <- as.vector(out)

  w <- .ref_fit_pass(w, nr, nc, col_targets, row_targets)
  gap <- .ref_margin_gap(w, nr, nc, col_targets, row_targets)
  counter <- 0L
  while (.ref_gt(gap, tol)) {
    w <- .ref_fit_pass(w, nr, nc, col_targets, row_targets)
    gap <- .ref_margin_gap(w, nr, nc, col_targets, row_targets)
    counter <- counter + 1L
    if (!.ref_gt(gap, tol) || counter >= 1000L) break
  }

  out[] <- w
  out
}

# ---------------------------------------------------------------------------
# Pairwise reweighting (reweighting_pjk_cpp and reweighting_pjk_Yule_cpp)
# ---------------------------------------------------------------------------

# Weighted association of the pair across its valid units, from the row
# scores x, column scores y and weights w (one entry per valid unit, in unit
# order). Means and spreads are divided by the weight total only when it is
# positive; the cross sum never is. So with a positive total S the result is
# S times the ordinary weighted correlation. Falls back to 0 when there is no
# valid unit or the spreads have no positive square root.
.ref_pair_correlation <- function(x, y, w) {
  n <- length(w)
  if (n == 0L) {
    return(0)
  }
  S <- 0
  for (t in seq_len(n)) S <- S + w[t]
  mx <- 0
  for (t in seq_len(n)) mx <- mx + w[t] * x[t]
  my <- 0
  for (t in seq_len(n)) my <- my + w[t] * y[t]
  if (.ref_gt(S, 0)) {
    mx <- mx / S
    my <- my / S
  }
  Q <- 0
  Vx <- 0
  Vy <- 0
  for (t in seq_len(n)) {
    dx <- x[t] - mx
    dy <- y[t] - my
    Q <- Q + (w[t] * dx) * dy
    Vx <- Vx + (w[t] * dx) * dx
    Vy <- Vy + (w[t] * dy) * dy
  }
  if (.ref_gt(S, 0)) {
    Vx <- Vx / S
    Vy <- Vy / S
  }
  # sqrt of a negative product is NaN, which fails the test below.
  D <- suppressWarnings(sqrt(Vx * Vy))
  if (.ref_gt(D, 0)) Q / D else 0
}

# Validity of one unit for a pair: both ratios usable (non-zero, finite, not
# NaN, and in the probit form not exactly 1) and both sub-table sums strictly
# inside (0, 1), so that qnorm of them is finite.
.ref_unit_valid <- function(p, q, s0, t0, logit) {
  ratio_ok <- function(r) {
    if (is.na(r)) return(FALSE)
    if (r == 0) return(FALSE) # a negative zero counts as 0 too
    if (.ref_is_inf(r)) return(FALSE)
    if (!logit && r == 1) return(FALSE)
    TRUE
  }
  ratio_ok(p) && ratio_ok(q) &&
    .ref_gt(s0, 0) && .ref_gt(1, s0) &&
    .ref_gt(t0, 0) && .ref_gt(1, t0)
}

# Literal reading of the documented reweighting routines.
#
# vjk         I x J x K cube (column-major), one table of cell fractions per
#             unit; only the first I*J*K values are read.
# dims        c(I, J, K).
# ref_row,
# ref_col     1-based reference row and column categories.
# link        exactly "logit" selects the log-odds form, any other text the
#             probit form.
# row_margins K x I per-unit row totals (read column-major as K x I).
# col_margins K x J per-unit column totals (read column-major as K x J).
# tol         tolerance of the stopping rule and of the first final fit.
# yule        FALSE: bivariate-normal cell step (reweighting_pjk_cpp);
#             TRUE: Yule cell step with the wider clamps
#             (reweighting_pjk_Yule_cpp).
# qnorm_fun, pnorm2d_fun
#             the two callbacks, called one scalar at a time, in the
#             documented order, as qnorm_fun(v) and pnorm2d_fun(x, y, rho = r);
#             only the first element of each result is used. pnorm2d_fun is
#             never called (and need not be given) when yule = TRUE.
# ipf_max_passes
#             passed on to ref_ipf() so that a test cannot hang; exceeding it
#             is an error.
#
# Returns list(vjk.array = numeric vector of length I*J*K, iter = integer).
ref_reweighting <- function(vjk, dims, ref_row, ref_col, link, row_margins,
                            col_margins, tol, yule = FALSE,
                            qnorm_fun = stats::qnorm, pnorm2d_fun,
                            ipf_max_passes = Inf) {
  # The callbacks are resolved before anything else is read.
  qnorm_fun <- match.fun(qnorm_fun)
  if (!yule) {
    if (missing(pnorm2d_fun)) {
      stop("ref_reweighting: pnorm2d_fun is required when yule = FALSE")
    }
    pnorm2d_fun <- match.fun(pnorm2d_fun)
  }

  # --- Inputs and working state -------------------------------------------
  dims <- as.integer(dims)
  if (length(dims) < 3L) stop("ref_reweighting: dims needs three elements")
  I <- dims[1L]
  J <- dims[2L]
  K <- dims[3L]
  if (anyNA(dims[1:3]) || any(dims[1:3] < 0L)) {
    stop("ref_reweighting: invalid dims")
  }
  r0 <- as.integer(ref_row) - 1L
  c0 <- as.integer(ref_col) - 1L
  logit <- identical(as.character(link), "logit")
  tol <- as.double(tol)
  vjk <- as.double(vjk)
  A_data <- as.double(row_margins)
  B_data <- as.double(col_margins)
  if (length(vjk) < I * J * K) stop("ref_reweighting: vjk too short")
  if (length(A_data) < K * I) stop("ref_reweighting: row_margins too short")
  if (length(B_data) < K * J) stop("ref_reweighting: col_margins too short")
  if (is.na(r0) || r0 < 0L || r0 >= I) stop("ref_reweighting: ref_row out of range")
  if (is.na(c0) || c0 < 0L || c0 >= J) stop("ref_reweighting: ref_col out of range")

  # Private copy of the cube and accessors with 0-based indices.
  V <- vjk[seq_len(I * J * K)]
  cell <- function(i, j, k) 1L + i + I * j + I * J * k
  A <- function(k, i) A_data[1L + k + K * i]
  B <- function(k, j) B_data[1L + k + K * j]

  free_rows <- setdiff(seq_len(I) - 1L, r0)
  free_cols <- setdiff(seq_len(J) - 1L, c0)

  # Per-unit margin totals (ascending sums) and the row and column shares,
  # stored as K x I and K x J column-major vectors. No guard on a zero total.
  row_total <- numeric(K)
  col_total <- numeric(K)
  S_share <- numeric(K * I)
  T_share <- numeric(K * J)
  for (k in seq_len(K) - 1L) {
    rt <- 0
    for (i in seq_len(I) - 1L) rt <- rt + A(k, i)
    ct <- 0
    for (j in seq_len(J) - 1L) ct <- ct + B(k, j)
    row_total[k + 1L] <- rt
    col_total[k + 1L] <- ct
    for (i in seq_len(I) - 1L) S_share[1L + k + K * i] <- A(k, i) / rt
    for (j in seq_len(J) - 1L) T_share[1L + k + K * j] <- B(k, j) / ct
  }

  cube_total <- function() {
    s <- 0
    for (e in seq_along(V)) s <- s + V[e]
    s
  }

  # --- One pair: sub-table statistics and the cell step ------------------
  process_pair <- function(i, j) {
    # Row-pair sums (a + b, c + d) and column-pair sums (a + c, b + d).
    rps0 <- numeric(K); rps1 <- numeric(K)
    cps0 <- numeric(K); cps1 <- numeric(K)
    for (k in seq_len(K) - 1L) {
      a <- V[cell(i, j, k)]
      b <- V[cell(i, c0, k)]
      c <- V[cell(r0, j, k)]
      d <- V[cell(r0, c0, k)]
      rps0[k + 1L] <- a + b
      rps1[k + 1L] <- c + d
      cps0[k + 1L] <- a + c
      cps1[k + 1L] <- b + d
    }
    # Ratios (proportions or odds) and unit weights, from the stored sums.
    p <- numeric(K); q <- numeric(K); w <- numeric(K)
    for (k in seq_len(K)) {
      s0 <- rps0[k]; s1 <- rps1[k]
      t0 <- cps0[k]; t1 <- cps1[k]
      if (logit) {
        p[k] <- s0 / s1
        q[k] <- t0 / t1
      } else {
        p[k] <- s0 / (s0 + s1)
        q[k] <- t0 / (t0 + t1)
      }
      w[k] <- row_total[k] * (s0 + s1)
    }
    # Normalise the weights over all units when their total is positive.
    wsum <- 0
    for (k in seq_len(K)) wsum <- wsum + w[k]
    if (.ref_gt(wsum, 0)) {
      for (k in seq_len(K)) w[k] <- w[k] / wsum
    }
    if (K == 0L) {
      return(invisible(NULL))
    }
    valid <- logical(K)
    for (k in seq_len(K)) {
      valid[k] <- .ref_unit_valid(p[k], q[k], rps0[k], cps0[k], logit)
    }

    # Scores of the valid units, in unit order.
    xs <- numeric(0); ys <- numeric(0); ws <- numeric(0)
    for (k in seq_len(K)) {
      if (!valid[k]) next
      if (logit) {
        x <- log(p[k])
        y <- log(q[k])
      } else {
        res_x <- qnorm_fun(p[k])
        res_y <- qnorm_fun(q[k])
        x <- .ref_first_numeric(res_x)
        y <- .ref_first_numeric(res_y)
      }
      xs <- c(xs, x); ys <- c(ys, y); ws <- c(ws, w[k])
    }
    r <- .ref_pair_correlation(xs, ys, ws)

    if (yule) {
      # Read r as Yule's coefficient and give every valid sub-table the
      # odds ratio that has it: a = ((c * b) * OR) / d.
      odds_ratio <- if (.ref_eq(1 - r, 0)) 0 else (1 + r) / (1 - r)
      for (k in seq_len(K) - 1L) {
        if (!valid[k + 1L]) next
        a <- V[cell(i, j, k)]
        if (.ref_eq(a, 0)) next
        d <- V[cell(r0, c0, k)]
        if (.ref_eq(d, 0)) next
        b <- V[cell(i, c0, k)]
        c <- V[cell(r0, j, k)]
        V[cell(i, j, k)] <<- ((c * b) * odds_ratio) / d
      }
    } else {
      # Bivariate normal probability at the quantiles of a + b and a + c.
      for (k in seq_len(K) - 1L) {
        if (!valid[k + 1L]) next
        a <- V[cell(i, j, k)]
        if (.ref_eq(a, 0)) next
        res_x <- qnorm_fun(rps0[k + 1L])
        res_y <- qnorm_fun(cps0[k + 1L])
        x <- .ref_first_numeric(res_x)
        y <- .ref_first_numeric(res_y)
        V[cell(i, j, k)] <<- .ref_first_numeric(pnorm2d_fun(x, y, rho = r))
      }
    }
    invisible(NULL)
  }

  # --- Margin restoration -------------------------------------------------
  restore_margins <- function() {
    # Clamp: negative cells become 0 (NaN and -0 stay); the Yule routine
    # also zeroes non-finite cells.
    for (e in seq_along(V)) {
      v <- V[e]
      if (yule) {
        if (.ref_gt(0, v) || .ref_not_finite(v)) V[e] <<- 0
      } else {
        if (.ref_gt(0, v)) V[e] <<- 0
      }
    }
    # Current row sums (K x I) and column sums (K x J): units, rows, columns.
    cur_row <- numeric(K * I)
    cur_col <- numeric(K * J)
    for (k in seq_len(K) - 1L) {
      for (i in seq_len(I) - 1L) {
        for (j in seq_len(J) - 1L) {
          v <- V[cell(i, j, k)]
          cur_row[1L + k + K * i] <- cur_row[1L + k + K * i] + v
          cur_col[1L + k + K * j] <- cur_col[1L + k + K * j] + v
        }
      }
    }
    # Reference-row cells towards the column shares (zero sums skipped).
    for (j in free_cols) {
      for (k in seq_len(K) - 1L) {
        cs <- cur_col[1L + k + K * j]
        if (.ref_ne(cs, 0)) {
          e <- cell(r0, j, k)
          V[e] <<- (T_share[1L + k + K * j] / cs) * V[e]
        }
      }
    }
    # Reference-column cells towards the row shares.
    for (i in free_rows) {
      for (k in seq_len(K) - 1L) {
        rs <- cur_row[1L + k + K * i]
        if (.ref_ne(rs, 0)) {
          e <- cell(i, c0, k)
          V[e] <<- (S_share[1L + k + K * i] / rs) * V[e]
        }
      }
    }
    invisible(NULL)
  }

  # --- Iterations -----------------------------------------------------------
  iter <- 0L
  previous_total <- cube_total()
  if (.ref_gt(abs(previous_total), tol)) {
    repeat {
      for (i in free_rows) {
        for (j in free_cols) process_pair(i, j)
      }
      restore_margins()
      iter <- iter + 1L
      new_total <- cube_total()
      if (.ref_gt(abs(previous_total - new_total), tol) && iter <= 9L) {
        previous_total <- new_total
      } else {
        break
      }
    }
  }

  # --- Final fitting --------------------------------------------------------
  for (k in seq_len(K) - 1L) {
    N <- col_total[k + 1L]
    slice <- V[I * J * k + seq_len(I * J)]
    X <- numeric(I * J)
    for (e in seq_len(I * J)) {
      v <- slice[e]
      # The Yule routine fits a cleaned copy: negative and non-finite cells
      # become 0 before the scaling.
      if (yule && (.ref_gt(0, v) || .ref_not_finite(v))) v <- 0
      X[e] <- v * N
    }
    dim(X) <- c(I, J)
    unit_cols <- numeric(J)
    for (j in seq_len(J) - 1L) unit_cols[j + 1L] <- B(k, j)
    unit_rows <- numeric(I)
    for (i in seq_len(I) - 1L) unit_rows[i + 1L] <- A(k, i)

    Y <- ref_ipf(X, unit_cols, unit_rows, tol, max_passes = ipf_max_passes)
    V[I * J * k + seq_len(I * J)] <- as.vector(Y)
    gap <- .ref_margin_gap(as.vector(Y), I, J, unit_cols, unit_rows)
    if (.ref_gt(gap, 0.01)) {
      Z <- ref_ipf2(Y, unit_cols, unit_rows, 0.01)
      V[I * J * k + seq_len(I * J)] <- as.vector(Z)
    }
  }

  list(vjk.array = as.vector(V), iter = as.integer(iter))
}

# ---------------------------------------------------------------------------
# Random inputs for the reweighting routines
# ---------------------------------------------------------------------------

# Realistic random inputs: per unit k a total of n_k voters split into
# positive integer row counts (K x I) and positive integer column counts
# (K x J) with the same total, and a cube whose unit table is the product of
# the unit's row and column shares, perturbed by a few percent, so that
# cells are fractions in (0, 1) summing to about 1 per unit. The caller's
# random-number state is left as it was.
random_reweighting_input <- function(I, J, K, seed) {
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) old_seed <- get(".Random.seed", envir = globalenv())
  on.exit({
    if (had_seed) {
      assign(".Random.seed", old_seed, envir = globalenv())
    } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  })
  set.seed(seed)

  row_margins <- matrix(0, K, I)
  col_margins <- matrix(0, K, J)
  vjk <- array(0, c(I, J, K))
  for (k in seq_len(K)) {
    n_k <- sample(200:2000, 1L)
    row_prob <- stats::rgamma(I, shape = 3)
    col_prob <- stats::rgamma(J, shape = 3)
    # One guaranteed count per category keeps every margin positive.
    row_margins[k, ] <- 1 + as.vector(stats::rmultinom(1L, n_k - I, row_prob))
    col_margins[k, ] <- 1 + as.vector(stats::rmultinom(1L, n_k - J, col_prob))
    row_share <- row_margins[k, ] / n_k
    col_share <- col_margins[k, ] / n_k
    noise <- matrix(stats::runif(I * J, 0.9, 1.1), I, J)
    vjk[, , k] <- outer(row_share, col_share) * noise
  }
  list(vjk = as.vector(vjk), dims = as.integer(c(I, J, K)),
       row_margins = row_margins, col_margins = col_margins)
}
