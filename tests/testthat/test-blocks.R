# Work on cube-sized vectors block by block must give the very doubles of
# the same arithmetic on whole vectors, whatever the block boundaries.

test_that("by_blocks() visits every index once, in order", {
  cases <- list(c(n = 0, block = 4), c(n = 1, block = 4), c(n = 8, block = 4),
                c(n = 9, block = 4), c(n = 5, block = 0.5), c(n = 7, block = 100))
  for (case in cases) {
    seen <- integer()
    tramvel:::by_blocks(case[["n"]], case[["block"]], function(idx) seen <<- c(seen, idx))
    expect_identical(as.numeric(seen), as.numeric(seq_len(case[["n"]])), info = toString(case))
  }
})

test_that("a running sum is the left-to-right sum of its vectors, then scaled", {
  set.seed(1)
  n <- 2.5 * tramvel:::block_cells + 3  # several blocks and a short last one
  v <- lapply(1:3, function(i) runif(n) * 10^(i * 3))
  total <- tramvel:::running_sum(n)
  for (x in v) total$add(x)
  total$scale(3, 7.1)
  expect_identical(total$value(), (0 + v[[1]] + v[[2]] + v[[3]]) / 3 * 7.1)
  expect_error(tramvel:::running_sum(4)$add(1:3))
  # weighted, and the vectors added are left as they were
  kept <- v
  w <- c(0.3, 1 / 3, 2.7)
  total <- tramvel:::running_sum(n)
  for (i in 1:3) total$add(v[[i]], w[i])
  expect_identical(total$value(), 0 + w[1] * v[[1]] + w[2] * v[[2]] + w[3] * v[[3]])
  expect_identical(v, kept)
  # nothing added: zeros
  expect_identical(tramvel:::running_sum(3)$value(), numeric(3))
})

test_that("the running sum's native steps refuse a vector that R shares", {
  s <- numeric(3)
  alias <- s
  expect_error(.Call("_tramvel_sum_add", s, c(1, 2, 3), NULL, PACKAGE = "tramvel"),
               "of its own")
  expect_error(.Call("_tramvel_sum_scale", s, 2, 3, PACKAGE = "tramvel"), "of its own")
  expect_identical(alias, numeric(3))
})

test_that("a common table spread over the units is x[k, i] * P[i, j]", {
  set.seed(3)
  for (dims in list(c(K = 1, I = 2, J = 3), c(K = 300, I = 4, J = 3),
                    c(K = 7, I = 1, J = 5), c(K = 6, I = 3, J = 1), c(K = 0, I = 2, J = 2))) {
    K <- dims[["K"]]
    I <- dims[["I"]]
    J <- dims[["J"]]
    P <- matrix(runif(I * J), I, J)
    x <- matrix(rpois(K * I, 50), K, I)   # integer counts are taken as doubles
    expected <- array(0, c(I, J, K))
    for (k in seq_len(K)) expected[, , k] <- x[k, ] * P
    expect_identical(tramvel:::spread_table(P, x), expected, info = toString(dims))
  }
})

test_that("the final fitting leaves a cube given to it as it was, and fits it as in place", {
  sim <- simulate_elections(K = 40, I = 3, J = 4, seed = 5)
  x <- sim$x
  y <- sim$y
  cube <- array(runif(3 * 4 * 40), c(3, 4, 40))
  copy <- cube
  given <- tramvel:::fit_margins(cube, x, y)
  expect_identical(cube, copy)
  store <- tramvel:::cube_store()
  store$adopt(copy + 0)
  held <- tramvel:::fit_margins(store, x, y)
  expect_identical(held, given)
  expect_equal(apply(given$cube, c(1, 3), sum), t(x), ignore_attr = TRUE)
  expect_equal(apply(given$cube, c(2, 3), sum), t(y), ignore_attr = TRUE)
})

test_that("the independence start is every unit's product of shares", {
  set.seed(2)
  for (dims in list(c(K = 1, I = 2, J = 3), c(K = 5000, I = 4, J = 3),
                    c(K = 7, I = 1, J = 5))) {
    K <- dims[["K"]]
    I <- dims[["I"]]
    J <- dims[["J"]]
    px <- matrix(runif(K * I), K, I)
    py <- matrix(runif(K * J), K, J)
    expected <- array(0, c(I, J, K))
    for (k in seq_len(K)) expected[, , k] <- outer(px[k, ], py[k, ])
    expect_identical(tramvel:::shares_product(px, py), as.vector(expected),
                     info = toString(dims))
  }
})
