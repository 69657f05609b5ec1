# method = "auto" and the local fits it passes to on large problems.

misallocated <- function(estimate, truth) {
  100 * sum(abs(estimate - truth)) / (2 * sum(truth))
}

# Two regions of 40 units each, moving by different tables; in the second a
# destination ("c") has no one at all (no candidate stood there), so its
# voters go elsewhere. Returns x, y and the true overall table.
two_regions <- function() {
  a <- simulate_elections(K = 40, I = 3, J = 4, size = 300, heterogeneity = 0.1,
                          transfer = rbind(c(0.7, 0.1, 0.1, 0.1), c(0.1, 0.6, 0.2, 0.1),
                                           c(0.2, 0.1, 0.3, 0.4)), seed = 21)
  b <- simulate_elections(K = 40, I = 3, J = 3, size = 300, heterogeneity = 0.1,
                          transfer = rbind(c(0.3, 0.5, 0.2), c(0.6, 0.2, 0.2),
                                           c(0.1, 0.2, 0.7)), seed = 22)
  yb <- cbind(b$y[, 1:2], 0, b$y[, 3])
  tb <- rowSums(b$truth, dims = 2L)
  truth <- rowSums(a$truth, dims = 2L) + cbind(tb[, 1:2], 0, tb[, 3])
  x <- rbind(a$x, b$x)
  y <- rbind(a$y, yb)
  dimnames(x) <- list(paste0("u", seq_len(nrow(x))), c("p", "q", "r"))
  dimnames(y) <- list(rownames(x), c("a", "b", "c", "d"))
  list(x = x, y = y, truth = truth)
}

test_that("auto runs the ensemble on small problems, local fits on large ones, and a mix between", {
  small <- simulate_elections(K = 300, I = 3, J = 3, world = "contextual", seed = 4)
  ens <- tramvel(small$x, small$y)
  expect_identical(c(ens$steps, ens$chosen), c("ensemble", "ensemble"))
  expect_gt(regression_excess(small$x, small$y), 0.01)
  expect_identical(ens$counts, tramvel(small$x, small$y, method = "ensemble",
                                       members = auto_rule$members)$counts)
  expect_identical(vapply(ens$options$members, `[[`, "", "method"), c("goodman", "yule", "em"))
  expect_output(print(ens), "Method: auto (a 3 x 3 table from 300 units, small enough for the ensemble of methods): ensemble: the mean",
                fixed = TRUE)
  pair <- simulate_elections(K = 300, I = 2, J = 2, seed = 4)
  two <- tramvel(pair$x, pair$y)
  expect_identical(c(two$steps, two$chosen), c("yule", "two_by_two"))

  # beyond (I J)^2 K = 1e6: the local fits alone; here no category is
  # absent anywhere, so one group, and the regression and the Yule
  # reweighting weighted by the diagnostic, averaged with EM weighted by
  # regression's excess
  for (world in c("homogeneous", "contextual")) {
    big <- simulate_elections(K = 4000, I = 4, J = 4, world = world, strength = 3, seed = 4)
    fit <- tramvel(big$x, big$y)
    expect_identical(c(fit$steps, fit$chosen), c("local", "local"))
    expect_identical(fit$options$whole, 0)
    expect_identical(fit$options$em, 0.6)
    share <- 0.5 * min(1, max(0, fit$diagnostic / 0.03))
    em_weight <- 0.6 * min(1, regression_excess(big$x, big$y) / 0.3)
    members <- list("goodman")
    weights <- 1
    if (share > 0) {
      members <- list(list(method = "yule", ref_col = which.max(colSums(big$y))), "goodman")
      weights <- c(share, 1 - share)
    }
    if (em_weight > 0) {
      members <- c(members, list(auto_rule$local_em))
      weights <- c(weights * (1 - em_weight), em_weight)
    }
    same <- tramvel(big$x, big$y, method = "ensemble", members = members, weights = weights)
    expect_equal(fit$counts, same$counts, tolerance = 1e-8)
    expect_output(print(fit), "auto (a 4 x 4 table from 4000 units, too large for the ensemble of methods): local fits: units that lack the same categories fitted together, in 1 group",
                  fixed = TRUE)
  }
  # the contextual world gets the reweighting's full half, the homogeneous none
  expect_gt(tramvel(big$x, big$y)$diagnostic, 0.03)

  # in between, the ensemble of all units is mixed in with a weight falling
  # linearly in log cost: 4 x 4 and 2,000 units cost 512,000
  mid <- simulate_elections(K = 2000, I = 4, J = 4, world = "contextual", seed = 5)
  fit <- tramvel(mid$x, mid$y)
  whole <- log(1e6 / 512000) / log(2)
  expect_identical(fit$chosen, "local")
  expect_equal(fit$options$whole, whole)
  ensemble <- do.call(tramvel, c(list(mid$x, mid$y, method = "ensemble"),
                                 ensemble_weights(mid$x, mid$y)))
  mix <- whole * ensemble$counts +
    (1 - whole) * tramvel(mid$x, mid$y, method = "local", em = 0.6)$counts
  expect_equal(fit$counts, mix, tolerance = 1e-8)
  expect_output(print(fit), "auto (a 4 x 4 table from 2000 units, between the sizes for the ensemble and for the local fits: a blend of both): local fits", fixed = TRUE)
})

test_that("the ensemble weighs regression up where its table stays within bounds", {
  # one table for every unit: regression's unconstrained table stays in
  # [0, 1], and the ensemble is regression alone
  one <- simulate_elections(K = 300, I = 4, J = 4, heterogeneity = 0.1, seed = 6)
  expect_lt(regression_excess(one$x, one$y), 1e-3)
  fit <- tramvel(one$x, one$y)
  expect_identical(fit$chosen, "ensemble")
  expect_equal(fit$counts, tramvel(one$x, one$y, method = "goodman")$counts, tolerance = 1e-9)
  # said in words: regression alone, not "weighted up" by an excess of 0
  shown <- paste(capture.output(print(fit)), collapse = "\n")
  expect_match(shown, paste0("; regression alone, as its table stays between 0 and 100% without ",
                             "being held there (a sign that the units move alike)): regression ",
                             "(goodman), fitted to every unit's margins"), fixed = TRUE)
  expect_false(grepl("0.0000", shown, fixed = TRUE))
  # in between, the reweighting members share 2/3 in proportion to the
  # excess; the excess depends on shares only
  x <- rbind(c(a = 80, b = 20), c(60, 40), c(30, 70), c(10, 90), c(50, 50))
  y <- cbind(p = c(70, 50, 35, 5, 40), q = c(10, 25, 40, 55, 35), r = c(20, 25, 25, 30, 25))
  P <- qr.solve(x / rowSums(x) * sqrt(rowSums(x)), y / rowSums(x) * sqrt(rowSums(x)))
  excess <- sum(pmax(-P, 0)) / 2
  expect_gt(excess, 0)
  expect_equal(regression_excess(x, y), excess)
  expect_equal(regression_excess(x * 7, y * 7), excess)
  q <- min(1, excess / 0.01)
  expect_equal(ensemble_weights(x, y)$weights, if (q < 1) c(1 - 2 * q / 3, q / 3, q / 3))
  # collinear origin shares: no excess to read, the plain ensemble
  expect_identical(ensemble_weights(cbind(x, x), y),
                   list(members = auto_rule$members, weights = NULL))
})

test_that("the local fits give EM its weight only as far as regression's table leaves its bounds", {
  # one table for every unit, around which the units scatter: EM's
  # multinomial model is biased there (EM alone misallocates several times
  # what regression does), and with its fixed weight the default was more
  # than three times regression's error at this size
  one <- simulate_elections(K = 5000, I = 4, J = 4, world = "homogeneous", seed = 9141)
  expect_lt(em_evidence(one$x, one$y), 0.1)
  truth <- rowSums(one$truth, dims = 2L)
  default <- misallocated(tramvel(one$x, one$y)$table, truth)
  goodman <- misallocated(tramvel(one$x, one$y, method = "goodman")$table, truth)
  em <- misallocated(do.call(tramvel, c(list(one$x, one$y), auto_rule$local_em))$table, truth)
  expect_gt(em, 3 * goodman)
  expect_lt(default, 1.5 * goodman)
  # units that move by their own composition push regression's table a
  # few hundredths out of its bounds, and EM (biased there too) takes
  # little weight; a real electorate whose table falls far below 0 gives
  # it all; collinear shares leave no excess to read
  ctx <- simulate_elections(K = 400, I = 4, J = 4, world = "contextual", seed = 2)
  expect_lt(em_evidence(ctx$x, ctx$y), 0.2)
  epsom <- nz_electorate(2005, "Epsom")
  expect_gt(regression_excess(epsom$x, epsom$y), 0.3)
  expect_identical(em_evidence(epsom$x, epsom$y), 1)
  expect_identical(em_evidence(cbind(ctx$x, ctx$x), ctx$y), 1)
})

test_that("the ensemble's weight has no step: one more unit moves it by a small fraction", {
  weight <- function(K, I = 5) {
    ensemble_weight(matrix(1, K, I), matrix(1, K, I))
  }
  # 5 x 5: the mix starts past 800 units and ends at 1,600
  expect_identical(c(weight(800), weight(1600), weight(1601)), c(1, 0, 0))
  steps <- abs(diff(vapply(790:1610, weight, 1)))
  expect_lt(max(steps), 0.002)
  expect_true(all(diff(vapply(790:1610, weight, 1)) <= 0))
})

test_that("local fits group units by the categories absent from them", {
  d <- two_regions()
  group <- absence_groups(d$x, d$y, 20L)
  expect_identical(group, rep(1:2, each = 40))
  local <- tramvel(d$x, d$y, method = "local")
  goodman <- tramvel(d$x, d$y, method = "goodman")
  # fitted apart, the two regions' tables are found; one regression mixes them
  expect_lt(misallocated(local$table, d$truth), 0.5 * misallocated(goodman$table, d$truth))
  expect_equal(sum(local$counts[, "c", 41:80]), 0)
  expect_output(print(local), "fitted together, in 2 groups", fixed = TRUE)
  # each group is the fit of its own units, with the absent destination
  # left out and given back as zeros
  g2 <- tramvel(d$x[41:80, ], d$y[41:80, -3], method = "local")
  expect_equal(local$counts[, -3, 41:80], g2$counts, tolerance = 1e-9)

  # units of a pattern shared by fewer than `min_units` units join the
  # group of the nearest pattern (here their own region's)
  y <- d$y
  y[1:3, "a"] <- y[1:3, "a"] + y[1:3, "d"]   # the units keep their totals
  y[1:3, "d"] <- 0
  expect_identical(absence_groups(d$x, y, 20L), rep(1:2, each = 40))
  y[41:43, "a"] <- y[41:43, "a"] + y[41:43, "d"]
  y[41:43, "d"] <- 0
  expect_identical(absence_groups(d$x, y, 20L), rep(1:2, each = 40))
  # with `min_units = 3` the first three are a group of their own (patterns
  # in text order: "...1" after "...0" for the last destination)
  expect_identical(absence_groups(d$x, y, 3L), c(rep(2L, 3), rep(1L, 37), rep(4L, 3), rep(3L, 37)))

  # the groups, and so the estimate, do not depend on the order of the
  # units nor on the scale of the counts
  perm <- c(80:41, 1:40)
  permuted <- tramvel(d$x[perm, ], d$y[perm, ], method = "local")
  expect_equal(permuted$counts, local$counts[, , perm], tolerance = 1e-9)
  for (c in c(1000, 10, 3)) {
    scaled <- tramvel(d$x * c, d$y * c, method = "local")
    expect_equal(scaled$counts, local$counts * c, tolerance = 1e-9, label = c)
  }
  expect_equal(max(local$margin_gaps), 0, tolerance = 1e-9)
})

test_that("bad options of the local fits stop with an error naming them", {
  d <- two_regions()
  cases <- list(
    list(args = list(min_units = 0), error = "`min_units` must be a whole number of at least 1, not 0."),
    list(args = list(min_units = 2.5), error = "`min_units` must be a whole number of at least 1"),
    list(args = list(whole = 2), error = "`whole` must be a single finite number from 0 to 1, not 2."),
    list(args = list(em = -1), error = "`em` must be a single finite number from 0 to 1, not -1."),
    list(args = list(ref_col = 1), error = "method \"local\" takes the options `min_units`, `whole`, `em`, `link`, `tol`")
  )
  for (case in cases) {
    expect_error(do.call(tramvel, c(list(d$x, d$y, method = "local"), case$args)),
                 case$error, fixed = TRUE, label = case$error)
  }
  expect_error(tramvel(d$x, d$y, min_units = 5), "method \"auto\" takes", fixed = TRUE)
})
