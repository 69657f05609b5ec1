test_that("the true tables have the simulated counts as margins", {
  sim <- simulate_elections(K = 12, I = 3, J = 5, seed = 3)
  expect_identical(dim(sim$truth), c(3L, 5L, 12L))
  expect_identical(dimnames(sim$truth),
                   list(origin = c("o1", "o2", "o3"),
                        destination = paste0("d", 1:5),
                        unit = sprintf("u%02d", 1:12)))
  expect_equal(unname(sim$x), unname(t(apply(sim$truth, c(1, 3), sum))))
  expect_equal(unname(sim$y), unname(t(apply(sim$truth, c(2, 3), sum))))
  expect_identical(dimnames(sim$x), list(sprintf("u%02d", 1:12), c("o1", "o2", "o3")))
  expect_equal(rowSums(sim$x), rowSums(sim$y))
  expect_true(all(sim$truth >= 0 & sim$truth == round(sim$truth)))
  expect_equal(unname(rowSums(sim$transfer)), rep(1, 3))
})

test_that("a seed makes the draw reproducible and leaves the caller's stream alone", {
  set.seed(99)
  before <- .Random.seed
  a <- simulate_elections(K = 5, seed = 1)
  expect_identical(.Random.seed, before)
  b <- simulate_elections(K = 5, seed = 1)
  expect_identical(a, b)
  expect_false(identical(a, simulate_elections(K = 5, seed = 2)))
})

test_that("the draw follows the given transfer table and skew", {
  transfer <- rbind(a = c(x = 0.7, y = 0.2, z = 0.1), b = c(0.1, 0.3, 0.6))
  # no heterogeneity and no spread: the pooled truth estimates the table
  # and the origin shares follow exp(-skew * (i - 1))
  sim <- simulate_elections(K = 400, size = 1000, heterogeneity = 0,
                            spread = 0, skew = 1, transfer = transfer, seed = 5)
  pooled <- apply(sim$truth, c(1, 2), sum)
  expect_identical(dimnames(pooled), list(origin = c("a", "b"),
                                          destination = c("x", "y", "z")))
  expect_equal(unname(prop.table(pooled, 1)), unname(transfer), tolerance = 0.01)
  shares <- colSums(sim$x) / sum(sim$x)
  expect_equal(unname(shares), c(1, exp(-1)) / (1 + exp(-1)), tolerance = 0.01)

  # heterogeneity spreads the units' tables around it
  het <- simulate_elections(K = 400, size = 1000, heterogeneity = 0.8,
                            transfer = transfer, seed = 5)
  unit_share <- het$truth["a", "x", ] / het$x[, "a"]
  flat_share <- sim$truth["a", "x", ] / sim$x[, "a"]
  expect_gt(sd(unit_share), 3 * sd(flat_share))

  expect_error(simulate_elections(transfer = matrix(c(1, -1, 0, 1), 2)),
               "`transfer` must be a matrix of non-negative numbers.", fixed = TRUE)
})

test_that("every world draws true tables whose margins are the counts", {
  for (world in c("homogeneous", "contextual", "latent", "sparse")) {
    sim <- simulate_elections(K = 40, I = 3, J = 4, world = world, seed = 8)
    expect_identical(dim(sim$truth), c(3L, 4L, 40L), label = world)
    expect_equal(unname(sim$x), unname(t(apply(sim$truth, c(1, 3), sum))))
    expect_equal(unname(sim$y), unname(t(apply(sim$truth, c(2, 3), sum))))
    expect_true(all(sim$truth >= 0 & sim$truth == round(sim$truth)))
    expect_identical(sim$world, world)
  }
  # the homogeneous world is the one drawn before worlds existed
  expect_identical(simulate_elections(K = 5, seed = 1)[c("x", "y", "truth")],
                   simulate_elections(K = 5, seed = 1, world = "homogeneous")[c("x", "y", "truth")])
})

test_that("each world has the property it is named for", {
  transfer <- rbind(c(0.6, 0.3, 0.1), c(0.2, 0.6, 0.2), c(0.1, 0.3, 0.6))
  loyal_vs_share <- function(strength) {
    sim <- simulate_elections(K = 400, transfer = transfer, world = "contextual",
                              strength = strength, heterogeneity = 0, seed = 2)
    share <- sim$x[, 1] / rowSums(sim$x)
    stats::cor(share, sim$truth[1, 1, ] / pmax(sim$x[, 1], 1))
  }
  # contextual: loyalty grows with the party's local share, and only then
  expect_gt(loyal_vs_share(3), 0.5)
  expect_lt(abs(loyal_vs_share(0)), 0.2)

  # sparse: structural zeros are kept in every unit, units have 30 to 100 people
  sparse <- simulate_elections(K = 60, I = 4, J = 4, world = "sparse",
                               strength = 0.5, seed = 3)
  zeros <- sparse$transfer == 0
  expect_true(any(zeros))
  expect_true(all(apply(sparse$truth, 3, function(t) all(t[zeros] == 0))))
  expect_true(all(rowSums(sparse$x) >= 30 & rowSums(sparse$x) <= 100))

  # latent: the association grows with the correlation of the scores
  diag_share <- function(rho) {
    sim <- simulate_elections(K = 100, I = 3, J = 3, world = "latent",
                              strength = rho, seed = 4)
    pooled <- rowSums(sim$truth, dims = 2)
    expect_equal(sim$transfer, pooled / rowSums(pooled))
    sum(diag(pooled)) / sum(pooled)
  }
  expect_gt(diag_share(0.8), diag_share(0) + 0.15)

  for (case in list(list(world = "latent", strength = 1, error = "strictly between -1 and 1"),
                    list(world = "sparse", strength = 2, error = "between 0 and 1"),
                    list(world = "contextual", strength = NA, error = "single finite number"))) {
    expect_error(simulate_elections(K = 5, world = case$world, strength = case$strength),
                 case$error, fixed = TRUE)
  }
})

# Electorate change ----

test_that("without electorate change every world draws what it drew before", {
  # true cubes drawn before entry and exit existed (K = 3, I = J = 2)
  before <- list(
    homogeneous = c(11, 3, 0, 13, 13, 0, 0, 9, 29, 1, 0, 23),
    contextual = c(10, 2, 1, 14, 13, 0, 0, 9, 29, 3, 0, 21),
    latent = c(21, 13, 0, 9, 37, 38, 1, 20, 30, 12, 0, 4),
    sparse = c(56, 0, 0, 40, 29, 0, 0, 16, 32, 0, 0, 33)
  )
  for (world in names(before)) {
    args <- list(K = 3, I = 2, J = 2, size = 40, spread = 0.2, world = world,
                 seed = 7)
    plain <- do.call(simulate_elections, args)
    expect_identical(as.vector(plain$truth), before[[world]], label = world)
    expect_identical(do.call(simulate_elections, c(args, entry = 0, exit = 0)),
                     plain)
    expect_null(plain$newcomers)
  }
  # the bundled data are drawn again exactly (inst/data-raw/make-data.R)
  transfer <- rbind(left = c(0.70, 0.08, 0.02, 0.10, 0.10),
                    centre = c(0.10, 0.55, 0.15, 0.12, 0.08),
                    right = c(0.02, 0.10, 0.68, 0.12, 0.08),
                    abstain = c(0.05, 0.04, 0.05, 0.08, 0.78))
  sim <- simulate_elections(K = 200, size = 800, heterogeneity = 0.3, skew = 0.3,
                            spread = 0.5, transfer = transfer, seed = 20240501)
  expect_identical(unname(sim$x), unname(as.matrix(elections[1:4])) + 0)
  expect_identical(unname(sim$truth), unname(elections_truth) + 0)
})

test_that("newcomers and leavers join the truth, whose margins stay the counts", {
  for (world in c("homogeneous", "contextual", "latent", "sparse")) {
    sim <- simulate_elections(K = 30, I = 3, J = 4, world = world, entry = 0.1,
                              exit = 0.05, seed = 8)
    expect_identical(dimnames(sim$truth)[1:2],
                     list(origin = c("o1", "o2", "o3", "new_voters"),
                          destination = c("d1", "d2", "d3", "d4", "exits")),
                     label = world)
    # x: everyone at the first election, including those who later leave;
    # y: everyone at the second, including the newcomers
    expect_equal(unname(sim$x), unname(t(apply(sim$truth[1:3, , ], c(1, 3), sum))))
    expect_equal(unname(sim$y), unname(t(apply(sim$truth[, 1:4, ], c(2, 3), sum))))
    expect_identical(dimnames(sim$x)[[2]], c("o1", "o2", "o3"))
    expect_identical(dimnames(sim$y)[[2]], c("d1", "d2", "d3", "d4"))
    expect_true(all(sim$truth["new_voters", "exits", ] == 0))
    expect_gt(sum(sim$truth["new_voters", , ]), 0)
    expect_gt(sum(sim$truth[, "exits", ]), 0)
    expect_true(all(sim$truth >= 0 & sim$truth == round(sim$truth)))
    expect_equal(sum(sim$newcomers), 1)
    expect_identical(c(sim$entry, sim$exit), c(0.1, 0.05))
  }
})

test_that("electorate change is drawn after everything else, at the given rates", {
  args <- list(K = 400, I = 3, J = 3, size = 1000, heterogeneity = 0, seed = 9)
  plain <- do.call(simulate_elections, args)
  parties <- 1:3

  # newcomers only: the first election and the moves of the others are kept
  entering <- do.call(simulate_elections, c(args, entry = 0.2,
                                            list(newcomers = c(0.6, 0.3, 0.1))))
  expect_identical(entering$x, plain$x)
  expect_identical(unname(entering$truth[parties, parties, ]), unname(plain$truth))
  expect_true(all(entering$truth[, "exits", ] == 0))
  arrivals <- entering$truth["new_voters", parties, ]
  expect_equal(sum(arrivals) / sum(plain$x), 0.2, tolerance = 0.1)
  expect_equal(unname(rowSums(arrivals) / sum(arrivals)), c(0.6, 0.3, 0.1),
               tolerance = 0.03)

  # leavers only: each cell loses some of its people, and each origin's
  # leavers go to `exits`
  leaving <- do.call(simulate_elections, c(args, exit = 0.1))
  expect_identical(leaving$x, plain$x)
  stayed <- leaving$truth[parties, parties, ]
  expect_true(all(stayed <= plain$truth))
  expect_equal(unname(apply(leaving$truth[parties, , ], c(1, 3), sum)),
               unname(apply(plain$truth, c(1, 3), sum)))
  expect_equal(sum(leaving$truth[, "exits", ]) / sum(plain$x), 0.1, tolerance = 0.1)
  expect_true(all(leaving$truth["new_voters", , ] == 0))
  expect_null(leaving$newcomers)
})

test_that("bad rates of electorate change are errors", {
  named <- matrix(1, 2, 2, dimnames = list(c("a", "b"), c("c", "exits")))
  cases <- list(
    list(args = list(entry = -0.1), error = "`entry` must be a single number, at least 0 and at most 1"),
    list(args = list(entry = c(0.1, 0.2)), error = "`entry` must be a single number, at least 0 and at most 1"),
    # a share, not a percentage: 30 would be 30 times the roll
    list(args = list(entry = 30),
         error = "`entry` must be a single number, at least 0 and at most 1 (a share of the first election's total: 0.3 for 30%)."),
    list(args = list(exit = 1), error = "`exit` must be a single number, at least 0 and less than 1 (a share"),
    list(args = list(exit = NA), error = "`exit` must be a single number, at least 0 and less than 1 (a share"),
    list(args = list(entry = 0.1, newcomers = c(1, 2)),
         error = "`newcomers` must have one weight per destination category (4), not 2."),
    list(args = list(entry = 0.1, newcomers = c(0, 0, 0, 0)),
         error = "`newcomers` must be non-negative weights, one per destination category, not all 0."),
    list(args = list(exit = 0.1, transfer = named),
         error = "rename the categories of `transfer` that have these names.")
  )
  for (case in cases) {
    expect_error(do.call(simulate_elections, c(list(K = 5), case$args)), case$error,
                 fixed = TRUE, label = case$error)
  }
})

test_that("unit covariates shape the vote and the rates of entry and exit", {
  votes <- cbind(age = c(0.8, 0, -0.8), mobility = 0)
  args <- list(K = 400, I = 3, J = 3, size = 500, entry = 0.2, exit = 0.2,
               entry_kinds = c(young = 1, moved_in = 1),
               exit_kinds = c(died = 1, moved_out = 1), context = 2,
               context_votes = votes, seed = 4)
  share <- function(sim) sim$x[, 1] / rowSums(sim$x)
  rate <- function(sim, kind) sim$exits[, kind] / rowSums(sim$x)
  plain <- do.call(simulate_elections, args)
  expect_identical(dim(plain$context), c(400L, 2L))
  # the first covariate raises o1's share; without effects on the change
  # the exits do not follow it
  expect_gt(cor(plain$context[, 1], share(plain)), 0.5)
  expect_lt(abs(cor(plain$context[, 1], rate(plain, "died"))), 0.15)
  aged <- do.call(simulate_elections, c(args, list(
    context_exits = cbind(died = c(1, 0), moved_out = c(0, 1)),
    context_entries = cbind(young = c(-1, 0), moved_in = c(0, 0)))))
  # deaths follow the first covariate, moves the second, young entries
  # fall with the first; every party of a unit leaves at the same rate, so
  # o1's voters die more often overall only because they live where deaths are
  expect_gt(cor(aged$context[, 1], rate(aged, "died")), 0.4)
  expect_gt(cor(aged$context[, 2], rate(aged, "moved_out")), 0.4)
  expect_lt(cor(aged$context[, 1], aged$entries[, "young"] / rowSums(aged$x)), -0.4)
  expect_gt(cor(rate(aged, "died"), share(aged)), 0.2)
  # the kinds keep about their overall rates
  expect_equal(sum(aged$exits) / sum(aged$x), sum(plain$exits) / sum(plain$x),
               tolerance = 0.1)
  expect_equal(sum(aged$entries) / sum(aged$x), sum(plain$entries) / sum(plain$x),
               tolerance = 0.1)
  # the covariates come first: the first election is the same with or
  # without effects on the change, and given covariates are used as they are
  expect_identical(aged$x, plain$x)
  given <- do.call(simulate_elections, modifyList(args, list(context = plain$context)))
  expect_identical(given$context, plain$context)
  cases <- list(
    list(list(context_exits = 1), "give the covariates with `context`"),
    list(list(context = 1.5), "`context` as a number is how many covariates to draw"),
    list(list(context = matrix(1, 3, 1)), "one row per unit (5)"),
    list(list(context = 1, context_votes = c(1, 2)),
         "`context_votes` must be finite effects from -10 to 10, a matrix with one row per origin category (2) and one column per covariate (1)"),
    list(list(context = 1, exit = 0.1, context_exits = cbind(1, 1)),
         "`context_exits` must be finite effects from -10 to 10, a matrix with one row per covariate (1) and one column per kind of exit (1)"),
    list(list(context = 1, context_votes = cbind(c(1, 1)), world = "latent"),
         "`context_votes` shapes the origin shares")
  )
  for (case in cases) {
    expect_error(do.call(simulate_elections, c(list(K = 5, I = 2, J = 2), case[[1]])),
                 case[[2]], fixed = TRUE)
  }
})
