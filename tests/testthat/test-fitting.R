# IPF_cpp (change-based stop, closing rescale) and IPF2_cpp (margin-gap stop,
# pass limit), checked against the literal plain-R fits of helper-reference.R
# and against stats::loglin.

# Random tables ------------------------------------------------------------------

# A random fitting problem: shapes from 1 x 1 to 6 x 6, some zero cells, and
# targets whose grand totals agree (or, when `consistent` is FALSE, need not).
random_fit_problem <- function(consistent = TRUE) {
  nr <- sample(1:6, 1L)
  nc <- sample(1:6, 1L)
  seed <- matrix(stats::runif(nr * nc), nr, nc)
  seed[stats::runif(nr * nc) < 0.1] <- 0
  row_targets <- stats::runif(nr, 1, 10)
  col_targets <- stats::runif(nc, 1, 10)
  if (consistent) col_targets <- col_targets * (sum(row_targets) / sum(col_targets))
  list(seed = seed, col_targets = col_targets, row_targets = row_targets)
}

test_that("IPF_cpp and IPF2_cpp agree bit for bit with the literal fits", {
  set.seed(20240611)
  tols <- c(1e-3, 1e-6, 1e-7, 1e-10)
  for (case in seq_len(120)) {
    p <- random_fit_problem(consistent = case %% 4 != 0)
    tol <- tols[1L + case %% length(tols)]
    expect_identical(
      IPF_cpp(p$seed, p$col_targets, p$row_targets, tol),
      ref_ipf(p$seed, p$col_targets, p$row_targets, tol),
      label = paste("IPF_cpp, case", case)
    )
    expect_identical(
      IPF2_cpp(p$seed, p$col_targets, p$row_targets, tol),
      ref_ipf2(p$seed, p$col_targets, p$row_targets, tol),
      label = paste("IPF2_cpp, case", case)
    )
  }
})

test_that("IPF_cpp matches stats::loglin on tables with consistent margins", {
  set.seed(42)
  for (case in seq_len(25)) {
    nr <- sample(2:6, 1L)
    nc <- sample(2:6, 1L)
    seed <- matrix(stats::runif(nr * nc, 0.1, 2), nr, nc)
    # The targets are the margins of another positive table, so they agree.
    other <- matrix(stats::rgamma(nr * nc, 2), nr, nc)
    rt <- rowSums(other)
    ct <- colSums(other)
    fit <- stats::loglin(other, list(1, 2), start = seed, fit = TRUE,
                         eps = 1e-13, iter = 10000, print = FALSE)$fit
    expect_equal(IPF_cpp(seed, ct, rt, 1e-12), unclass(fit),
                 tolerance = 1e-6, ignore_attr = TRUE,
                 label = paste("IPF_cpp, case", case))
    expect_equal(IPF2_cpp(seed, ct, rt, 1e-12), unclass(fit),
                 tolerance = 1e-6, ignore_attr = TRUE,
                 label = paste("IPF2_cpp, case", case))
  }
})

# Edge cases ---------------------------------------------------------------------

test_that("edge-case tables agree with the literal fits", {
  nan_seed <- matrix(c(1, 2, NaN, 4, 5, 6), 2L)
  cases <- list(
    fits_already = list(matrix(c(1, 2, 3, 4), 2L), c(3, 7), c(4, 6), 1e-9),
    zero_row = list(matrix(c(0, 1, 2, 0, 3, 4), 2L), c(2, 3, 4), c(5, 4), 1e-9),
    zero_column = list(matrix(c(0, 0, 3, 4), 2L), c(5, 2), c(4, 3), 1e-9),
    nan_cell = list(nan_seed, c(3, 4, 5), c(6, 6), 1e-9),
    na_cell = list(matrix(c(1, NA, 3, 4), 2L), c(3, 4), c(5, 2), 1e-9),
    infinite_cell = list(matrix(c(1, Inf, 3, 4), 2L), c(3, 4), c(5, 2), 1e-9),
    unequal_totals = list(matrix(c(1, 2, 3, 4), 2L), c(10, 20), c(4, 6), 1e-9),
    na_target = list(matrix(c(1, 2, 3, 4), 2L), c(NA, 1), c(1, 1), 0.1),
    tol_na = list(matrix(c(1, 2, 3, 4, 5, 6), 3L), c(5, 7), c(3, 4, 5), NA_real_),
    one_cell = list(matrix(3, 1L, 1L), 2, 2, 0),
    single_row = list(matrix(c(1, 2, 3), 1L), c(1, 1, 4), 6, 1e-9),
    long_targets = list(matrix(c(1, 2, 3, 4), 2L), c(3, 7, 99), c(4, 6, 99), 1e-9)
  )
  for (name in names(cases)) {
    a <- cases[[name]]
    expect_identical(IPF_cpp(a[[1]], a[[2]], a[[3]], a[[4]]),
                     ref_ipf(a[[1]], a[[2]], a[[3]], a[[4]]),
                     label = paste("IPF_cpp,", name))
    expect_identical(IPF2_cpp(a[[1]], a[[2]], a[[3]], a[[4]]),
                     ref_ipf2(a[[1]], a[[2]], a[[3]], a[[4]]),
                     label = paste("IPF2_cpp,", name))
  }
})

test_that("tables without cells come back as copies", {
  cases <- list(
    list(matrix(numeric(0), 0L, 3L, dimnames = list(NULL, c("a", "b", "c"))),
         c(1, 2, 3), numeric(0)),
    list(matrix(numeric(0), 2L, 0L), numeric(0), c(4, 5)),
    list(matrix(numeric(0), 0L, 0L), numeric(0), numeric(0))
  )
  for (tol in c(0, 0.5)) {
    for (a in cases) {
      expect_identical(IPF_cpp(a[[1]], a[[2]], a[[3]], tol), a[[1]])
      expect_identical(IPF2_cpp(a[[1]], a[[2]], a[[3]], tol), a[[1]])
    }
  }
  # With no cells IPF_cpp reads no target, so missing targets are fine.
  expect_identical(IPF_cpp(cases[[1]][[1]], numeric(0), numeric(0), 0), cases[[1]][[1]])
  expect_identical(IPF_cpp(cases[[2]][[1]], numeric(0), numeric(0), 0), cases[[2]][[1]])
})

test_that("a zero row stays zero and the columns meet their targets", {
  seed <- matrix(c(2, 0, 1, 1, 0, 3, 4, 0, 2), 3L)
  ct <- c(4, 5, 6)
  rt <- c(7, 3, 5)
  res <- IPF_cpp(seed, ct, rt, 1e-10)
  expect_identical(res[2, ], c(0, 0, 0))
  expect_true(all(is.finite(res)))
  expect_equal(colSums(res), ct, tolerance = 1e-12)
})

test_that("a NaN cell zeroes its row and column and never survives IPF_cpp", {
  seed <- matrix(c(1, 2, 3, NaN, 5, 6, 7, 8, 9), 3L)  # NaN at (1, 2)
  res <- IPF_cpp(seed, c(5, 6, 7), c(6, 6, 6), 1e-9)
  expect_true(all(is.finite(res)))
  expect_identical(res[1, ], c(0, 0, 0))
  expect_identical(res[, 2], c(0, 0, 0))
  expect_true(all(res[-1, -2] > 0))
  # IPF2_cpp keeps the NaN cell and stops after one pass (the gap is NaN).
  res2 <- IPF2_cpp(seed, c(5, 6, 7), c(6, 6, 6), 1e-9)
  expect_true(is.nan(res2[1, 2]))
  expect_identical(c(res2[1, -2], res2[-1, 2]), c(0, 0, 0, 0))
  expect_identical(res2, IPF2_cpp(seed, c(5, 6, 7), c(6, 6, 6), Inf))
})

test_that("with unequal grand totals the columns win", {
  seed <- matrix(c(1, 2, 3, 4, 5, 6), 2L)
  ct <- c(10, 20, 30)
  rt <- c(5, 7)
  for (res in list(IPF_cpp(seed, ct, rt, 1e-8), IPF2_cpp(seed, ct, rt, 1e-8))) {
    expect_equal(colSums(res), ct, tolerance = 1e-12)
    expect_false(isTRUE(all.equal(rowSums(res), rt)))
  }
})

test_that("tol NA runs a single pass", {
  seed <- matrix(c(1, 2, 3, 4, 5, 6), 3L)
  ct <- c(5, 7)
  rt <- c(3, 4, 5)
  # Any finite change fails to exceed Inf, so Inf also stops after one pass.
  expect_identical(IPF_cpp(seed, ct, rt, NA), IPF_cpp(seed, ct, rt, Inf))
  expect_identical(IPF2_cpp(seed, ct, rt, NA), IPF2_cpp(seed, ct, rt, Inf))
  expect_false(identical(IPF_cpp(seed, ct, rt, NA), IPF_cpp(seed, ct, rt, 1e-12)))
})

test_that("attributes of the seed are kept and the seed is not written", {
  seed <- matrix(c(1, 2, 3, 4, 5, 6), 2L,
                 dimnames = list(from = c("a", "b"), to = c("x", "y", "z")))
  attr(seed, "note") <- "kept"
  ct <- c(3, 7, 11)
  rt <- c(9, 12)
  before <- deep_copy(list(seed, ct, rt))
  for (fit in list(IPF_cpp, IPF2_cpp)) {
    res <- fit(seed, ct, rt, 1e-9)
    expect_identical(dimnames(res), dimnames(seed))
    expect_identical(attr(res, "note"), "kept")
    expect_identical(list(seed, ct, rt), before)
  }
})

# Target lengths -----------------------------------------------------------------

test_that("short target vectors are refused, naming the argument and both lengths", {
  seed <- matrix(1, 3L, 2L)
  cases <- list(
    list(IPF_cpp, c(1, 1), c(1, 1),
         "`row_targets` has 2 values but 3 are needed (one per row of `seed`)."),
    list(IPF_cpp, 1, c(1, 1, 1),
         "`col_targets` has 1 value but 2 are needed (one per column of `seed`)."),
    list(IPF_cpp, numeric(0), numeric(0),
         "`row_targets` has 0 values but 3 are needed (one per row of `seed`)."),
    list(IPF2_cpp, c(1, 1), c(1, 1),
         "`row_targets` has 2 values but 3 are needed (one per row of `seed`)."),
    list(IPF2_cpp, 1, c(1, 1, 1),
         "`col_targets` has 1 value but 2 are needed (one per column of `seed`).")
  )
  for (case in cases) {
    expect_error(case[[1]](seed, case[[2]], case[[3]], 1e-6), case[[4]], fixed = TRUE)
  }
  # IPF2_cpp reads every target even when the table has no cells.
  expect_error(IPF2_cpp(matrix(numeric(0), 0L, 3L), c(1, 2), numeric(0), 0.1),
               "`col_targets` has 2 values but 3 are needed (one per column of `seed`).",
               fixed = TRUE)
  expect_error(IPF2_cpp(matrix(numeric(0), 2L, 0L), numeric(0), 1, 0.1),
               "`row_targets` has 1 value but 2 are needed (one per row of `seed`).",
               fixed = TRUE)
})

# Tolerance 0 and below ----------------------------------------------------------

test_that("with tol = 0 IPF_cpp stops on a cycle, warns, and otherwise matches the literal fit", {
  set.seed(7)
  n_cycled <- 0L
  n_converged <- 0L
  for (case in seq_len(40)) {
    p <- random_fit_problem()
    got <- collect_warnings(IPF_cpp(p$seed, p$col_targets, p$row_targets, 0))
    ref <- tryCatch(ref_ipf(p$seed, p$col_targets, p$row_targets, 0, max_passes = 3000),
                    error = function(e) NULL)
    label <- paste("case", case)
    if (length(got$warnings) == 0L) {
      # No warning means the stop test was met: the literal fit stops too.
      n_converged <- n_converged + 1L
      expect_identical(got$value, ref, label = label)
    } else {
      n_cycled <- n_cycled + 1L
      expect_length(got$warnings, 1L)
      expect_match(got$warnings, "^IPF_cpp: ", label = label)
      expect_null(ref, label = label)
      expect_true(all(is.finite(got$value)), label = label)
      # The cycle lies within rounding of the converged table.
      expect_equal(got$value, ref_ipf(p$seed, p$col_targets, p$row_targets, 1e-12),
                   tolerance = 1e-9, label = label)
    }
  }
  # The random tables exercise both outcomes.
  expect_gt(n_cycled, 0L)
  expect_gt(n_converged, 0L)
})

test_that("a negative tol acts as 0 in IPF_cpp and runs the full pass limit in IPF2_cpp", {
  set.seed(99)
  for (case in seq_len(10)) {
    p <- random_fit_problem()
    at_zero <- collect_warnings(IPF_cpp(p$seed, p$col_targets, p$row_targets, 0))
    below <- collect_warnings(IPF_cpp(p$seed, p$col_targets, p$row_targets, -1))
    expect_identical(below$value, at_zero$value)
    expect_identical(length(below$warnings), length(at_zero$warnings))
    expect_identical(IPF2_cpp(p$seed, p$col_targets, p$row_targets, -1),
                     ref_ipf2(p$seed, p$col_targets, p$row_targets, -1))
  }
})

test_that("a fit that creeps towards a zero cell stops at the pass cap and warns", {
  # The fitted table needs cell (1, 2) to be 0: IPF approaches it like 1/n
  # without ever repeating a table, so only the pass cap ends the loop.
  seed <- matrix(c(1, 0, 1, 1), 2L)
  for (tol in c(0, 1e-300)) {
    got <- collect_warnings(IPF_cpp(seed, c(1, 2), c(1, 2), tol))
    expect_length(got$warnings, 1L)
    expect_match(got$warnings, "^IPF_cpp: ")
    res <- got$value
    expect_true(all(is.finite(res)))
    expect_identical(res[2, 1], 0)
    expect_equal(colSums(res), c(1, 2), tolerance = 1e-12)
    expect_true(res[1, 2] > 0 && res[1, 2] < 1e-4)
  }
})
