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
