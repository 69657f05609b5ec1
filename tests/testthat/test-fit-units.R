# The final fitting's per-unit loop in native code (fit_units.cpp, through
# fit_block()) against the same loop written in R (fit_block_in_r(), in
# helper-fit-units.R): the very same doubles on every path.

# K units of I x J with origin and destination counts that agree on every
# unit's total, and a cube of positive tables.
units_case <- function(K, I, J, seed) {
  set.seed(seed)
  x <- matrix(rpois(K * I, 20) + 1, K, I)
  n <- rowSums(x)
  y <- matrix(unlist(lapply(n, function(t) tabulate(sample(J, t, TRUE), J))), K, J,
              byrow = TRUE)
  list(x = x, y = y, cube = array(runif(I * J * K), c(I, J, K)))
}

fit_units_cases <- local({
  plain <- units_case(30, 3, 4, 1)
  zeros <- units_case(30, 4, 3, 2)
  zeros$cube[, 2, 1:10] <- 0         # nobody to destination 2, where y has people
  zeros$cube[3, , 11:20] <- 0        # nobody from origin 3
  zeros$cube[, , 21] <- c(1, rep(0, 11))
  zeros$y[22, ] <- c(zeros$y[22, 1] + zeros$y[22, 2], 0, zeros$y[22, 3])
  empty <- units_case(12, 3, 3, 3)
  empty$cube[, , c(2, 7)] <- 0       # no table at all: no blend can help
  mixed <- units_case(20, 3, 4, 4)
  # cells whose sums differ between double and long double accumulation
  mixed$cube[, , 1:10] <- c(1, 2^-53, 2^-53, 2^-54, 3, 2^-52, 1e-17, 1, 2^-53, 1, 1, 1)
  huge_cells <- units_case(10, 3, 3, 5)
  huge_cells$cube[, 1, 2] <- .Machine$double.xmax           # a total beyond the doubles
  huge_cells$cube[1, 1, 6] <- .Machine$double.xmax
  huge_cells$cube[2, 2, 6] <- .Machine$double.xmax * 1e-17   # ... only in long double
  tiny_cells <- units_case(10, 3, 3, 6)
  tiny_cells$cube[, , 1:5] <- tiny_cells$cube[, , 1:5] * 1e-310
  tiny_cells$cube[1, , 6] <- 5e-324
  fractional <- units_case(25, 4, 4, 7)
  fractional$x <- fractional$x * 0.37
  fractional$y <- fractional$y * 0.37
  scaled <- units_case(20, 3, 5, 8)
  scaled$x[1:10, ] <- scaled$x[1:10, ] * 1e300
  scaled$y[1:10, ] <- scaled$y[1:10, ] * 1e300
  scaled$x[11:20, ] <- scaled$x[11:20, ] * 1e-300
  scaled$y[11:20, ] <- scaled$y[11:20, ] * 1e-300
  overflow <- units_case(4, 2, 2, 9)
  overflow$x[1, ] <- overflow$y[1, ] <- .Machine$double.xmax  # the total is infinite
  nonfinite <- units_case(20, 3, 3, 10)
  nonfinite$cube[c(1, 20, 40, 41, 77, 100, 150)] <- c(NA, NaN, Inf, -Inf, NaN, Inf, NA)
  nonfinite$cube[, , 19] <- Inf
  negative <- units_case(15, 3, 3, 11)
  negative$cube[c(2, 10, 30, 31, 32)] <- c(-0.5, -1e-3, -0, -2, -0)
  negative$cube[, , 5] <- c(1e300, -1e300, 1e-10, 0, 0, 0, 0, 0, 0)  # shares beyond the doubles
  negative$cube[, , 6] <- -(1:9)                                   # a total below 0
  # fits that approach a cell near 0 slowly: IPF2_cpp's 1,000 passes end
  # every round, and the gap halves from round to round, for all five
  # rounds in the first units (which meet the tolerance in the fifth)
  offsets <- c(11, 12, 10, 5, 3, 1)
  slow <- list(x = matrix(5000, 6, 2), y = 5000 + outer(offsets, c(-1, 1)),
               cube = array(c(1, 0, 1, 1), c(2, 2, 6)))
  disagree <- units_case(20, 3, 4, 12)
  disagree$y <- disagree$y * 1.5     # the margins cannot both be met
  integers <- units_case(20, 3, 3, 13)
  storage.mode(integers$x) <- storage.mode(integers$y) <- "integer"
  integers$cube <- array(sample(0:9, 180, TRUE), c(3, 3, 20))
  list(
    "positive tables" = plain,
    "zeros the margins contradict" = zeros,
    "units with no table" = empty,
    "cells of very different sizes" = mixed,
    "tables whose total overflows" = huge_cells,
    "tables of denormal cells" = tiny_cells,
    "fractional counts" = fractional,
    "huge and tiny counts" = scaled,
    "a unit whose total overflows" = overflow,
    "missing and infinite cells" = nonfinite,
    "negative cells" = negative,
    "negative cells, no blends" = c(negative, list(blends = NULL)),
    "slow fits" = slow,
    "margins that disagree" = disagree,
    "integer counts and tables" = integers,
    "one origin" = units_case(15, 1, 4, 14),
    "one destination" = units_case(15, 4, 1, 15),
    "one cell" = units_case(5, 1, 1, 16),
    "tolerance 0" = c(units_case(20, 3, 3, 17), list(tol = 0)),
    "a loose tolerance" = c(zeros, list(tol = 1e-3)),
    "no blends" = c(zeros, list(blends = NULL)),
    "blends up to independence" = c(zeros, list(blends = c(0.5, 1))),
    "chunks of units" = units_case(2345, 2, 3, 18)
  )
})

# The block for each of the ways fit_margins() hands units over: a worker's
# block of tables, the held cube fitted in place, and the held cube fitted
# into a new cube with units and categories put back in another order.
fit_units_blocks <- function(case) {
  I <- ncol(case$x)
  J <- ncol(case$y)
  K <- nrow(case$x)
  common <- list(x = case$x, y = case$y, tol = case$tol %||% margin_tol,
                 blends = if ("blends" %in% names(case)) case$blends else c(1e-4, 1e-2, 1e-1))
  held <- function() {
    store <- cube_store()
    store$adopt(case$cube)
    store
  }
  list(
    worker = function() c(common, list(cube = case$cube)),
    "in place" = function() c(common, list(store = held(), slot = seq_len(K), in_place = TRUE)),
    reordered = function() {
      c(common, list(store = held(), slot = rev(seq_len(K)), in_place = FALSE,
                     rows_back = rev(seq_len(I)), cols_back = c(seq_len(J)[-1], 1L)[seq_len(J)],
                     dimnames = list(origin = paste0("o", seq_len(I)),
                                     destination = paste0("d", seq_len(J)),
                                     unit = paste0("u", seq_len(K)))))
    }
  )
}

# The bytes of a vector of doubles.
bits <- function(v) writeBin(as.double(v), raw())

test_that("the native loop gives the R loop's tables and gaps to the bit", {
  for (name in names(fit_units_cases)) {
    case <- fit_units_cases[[name]]
    blocks <- fit_units_blocks(case)
    for (form in names(blocks)) {
      native_block <- blocks[[form]]()
      r_block <- blocks[[form]]()
      steps <- c(native = 0, r = 0)
      native <- fit_block(native_block, step = function() steps[["native"]] <<- steps[["native"]] + 1)
      in_r <- fit_block_in_r(r_block, step = function() steps[["r"]] <<- steps[["r"]] + 1)
      what <- paste0(name, ", ", form)
      # (the parts first, for a readable difference: waldo cannot show one
      # between 3-dimensional arrays with names)
      expect_identical(native$gap, in_r$gap, info = what)
      expect_identical(as.vector(native$cube), as.vector(in_r$cube), info = what)
      expect_true(identical(native, in_r), info = what)
      # and to the bit (identical() takes 0 and -0, or two NaNs, as the same)
      expect_identical(bits(native$cube), bits(in_r$cube), info = what)
      if (form == "in place") {
        held <- list(native_block$store$take(), r_block$store$take())
        expect_identical(as.vector(held[[1]]), as.vector(held[[2]]), info = what)
        expect_true(identical(held[[1]], held[[2]]), info = what)
        expect_identical(bits(held[[1]]), bits(held[[2]]), info = what)
      }
      expect_identical(steps[["native"]], steps[["r"]], info = what)
    }
  }
  # the cases reach the paths they are there for
  fitted <- fit_block(fit_units_blocks(fit_units_cases[["zeros the margins contradict"]])$worker())
  expect_true(all(fitted$gap[1:20] <= margin_tol))
  expect_true(all(fitted$gap[1:20] > 0))
  expect_true(fit_block(fit_units_blocks(fit_units_cases[["units with no table"]])$worker())$gap[2] > 1)
  expect_identical(nrow(fit_units_cases[["chunks of units"]]$x) %/% 1000L, 2L)
})

test_that("where the R loop meets a gap that is not a number, the native loop stops too", {
  no_one <- units_case(5, 3, 3, 19)
  no_one$x[3, ] <- 0                  # shares 0 / 0
  bad_tol <- c(units_case(5, 3, 3, 20), list(tol = NaN))
  for (case in list(no_one, bad_tol)) {
    block <- fit_units_blocks(case)$worker()
    expect_error(fit_block_in_r(block), "missing value")
    expect_error(fit_block(block), "not a number")
  }
})
