# tidy(), glance() and augment(): columns and values against coef(), nobs()
# and the fit, for every method, with and without intervals.

tidy_data <- simulate_elections(K = 40, I = 3, J = 3, seed = 4)

# The value of `tidy(fit)` for cell (o, d) should be the fit's.
expect_tidy_matches <- function(fit) {
  cells <- tidy(fit)
  I <- nrow(fit$table)
  J <- ncol(fit$table)
  expect_identical(names(cells), c("origin", "destination", "estimate", "count"))
  expect_identical(nrow(cells), I * J)
  expect_identical(levels(cells$origin), rownames(fit$table))
  expect_identical(levels(cells$destination), colnames(fit$table))
  # origin by origin, as a broom user reads a table
  expect_identical(as.character(cells$origin), rep(rownames(fit$table), each = J))
  at <- cbind(as.character(cells$origin), as.character(cells$destination))
  expect_identical(cells$estimate, unname(coef(fit)[at]))
  expect_identical(cells$count, unname(fit$table[at]))
}

test_that("tidy, glance and augment agree with the fit for every method", {
  x <- tidy_data$x
  y <- tidy_data$y
  for (method in c("auto", "goodman", "bvn", "yule", "independence")) {
    fit <- tramvel(x, y, method = method)
    expect_tidy_matches(fit)

    g <- glance(fit)
    expect_identical(names(g), c("method", "requested", "nobs", "people",
                                 "origins", "destinations", "diagnostic",
                                 "balance", "unmet"))
    expect_identical(nrow(g), 1L)
    expect_identical(g$method, fit$steps)
    expect_identical(g$requested, method)
    expect_identical(g$nobs, nobs(fit))
    expect_equal(g$people, sum(x))
    expect_identical(c(g$origins, g$destinations), dim(fit$table))
    expect_identical(g$diagnostic, fit$diagnostic)
    expect_identical(g$balance, "error")
    expect_identical(g$unmet, 0L)

    a <- augment(fit)
    expect_identical(names(a), c("unit", "origin", "destination", "count",
                                 "proportion"))
    expect_identical(nrow(a), length(fit$counts))
    expect_identical(levels(a$unit), rownames(x))
    # unit by unit, then origin by origin
    expect_false(is.unsorted(as.integer(a$unit)))
    at <- cbind(as.character(a$origin), as.character(a$destination),
                as.character(a$unit))
    expect_identical(a$count, unname(fit$counts[at]))
    expect_equal(a$proportion, a$count / x[at[, c(3, 1)]])
  }
})

test_that("an origin with no one has NA estimates and 0 counts", {
  x <- tidy_data$x
  x[, 1] <- x[, 1] + x[, 3]
  x[, 3] <- 0
  fit <- tramvel(x, tidy_data$y, method = "goodman")
  cells <- tidy(fit)
  empty <- cells$origin == "o3"
  expect_true(all(is.na(cells$estimate[empty])))
  expect_identical(cells$count[empty], c(0, 0, 0))
  expect_true(all(is.na(augment(fit)$proportion[augment(fit)$origin == "o3"])))
})

test_that("entry and exit categories are rows and columns like the others", {
  s <- simulate_elections(K = 60, I = 3, J = 3, entry = 0.1, exit = 0.05, seed = 5)
  fit <- tramvel(s$x, s$y, balance = "entry_exit", method = "goodman")
  expect_tidy_matches(fit)
  cells <- tidy(fit)
  expect_identical(levels(cells$origin), c("o1", "o2", "o3", "new_voters"))
  expect_identical(levels(cells$destination), c("d1", "d2", "d3", "exits"))
  expect_identical(glance(fit)$balance, "entry_exit")
  expect_equal(glance(fit)$people, sum(fit$x))
})

test_that("tidy adds conf.low and conf.high from intervals or from confint()", {
  fit <- tramvel(tidy_data$x, tidy_data$y, method = "goodman")
  ci <- confint(fit, level = 0.9)
  with_ci <- tidy(fit, intervals = ci)
  expect_identical(names(with_ci), c("origin", "destination", "estimate", "count",
                                     "conf.low", "conf.high"))
  key <- function(d) paste(d$origin, d$destination)
  at <- match(key(with_ci), key(ci))
  expect_identical(with_ci$conf.low, ci$lower[at])
  expect_identical(with_ci$conf.high, ci$upper[at])
  expect_true(all(with_ci$conf.low <= with_ci$estimate + 1e-12 &
                    with_ci$estimate <= with_ci$conf.high + 1e-12))

  # conf.int = TRUE runs confint() with conf.level and the arguments in `...`
  expect_identical(tidy(fit, conf.int = TRUE, conf.level = 0.9), with_ci)
  set.seed(11)
  boot <- confint(fit, type = "bootstrap", R = 20, level = 0.9)
  set.seed(11)
  expect_identical(tidy(fit, conf.int = TRUE, conf.level = 0.9, type = "bootstrap", R = 20),
                   tidy(fit, intervals = boot))
  # intervals given: conf.int is implied, and a matching level is accepted
  expect_identical(tidy(fit, conf.int = TRUE, conf.level = 0.9, intervals = ci),
                   with_ci)

  # intervals for some origins only: the others get NA
  part <- tidy(fit, intervals = confint(fit, parm = "o2"))
  expect_false(anyNA(part[part$origin == "o2", c("conf.low", "conf.high")]))
  expect_true(all(is.na(part$conf.low[part$origin != "o2"])))
})

test_that("tidy and augment refuse arguments they cannot honour", {
  fit <- tramvel(tidy_data$x, tidy_data$y, method = "goodman")
  ci <- confint(fit)
  expect_error(tidy(fit, intervals = ci, conf.level = 0.8),
               "differs from the level of `intervals`")
  expect_error(tidy(fit, intervals = confint(fit, counts = TRUE)),
               "for the proportions")
  merged <- cbind(o1 = tidy_data$x[, 1] + tidy_data$x[, 3], o2 = tidy_data$x[, 2])
  other <- tramvel(merged, tidy_data$y, method = "goodman")
  expect_error(tidy(other, intervals = ci), "this fit")
  expect_error(tidy(fit, conf.int = NA), "`conf.int` must be TRUE or FALSE")
  expect_error(augment(fit, data = tidy_data$x), "`data` is not used")
  expect_error(augment(fit, newdata = tidy_data$x), "`newdata` is not used")
})
