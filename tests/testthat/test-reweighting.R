# reweighting_pjk_cpp and reweighting_pjk_Yule_cpp: agreement with the
# literal plain-R reading (helper-reference.R), handcrafted fixtures for the
# rules that decide single cells, the R callbacks, and argument checks.

routines <- c("bvn", "yule")

# Agreement with the literal reading ------------------------------------------------

test_that("both routines agree bit for bit with the literal reading on random inputs", {
  set.seed(31)
  tols <- c(1e-3, 1e-6, 1e-7, 1e-12)
  # Sizes include a single row, a single column and a single unit.
  sizes <- rbind(c(1, 3, 4), c(3, 1, 4), c(1, 1, 3), c(2, 2, 1), c(3, 4, 1),
                 c(2, 2, 5), c(2, 3, 4), c(3, 3, 3), c(4, 3, 2), c(4, 4, 5))
  iters <- integer()
  for (case in seq_len(nrow(sizes) * 2L)) {
    size <- sizes[1L + (case - 1L) %% nrow(sizes), ]
    inp <- random_reweighting_input(size[1], size[2], size[3], seed = 100 + case)
    ref_row <- sample.int(size[1], 1L)
    ref_col <- sample.int(size[2], 1L)
    link <- if (case %% 2L == 0L) "logit" else "probit"
    tol <- tols[1L + case %% length(tols)]
    for (routine in routines) {
      got <- call_reweighting(routine, inp, ref_row, ref_col, link, tol)
      want <- call_reference(routine, inp, ref_row, ref_col, link, tol)
      expect_identical(got, want, label = sprintf(
        "%s, %d x %d x %d, ref (%d, %d), %s, tol %g", routine, size[1],
        size[2], size[3], ref_row, ref_col, link, tol))
      iters <- c(iters, got$iter)
    }
  }
  # The inputs reach both an early stop and the cap of 10.
  expect_true(any(iters == 10L))
  expect_true(any(iters > 0L & iters < 10L))
})

test_that("irregular cubes and margins agree bit for bit with the literal reading", {
  kinds <- c("none", "zero_cells", "negative", "nan", "na", "inf",
             "negative_zero", "zero_row_margins", "zero_col_margins",
             "one_cell_unit", "all_zero")
  for (kind in kinds) {
    for (variant in 1:2) {
      seed <- 200L + variant * 17L + match(kind, kinds)
      dims <- if (variant == 1L) c(3L, 3L, 3L) else c(2L, 4L, 2L)
      inp <- hostile_reweighting_input(dims[1], dims[2], dims[3], seed, kind)
      link <- if (variant == 1L) "probit" else "logit"
      ref_row <- variant
      ref_col <- 4L - variant
      tol <- if (variant == 1L) 1e-6 else 1e-3
      for (routine in routines) {
        got <- collect_warnings(call_reweighting(routine, inp, ref_row, ref_col, link, tol))
        want <- collect_warnings(call_reference(routine, inp, ref_row, ref_col, link, tol))
        if (link == "logit") {
          # The literal reading takes log-odds with R's log(), which warns on
          # a negative odds; the native logarithm gives the same NaN silently.
          want$warnings <- want$warnings[want$warnings != "NaNs produced"]
        }
        expect_identical(got, want, label = paste(routine, kind, variant))
      }
    }
  }
})

test_that("tol NA, tol 0 and a user's qnorm agree with the literal reading", {
  inp <- random_reweighting_input(3L, 3L, 3L, seed = 5L)
  # tol NA: no iteration, and the final fitting stops after one pass.
  for (routine in routines) {
    got <- call_reweighting(routine, inp, 2L, 2L, "probit", NA_real_)
    expect_identical(got$iter, 0L)
    expect_identical(got, call_reference(routine, inp, 2L, 2L, "probit", NA_real_))
  }
  # tol 0: the final fitting may cycle; the routine then warns, and when it
  # does not warn its result is the literal one.
  for (seed in 1:4) {
    inp0 <- random_reweighting_input(2L, 3L, 2L, seed = seed)
    for (routine in routines) {
      got <- collect_warnings(call_reweighting(routine, inp0, 1L, 1L, "logit", 0))
      if (length(got$warnings) == 0L) {
        expect_identical(got$value, call_reference(routine, inp0, 1L, 1L, "logit", 0))
      } else {
        expect_match(got$warnings,
                     paste0("^reweighting_pjk", if (routine == "yule") "_Yule", "_cpp: "))
        expect_true(all(is.finite(got$value$vjk.array)))
      }
    }
  }
  # A qnorm of the user's own, visible from the global environment, is used.
  own_qnorm <- function(p) log(p / (1 - p))
  for (routine in routines) {
    got <- with_global_qnorm(own_qnorm, call_reweighting(routine, inp, 1L, 3L, "probit", 1e-6))
    expect_identical(got, call_reference(routine, inp, 1L, 3L, "probit", 1e-6,
                                         qnorm_fun = own_qnorm))
    expect_false(identical(got, call_reweighting(routine, inp, 1L, 3L, "probit", 1e-6)))
  }
})

# Link ----------------------------------------------------------------------------

test_that("only the exact text logit selects the log-odds form", {
  inp <- random_reweighting_input(3L, 3L, 4L, seed = 8L)
  count_yule <- function(link) {
    rec <- callback_recorder()
    out <- with_recorder(rec, function() call_reweighting("yule", inp, 1L, 1L, link, 1e-6))
    list(value = out$value, qnorm_calls = length(out$qnorm))
  }
  logit <- count_yule("logit")
  probit <- count_yule("probit")
  expect_identical(logit$qnorm_calls, 0L)
  expect_gt(probit$qnorm_calls, 0L)
  expect_false(identical(logit$value, probit$value))
  for (link in c("Logit", "LOGIT", "logit ", " logit", "logit\t", "log", "logits",
                 "", NA_character_, "probit")) {
    other <- count_yule(link)
    expect_identical(other, probit, label = deparse(link))
  }
  expect_identical(call_reweighting("bvn", inp, 1L, 1L, "Logit", 1e-6),
                   call_reweighting("bvn", inp, 1L, 1L, "probit", 1e-6))
})

# Iterations ----------------------------------------------------------------------

test_that("K = 0 gives an empty cube, with 0 or 10 iterations by the sign of tol", {
  empty <- list(vjk = numeric(0), dims = c(2L, 3L, 0L),
                row_margins = matrix(numeric(0), 0L, 2L),
                col_margins = matrix(numeric(0), 0L, 3L))
  for (routine in routines) {
    for (link in c("probit", "logit")) {
      for (case in list(list(0, 0L), list(1e-6, 0L), list(-1, 10L), list(-1e-300, 10L))) {
        rec <- callback_recorder()
        out <- with_recorder(rec, function() call_reweighting(routine, empty, 1L, 2L, link, case[[1]]))
        expect_identical(out$value, list(vjk.array = numeric(0), iter = case[[2]]))
        expect_length(out$qnorm, 0L)
        expect_length(out$pnorm2d, 0L)
      }
    }
  }
})

test_that("without iterations the result is the per-unit final fitting", {
  inp <- random_reweighting_input(3L, 4L, 3L, seed = 12L)
  I <- 3L
  J <- 4L
  K <- 3L
  tol <- 50  # above the absolute cube total (about K), so no iteration runs
  cube <- array(inp$vjk, c(I, J, K))
  want <- array(0, c(I, J, K))
  for (k in seq_len(K)) {
    X <- cube[, , k] * sum(inp$col_margins[k, ])
    Y <- IPF_cpp(X, inp$col_margins[k, ], inp$row_margins[k, ], tol)
    gap <- max(sum(abs(inp$row_margins[k, ] - rowSums(Y))),
               sum(abs(inp$col_margins[k, ] - colSums(Y))))
    if (gap > 0.01) Y <- IPF2_cpp(Y, inp$col_margins[k, ], inp$row_margins[k, ], 0.01)
    want[, , k] <- Y
  }
  for (routine in routines) {
    for (link in c("probit", "logit")) {
      rec <- callback_recorder()
      out <- with_recorder(rec, function() call_reweighting(routine, inp, 2L, 2L, link, tol))
      expect_identical(out$value, list(vjk.array = as.vector(want), iter = 0L))
      expect_length(out$qnorm, 0L)
    }
  }
  # An all-zero cube has total 0: no iteration, and fitting keeps the zeros.
  zero <- inp
  zero$vjk[] <- 0
  for (routine in routines) {
    expect_identical(call_reweighting(routine, zero, 1L, 1L, "probit", 0),
                     list(vjk.array = numeric(I * J * K), iter = 0L))
  }
})

test_that("a negative tol runs exactly 10 iterations", {
  inp <- random_reweighting_input(3L, 3L, 3L, seed = 21L)
  for (routine in routines) {
    for (link in c("probit", "logit")) {
      got <- collect_warnings(call_reweighting(routine, inp, 1L, 1L, link, -1))
      expect_identical(got$value$iter, 10L)
      expect_true(all(is.finite(got$value$vjk.array)))
      # Only the routine's own note about a cycling final fitting may appear.
      for (w in got$warnings) expect_match(w, "^reweighting_pjk.*_cpp: ")
    }
  }
})

# Result layout -------------------------------------------------------------------

test_that("the result is list(vjk.array, iter) in the cube's column-major order", {
  # Unit tables whose scaled cells meet their margins exactly, so that the
  # final fitting returns them unchanged and every position can be checked.
  T1 <- matrix(c(1, 2, 3, 4, 5, 1), 2L, 3L)
  T2 <- matrix(c(2, 6, 1, 3, 4, 0), 2L, 3L)
  inp <- list(vjk = c(T1, T2) / 16, dims = c(2L, 3L, 2L),
              row_margins = rbind(rowSums(T1), rowSums(T2)),
              col_margins = rbind(colSums(T1), colSums(T2)))
  for (routine in routines) {
    res <- call_reweighting(routine, inp, 1L, 1L, "probit", 100)
    expect_identical(names(res), c("vjk.array", "iter"))
    expect_identical(names(attributes(res)), "names")
    expect_identical(typeof(res$vjk.array), "double")
    expect_null(attributes(res$vjk.array))
    expect_length(res$vjk.array, 12L)
    expect_identical(res$iter, 0L)
    expect_identical(res$vjk.array, c(T1, T2))
    expect_identical(res$vjk.array[c(1, 2, 3, 7)], c(T1[1, 1], T1[2, 1], T1[1, 2], T2[1, 1]))
    # With iterations the shape is the same.
    res <- call_reweighting(routine, inp, 1L, 1L, "probit", 1e-6)
    expect_null(attributes(res$vjk.array))
    expect_length(res$vjk.array, 12L)
    expect_identical(typeof(res$iter), "integer")
  }
})

test_that("extra values are ignored and margins are read as K x I whatever their dim", {
  inp <- random_reweighting_input(2L, 3L, 3L, seed = 3L)
  longer <- inp
  longer$vjk <- c(inp$vjk, 99, -5, NaN)
  longer$dims <- c(inp$dims, 7L)
  reshaped <- inp
  reshaped$row_margins <- matrix(as.vector(inp$row_margins), 2L, 3L)  # I x K
  reshaped$col_margins <- matrix(as.vector(inp$col_margins), 1L, 9L)
  for (routine in routines) {
    base <- call_reweighting(routine, inp, 2L, 3L, "probit", 1e-6)
    expect_identical(call_reweighting(routine, longer, 2L, 3L, "probit", 1e-6), base)
    expect_identical(call_reweighting(routine, reshaped, 2L, 3L, "probit", 1e-6), base)
  }
})

# Validity of units -----------------------------------------------------------------

# A 2 x 2 x 2 cube: unit 1 holds the sub-table (a, b, c, d) of the only pair
# (row 1, column 1 against reference row 2 and column 2); unit 2 holds one
# large reference cell that no step changes (its free row and free column sum
# to 0). With tol at half that cell exactly one iteration runs, so callback
# counts are those of one visit of the pair.
validity_input <- function(a, b, c, d) {
  list(vjk = c(a, c, b, d, 0, 0, 0, 1024), dims = c(2L, 2L, 2L),
       row_margins = matrix(1, 2L, 2L), col_margins = matrix(1, 2L, 2L))
}

test_that("validity of a unit follows the documented rule in both forms", {
  # a, b, c, d, valid in the probit form, valid in the logit form
  cases <- list(
    balanced = list(0.25, 0.25, 0.25, 0.25, TRUE, TRUE),
    all_zero = list(0, 0, 0, 0, FALSE, FALSE),
    reference_row_empty = list(0.3, 0.2, 0, 0, FALSE, FALSE),
    row_pair_sum_one = list(0.5, 0.5, 0.2, 0.3, FALSE, FALSE),
    column_pair_sum_one = list(0.4, 0.1, 0.6, 0.2, FALSE, FALSE),
    row_pair_sum_above_one = list(0.6, 0.6, 0.1, 0.1, FALSE, FALSE),
    row_pair_sum_zero = list(0.2, -0.2, 0.3, 0.3, FALSE, FALSE),
    odds_exactly_one = list(0.1, 0.2, 0.2, 0.1, TRUE, TRUE),
    # (a + b) / ((a + b) + (c + d)) rounds to 1 while the odds stay finite.
    proportion_rounds_to_one = list(0.3, 0.2, 1e-17, 0, FALSE, TRUE),
    # c + d = -(a + b): infinite proportion, odds of -1.
    negative_odds = list(0.25, 0.25, 0.25, -0.75, FALSE, TRUE),
    # Proportions above 1 are not rejected by the probit form.
    proportion_above_one = list(0.1, 0.1, 0.1, -0.2, TRUE, TRUE),
    free_cell_zero = list(0, 0.3, 0.3, 0.4, TRUE, TRUE),
    tiny_sums = list(1e-300, 1e-300, 0.5, 0.5, TRUE, TRUE)
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    a <- cs[[1]]; b <- cs[[2]]; c <- cs[[3]]; d <- cs[[4]]
    inp <- validity_input(a, b, c, d)
    for (routine in routines) {
      for (link in c("probit", "logit")) {
        valid <- if (link == "probit") cs[[5]] else cs[[6]]
        n <- as.integer(valid)
        z <- as.integer(valid && a != 0)
        want_q <- switch(paste(routine, link),
          "bvn probit" = 2L * n + 2L * z, "bvn logit" = 2L * z,
          "yule probit" = 2L * n, "yule logit" = 0L)
        want_p <- if (routine == "bvn") z else 0L
        rec <- callback_recorder()
        out <- with_recorder(rec, function() call_reweighting(routine, inp, 2L, 2L, link, 512))
        label <- paste(name, routine, link)
        expect_identical(out$value$iter, 1L, label = label)
        expect_identical(length(out$qnorm), want_q, label = label)
        expect_identical(length(out$pnorm2d), want_p, label = label)
        q_args <- rec$q_args()
        if (link == "probit" && valid) {
          # Scores: quantiles of the row and column proportions, in that order.
          expect_identical(q_args[1:2], c((a + b) / ((a + b) + (c + d)),
                                          (a + c) / ((a + c) + (b + d))), label = label)
        }
        if (routine == "bvn" && z == 1L) {
          # Update: quantiles of a + b and a + c themselves.
          expect_identical(q_args[want_q - 1:0], c(a + b, a + c), label = label)
          expect_identical(rec$p_args()[1:2, 1], stats::qnorm(c(a + b, a + c)), label = label)
        }
      }
    }
  }
})

# Pair correlation and odds ratio --------------------------------------------------

# Units 1 and 2 hold the same valid sub-table (a, b, c, d) = (1/8, 1/8, 1/4,
# 1/4); unit 3, when present, is invalid (a = b = c = 0) and carries twice
# their weight, so each valid unit has the normalised weight 1/4 (with unit
# 3) or 1/2 (without). A qnorm of our own hands out the scores (0, 0) to unit
# 1 and (1, 1) to unit 2 (or 0 to both), then defers to the stock function.
pair_fixture <- function(with_invalid_unit) {
  unit <- c(0.125, 0.25, 0.125, 0.25)  # a, c, b, d
  if (with_invalid_unit) {
    list(vjk = c(unit, unit, 0, 0, 0, 0.75), dims = c(2L, 2L, 3L),
         row_margins = cbind(c(4, 4, 8), c(4, 4, 8)),
         col_margins = cbind(c(5, 5, 8), c(3, 3, 8)))
  } else {
    list(vjk = c(unit, unit), dims = c(2L, 2L, 2L),
         row_margins = cbind(c(4, 4), c(4, 4)),
         col_margins = cbind(c(5, 5), c(3, 3)))
  }
}
scripted_qnorm <- function(scores) {
  calls <- 0L
  function(p) {
    calls <<- calls + 1L
    if (calls <= length(scores)) scores[calls] else stats::qnorm(p)
  }
}

test_that("the pair correlation keeps its cross sum undivided", {
  cases <- list(
    # weights 1/4 each, scores (0, 1): r = 0.5, odds ratio 3
    half = list(TRUE, c(0, 0, 1, 1), 0.5),
    # weights 1/2 each, scores (0, 1): r = 1, odds ratio 0
    one = list(FALSE, c(0, 0, 1, 1), 1),
    # equal scores: no spread, r = 0, odds ratio 1
    zero = list(TRUE, c(0, 0, 0, 0), 0)
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    inp <- pair_fixture(cs[[1]])
    # The rho handed to pnorm2d_mvtnorm in the first iteration.
    rec <- callback_recorder(qnorm_fun = scripted_qnorm(cs[[2]]))
    out <- with_recorder(rec, function() call_reweighting("bvn", inp, 2L, 2L, "probit", 1))
    expect_identical(rec$p_args()[3, 1:2], c(cs[[3]], cs[[3]]), label = name)
    # The same fixture through the literal reading.
    expect_identical(out$value, call_reference("bvn", inp, 2L, 2L, "probit", 1,
                                               qnorm_fun = scripted_qnorm(cs[[2]])),
                     label = name)
  }

  # Yule: odds ratio 3 turns the free cell into c * b * 3 / d = 3/8. The
  # rewritten units then meet their margins (4, 4) and (5, 3) exactly after
  # scaling by 8, so the final fitting keeps (3, 2, 1, 2).
  res <- with_global_qnorm(scripted_qnorm(c(0, 0, 1, 1)),
                           call_reweighting("yule", pair_fixture(TRUE), 2L, 2L, "probit", 1))
  expect_identical(res$iter, 1L)
  expect_identical(res$vjk.array[1:8], c(3, 2, 1, 2, 3, 2, 1, 2))
  # r = 1: odds ratio 0, and a free cell of 0 stays 0 to the end.
  res <- with_global_qnorm(scripted_qnorm(c(0, 0, 1, 1)),
                           call_reweighting("yule", pair_fixture(FALSE), 2L, 2L, "probit", 1))
  expect_identical(res$vjk.array[c(1, 5)], c(0, 0))
  # All three cases through the literal reading of the Yule routine.
  for (name in names(cases)) {
    cs <- cases[[name]]
    inp <- pair_fixture(cs[[1]])
    expect_identical(
      with_global_qnorm(scripted_qnorm(cs[[2]]),
                        call_reweighting("yule", inp, 2L, 2L, "probit", 1)),
      call_reference("yule", inp, 2L, 2L, "probit", 1, qnorm_fun = scripted_qnorm(cs[[2]])),
      label = name
    )
  }
})

# Clamps ----------------------------------------------------------------------------

test_that("NaN, infinite and negative cells go through each routine's clamp", {
  base <- random_reweighting_input(3L, 3L, 2L, seed = 4L)
  at <- function(i, j, k) i + 3L * (j - 1L) + 9L * (k - 1L)
  fit_of <- function(res, k) matrix(res$vjk.array[9L * (k - 1L) + 1:9], 3L)

  # NaN free cell (2, 3) of unit 1: the cube total is NaN, so no iteration.
  nan <- base
  nan$vjk[at(2, 3, 1)] <- NaN
  bvn <- call_reweighting("bvn", nan, 1L, 1L, "probit", 1e-6)
  yule <- call_reweighting("yule", nan, 1L, 1L, "probit", 1e-6)
  expect_identical(c(bvn$iter, yule$iter), c(0L, 0L))
  # The bivariate-normal routine fits the NaN: its row and column end at 0.
  expect_identical(fit_of(bvn, 1)[2, ], c(0, 0, 0))
  expect_identical(fit_of(bvn, 1)[, 3], c(0, 0, 0))
  # The Yule routine sets it to 0 first, so the rest of the unit is fitted.
  expect_identical(fit_of(yule, 1)[2, 3], 0)
  expect_true(all(fit_of(yule, 1)[-2, ] > 0))
  expect_equal(rowSums(fit_of(yule, 1)), base$row_margins[1, ], tolerance = 1e-3)
  # Unit 2 is untouched by either clamp.
  expect_identical(fit_of(bvn, 2), fit_of(yule, 2))

  # Negative reference-row cell (1, 2) of unit 2: the first clamp sets it to
  # 0, the pair step never writes it, and fitting keeps a zero.
  neg <- base
  neg$vjk[at(1, 2, 2)] <- -0.5
  for (routine in routines) {
    res <- call_reweighting(routine, neg, 1L, 1L, "logit", 1e-6)
    expect_gt(res$iter, 0L)
    expect_identical(res$vjk.array[at(1, 2, 2)], 0)
    expect_identical(res, call_reference(routine, neg, 1L, 1L, "logit", 1e-6))
  }

  # Infinite free cell (3, 2) of unit 1: it survives the bivariate-normal
  # clamp, so the change of the total is NaN after the first iteration; the
  # Yule clamp sets it to 0 and the iterations go on.
  inf <- base
  inf$vjk[at(3, 2, 1)] <- Inf
  bvn <- call_reweighting("bvn", inf, 1L, 1L, "probit", 1e-6)
  yule <- call_reweighting("yule", inf, 1L, 1L, "probit", 1e-6)
  expect_identical(bvn$iter, 1L)
  expect_gt(yule$iter, 1L)
  expect_identical(yule$vjk.array[at(3, 2, 1)], 0)
  expect_true(all(is.finite(bvn$vjk.array)))
  expect_true(all(is.finite(yule$vjk.array)))
})

test_that("with one row or one column there is no pair and both routines agree", {
  for (dims in list(c(1L, 4L, 3L), c(4L, 1L, 3L), c(1L, 1L, 2L))) {
    inp <- random_reweighting_input(dims[1], dims[2], dims[3], seed = sum(dims))
    for (link in c("probit", "logit")) {
      rec <- callback_recorder()
      bvn <- with_recorder(rec, function() call_reweighting("bvn", inp, 1L, 1L, link, 1e-7))
      expect_length(bvn$qnorm, 0L)
      expect_length(bvn$pnorm2d, 0L)
      expect_identical(call_reweighting("yule", inp, 1L, 1L, link, 1e-7), bvn$value)
    }
  }
})

# Callbacks -------------------------------------------------------------------------

test_that("callbacks are made in the literal order with the documented call forms", {
  cases <- list(list(3L, 3L, 3L, 1L, 2L), list(2L, 4L, 4L, 2L, 1L), list(4L, 2L, 2L, 3L, 2L))
  for (cs in cases) {
    inp <- random_reweighting_input(cs[[1]], cs[[2]], cs[[3]], seed = cs[[1]] * 10L + cs[[3]])
    for (routine in routines) {
      for (link in c("probit", "logit")) {
        rec <- callback_recorder()
        got <- with_recorder(rec, function()
          call_reweighting(routine, inp, cs[[4]], cs[[5]], link, 1e-6))
        rec_ref <- callback_recorder()
        want <- call_reference(routine, inp, cs[[4]], cs[[5]], link, 1e-6,
                               qnorm_fun = rec_ref$qnorm, pnorm2d_fun = rec_ref$pnorm2d)
        label <- paste(routine, link, paste(unlist(cs), collapse = " "))
        expect_identical(got$value, want, label = label)
        expect_identical(rec$q_args(), rec_ref$q_args(), label = label)
        expect_identical(rec$p_args(), rec_ref$p_args(), label = label)
        if (routine == "yule" && link == "logit") {
          expect_length(got$qnorm, 0L)
        } else {
          expect_gt(length(got$qnorm), 0L)
        }
        if (routine == "yule") expect_length(got$pnorm2d, 0L)
        # One unnamed argument for qnorm; x, y and a tagged rho for
        # pnorm2d_mvtnorm; every call evaluated in the global environment.
        q_forms <- vapply(got$qnorm, function(call) {
          length(call$args) == 1L && is.null(names(call$args)) && call$global
        }, TRUE)
        p_forms <- vapply(got$pnorm2d, function(call) {
          identical(names(call$args), c("", "", "rho")) && call$global
        }, TRUE)
        expect_true(all(q_forms), label = label)
        expect_true(all(p_forms), label = label)
      }
    }
  }
})

test_that("qnorm is found by function lookup from the global environment", {
  inp <- random_reweighting_input(3L, 3L, 3L, seed = 14L)
  stock <- call_reweighting("yule", inp, 1L, 1L, "probit", 1e-6)
  calls <- 0L
  counting <- function(p) {
    calls <<- calls + 1L
    stats::qnorm(p)
  }

  # A promise in the global environment is forced.
  calls <- 0L
  delayedAssign("qnorm", counting, assign.env = globalenv())
  res <- tryCatch(call_reweighting("yule", inp, 1L, 1L, "probit", 1e-6),
                  finally = rm("qnorm", envir = globalenv()))
  expect_identical(res, stock)
  expect_gt(calls, 0L)

  # A function on the search path, ahead of stats.
  calls <- 0L
  attach(list(qnorm = counting), name = "tramvel_test_qnorm", warn.conflicts = FALSE)
  res <- tryCatch(call_reweighting("yule", inp, 1L, 1L, "probit", 1e-6),
                  finally = detach("tramvel_test_qnorm", character.only = TRUE))
  expect_identical(res, stock)
  expect_gt(calls, 0L)

  # A global qnorm that is not a function is passed over.
  expect_identical(with_global_qnorm(42, call_reweighting("yule", inp, 1L, 1L, "probit", 1e-6)),
                   stock)

  # A global pnorm2d_mvtnorm is not used: the namespace binding is.
  bvn <- call_reweighting("bvn", inp, 1L, 1L, "probit", 1e-6)
  assign("pnorm2d_mvtnorm", function(...) stop("global pnorm2d_mvtnorm used"),
         envir = globalenv())
  res <- tryCatch(call_reweighting("bvn", inp, 1L, 1L, "probit", 1e-6),
                  finally = rm("pnorm2d_mvtnorm", envir = globalenv()))
  expect_identical(res, bvn)
})

test_that("callback results are converted and their first element used", {
  inp <- random_reweighting_input(3L, 3L, 3L, seed = 6L)
  qnorms <- list(
    empty = function(p) numeric(0),
    integer = function(p) as.integer(stats::qnorm(p) * 100),
    logical = function(p) stats::qnorm(p) > 0,
    longer = function(p) c(stats::qnorm(p), 99),
    named = function(p) c(z = stats::qnorm(p)),
    logistic = function(p) log(p / (1 - p))
  )
  for (name in names(qnorms)) {
    for (routine in routines) {
      got <- with_global_qnorm(qnorms[[name]], collect_warnings(
        call_reweighting(routine, inp, 1L, 1L, "probit", 1e-6)))
      want <- collect_warnings(call_reference(routine, inp, 1L, 1L, "probit", 1e-6,
                                              qnorm_fun = qnorms[[name]]))
      expect_identical(got, want, label = paste(routine, name))
    }
  }
  # An empty pnorm2d_mvtnorm result: the same warning, and NA stands in.
  empty_pnorm2d <- function(x, y, rho) numeric(0)
  got <- with_pnorm2d_binding(empty_pnorm2d, collect_warnings(
    call_reweighting("bvn", inp, 2L, 2L, "logit", 1e-6)))
  want <- collect_warnings(call_reference("bvn", inp, 2L, 2L, "logit", 1e-6,
                                          pnorm2d_fun = empty_pnorm2d))
  expect_identical(got, want)
  expect_gt(length(got$warnings), 0L)
  expect_true(all(got$warnings == "subscript out of bounds (index 0 >= vector size 0)"))
})

test_that("a non-numeric callback result is an R error, not a crash", {
  fixture <- c(
    "inp <- list(vjk = c(0.25, 0.25, 0.25, 0.25, 0.1, 0.3, 0.2, 0.4), dims = c(2L, 2L, 2L),",
    "            rm = matrix(c(10, 20, 10, 20), 2L), cm = matrix(c(10, 20, 10, 20), 2L))",
    "run <- function(f, link) tryCatch({",
    "  f(inp$vjk, inp$dims, 2L, 2L, link, inp$rm, inp$cm, 1e-6); cat('RESULT: returned\\n')",
    "}, error = function(e) cat('RESULT:', conditionMessage(e), '\\n'))"
  )
  set_pnorm2d <- c(
    "ns <- asNamespace('tramvel'); unlockBinding('pnorm2d_mvtnorm', ns)",
    "assign('pnorm2d_mvtnorm', function(x, y, rho) list(0.5), envir = ns)"
  )
  cases <- list(
    list("qnorm <- function(p) 'a'", "run(reweighting_pjk_Yule_cpp, 'probit')",
         "Not compatible with requested type: [type=character; target=double]."),
    list("qnorm <- function(p) list(0)", "run(reweighting_pjk_cpp, 'probit')",
         "Not compatible with requested type: [type=list; target=double]."),
    list("qnorm <- function(p) NULL", "run(reweighting_pjk_cpp, 'logit')",
         "Not compatible with requested type: [type=NULL; target=double]."),
    list(set_pnorm2d, "run(reweighting_pjk_cpp, 'logit')",
         "Not compatible with requested type: [type=list; target=double].")
  )
  for (cs in cases) {
    child <- run_in_child(c(fixture, cs[[1]], cs[[2]]))
    label <- paste(c(cs[[1]], cs[[2]]), collapse = "; ")
    expect_identical(child$status, 0L, label = label)
    expect_identical(trimws(grep("^RESULT:", child$output, value = TRUE)),
                     paste("RESULT:", cs[[3]]), label = label)
  }
})

test_that("an R error inside a callback reaches the caller unchanged", {
  inp <- random_reweighting_input(3L, 3L, 3L, seed = 9L)
  before <- lapply(routines, function(r) call_reweighting(r, inp, 1L, 1L, "probit", 1e-6))
  for (routine in routines) {
    expect_error(
      with_global_qnorm(function(p) stop("boom"),
                        call_reweighting(routine, inp, 1L, 1L, "probit", 1e-6)),
      "boom", fixed = TRUE, class = "simpleError"
    )
    custom <- function(p) {
      stop(structure(class = c("tramvel_test_condition", "error", "condition"),
                     list(message = "custom failure", call = NULL)))
    }
    cnd <- tryCatch(with_global_qnorm(custom, call_reweighting(routine, inp, 1L, 1L, "probit", 1e-6)),
                    error = function(e) e)
    expect_identical(class(cnd), c("tramvel_test_condition", "error", "condition"))
    expect_identical(conditionMessage(cnd), "custom failure")
  }
  expect_error(
    with_pnorm2d_binding(function(x, y, rho) stop("pnorm2d failed"),
                         call_reweighting("bvn", inp, 1L, 1L, "logit", 1e-6)),
    "pnorm2d failed", fixed = TRUE
  )
  # Nothing is left behind: later calls give the same results as before.
  after <- lapply(routines, function(r) call_reweighting(r, inp, 1L, 1L, "probit", 1e-6))
  expect_identical(after, before)
})

test_that("the Yule routine needs no pnorm2d_mvtnorm, the bivariate-normal one does", {
  inp <- random_reweighting_input(3L, 3L, 3L, seed = 10L)
  yule <- call_reweighting("yule", inp, 1L, 1L, "probit", 1e-6)
  short <- inp
  short$vjk <- inp$vjk[-1]
  with_pnorm2d_binding(42, {
    expect_identical(call_reweighting("yule", inp, 1L, 1L, "probit", 1e-6), yule)
    expect_error(call_reweighting("bvn", inp, 1L, 1L, "probit", 1e-6),
                 "the namespace 'tramvel' has no function `pnorm2d_mvtnorm`.", fixed = TRUE)
    # The lookup comes before any argument check.
    expect_error(call_reweighting("bvn", short, 1L, 1L, "probit", 1e-6),
                 "the namespace 'tramvel' has no function `pnorm2d_mvtnorm`.", fixed = TRUE)
    # Even without any pair or unit.
    expect_error(call_reweighting("bvn", list(vjk = numeric(0), dims = c(1L, 1L, 0L),
                                              row_margins = matrix(0, 0L, 1L),
                                              col_margins = matrix(0, 0L, 1L)),
                                  1L, 1L, "logit", 0),
                 "the namespace 'tramvel' has no function `pnorm2d_mvtnorm`.", fixed = TRUE)
  })
})

# The package's own entry from the independence start ------------------------------

# Counts with some zero categories (zero shares, so zero start cells) but
# someone in every unit, except, with `empty_unit`, the last (0 / 0 shares,
# whose NaN cells leave the cube total NaN, so that no iteration runs).
random_counts <- function(K, n, seed, empty_unit = FALSE) {
  set.seed(seed)
  m <- matrix(stats::rpois(K * n, 30) * stats::rbinom(K * n, 1, 0.8), K, n)
  for (k in which(rowSums(m) == 0)) m[k, 1L + k %% n] <- 5
  if (empty_unit) m[K, ] <- 0
  m
}

test_that("the entry that builds the independence start itself gives the registered routine's result", {
  sizes <- rbind(c(1, 3, 4), c(3, 1, 4), c(2, 2, 1), c(3, 4, 6), c(4, 3, 9), c(3, 3, 40))
  tols <- c(1e-6, 0, 1e-3, -1)
  iters <- integer()
  for (case in seq_len(nrow(sizes) * 2L)) {
    size <- sizes[1L + (case - 1L) %% nrow(sizes), ]
    I <- size[1]; J <- size[2]; K <- size[3]
    x <- random_counts(K, I, seed = 300 + case, empty_unit = case == 2L * nrow(sizes))
    y <- random_counts(K, J, seed = 400 + case)
    start <- shares_product(row_shares(x), row_shares(y))
    scale <- mean(rowSums(x))
    link <- if (case %% 2L == 0L) "logit" else "probit"
    ref_row <- 1L + case %% I
    ref_col <- 1L + (case * 3L) %% J
    tol <- tols[1L + case %% length(tols)]
    for (routine in routines) {
      fun <- if (routine == "bvn") reweighting_pjk_cpp else reweighting_pjk_Yule_cpp
      for (native in c(TRUE, FALSE)) {
        old <- options(tramvel.native = native)
        want <- collect_warnings(fun(start, as.integer(size), ref_row, ref_col, link,
                                     x / scale, y / scale, tol))
        got <- collect_warnings(reweighting_independence(
          routine, x, y, as.integer(size), ref_row, ref_col, link, x / scale,
          y / scale, tol))
        options(old)
        expect_identical(got, want, label = sprintf(
          "%s, %d x %d x %d, ref (%d, %d), %s, tol %g, native %s", routine, I, J, K,
          ref_row, ref_col, link, tol, native))
        iters <- c(iters, got$value$iter)
      }
    }
  }
  # The cases reach an early stop, the cap of 10 and no iteration at all.
  expect_true(all(c(0L, 10L) %in% iters))
  expect_true(any(iters > 0L & iters < 10L))
})

test_that("the entry from the independence start calls a user's qnorm as the routines do", {
  x <- random_counts(6, 3, seed = 1)
  y <- random_counts(6, 3, seed = 2)
  start <- shares_product(row_shares(x), row_shares(y))
  calls <- 0L
  assign("qnorm", function(p, ...) {
    calls <<- calls + 1L
    stats::qnorm(p, ...) * 1.01
  }, envir = globalenv())
  on.exit(rm("qnorm", envir = globalenv()), add = TRUE)
  for (routine in routines) {
    fun <- if (routine == "bvn") reweighting_pjk_cpp else reweighting_pjk_Yule_cpp
    calls <- 0L
    want <- fun(start, c(3L, 3L, 6L), 2L, 1L, "probit", x, y, 1e-6)
    want_calls <- calls
    calls <- 0L
    got <- reweighting_independence(routine, x, y, c(3L, 3L, 6L), 2L, 1L, "probit",
                                    x, y, 1e-6)
    expect_identical(got, want, label = routine)
    expect_identical(calls, want_calls, label = routine)
    expect_gt(calls, 0L)
  }
})

test_that("the entry from the independence start refuses counts that do not fit the dimensions", {
  x <- random_counts(4, 2, seed = 3)
  y <- random_counts(4, 3, seed = 4)
  dims <- c(2L, 3L, 4L)
  run <- function(step = "yule", x_ = x, x_totals = rowSums(x), y_ = y,
                  y_totals = rowSums(y)) {
    .Call(`_tramvel_reweighting_independence_cpp`, step, x_, x_totals, y_, y_totals,
          dims, 1L, 1L, "probit", x, y, 1e-6)
  }
  cases <- list(
    list(list(x_ = x[1:3, ]), "`x` has 6 values but 8 are needed (K * I from `dims`)."),
    list(list(x_totals = 1:3), "`x_totals` has 3 values but 4 are needed (K from `dims`)."),
    list(list(y_ = matrix(1, 2, 3)), "`y` has 6 values but 12 are needed (K * J from `dims`)."),
    list(list(y_totals = numeric(0)), "`y_totals` has 0 values but 4 are needed (K from `dims`)."),
    list(list(step = "probit"), "`cell_step` must be \"bvn\" or \"yule\"; got \"probit\".")
  )
  for (cs in cases) {
    expect_error(do.call(run, cs[[1]]), cs[[2]], fixed = TRUE, label = cs[[2]])
  }
  expect_identical(run()$iter, run(step = "yule")$iter)
})

# Argument checks -----------------------------------------------------------------

test_that("unusable arguments are refused up front, naming the argument", {
  inp <- random_reweighting_input(2L, 3L, 2L, seed = 15L)  # I = 2, J = 3, K = 2
  args <- list(vjk = inp$vjk, dims = inp$dims, ref_row = 1L, ref_col = 1L,
               link = "probit", row_margins = inp$row_margins,
               col_margins = inp$col_margins, tol = 1e-6)
  cases <- list(
    list("dims", c(2L, 3L), "`dims` must hold the three dimensions (I, J, K); it has 2 values."),
    list("dims", 2L, "`dims` must hold the three dimensions (I, J, K); it has 1 value."),
    list("dims", integer(0), "`dims` must hold the three dimensions (I, J, K); it has 0 values."),
    list("dims", c(NA, 3L, 2L), "`dims` must hold (I, J, K) without NA; I is NA."),
    list("dims", c(2, 3, NaN), "`dims` must hold (I, J, K) without NA; K is NA."),
    list("dims", c(2L, -3L, 2L), "`dims` must not be negative; J is -3."),
    list("dims", c(2L, 3L, -1L), "`dims` must not be negative; K is -1."),
    list("dims", c(2e9, 2e9, 2e9),
         "`dims` describe a cube of 2000000000 x 2000000000 x 2000000000 cells, more than a vector can hold."),
    list("vjk", inp$vjk[1:11], "`vjk` has 11 values but 12 are needed (I * J * K from `dims`)."),
    list("vjk", numeric(0), "`vjk` has 0 values but 12 are needed (I * J * K from `dims`)."),
    list("ref_row", 0L, "`ref_row` must be a category between 1 and I = 2; got 0."),
    list("ref_row", 3L, "`ref_row` must be a category between 1 and I = 2; got 3."),
    list("ref_row", -1L, "`ref_row` must be a category between 1 and I = 2; got -1."),
    list("ref_row", NA_integer_, "`ref_row` must be a category between 1 and I = 2; got NA."),
    list("ref_row", NA_real_, "`ref_row` must be a category between 1 and I = 2; got NA."),
    list("ref_col", 4L, "`ref_col` must be a category between 1 and J = 3; got 4."),
    list("ref_col", 0.5, "`ref_col` must be a category between 1 and J = 3; got 0."),
    list("ref_col", NA, "`ref_col` must be a category between 1 and J = 3; got NA."),
    list("row_margins", matrix(1, 1L, 3L), "`row_margins` has 3 values but 4 are needed (K * I from `dims`)."),
    list("col_margins", matrix(1, 5L, 1L), "`col_margins` has 5 values but 6 are needed (K * J from `dims`).")
  )
  for (routine in routines) {
    fun <- if (routine == "bvn") reweighting_pjk_cpp else reweighting_pjk_Yule_cpp
    for (cs in cases) {
      bad <- args
      bad[cs[[1]]] <- list(cs[[2]])
      expect_error(do.call(fun, bad), cs[[3]], fixed = TRUE,
                   label = paste(routine, cs[[1]], deparse(cs[[2]])))
    }
    # With I = 0 no reference row exists.
    empty_rows <- args
    empty_rows[c("vjk", "dims")] <- list(numeric(0), c(0L, 3L, 2L))
    expect_error(do.call(fun, empty_rows),
                 "`ref_row` must be a category between 1 and I = 0; got 1.", fixed = TRUE)
  }
})

test_that("no argument is written, whatever the cube holds", {
  for (kind in c("none", "negative", "nan", "inf", "zero_row_margins")) {
    inp <- hostile_reweighting_input(3L, 2L, 3L, seed = 40L, kind = kind)
    args <- list(inp$vjk, inp$dims, 2L, 1L, "probit", inp$row_margins,
                 inp$col_margins, 1e-6)
    before <- deep_copy(args)
    for (fun in list(reweighting_pjk_cpp, reweighting_pjk_Yule_cpp)) {
      collect_warnings(do.call(fun, args))
      expect_identical(args, before, label = kind)
    }
  }
})
