# The native path for the stock callbacks must never change a result, and
# must step aside whenever the R functions are not the stock ones.

with_native <- function(native, code) {
  old <- options(tramvel.native = native)
  on.exit(options(old))
  code
}

run_both <- function(fun, inp, link, ref_row = 1L, ref_col = 1L, tol = 1e-6) {
  call <- function() fun(inp$vjk, inp$dims, ref_row, ref_col, link,
                         inp$row_margins, inp$col_margins, tol)
  list(native = with_native(TRUE, call()), forced = with_native(FALSE, call()))
}

# Swaps the namespace binding of pnorm2d_mvtnorm for the length of a test.
local_pnorm2d <- function(fun, env = parent.frame()) {
  ns <- asNamespace("tramvel")
  stock <- get("pnorm2d_mvtnorm", envir = ns)
  unlockBinding("pnorm2d_mvtnorm", ns)
  assign("pnorm2d_mvtnorm", fun, envir = ns)
  withr_defer <- function() {
    assign("pnorm2d_mvtnorm", stock, envir = ns)
    lockBinding("pnorm2d_mvtnorm", ns)
  }
  do.call(on.exit, list(quote(withr_defer()), add = TRUE), envir = env)
  assign("withr_defer", withr_defer, envir = env)
  invisible(stock)
}

test_that("native path and forced callbacks give identical results", {
  cases <- expand.grid(size = 1:4, link = c("probit", "logit"),
                       routine = c("bvn", "yule"), stringsAsFactors = FALSE)
  dims <- list(c(2, 2, 5), c(3, 4, 12), c(4, 3, 30), c(5, 5, 8))
  for (r in seq_len(nrow(cases))) {
    d <- dims[[cases$size[r]]]
    inp <- random_reweighting_input(d[1], d[2], d[3], seed = 100 + r)
    fun <- if (cases$routine[r] == "bvn") reweighting_pjk_cpp else reweighting_pjk_Yule_cpp
    ref <- c(1L + r %% d[1], 1L + r %% d[2])
    res <- run_both(fun, inp, cases$link[r], ref[1], ref[2])
    expect_identical(res$native, res$forced,
                     label = paste(cases$routine[r], cases$link[r], toString(d)))
  }
})

test_that("both paths agree over all ten iterations", {
  # A negative tol never stops the iterations early, so the cells drift
  # furthest from the start (the final fitting then warns that it cycles).
  inp <- random_reweighting_input(3, 3, 20, seed = 7)
  res <- suppressWarnings(run_both(reweighting_pjk_cpp, inp, "probit", tol = -1))
  expect_identical(res$native, res$forced)
  expect_identical(res$native$iter, 10L)
})

# Callbacks that are not the stock ones ----

test_that("a user's qnorm in the global environment is still called", {
  inp <- random_reweighting_input(3, 3, 6, seed = 3)
  calls <- 0L
  assign("qnorm", function(p, ...) {
    calls <<- calls + 1L
    stats::qnorm(p, ...)
  }, envir = globalenv())
  on.exit(rm("qnorm", envir = globalenv()))
  for (fun in list(reweighting_pjk_cpp, reweighting_pjk_Yule_cpp)) {
    calls <- 0L
    res <- with_native(TRUE, fun(inp$vjk, inp$dims, 1L, 1L, "probit",
                                 inp$row_margins, inp$col_margins, 1e-6))
    expect_gt(calls, 0L)
  }
})

test_that("a replaced pnorm2d_mvtnorm is still called", {
  inp <- random_reweighting_input(3, 3, 6, seed = 4)
  stock <- get("pnorm2d_mvtnorm", envir = asNamespace("tramvel"))
  calls <- 0L
  local_pnorm2d(function(x, y, rho = 0) {
    calls <<- calls + 1L
    stock(x, y, rho)
  })
  res <- with_native(TRUE, reweighting_pjk_cpp(inp$vjk, inp$dims, 1L, 1L, "probit",
                                               inp$row_margins, inp$col_margins, 1e-6))
  expect_gt(calls, 0L)
})

test_that("traced callbacks are still called", {
  inp <- random_reweighting_input(3, 3, 6, seed = 5)
  hits <- new.env()
  hits$q <- 0L
  hits$b <- 0L
  suppressMessages({
    trace("qnorm", tracer = function() hits$q <- hits$q + 1L, print = FALSE)
    trace("pnorm2d_mvtnorm", tracer = function() hits$b <- hits$b + 1L,
          where = asNamespace("tramvel"), print = FALSE)
  })
  on.exit(suppressMessages({
    untrace("qnorm")
    untrace("pnorm2d_mvtnorm", where = asNamespace("tramvel"))
  }))
  traced <- with_native(TRUE, reweighting_pjk_cpp(inp$vjk, inp$dims, 1L, 1L, "probit",
                                                  inp$row_margins, inp$col_margins, 1e-6))
  expect_gt(hits$q, 0L)
  expect_gt(hits$b, 0L)
})

test_that("an argument on which stats::qnorm warns still warns", {
  # Negative cells make a probit proportion exceed 1 for a valid unit, so
  # the score collection asks qnorm for a value outside [0, 1].
  # 2 x 2 x 1 with reference row and column 1: a = 0.5, b = 0.1, c = -0.2,
  # d = -0.5, so a + b and a + c lie in (0, 1) while the proportions are -6
  # and -3.
  vjk <- c(-0.5, 0.1, -0.2, 0.5)
  args <- list(vjk, c(2L, 2L, 1L), 1L, 1L, "probit", matrix(c(50, 50), 1),
               matrix(c(40, 60), 1), 1e-6)
  warned <- lapply(c(native = TRUE, forced = FALSE), function(native) {
    capture_warnings(with_native(native, do.call(reweighting_pjk_cpp, args)))
  })
  expect_match(warned$native, "NaNs produced")
  expect_identical(warned$native, warned$forced)
})
