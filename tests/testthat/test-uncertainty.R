# Bounds from the margins, bootstrap intervals, and fits on future's plans.

sim <- simulate_elections(K = 60, I = 3, J = 3, size = 300, seed = 21)

test_that("bounds are the method of bounds, unit by unit and overall", {
  # one unit of 10 people: 6 / 4 at the first election, 7 / 3 at the second
  x <- rbind(u1 = c(a = 6, b = 4), u2 = c(2, 8))
  y <- rbind(u1 = c(p = 7, q = 3), u2 = c(5, 5))
  per_unit <- bounds(x, y, per_unit = TRUE)
  u1 <- per_unit[per_unit$unit == "u1", ]
  # cell (a, p): at least 6 + 7 - 10 = 3, at most 6 people, of 6
  expect_equal(u1$lower[u1$origin == "a" & u1$destination == "p"], 3 / 6)
  expect_equal(u1$upper[u1$origin == "a" & u1$destination == "p"], 1)
  # cell (b, q): at least 0, at most 3, of 4
  expect_equal(u1$lower[u1$origin == "b" & u1$destination == "q"], 0)
  expect_equal(u1$upper[u1$origin == "b" & u1$destination == "q"], 3 / 4)
  overall <- bounds(x, y)
  # (a, p): lower 3 + 0 (unit 2: 2 + 5 - 10 < 0), upper 6 + 2, of 8
  expect_equal(overall$lower[1], 3 / 8)
  expect_equal(overall$upper[1], 8 / 8)
  expect_identical(names(overall), c("origin", "destination", "lower", "upper"))
  expect_error(bounds(x, y * 2), "totals differ", fixed = TRUE)
})

test_that("every estimate and the truth lie within the bounds", {
  truth <- rowSums(sim$truth, dims = 2)
  inside <- function(v, b) all(v >= b$lower - 1e-12 & v <= b$upper + 1e-12)
  b <- bounds(sim$x, sim$y)
  expect_true(inside(as.vector(prop.table(truth, 1)), b))
  per_unit <- bounds(sim$x, sim$y, per_unit = TRUE)
  for (method in c("auto", "goodman", "yule", "independence")) {
    fit <- tramvel(sim$x, sim$y, method = method)
    expect_true(inside(as.vector(coef(fit)), bounds(fit)), label = method)
    unit_props <- as.data.frame(fit, per_unit = TRUE)
    expect_true(inside(unit_props$proportion, per_unit), label = method)
  }
})

test_that("intervals are reproducible, contain the estimate and show everywhere", {
  fit <- tramvel(sim$x, sim$y)
  set.seed(5)
  ci <- confint(fit, R = 30)
  set.seed(5)
  expect_identical(confint(fit, R = 30), ci)
  expect_identical(names(ci), c("origin", "destination", "estimate", "lower", "upper"))
  expect_equal(ci$estimate, as.vector(coef(fit)))
  expect_true(all(ci$lower <= ci$estimate & ci$estimate <= ci$upper))
  expect_true(all(ci$upper - ci$lower > 0))
  # counts, and a subset of origins
  set.seed(5)
  cc <- confint(fit, parm = "o2", R = 30, counts = TRUE)
  expect_identical(as.character(unique(cc$origin)), "o2")
  expect_equal(cc$estimate, as.vector(fit$table["o2", ]))

  out <- capture.output(print(summary(fit, intervals = ci)))
  expect_true(any(grepl("95% bootstrap intervals over units (30 replicates)", out, fixed = TRUE)))
  expect_true(any(grepl("Bounds that the margins alone imply", out, fixed = TRUE)))
  long <- as.data.frame(fit, intervals = ci)
  expect_equal(long$lower, ci$lower)
  expect_error(summary(fit, intervals = cc), "must be the result of confint() on this fit",
               fixed = TRUE)
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  expect_invisible(plot(fit, intervals = ci))
  grDevices::dev.off()

  for (case in list(list(level = 1.2, error = "`level` must be"),
                    list(R = 1, error = "`R` must be"),
                    list(parm = "zz", error = "`parm` names no origin category"))) {
    expect_error(do.call(confint, c(list(fit), case[names(case) != "error"])),
                 case$error, fixed = TRUE)
  }
})

test_that("results are the same on every plan", {
  skip_on_cran()
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  run <- function() {
    set.seed(9)
    list(pairs = tramvel(sim$x, sim$y, method = "yule")$counts,
         auto = tramvel(sim$x, sim$y)$counts,
         ci = confint(tramvel(sim$x, sim$y, method = "goodman"), R = 12))
  }
  future::plan("sequential")
  sequential <- run()
  future::plan("multisession", workers = 2)
  expect_identical(run(), sequential)
})

test_that("a failing fit or worker stops with an error naming it", {
  # a qnorm of the user's keeps the fits in this session (and is named)
  with_global_qnorm(function(p, ...) stop("no quantiles today"), {
    expect_error(
      suppressWarnings(tramvel(sim$x, sim$y, method = "yule", ref_row = 2, ref_col = 3)),
      "The fit with reference row 'o2' and reference column 'd3' failed: no quantiles today. No partial result is returned.",
      fixed = TRUE)
  })
  skip_on_cran()
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan("multisession", workers = 2)
  expect_error(
    run_fits(list(1, 2), function(i) if (i == 2) quit(save = "no") else i,
                       function(i) paste("test fit", i), "test fits"),
    "A parallel worker died while running the test fits", fixed = TRUE)
})
