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
