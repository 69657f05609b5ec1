# The seams below the front door: the method registry, options checked
# against the method, the fitter on its own, and the input's one door.
sim <- simulate_elections(K = 40, I = 3, J = 4, size = 250, seed = 13)

# A toy method: every unit's rows split by one fixed table, shifted by its
# option `lean`; it warns when asked to.
toy_fit <- function(x, y, options) {
  if (options$shout) warning("the toy method shouts")
  P <- matrix(1, ncol(x), ncol(y))
  P[, 1] <- P[, 1] + options$lean
  list(cube = spread_table(P / rowSums(P), x), extra = "kept")
}
register_toy_method <- function() {
  register_method(
    "toy", fit = toy_fit, options = list(lean = 1, shout = FALSE),
    check = function(options, x, y) {
      if (!is.numeric(options$lean) || options$lean < 0) stop("`lean` must be >= 0.")
      options
    },
    describe = function(options, x, y) paste0("the toy method, lean ", options$lean)
  )
}

test_that("a method registered in one place runs through the front door, print and confint", {
  register_toy_method()
  on.exit(unregister_method("toy"), add = TRUE)
  fit <- tramvel(sim$x, sim$y, method = "toy", lean = 2)
  # the final fitting made every unit meet its margins
  expect_identical(fit$unmet, character(0))
  expect_equal(t(apply(fit$counts, c(2, 3), sum)), sim$y, ignore_attr = TRUE)
  expect_identical(fit$steps, "toy")
  expect_identical(fit$options, list(lean = 2, shout = FALSE))
  expect_identical(fit$lean, 2)
  expect_identical(fit$details, list(extra = "kept"))
  expect_output(print(fit), "Method: the toy method, lean 2", fixed = TRUE)
  expect_output(print(summary(fit)), "Method: the toy method, lean 2", fixed = TRUE)
  # the same as the fitter on the prepared counts
  expect_identical(fit$counts, tramvel_fit(fit$x, fit$y, "toy", list(lean = 2))$counts)
  set.seed(1)
  ci <- confint(fit, type = "bootstrap", R = 5)
  expect_true(all(ci$lower <= ci$upper))
  # a method registered without interval constants gets the fallback
  expect_identical(attr(confint(fit), "constant"), interval_fallback[["full"]])
  # options are the method's: unknown ones and bad values are errors
  expect_error(tramvel(sim$x, sim$y, method = "toy", link = "logit"),
               "Unused argument `link`: method \"toy\" takes the options `lean`, `shout`.",
               fixed = TRUE)
  expect_error(tramvel(sim$x, sim$y, method = "toy", lean = -1), "`lean` must be >= 0.",
               fixed = TRUE)
  # its warnings, in every bootstrap replicate, are counted in one warning
  expect_warning(tramvel(sim$x, sim$y, method = "toy", shout = TRUE),
                 "the toy method shouts")
  loud <- suppressWarnings(tramvel(sim$x, sim$y, method = "toy", shout = TRUE))
  warned <- character()
  withCallingHandlers(confint(loud, type = "bootstrap", R = 4), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_identical(warned,
                   "The estimate warned in 4 of 4 bootstrap replicates: the toy method shouts")
})

test_that("a method can build on registered methods", {
  # an average of two methods' unit tables, each fitted to the margins
  register_method("blend", options = list(),
                  fit = function(x, y, options) {
                    parts <- lapply(c("goodman", "independence"), function(m) {
                      tramvel_fit(x, y, m)$counts
                    })
                    list(cube = (parts[[1]] + parts[[2]]) / 2)
                  },
                  describe = function(options, x, y) "blend")
  on.exit(unregister_method("blend"), add = TRUE)
  fit <- tramvel(sim$x, sim$y, method = "blend")
  expected <- (tramvel(sim$x, sim$y, method = "goodman")$counts +
                 tramvel(sim$x, sim$y, method = "independence")$counts) / 2
  expect_equal(fit$counts, expected, tolerance = 1e-9)
  expect_error(register_method("auto", fit = identity, describe = identity))
})

test_that("options are checked against the method they are given to", {
  cases <- list(
    list(args = list(method = "goodman", link = "logit"),
         error = "Unused argument `link`: method \"goodman\" takes no options."),
    list(args = list(method = "independence", tol = 1e-3, start = "goodman"),
         error = "Unused arguments `start`, `tol`: method \"independence\" takes no options."),
    list(args = list(method = "yule", variant = 2),
         error = "method \"yule\" takes the options `link`, `ref_row`, `ref_col`, `start`, `combine`, `tol`."),
    list(args = list(start = "goodman"),
         error = "Unused argument `start`: method \"auto\" takes the options `link`, `tol`; give a method by name to set it."),
    list(args = list(ref_row = 1, combine = "median"),
         error = "Unused arguments `ref_row`, `combine`: method \"auto\""),
    # a bad value is an error whichever branch auto takes
    list(args = list(tol = -1), error = "`tol` must be a single finite non-negative number, not -1."),
    list(args = list(link = "cloglog"), error = "`link` must be one of \"probit\", \"logit\", not \"cloglog\"."),
    list(args = list(method = "bvn", combine = "max"), error = "`combine` must be one of \"mean\", \"median\", not \"max\".")
  )
  for (case in cases) {
    expect_error(do.call(tramvel, c(list(sim$x, sim$y), case$args)), case$error,
                 fixed = TRUE, label = case$error)
  }
  # under auto, `link` and `tol` reach the reweighting when it runs
  two <- simulate_elections(K = 60, I = 2, J = 2, seed = 3)
  auto <- tramvel(two$x, two$y, link = "logit", tol = 1e-4)
  explicit <- tramvel(two$x, two$y, method = "yule", link = "logit", tol = 1e-4,
                      ref_col = which.max(colSums(two$y)))
  expect_identical(auto$counts, explicit$counts)
  expect_identical(auto$options, explicit$options)
  # and reach the local fits' reweighting on large problems
  wide <- simulate_elections(K = 4000, I = 4, J = 4, world = "contextual", seed = 5)
  local <- tramvel(wide$x, wide$y, link = "logit")
  expect_identical(local$steps, "local")
  expect_identical(local$options$link, "logit")
  expect_equal(local$counts, tramvel(wide$x, wide$y, method = "local", em = 0.6, link = "logit")$counts)
  expect_false(isTRUE(all.equal(local$counts, tramvel(wide$x, wide$y)$counts)))
})

test_that("the fitter gives tramvel()'s counts from the prepared counts", {
  prepared <- prepare_counts(sim$x, sim$y)
  expect_identical(prepared$x, sim$x)
  for (method in c("goodman", "independence", "bvn", "yule")) {
    options <- if (method %in% c("bvn", "yule")) list(ref_row = "o2", ref_col = 1:2)
    fit <- tramvel(sim$x, sim$y, method = method, ref_row = options$ref_row,
                   ref_col = options$ref_col)
    alone <- tramvel_fit(prepared$x, prepared$y, method, options)
    expect_identical(alone$counts, fit$counts, label = method)
    expect_identical(alone$options, fit$options, label = method)
  }
  # refitting with the options a fit stored gives the same fit
  fit <- tramvel(sim$x, sim$y, method = "yule", ref_row = 2, ref_col = c("d3", "d1"),
                 combine = "median")
  expect_identical(fit$options$ref_col, c("d3", "d1"))
  expect_identical(tramvel_fit(fit$x, fit$y, "yule", fit$options)$counts, fit$counts)
})

test_that("every input form ends in one record of what was done", {
  first <- data.frame(unit = c("a", "b", "c", "d"), red = c(50, 20, 0, 10),
                      blue = c(30, 60, 0, 5))
  second <- data.frame(unit = c("c", "a", "b", "e"), red = c(0, 55, 25, 8),
                       blue = c(0, 25, 50, 9))
  prepared <- suppressMessages(prepare_counts(first, second, by = "unit",
                                              balance = "entry_exit",
                                              drop_empty = TRUE))
  expect_identical(rownames(prepared$x), c("a", "b"))
  expect_identical(colnames(prepared$x), c("red", "blue", "new_voters"))
  expect_identical(colnames(prepared$y), c("red", "blue", "exits"))
  record <- prepared$record
  expect_identical(record$balance, "entry_exit")
  expect_identical(record$dropped, "c")
  expect_identical(record$left_out, list(x = "d", y = "e"))
  expect_identical(record$gained, character(0))
  expect_identical(record$lost, "b")
  expect_identical(unname(record$by), c("unit", "unit"))
})

# Categories with no one in them ------------------------------------------------

# The data with an all-zero origin and an all-zero destination inserted
# among the others: every method must give the other cells exactly as
# without them, and zeros in theirs.
test_that("a category that is 0 in every unit changes no other cell, for every method", {
  x <- sim$x
  y <- sim$y
  wider_x <- cbind(x[, 1, drop = FALSE], green_1 = 0, x[, -1])
  wider_y <- cbind(y[, 1:2], green_2 = 0, y[, -(1:2)])
  for (method in c("auto", "ensemble", "goodman", "bvn", "yule", "lp", "independence")) {
    alone <- tramvel(x, y, method = method)
    for (case in list(list(wider_x, y), list(x, wider_y), list(wider_x, wider_y))) {
      fit <- tramvel(case[[1]], case[[2]], method = method)
      label <- paste(method, ncol(case[[1]]), "x", ncol(case[[2]]))
      expect_identical(fit$table[colnames(x), colnames(y)], alone$table, label = label)
      expect_identical(fit$counts[colnames(x), colnames(y), ], alone$counts, label = label)
      expect_identical(fit$steps, alone$steps, label = label)
      expect_identical(fit$options, alone$options, label = label)
      empty_rows <- setdiff(rownames(fit$table), colnames(x))
      empty_cols <- setdiff(colnames(fit$table), colnames(y))
      expect_true(all(fit$counts[empty_rows, , ] == 0) && all(fit$counts[, empty_cols, ] == 0),
                  label = label)
      expect_true(all(is.na(coef(fit)[empty_rows, ])), label = label)
      expect_true(all(coef(fit)[colnames(x), empty_cols] == 0), label = label)
      expect_match(fit$description, "left out of the fit, with no one in any unit", label = label)
    }
  }
  # the calibrated intervals of the other cells are those of the fit without
  alone <- tramvel(x, y)
  fit <- tramvel(wider_x, wider_y)
  ci <- confint(fit)
  inside <- ci$origin %in% colnames(x) & ci$destination %in% colnames(y)
  expect_identical(unname(as.matrix(ci[inside, c("estimate", "lower", "upper")])),
                   unname(as.matrix(confint(alone)[c("estimate", "lower", "upper")])))
  expect_true(all(is.na(ci$lower[ci$origin == "green_1"])))
  expect_true(all(ci$upper[ci$destination == "green_2" & ci$origin != "green_1"] == 0))
})

test_that("the all-zero exits column of an electorate that only grew changes nothing", {
  x <- sim$x
  y <- sim$y
  y[, 1] <- y[, 1] + 7   # every unit gained 7 voters, none lost any
  for (method in c("auto", "goodman", "bvn", "yule")) {
    fit <- tramvel(x, y, balance = "entry_exit", method = method)
    alone <- tramvel(cbind(x, new_voters = 7), y, method = method)
    expect_identical(fit$table[, colnames(y)], alone$table, label = method)
    expect_identical(unname(fit$table[, "exits"]), rep(0, 4), label = method)
  }
})

test_that("auto chooses on the categories that have someone in them", {
  # 2 x 2 with an empty third origin: the 2 x 2 rule, not the ensemble
  two <- simulate_elections(K = 30, I = 2, J = 2, size = 300, seed = 3)
  alone <- tramvel(two$x, two$y)
  fit <- tramvel(cbind(two$x, o3 = 0), two$y)
  expect_identical(fit$chosen, "two_by_two")
  expect_identical(fit$diagnostic, alone$diagnostic)
  expect_identical(fit$table[1:2, ], alone$table)
  # beyond the ensemble's budget, the diagnostic is that of the data without it
  wide <- simulate_elections(K = 2000, I = 5, J = 5, world = "contextual", seed = 4)
  alone <- tramvel(wide$x, wide$y)
  fit <- tramvel(cbind(wide$x, o6 = 0), wide$y)
  expect_identical(fit$chosen, alone$chosen)
  expect_identical(fit$diagnostic, alone$diagnostic)
  expect_identical(fit$table[1:5, ], alone$table)
})

test_that("references count every category given and skip the empty ones", {
  x <- cbind(green_1 = 0, sim$x)
  # position 2 is the first category with people in it
  fit <- tramvel(x, sim$y, method = "yule", ref_row = 1:2, ref_col = 1)
  alone <- tramvel(sim$x, sim$y, method = "yule", ref_row = 1, ref_col = 1)
  expect_identical(fit$options$ref_row, "o1")
  expect_identical(fit$table[-1, ], alone$table)
  expect_identical(fit$iter, alone$iter)
  # refitting with the stored options gives the same counts
  expect_identical(tramvel_fit(fit$x, fit$y, "yule", fit$options)$counts, fit$counts)
  expect_error(tramvel(x, sim$y, method = "bvn", ref_row = "green_1"),
               "`ref_row` names only origin categories with no one in them in any unit ('green_1'); such categories are left out of the fit, so they cannot serve as references. Choose another origin category.",
               fixed = TRUE)
  expect_error(tramvel(x, cbind(sim$y, none = 0), method = "ensemble",
                       members = list(list(method = "yule", ref_col = "none"))),
               "`ref_col` names only destination categories", fixed = TRUE)
})
