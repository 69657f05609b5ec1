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
