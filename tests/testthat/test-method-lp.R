# Method "lp": the homogeneity programme, the unit step and its iteration.
variants <- c("homogeneous", "two_step", "iterated")
sim <- simulate_elections(K = 30, I = 3, J = 4, size = 200, seed = 7)

test_that("units that share one table exactly give that table back, in every variant", {
  P <- rbind(c(0.7, 0.2, 0.1), c(0.1, 0.6, 0.3), c(0.25, 0.25, 0.5))
  x <- rbind(c(100, 40, 60), c(20, 90, 30), c(50, 50, 150), c(80, 10, 10),
             c(30, 70, 100), c(60, 60, 60))
  y <- x %*% P
  for (variant in variants) {
    fit <- tramvel(x, y, method = "lp", variant = variant)
    expect_equal(unname(fit$proportions), P, tolerance = 1e-9, label = variant)
    # every unit's table is its origin counts times P
    expect_equal(fit$counts, spread_table(P, x), tolerance = 1e-9,
                 ignore_attr = TRUE, label = variant)
  }
})

test_that("a 2 x 2 case solved by hand", {
  # Homogeneity: units (origin 10, 0) and (0, 10) pin P: moving a row of P
  # by a costs 20a in the first two units and saves at most 10a in the
  # third, (5, 5) -> (8, 2), which P predicts as (6, 4).
  x <- rbind(c(10, 0), c(0, 10), c(5, 5))
  y <- rbind(c(9, 1), c(3, 7), c(8, 2))
  fit <- tramvel(x, y, method = "lp", variant = "homogeneous")
  expect_equal(unname(fit$details$table), rbind(c(0.9, 0.1), c(0.3, 0.7)), tolerance = 1e-9)
  # Two-step: unit 3's target (4.5, 0.5; 1.5, 3.5) has columns (6, 4) and
  # must reach (8, 2); every table of its margins moves 2 people from
  # column 2 to column 1, so the nearest tables are at L1 distance 4. The
  # first two units' targets meet their margins and stay.
  two <- tramvel(x, y, method = "lp", variant = "two_step")
  unit3 <- two$counts[, , 3]
  expect_equal(sum(abs(unit3 - rbind(c(4.5, 0.5), c(1.5, 3.5)))), 4, tolerance = 1e-9)
  expect_equal(two$counts[, , 1], rbind(c(9, 1), c(0, 0)), tolerance = 1e-9,
               ignore_attr = TRUE)
  expect_equal(unname(rowSums(unit3)), c(5, 5), tolerance = 1e-9)
  expect_equal(unname(colSums(unit3)), c(8, 2), tolerance = 1e-9)
})

test_that("the unit step meets the margins itself and is nearest in L1 to its target", {
  prepared <- prepare_counts(sim$x, sim$y)
  raw <- run_method("lp", prepared$x, prepared$y, list(variant = "two_step"))
  n <- rowSums(sim$x)
  expect_equal(t(apply(raw$cube, c(1, 3), sum)), sim$x, tolerance = 1e-9, ignore_attr = TRUE)
  expect_equal(t(apply(raw$cube, c(2, 3), sum)), sim$y, tolerance = 1e-9, ignore_attr = TRUE)
  expect_true(all(raw$cube >= 0))
  # Every table with these margins is at least sum_j |y_kj - (x_k P)_j|
  # away from the target; the unit step reaches that bound.
  target <- spread_table(raw$table, sim$x)
  dist <- apply(abs(raw$cube - target), 3, sum)
  bound <- rowSums(abs(sim$y - sim$x %*% raw$table))
  expect_equal(dist, unname(bound), tolerance = 1e-8)
  # the final fitting leaves them as they are
  fit <- tramvel(sim$x, sim$y, method = "lp", variant = "two_step")
  expect_equal(fit$counts, raw$cube, tolerance = 1e-9, ignore_attr = TRUE)
  expect_identical(fit$unmet, character(0))
})

test_that("the estimate scales with the counts and ignores the order of units and categories", {
  for (variant in variants) {
    fit <- tramvel(sim$x, sim$y, method = "lp", variant = variant, passes = 4)
    for (c in c(7.3, 10, 3)) {
      scaled <- tramvel(sim$x * c, sim$y * c, method = "lp", variant = variant, passes = 4)
      expect_equal(scaled$counts, fit$counts * c, tolerance = 1e-8, label = variant)
    }
    u <- c(17:30, 1:16)
    i <- c(3, 1, 2)
    j <- c(2, 4, 1, 3)
    moved <- tramvel(sim$x[u, i], sim$y[u, j], method = "lp", variant = variant, passes = 4)
    expect_equal(moved$counts, fit$counts[i, j, u], tolerance = 1e-9, ignore_attr = TRUE,
                 label = variant)
  }
})

test_that("the iterated variant stops at `passes` or when its table settles", {
  one <- tramvel(sim$x, sim$y, method = "lp", variant = "iterated", passes = 1)
  two_step <- tramvel(sim$x, sim$y, method = "lp", variant = "two_step")
  expect_identical(one$counts, two_step$counts)
  three <- tramvel(sim$x, sim$y, method = "lp", passes = 3)
  expect_identical(three$options, list(variant = "iterated", passes = 3L))
  expect_lte(three$iter, 3)
  # where units share one table the first unit step already meets every
  # margin, the table stays put and the iteration stops after that step
  P <- rbind(c(0.6, 0.4), c(0.2, 0.8))
  x <- rbind(c(30, 70), c(80, 20), c(50, 50))
  exact <- tramvel(x, x %*% P, method = "lp")
  expect_identical(exact$iter, 1L)
  expect_output(print(exact), "iterated: unit tables nearest in L1", fixed = TRUE)
})

test_that("every variant runs through the front door, summary, confint and bounds", {
  for (variant in variants) {
    fit <- tramvel(sim$x, sim$y, method = "lp", variant = variant)
    expect_identical(fit$steps, "lp")
    expect_output(print(fit), "Method: linear programming (lp)", fixed = TRUE)
    expect_output(print(summary(fit)), "Method: linear programming (lp)", fixed = TRUE)
    b <- bounds(fit)
    est <- as.vector(fit$proportions)
    expect_true(all(est >= b$lower - 1e-9 & est <= b$upper + 1e-9), label = variant)
    ci <- confint(fit)
    expect_true(all(ci$lower <= ci$upper), label = variant)
    expect_identical(attr(ci, "method"), "lp")
  }
  # the same on a sequential and a multisession plan is covered by the
  # blocks being whole units; here: refitting with the stored options
  fit <- tramvel(sim$x, sim$y, method = "lp", passes = 2)
  expect_identical(tramvel_fit(fit$x, fit$y, "lp", fit$options)$counts, fit$counts)
})

test_that("newcomers and leavers are categories like any other", {
  moved <- simulate_elections(K = 25, I = 3, J = 3, entry = 0.1, exit = 0.1, seed = 4)
  fit <- tramvel(moved$x, moved$y, method = "lp", balance = "entry_exit")
  expect_true("new_voters" %in% rownames(fit$table))
  expect_true("exits" %in% colnames(fit$table))
  expect_identical(fit$unmet, character(0))
  expect_equal(t(apply(fit$counts, c(2, 3), sum)), fit$y, tolerance = 1e-9, ignore_attr = TRUE)
})

test_that("the options are checked, and are the method's own", {
  cases <- list(
    list(args = list(method = "lp", variant = "x"), error = "`variant` must be one of"),
    list(args = list(method = "lp", passes = 0),
         error = "`passes` must be a whole number of passes from 1 to 1,000 (in the study the error stopped falling after 5 to 15; more only take time), not 0."),
    list(args = list(method = "lp", passes = 2.5),
         error = "`passes` must be a whole number of passes from 1 to 1,000 (in the study the error stopped falling after 5 to 15; more only take time), not 2.5."),
    list(args = list(method = "lp", passes = NA),
         error = "`passes` must be a whole number of passes from 1 to 1,000 (in the study the error stopped falling after 5 to 15; more only take time), not NA."),
    list(args = list(method = "lp", passes = 1e6),
         error = "`passes` must be a whole number of passes from 1 to 1,000 (in the study the error stopped falling after 5 to 15; more only take time), not 1e+06."),
    list(args = list(method = "lp", tol = 1e-3),
         error = "Unused argument `tol`: method \"lp\" takes the options `variant`, `passes`."),
    list(args = list(method = "goodman", variant = "iterated"),
         error = "Unused argument `variant`: method \"goodman\" takes no options."),
    list(args = list(method = "bvn", passes = 3), error = "Unused argument `passes`"),
    list(args = list(passes = 3), error = "Unused argument `passes`: method \"auto\"")
  )
  for (case in cases) {
    expect_error(do.call(tramvel, c(list(sim$x, sim$y), case$args)), case$error,
                 fixed = TRUE, label = case$error)
  }
})
