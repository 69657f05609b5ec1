# Bounds from the margins, calibrated and bootstrap intervals, and fits on
# future's plans.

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

test_that("calibrated intervals lie within the bounds, around the estimate", {
  b <- bounds(sim$x, sim$y)
  for (method in c("auto", "goodman", "bvn", "yule", "independence")) {
    fit <- tramvel(sim$x, sim$y, method = method)
    ci <- confint(fit)
    expect_identical(names(ci), c("origin", "destination", "estimate", "lower", "upper"))
    expect_equal(ci$estimate, as.vector(coef(fit)), label = method)
    expect_true(all(ci$lower >= b$lower - 1e-12 & ci$upper <= b$upper + 1e-12), label = method)
    expect_true(all(ci$lower <= ci$estimate + 1e-12 & ci$estimate <= ci$upper + 1e-12),
                label = method)
    expect_true(all(ci$upper - ci$lower > 0), label = method)
    expect_identical(attr(ci, "type"), "calibrated")
    expect_identical(attr(ci, "spread"), "full")
    expect_identical(attr(ci, "R"), NA_integer_)
    expect_identical(attr(ci, "method"), fit$steps)
  }
})

test_that("calibrated intervals widen the estimate by the methods' disagreement", {
  # the rule computed by hand from separate fits of the reference methods:
  # the default ensemble's kept members and a goodman fit's new reference
  # fits must give the same spread
  refs <- lapply(c("goodman", "bvn", "yule"), function(m) coef(tramvel(sim$x, sim$y, method = m)))
  centre <- (refs[[1]] + refs[[2]] + refs[[3]]) / 3
  s <- sqrt(((refs[[1]] - centre)^2 + (refs[[2]] - centre)^2 + (refs[[3]] - centre)^2) / 2)
  b <- bounds(sim$x, sim$y)
  for (method in c("auto", "goodman")) {
    fit <- tramvel(sim$x, sim$y, method = method)
    p <- coef(fit)
    for (level in c(0.95, 0.8)) {
      ci <- confint(fit, level = level)
      c <- attr(ci, "constant")
      h <- c * qnorm((1 + level) / 2) / qnorm(0.975) * sqrt(s^2 + 0.01 * p * (1 - p))
      expect_equal(ci$lower, pmax(as.vector(p - h), b$lower), label = paste(method, level))
      expect_equal(ci$upper, pmin(as.vector(p + h), b$upper), label = paste(method, level))
    }
  }
  # each method's constant, from its registration: the default ensemble's
  # where auto runs it with equal weights (regression's table pushed out of
  # its bounds, as in the contextual world); where auto weighs regression
  # up (its table within bounds, as here), no constant was tuned
  ctx <- simulate_elections(K = 60, I = 3, J = 3, size = 300, world = "contextual", seed = 21)
  auto <- tramvel(ctx$x, ctx$y)
  expect_identical(attr(confint(auto), "constant"),
                   method_entry("ensemble")$interval(auto$options, auto$x, auto$y)[["full"]])
  expect_identical(attr(confint(tramvel(sim$x, sim$y)), "constant"), interval_fallback[["full"]])
  # an ensemble of other members has no tuned constant
  other <- tramvel(sim$x, sim$y, method = "ensemble", members = c("goodman", "yule"))
  expect_identical(attr(confint(other), "constant"), interval_fallback[["full"]])
  yule_1 <- tramvel(sim$x, sim$y, method = "yule", ref_row = 1, ref_col = 1)
  expect_identical(attr(confint(yule_1), "constant"), interval_fallback[["full"]])
})

test_that("calibrated intervals hold most true row proportions of simulated data", {
  truth_of <- function(s) as.vector(prop.table(rowSums(s$truth, dims = 2), 1))
  for (world in c("homogeneous", "sparse")) {
    inside <- unlist(lapply(1:3, function(seed) {
      s <- simulate_elections(K = 80, I = 4, J = 3, world = world, seed = 100 + seed)
      ci <- confint(tramvel(s$x, s$y))
      truth <- truth_of(s)
      (truth >= ci$lower - 1e-9 & truth <= ci$upper + 1e-9)[!is.na(truth)]
    }))
    expect_gte(mean(inside), 0.9, label = world)
  }
})

test_that("beyond the ensemble's budget the intervals use the cheap spread", {
  # (10 * 10)^2 * 110 > 1e6: auto runs the local fits
  big <- simulate_elections(K = 110, I = 10, J = 10, size = 200, seed = 4)
  fit <- tramvel(big$x, big$y)
  ci <- confint(fit)
  expect_identical(attr(ci, "spread"), "cheap")
  b <- bounds(fit)
  expect_true(all(ci$lower >= b$lower - 1e-12 & ci$upper <= b$upper + 1e-12, na.rm = TRUE))
  constants <- method_entry(fit$steps)$interval
  if (is.function(constants)) constants <- constants(fit$options, fit$x, fit$y)
  expect_identical(attr(ci, "constant"), constants[["cheap"]])
})

test_that("calibrated intervals scale to counts, subset origins and draw no random numbers", {
  fit <- tramvel(sim$x, sim$y)
  set.seed(3)
  state <- .Random.seed
  ci <- confint(fit)
  expect_identical(.Random.seed, state)
  cc <- confint(fit, counts = TRUE)
  totals <- unname(rowSums(fit$table))[as.integer(cc$origin)]
  expect_equal(cc$estimate, as.vector(fit$table))
  expect_equal(cc$lower, ci$lower * totals)
  expect_equal(cc$upper, ci$upper * totals)
  expect_identical(attr(cc, "scale"), "count")
  part <- confint(fit, parm = c("o3", "o1"))
  expect_identical(as.character(unique(part$origin)), c("o1", "o3"))
  expect_equal(part$upper, ci$upper[ci$origin %in% c("o1", "o3")])
  expect_identical(confint(fit, parm = 2)$lower, ci$lower[ci$origin == "o2"])
  # a lower level gives nested, narrower intervals
  narrow <- confint(fit, level = 0.5)
  expect_true(all(narrow$lower >= ci$lower - 1e-12 & narrow$upper <= ci$upper + 1e-12))
  expect_lt(sum(narrow$upper - narrow$lower), sum(ci$upper - ci$lower))
})

test_that("bootstrap intervals are reproducible, contain the estimate and show everywhere", {
  fit <- tramvel(sim$x, sim$y)
  set.seed(5)
  ci <- confint(fit, type = "bootstrap", R = 30)
  set.seed(5)
  expect_identical(confint(fit, type = "bootstrap", R = 30), ci)
  expect_identical(attr(ci, "type"), "bootstrap")
  expect_identical(attr(ci, "R"), 30L)
  expect_identical(names(ci), c("origin", "destination", "estimate", "lower", "upper"))
  expect_equal(ci$estimate, as.vector(coef(fit)))
  expect_true(all(ci$lower <= ci$estimate & ci$estimate <= ci$upper))
  expect_true(all(ci$upper - ci$lower > 0))
  # counts, and a subset of origins
  set.seed(5)
  cc <- confint(fit, parm = "o2", type = "bootstrap", R = 30, counts = TRUE)
  expect_identical(as.character(unique(cc$origin)), "o2")
  expect_equal(cc$estimate, as.vector(fit$table["o2", ]))

  out <- capture.output(print(summary(fit, intervals = ci)))
  expect_true(any(grepl("95% bootstrap intervals over units (30 replicates)", out, fixed = TRUE)))
  expect_true(any(grepl("Bounds that the margins alone imply", out, fixed = TRUE)))
  cal <- confint(fit)
  out <- capture.output(print(summary(fit, intervals = cal)))
  expect_true(any(grepl("95% calibrated intervals (method disagreement", out, fixed = TRUE)))
  for (intervals in list(ci, cal)) {
    long <- as.data.frame(fit, intervals = intervals)
    expect_equal(long$lower, intervals$lower)
    tidied <- tidy(fit, intervals = intervals)
    tidied <- tidied[order(tidied$destination, tidied$origin), ]
    expect_equal(tidied$conf.high, intervals$upper)
    path <- tempfile(fileext = ".png")
    grDevices::png(path)
    expect_invisible(plot(fit, intervals = intervals))
    grDevices::dev.off()
  }
  tidied <- tidy(fit, conf.int = TRUE)
  expect_equal(tidied$conf.low[order(tidied$destination, tidied$origin)], cal$lower)
  expect_error(summary(fit, intervals = cc), "must be the result of confint() on this fit",
               fixed = TRUE)

  for (case in list(list(level = 1.2, error = "`level` must be"),
                    list(type = "bootstrap", R = 1, error = "`R` must be"),
                    # the calibrated type draws no replicates: `R` would be ignored
                    list(R = 100, error = paste0(
                      "`R` is the number of bootstrap replicates, used only by ",
                      "`type = \"bootstrap\"`; the calibrated intervals (the default type) ",
                      "draw none. Give `type = \"bootstrap\"` with `R`, or leave `R` out.")),
                    list(type = "calibrated", R = 200, error = "`R` is the number of bootstrap replicates"),
                    list(type = "jackknife", error = "`type` must be one of"),
                    list(parm = "zz", error = "`parm` names no origin category"))) {
    expect_error(do.call(confint, c(list(fit), case[names(case) != "error"])),
                 case$error, fixed = TRUE)
  }
})

test_that("results are the same on every plan", {
  skip_on_cran()
  local_closed_workers()
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  big <- simulate_elections(K = 110, I = 10, J = 10, size = 200, seed = 4)
  # enough units for the final fitting to be split over the workers
  many <- simulate_elections(K = 1200, I = 3, J = 3, world = "contextual", seed = 5)
  run <- function() {
    set.seed(9)
    list(pairs = tramvel(sim$x, sim$y, method = "yule")$counts,
         many = tramvel(many$x, many$y, method = "yule", ref_row = 1, ref_col = 1),
         auto = tramvel(sim$x, sim$y)$counts,
         ci = confint(tramvel(sim$x, sim$y, method = "goodman"),
                      type = "bootstrap", R = 12),
         # the reference fits that a goodman fit's intervals need run on
         # the plan; the cheap spread's too
         calibrated = confint(tramvel(sim$x, sim$y, method = "goodman")),
         cheap = confint(tramvel(big$x, big$y, method = "goodman")))
  }
  future::plan("sequential")
  sequential <- run()
  two_workers()
  expect_identical(run(), sequential)
})

test_that("a failing fit or worker stops with an error naming it", {
  # a qnorm of the user's keeps the fits in this session (and is named)
  with_global_qnorm(function(p, ...) stop("no quantiles today"), {
    expect_identical(
      tryCatch(suppressWarnings(tramvel(sim$x, sim$y, method = "yule", ref_row = 2, ref_col = 3)),
               error = conditionMessage),
      "The fit with reference row 'o2' and reference column 'd3' failed: no quantiles today. No partial result is returned.")
  })
  skip_on_cran()
  local_closed_workers()
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan("multisession", workers = 2)
  # streamed fits: the failing fit's own message, and the workers stay usable
  failing <- function(i) if (i == 2) stop("bad item") else i
  expect_identical(
    tryCatch(run_fits(list(1, 2, 3), failing, function(i) paste("test fit", i), "test fits",
                      combine = function(result, i) NULL),
             error = conditionMessage),
    "The test fit 2 failed: bad item. No partial result is returned.")
  # a message that ends its own sentence gets no second full stop
  expect_identical(
    tryCatch(run_fits(list(1, 2), function(i) if (i == 2) stop("Bad item.") else i,
                      function(i) paste("test fit", i), "test fits"),
             error = conditionMessage),
    "The test fit 2 failed: Bad item. No partial result is returned.")
  expect_identical(run_fits(list(1, 3), failing, function(i) paste("test fit", i), "test fits"),
                   list(1, 3))
  expect_error(
    run_fits(list(1, 2), function(i) if (i == 2) quit(save = "no") else i,
                       function(i) paste("test fit", i), "test fits"),
    "A parallel worker died while running the test fits", fixed = TRUE)
})

test_that("too few units: a warning naming the rows, and intervals that are the bounds", {
  wide <- simulate_elections(K = 3, I = 4, J = 5, seed = 2)
  one <- simulate_elections(K = 1, I = 3, J = 3, seed = 2)
  many <- simulate_elections(K = 30, I = 4, J = 5, seed = 2)
  lockstep <- many$x
  lockstep[, 2] <- 2 * lockstep[, 1]
  lockstep_y <- many$y * rowSums(lockstep) / rowSums(many$y)
  cases <- list(
    list(x = wide$x, y = wide$y, args = list(), rows = c("o1", "o2", "o3", "o4"),
         why = "a table with 4 origins needs at least 4 units of different compositions"),
    list(x = one$x, y = one$y, args = list(method = "goodman"), rows = c("o1", "o2", "o3"),
         why = "a table with 3 origins needs at least 3 units of different compositions"),
    list(x = lockstep, y = lockstep_y, args = list(method = "yule"), rows = c("o1", "o2"),
         why = "their shares move in lockstep from unit to unit")
  )
  for (case in cases) {
    expect_warning(fit <- do.call(tramvel, c(list(case$x, case$y), case$args)),
                   paste0("Too few units for the table: the origin shares of the ",
                          n_units(nrow(case$x)), " do not separate the origins ",
                          quote_list(case$rows), " from the others (", case$why,
                          "), so different tables meet every unit's margins equally well. ",
                          "The estimate of those rows rests on the method's assumptions alone"),
                   fixed = TRUE)
    expect_identical(fit$unidentified, case$rows)
    expect_output(print(fit), "Too few units: their margins do not identify the rows of", fixed = TRUE)
    ci <- confint(fit)
    b <- bounds(fit)
    free <- ci$origin %in% case$rows
    expect_identical(ci$lower[free], b$lower[free])
    expect_identical(ci$upper[free], b$upper[free])
  }
  # the rows the units do identify keep their calibrated widths
  expect_true(all(ci$upper[!free] - ci$lower[!free] < b$upper[!free] - b$lower[!free]))
  # enough units: nothing to say
  expect_no_warning(fit <- tramvel(many$x, many$y, method = "goodman"))
  expect_identical(fit$unidentified, character(0))
})
