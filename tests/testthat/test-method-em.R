# Method "em": maximum likelihood of the multinomial model by EM.
sim <- simulate_elections(K = 40, I = 3, J = 4, size = 150, seed = 11)
# the E-steps whose estimate does not depend on the scale of the counts
invariant_esteps <- c("raking", "multinomial", "aggregate")
all_esteps <- c(invariant_esteps, "saddlepoint", "leave_one_out")

# Brute force ---------------------------------------------------------------------

# Every table of whole numbers with row sums `r` and column sums `cc`.
all_tables <- function(r, cc) {
  if (length(r) == 1L) return(list(matrix(cc, 1L)))
  first <- expand.grid(lapply(cc, function(v) 0:v))
  first <- first[rowSums(first) == r[1L], , drop = FALSE]
  out <- list()
  for (i in seq_len(nrow(first))) {
    row <- unlist(first[i, ], use.names = FALSE)
    for (rest in all_tables(r[-1L], cc - row)) out[[length(out) + 1L]] <- rbind(row, rest)
  }
  out
}

# The exact log-likelihood of the table of row proportions P given the
# margins, from every unit's tables listed once (`tabs`): the log of the sum
# over the unit's tables of the product of its rows' multinomial
# probabilities.
enumerate_units <- function(x, y) {
  lapply(seq_len(nrow(x)), function(k) {
    n <- t(vapply(all_tables(x[k, ], y[k, ]), as.vector, numeric(ncol(x) * ncol(y))))
    list(n = n, coef = sum(lfactorial(x[k, ])) - rowSums(lfactorial(n)))
  })
}
exact_loglik <- function(P, tabs) {
  lp <- log(as.vector(P))
  sum(vapply(tabs, function(u) {
    terms <- u$n * rep(lp, each = nrow(u$n))
    terms[u$n == 0] <- 0
    w <- u$coef + rowSums(terms)
    m <- max(w)
    m + log(sum(exp(w - m)))
  }, 0))
}

# Tests ----------------------------------------------------------------------------

test_that("units that all move by one table give that table back", {
  P <- rbind(c(0.7, 0.2, 0.1), c(0.1, 0.6, 0.3), c(0.25, 0.25, 0.5))
  x <- rbind(c(100, 40, 60), c(20, 90, 30), c(50, 50, 150), c(80, 10, 10),
             c(30, 70, 100), c(60, 60, 60))
  y <- x %*% P
  for (estep in invariant_esteps) {
    fit <- tramvel(x, y, method = "em", estep = estep, tol = 1e-12, max_iter = 1e5)
    expect_equal(unname(fit$details$table), P, tolerance = 1e-6, label = estep)
    expect_equal(fit$counts, spread_table(P, x), tolerance = 1e-6, ignore_attr = TRUE,
                 label = estep)
  }
})

test_that("the exact E-step reaches the brute-force likelihood maximum", {
  # ten units of 4 to 13 people, 2 x 3; the maximum found by optim over
  # every table of proportions (softmax of free parameters, five starts),
  # the likelihood summed over every table with each unit's margins
  set.seed(5)
  K <- 10
  P <- rbind(c(0.6, 0.3, 0.1), c(0.2, 0.3, 0.5))
  x <- cbind(a = rpois(K, 3) + 1, b = rpois(K, 3) + 1)
  y <- t(vapply(seq_len(K), function(k) {
    rmultinom(1, x[k, 1], P[1, ]) + rmultinom(1, x[k, 2], P[2, ])
  }, numeric(3)))
  colnames(y) <- c("A", "B", "C")
  tabs <- enumerate_units(x, y)
  to_p <- function(theta) {
    m <- cbind(matrix(theta, 2L), 0)
    e <- exp(m - apply(m, 1L, max))
    e / rowSums(e)
  }
  best <- NULL
  for (s in 1:5) {
    set.seed(s)
    o <- optim(rnorm(4), function(t) -exact_loglik(to_p(t), tabs), method = "BFGS",
               control = list(reltol = 1e-14, maxit = 2000))
    if (is.null(best) || o$value < best$value) best <- o
  }
  fit <- tramvel(x, y, method = "em", estep = "exact", tol = 1e-10, max_iter = 1e5)
  em <- unname(fit$details$table)
  # the routine's log-likelihood is the brute-force one at its table
  expect_equal(fit$details$loglik, exact_loglik(em, tabs), tolerance = 1e-10)
  # EM reaches the maximum (at or above what optim finds: the maximum has a
  # cell at 0, which the softmax only approaches)
  expect_gte(fit$details$loglik, -best$value - 1e-8)
  expect_lt(fit$details$loglik, -best$value + 1e-4)
  expect_equal(em, to_p(best$par), tolerance = 1e-3)
  # The approximate E-steps on units this small (largest cell distance to
  # the maximum, measured: saddlepoint 0.03, leave_one_out 0.06, raking
  # 0.16): the saddlepoint correction recovers most of what raking misses.
  distance <- function(estep) {
    max(abs(tramvel(x, y, method = "em", estep = estep, tol = 1e-10,
                    max_iter = 1e5)$details$table - em))
  }
  expect_lt(distance("saddlepoint"), 0.05)
  expect_lt(distance("saddlepoint"), distance("raking") / 3)
})

test_that("with larger units the saddlepoint E-step comes close to the exact one", {
  # 60 units of about 30 people, 2 x 3: the exact E-step enumerates up to
  # a few hundred tables a unit
  set.seed(1)
  K <- 60
  P <- rbind(c(0.7, 0.2, 0.1), c(0.1, 0.6, 0.3))
  x <- cbind(a = rpois(K, 15) + 1, b = rpois(K, 15) + 1)
  y <- t(vapply(seq_len(K), function(k) {
    rmultinom(1, x[k, 1], P[1, ]) + rmultinom(1, x[k, 2], P[2, ])
  }, numeric(3)))
  colnames(y) <- c("A", "B", "C")
  table_of <- function(estep) {
    tramvel(x, y, method = "em", estep = estep, tol = 1e-9, max_iter = 1e5)$details$table
  }
  exact <- table_of("exact")
  # measured: saddlepoint 0.006 from the exact maximum, raking 0.14 (raking
  # takes the most probable table for the expected one, which pulls the
  # estimate towards independence)
  expect_lt(max(abs(table_of("saddlepoint") - exact)), 0.02)
  expect_gt(max(abs(table_of("raking") - exact)), 0.05)
})

test_that("every unit's table meets both margins, zeros in the units included", {
  x <- sim$x
  y <- sim$y
  # a unit without origin 2, one with origin 1 alone, one with destination
  # 3 empty, one with one destination only
  x[1, ] <- c(x[1, 1] + x[1, 2], 0, x[1, 3])
  x[2, ] <- c(sum(x[2, ]), 0, 0)
  y[3, ] <- c(y[3, 1] + y[3, 3], y[3, 2], 0, y[3, 4])
  y[4, ] <- c(0, sum(y[4, ]), 0, 0)
  x[4, ] <- round(sum(y[4, ]) * x[4, ] / sum(x[4, ]))
  y[4, 2] <- sum(x[4, ])
  for (estep in all_esteps) {
    fit <- tramvel(x, y, method = "em", estep = estep)
    rows <- t(apply(fit$counts, c(1, 3), sum))
    cols <- t(apply(fit$counts, c(2, 3), sum))
    expect_lt(max(abs(rows - x) / rowSums(x)), 1e-9, label = estep)
    expect_lt(max(abs(cols - y) / rowSums(x)), 1e-9, label = estep)
    expect_true(all(is.finite(fit$counts) & fit$counts >= 0), label = estep)
    expect_identical(fit$unmet, character(0), label = estep)
    expect_equal(sum(fit$counts[2, , 1]), 0, label = estep)
  }
  # units of less than a person (the E-steps that count people take such
  # units far outside their range; they must still give usable tables)
  for (estep in all_esteps) {
    fit <- tramvel(sim$x * 0.004, sim$y * 0.004, method = "em", estep = estep)
    expect_true(all(is.finite(fit$counts)), label = estep)
    expect_identical(fit$unmet, character(0), label = estep)
  }
})

test_that("the estimate does not depend on the scale of the counts or their order", {
  for (estep in invariant_esteps) {
    fit <- tramvel(sim$x, sim$y, method = "em", estep = estep)
    for (s in c(10, 3, 4, 0.25, 1024)) {
      scaled <- tramvel(sim$x * s, sim$y * s, method = "em", estep = estep)
      # whole counts times a whole factor or a power of two: the same
      # shares, so the same table to the last bit and the same iterations
      expect_identical(scaled$details$table, fit$details$table, label = paste(estep, s))
      expect_identical(scaled$iter, fit$iter, label = paste(estep, s))
      expect_equal(scaled$counts / s, fit$counts, tolerance = 1e-12, label = paste(estep, s))
    }
    u <- c(21:40, 1:20)
    i <- c(3, 1, 2)
    j <- c(2, 4, 1, 3)
    moved <- tramvel(sim$x[u, i], sim$y[u, j], method = "em", estep = estep)
    expect_identical(unname(moved$counts), unname(fit$counts[i, j, u]), label = estep)
  }
  # fractional counts scaled by powers of two
  x <- sim$x + 0.375
  y <- sim$y
  y[, 1] <- y[, 1] + 3 * 0.375
  fit <- tramvel(x, y, method = "em")
  for (s in c(2, 0.5, 8)) {
    expect_identical(tramvel(x * s, y * s, method = "em")$details$table, fit$details$table)
  }
  # the regression start rounds differently at another scale, to 1e-12
  g <- tramvel(sim$x, sim$y, method = "em", start = "goodman")
  expect_equal(tramvel(sim$x * 3, sim$y * 3, method = "em", start = "goodman")$details$table,
               g$details$table, tolerance = 1e-10)
})

test_that("EM's cube has no second reference, so the final fitting overwrites it in place", {
  # (a second reference makes R copy the whole cube at its first change: at
  # national scale, a cube more at the peak of every default fit)
  skip_if_not(capabilities("profmem"))
  raw <- fit_em(sim$x, sim$y, method_options(method_entry("em"), list(), sim$x, sim$y))
  cube <- raw$cube
  raw$cube <- NULL
  tracemem(cube)
  copied <- capture.output(cube[1L] <- 0)
  untracemem(cube)
  expect_identical(copied, character())
})

test_that("uniform and independence starts lead to the same estimate", {
  # With every row of the table the same, the multinomial E-step does not
  # depend on that row: both starts give the same second table, and EM
  # goes on from there alike. Raking carries column factors that start
  # differently, so only its fixed point is the same.
  a <- tramvel(sim$x, sim$y, method = "em", estep = "multinomial", start = "uniform")
  b <- tramvel(sim$x, sim$y, method = "em", estep = "multinomial", start = "independence")
  expect_equal(a$details$table, b$details$table, tolerance = 1e-12)
  expect_identical(a$iter, b$iter)
  a <- tramvel(sim$x, sim$y, method = "em", estep = "raking", start = "uniform",
               tol = 1e-12, max_iter = 1e5)
  b <- tramvel(sim$x, sim$y, method = "em", estep = "raking", start = "independence",
               tol = 1e-12, max_iter = 1e5)
  expect_equal(a$details$table, b$details$table, tolerance = 1e-8)
})

test_that("categories with no one in them come back as zeros", {
  x <- cbind(sim$x[, 1:2], none = 0, sim$x[, 3, drop = FALSE])
  y <- cbind(sim$y[, 1, drop = FALSE], nobody = 0, sim$y[, 2:4])
  fit <- tramvel(x, y, method = "em")
  base <- tramvel(sim$x, sim$y, method = "em")
  expect_true(all(fit$counts["none", , ] == 0))
  expect_true(all(fit$counts[, "nobody", ] == 0))
  expect_identical(unname(fit$counts[-3, -2, ]), unname(base$counts))
  expect_match(fit$description, "left out of the fit")
})

test_that("fits by group and the final fitting give the same result on every plan", {
  groups <- rep(c("north", "south"), each = 20)
  seq_fit <- tramvel(sim$x, sim$y, method = "em")
  seq_groups <- tramvel(sim$x, sim$y, method = "em", groups = groups)
  old <- two_workers()
  on.exit(future::plan(old), add = TRUE)
  expect_identical(tramvel(sim$x, sim$y, method = "em")$counts, seq_fit$counts)
  par_groups <- tramvel(sim$x, sim$y, method = "em", groups = groups)
  expect_identical(par_groups$counts, seq_groups$counts)
  expect_identical(par_groups$groups[[1]]$description, seq_groups$groups[[1]]$description)
})

test_that("print and summary say what EM did and when it stopped at the cap", {
  fit <- tramvel(sim$x, sim$y, method = "em")
  expect_match(fit$description, paste0("Method: maximum likelihood by EM \\(em\\): ",
                                       "multinomial E-step, independence start; [0-9]+ ",
                                       "iterations to tol = 0.001"))
  expect_output(print(fit), "maximum likelihood by EM")
  expect_identical(fit$iter_cap, 10000L)
  capped <- tramvel(sim$x, sim$y, method = "em", max_iter = 2)
  expect_identical(capped$iter, 2L)
  expect_match(capped$description, "stopped at the cap of 2 iterations \\(max_iter\\)")
  out <- capture.output(summary(capped))
  expect_true(any(grepl("^Iterations: 2; the cap of 2 \\(`max_iter`\\)$", out)))
  expect_true(any(grepl("EM stopped at its cap of 2 iterations", out)))
  expect_false(any(grepl("EM stopped", capture.output(summary(fit)))))
})

test_that("intervals, bounds and gross change work with em", {
  fit <- tramvel(sim$x, sim$y, method = "em")
  ci <- confint(fit)
  expect_identical(attr(ci, "method"), "em")
  expect_true(all(ci$lower <= ci$estimate + 1e-12 & ci$estimate <= ci$upper + 1e-12))
  set.seed(3)
  boot <- confint(fit, type = "bootstrap", R = 5)
  expect_true(all(boot$lower <= boot$upper))
  b <- bounds(fit)
  expect_true(all(b$lower <= as.vector(fit$proportions) + 1e-12 &
                    as.vector(fit$proportions) <= b$upper + 1e-12))
  gross <- simulate_elections(K = 30, I = 3, J = 3, size = 200, entry = 0.1, exit = 0.1,
                              entry_kinds = c(young = 1), exit_kinds = c(died = 1), seed = 3)
  g <- tramvel(gross$x, gross$y, entries = gross$entries, exits = gross$exits, method = "em")
  expect_equal(unname(t(apply(g$counts, c(2, 3), sum))),
               unname(cbind(gross$y, gross$exits)), tolerance = 1e-9)
  expect_length(g$unmet, 0)
})

test_that("bad options get clear errors", {
  cases <- list(
    list(list(estep = "mean"),
         "`estep` must be one of \"multinomial\", \"raking\", \"saddlepoint\", \"aggregate\", \"leave_one_out\", \"exact\", not \"mean\"."),
    list(list(start = 1),
         "`start` must be one of \"independence\", \"uniform\", \"goodman\", not 1."),
    list(list(tol = -1), "`tol` must be a single finite number of at least 0, not -1."),
    list(list(tol = NA), "`tol` must be a single finite number of at least 0, not NA."),
    list(list(max_iter = 0),
         "`max_iter` must be a whole number from 1 to 1,000,000, not 0."),
    list(list(max_iter = 2.5),
         "`max_iter` must be a whole number from 1 to 1,000,000, not 2.5."),
    list(list(max_iter = 1:2),
         "`max_iter` must be a whole number from 1 to 1,000,000, not a vector of length 2."),
    list(list(iterations = 5),
         "Unused argument `iterations`: method \"em\" takes the options `estep`, `start`, `tol`, `max_iter`.")
  )
  for (case in cases) {
    expect_error(do.call(tramvel, c(list(sim$x, sim$y, method = "em"), case[[1]])),
                 case[[2]], fixed = TRUE)
  }
  x <- sim$x
  y <- sim$y
  x[1, 1] <- x[1, 1] + 0.5
  y[1, 1] <- y[1, 1] + 0.5
  expect_error(tramvel(x, y, method = "em", estep = "exact"),
               paste0("`estep = \"exact\"` needs whole counts: it enumerates the tables of ",
                      "whole numbers of people with every unit's margins."), fixed = TRUE)
  expect_error(tramvel(sim$x, sim$y, method = "em", estep = "exact"),
               "`estep = \"exact\"` enumerates every table with a unit's margins, and unit ",
               fixed = TRUE)
})

test_that("the native routine refuses malformed input with an error", {
  em_fit <- function(x = matrix(c(3, 1, 2, 4), 2), y = matrix(c(2, 2, 3, 3), 2),
                     start = matrix(0.5, 2, 2), estep = "raking", tol = 1e-6,
                     max_iter = 10L, passes = 1L) {
    .Call(`_tramvel_em_fit`, x, y, start, estep, tol, max_iter, passes)
  }
  expect_equal(dim(em_fit()$cube), c(2L, 2L, 2L))
  cases <- list(
    list(x = 1:4, "`x` must be a double matrix"),
    list(y = matrix(c(2, NA, 3, 3), 2), "`y` must hold finite non-negative numbers"),
    list(x = matrix(c(3, -1, 2, 4), 2), "`x` must hold finite non-negative numbers"),
    list(start = matrix(0.5, 3, 2), "do not match"),
    list(estep = "other", "`estep` must be"),
    list(estep = NA_character_, "`estep` must be one string"),
    list(tol = NA_real_, "`tol` must be one non-negative double"),
    list(max_iter = 0L, "`max_iter` must be one integer from 1 to 1e6"),
    list(max_iter = .Machine$integer.max, "`max_iter` must be one integer from 1 to 1e6"),
    list(passes = NA_integer_, "`passes` must be one integer from 1 to 100"),
    list(passes = 101L, "`passes` must be one integer from 1 to 100")
  )
  for (case in cases) {
    expect_error(do.call(em_fit, case[1]), case[[2]], fixed = TRUE)
  }
  # units with no one, and a start with zeros, give numbers, not a crash
  res <- em_fit(x = matrix(c(0, 1, 0, 4), 2), y = matrix(c(0, 2, 0, 3), 2),
                start = matrix(c(1, 0, 0, 1), 2))
  expect_true(all(is.finite(res$cube)))
})
