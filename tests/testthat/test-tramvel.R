# A small synthetic data set: 30 units, 3 origins, 4 destinations.
sim <- simulate_elections(K = 30, I = 3, J = 4, size = 200, seed = 11)
x <- sim$x
y <- sim$y
colnames(x) <- c("red", "blue", "none")
colnames(y) <- c("red", "blue", "green", "none")
df <- data.frame(x, y, check.names = FALSE)
names(df) <- c(paste0(colnames(x), "_1"), paste0(colnames(y), "_2"))

# The starting cube written out unit by unit: each unit's table is the outer
# product of its row shares and column shares.
independence_cube <- function(x, y) {
  cube <- array(0, c(ncol(x), ncol(y), nrow(x)))
  for (k in seq_len(nrow(x))) {
    cube[, , k] <- outer(x[k, ] / sum(x[k, ]), y[k, ] / sum(y[k, ]))
  }
  cube
}

misallocated <- function(estimate, truth) {
  100 * sum(abs(estimate - truth)) / (2 * sum(truth))
}

# Estimation ----

# Fits every unit's table of `cube` to its margins, one unit at a time with
# the package's own IPF routine: the reference for the final fitting.
unitwise_ipf <- function(cube, x, y) {
  for (k in seq_len(nrow(x))) {
    n <- sum(x[k, ])
    cube[, , k] <- n * suppressWarnings(IPF_cpp(cube[, , k] / sum(cube[, , k]), y[k, ] / n,
                               x[k, ] / n, 1e-14))
  }
  cube
}

test_that("the estimate is the registered routine's fit, fitted to every unit's margins", {
  cases <- list(
    list(method = "bvn", link = "probit", ref_row = 1L, ref_col = 1L),
    list(method = "bvn", link = "logit", ref_row = 3L, ref_col = 2L),
    list(method = "yule", link = "probit", ref_row = 2L, ref_col = 4L),
    list(method = "yule", link = "logit", ref_row = 1L, ref_col = 3L)
  )
  # the routine sees the counts over the mean unit total, on the grid that
  # makes them the same at any scale, and starts from their shares
  scale <- mean(rowSums(x))
  free <- scale_free_counts(x, y, scale)
  cube <- independence_cube(free$x, free$y)
  for (case in cases) {
    routine <- if (case$method == "bvn") reweighting_pjk_cpp else reweighting_pjk_Yule_cpp
    direct <- routine(as.vector(cube), c(3L, 4L, 30L), case$ref_row, case$ref_col,
                      case$link, free$x, free$y, 1e-6)
    fit <- tramvel(x, y, method = case$method, link = case$link,
                   ref_row = case$ref_row, ref_col = case$ref_col)
    raw <- array(direct$vjk.array, c(3L, 4L, 30L))
    # the method's own cube, before the final fitting, is the routine's
    # fit in the units of the counts, to the last bit (the method builds
    # each unit's independence start inside its native call)
    own <- run_method(case$method, x, y, case[c("link", "ref_row", "ref_col")])
    expect_identical(as.vector(own$cube), as.vector(raw) * scale)
    expected <- unitwise_ipf(raw, x, y)
    # A unit whose table is nearly block-diagonal (cells below a
    # ten-thousandth of its total) meets its margins long before mass stops
    # moving between the blocks through its tiny cells, so two fitters can
    # stop people apart there; compare the other units.
    tiny <- apply(raw, 3, function(t) min(t) < 1e-4 * sum(t))
    expect_lt(max(abs(fit$counts - expected)[, , !tiny]), 1e-6, label = case$method)
    expect_gt(sum(!tiny), 15)
    expect_identical(fit$iter[1, 1], direct$iter)
    expect_equal(fit$table, rowSums(fit$counts, dims = 2L))
    expect_equal(rowSums(fit$proportions), c(red = 1, blue = 1, none = 1))
  }
})

test_that("several references combine the per-unit tables of their fits", {
  single <- function(r, c) tramvel(x, y, method = "yule", ref_row = r, ref_col = c)
  raw <- function(r, c) {
    free <- scale_free_counts(x, y, mean(rowSums(x)))
    array(suppressWarnings(reweighting_pjk_Yule_cpp(
      as.vector(independence_cube(free$x, free$y)), c(3L, 4L, 30L), r, c, "probit",
      free$x, free$y, 1e-6))$vjk.array, c(3L, 4L, 30L))
  }
  fit <- tramvel(x, y, method = "yule", ref_row = c("blue", "none"),
                 ref_col = c(1, 3))
  expected <- unitwise_ipf((raw(2, 1) + raw(2, 3) + raw(3, 1) + raw(3, 3)) / 4, x, y)
  expect_equal(as.vector(fit$counts), as.vector(expected), tolerance = 1e-9)
  expect_identical(dimnames(fit$iter), list(c("blue", "none"), c("red", "green")))
  expect_identical(fit$ref_row, c("blue", "none"))

  # the cell-wise median of the fits, refitted to the margins
  med <- tramvel(x, y, method = "yule", ref_row = c("blue", "none"),
                 ref_col = c(1, 3), combine = "median")
  stacked <- cbind(as.vector(raw(2, 1)), as.vector(raw(2, 3)),
                   as.vector(raw(3, 1)), as.vector(raw(3, 3)))
  expected <- unitwise_ipf(array(apply(stacked, 1, median), c(3L, 4L, 30L)), x, y)
  expect_equal(as.vector(med$counts), as.vector(expected), tolerance = 1e-9)

  # with an explicit cell step and no references, every row and every
  # column serves as a reference
  all <- tramvel(x, y, method = "yule")
  expect_identical(dim(all$iter), c(3L, 4L))
  expect_identical(all$ref_col, colnames(y))
})

test_that("every method meets both margins of every unit to 1e-9 of its total", {
  for (method in c("auto", "bvn", "yule", "goodman", "independence")) {
    fit <- tramvel(x, y, method = method)
    row_sums <- t(apply(fit$counts, c(1, 3), sum))
    col_sums <- t(apply(fit$counts, c(2, 3), sum))
    expect_lt(max(abs(row_sums - x) / rowSums(x)), 1e-9)
    expect_lt(max(abs(col_sums - y) / rowSums(x)), 1e-9)
    expect_equal(fit$margin_gaps[, "row"], rowSums(abs(row_sums - x)))
    expect_equal(fit$margin_gaps[, "col"], rowSums(abs(col_sums - y)))
    expect_identical(fit$unmet, character(0), label = method)
  }
})

test_that("the estimate scales with the counts and warns at no scale", {
  base <- list()
  for (method in c("auto", "bvn", "yule", "goodman")) {
    pairwise <- method %in% c("bvn", "yule")
    base[[method]] <- tramvel(x, y, method = method, ref_row = if (pairwise) 1,
                              ref_col = if (pairwise) 2)
  }
  for (c in c(1e-3, 0.37, 3, 10, 100, 1e6)) {
    for (method in names(base)) {
      scaled <- expect_no_warning(
        tramvel(x * c, y * c, method = method, ref_row = base[[method]]$ref_row,
                ref_col = base[[method]]$ref_col))
      expect_equal(scaled$counts / c, base[[method]]$counts, tolerance = 1e-9,
                   label = paste(method, c))
    }
  }
})

test_that("the baselines are the regression and independence tables", {
  # independence: every unit's table is the outer product of its margins
  ind <- tramvel(x, y, method = "independence")
  expect_equal(ind$counts, independence_cube(x, y) * rep(rowSums(x), each = 12),
               ignore_attr = TRUE)
  expect_null(ind$iter)

  # regression: with units that all move by one table and no noise, the
  # regression recovers that table exactly
  P <- rbind(c(0.7, 0.2, 0.1), c(0.1, 0.6, 0.3))
  xs <- cbind(a = c(100, 40, 70, 10, 55), b = c(20, 90, 30, 80, 45))
  ys <- xs %*% P
  colnames(ys) <- c("p", "q", "r")
  fit <- tramvel(xs, ys, method = "goodman")
  expect_equal(unname(coef(fit)), P, tolerance = 1e-8)
  expect_equal(unname(fit$counts[, , 2]), xs[2, ] * P, tolerance = 1e-6)

  # proportions stay in [0, 1] and rows sum to 1 where unconstrained least
  # squares leaves the range (noisy units, few of them)
  noisy <- simulate_elections(K = 8, I = 3, J = 3, size = 40, heterogeneity = 1,
                              seed = 2)
  shares <- noisy$x / rowSums(noisy$x)
  unconstrained <- qr.solve(shares * sqrt(rowSums(noisy$x)),
                            noisy$y / sqrt(rowSums(noisy$x)))
  expect_true(min(unconstrained) < 0 || max(unconstrained) > 1)
  g <- tramvel(noisy$x, noisy$y, method = "goodman")
  expect_true(all(coef(g) >= 0 & coef(g) <= 1))
  expect_equal(unname(rowSums(coef(g))), rep(1, 3))
})

test_that("the ensemble is the weighted mean of its members' fitted unit tables", {
  mid <- simulate_elections(K = 60, I = 3, J = 4, world = "contextual", seed = 8)
  members <- lapply(c("goodman", "bvn", "yule"), function(m) {
    tramvel(mid$x, mid$y, method = m)$counts
  })
  ens <- tramvel(mid$x, mid$y, method = "ensemble")
  expect_equal(ens$counts, (members[[1]] + members[[2]] + members[[3]]) / 3,
               tolerance = 1e-9)
  expect_equal(unname(ens$details$members$yule), unname(rowSums(members[[3]], dims = 2)))
  # members given with options, and weights (normalised)
  w <- tramvel(mid$x, mid$y, method = "ensemble", weights = c(1, 3),
               members = list("goodman", list(method = "yule", ref_col = 2)))
  yule2 <- tramvel(mid$x, mid$y, method = "yule", ref_col = 2)$counts
  expect_equal(w$counts, 0.25 * members[[1]] + 0.75 * yule2, tolerance = 1e-9)
  expect_output(print(w), "ensemble: the weighted mean of the unit tables of regression (goodman, weight 0.25) and the Yule reweighting (yule, 3 reference pairs, weight 0.75)",
                fixed = TRUE)
  # scale-free, and margins met
  big <- tramvel(mid$x * 1000, mid$y * 1000, method = "ensemble")
  expect_equal(big$counts, ens$counts * 1000, tolerance = 1e-9)
  expect_equal(max(ens$margin_gaps), 0, tolerance = 1e-6)
  cases <- list(
    list(args = list(members = character()), error = "`members` must name the methods"),
    list(args = list(members = list(1)), error = "must be a method name or a list"),
    list(args = list(members = "auto"), error = "`members` cannot hold \"auto\""),
    list(args = list(members = "nope"),
         error = "`members` must name methods; 'nope' is none. The methods are 'bvn', 'em', 'goodman', 'independence', 'local', 'lp', 'yule'."),
    list(args = list(members = ""),
         error = "`members` must name methods; '' is none. The methods are 'bvn', 'em', 'goodman', 'independence', 'local', 'lp', 'yule'."),
    list(args = list(members = c("goodman", strrep("y", 1e5))),
         error = "`members` must name methods; 'yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy...' is none."),
    list(args = list(members = NA_character_), error = "`members` must name methods; 'NA' is none."),
    list(args = list(weights = c(1, 2)),
         error = "`weights` must be finite non-negative numbers, one per member (3), not all 0."),
    list(args = list(weights = c(Inf, 1, 1)),
         error = "`weights` must be finite non-negative numbers, one per member (3), not all 0."),
    list(args = list(weights = c(0, 0, 0)),
         error = "`weights` must be finite non-negative numbers, one per member (3), not all 0."),
    list(args = list(members = list(list(method = "goodman", link = "logit"))),
         error = "method \"goodman\" takes no options")
  )
  for (case in cases) {
    expect_error(do.call(tramvel, c(list(mid$x, mid$y, method = "ensemble"), case$args)),
                 case$error, fixed = TRUE, label = case$error)
  }
  # weights whose sum overflows are relative weights all the same
  huge <- tramvel(mid$x, mid$y, method = "ensemble", weights = c(1e308, 1e308, 1))
  two <- tramvel(mid$x, mid$y, method = "ensemble", weights = c(1, 1, 0))
  expect_equal(huge$counts, two$counts, tolerance = 1e-12)
  expect_equal(sum(huge$table), sum(mid$x))
})

test_that("warnings of the fits come once per call", {
  # a global qnorm that warns on every call: 4 fits, one warning about the
  # fits (and one naming the global qnorm)
  warned <- 0L
  with_global_qnorm(function(p, ...) {
    warning("a warning from qnorm")
    stats::qnorm(p, ...)
  }, {
    withCallingHandlers(
      fit <- tramvel(x, y, method = "bvn", ref_row = 1:2, ref_col = 1:2),
      warning = function(w) {
        if (grepl("The reweighting warned", conditionMessage(w))) {
          warned <<- warned + 1L
          expect_match(conditionMessage(w),
                       "The reweighting warned in 4 of 4 fits: a warning from qnorm",
                       fixed = TRUE)
        }
        invokeRestart("muffleWarning")
      })
  })
  expect_identical(warned, 1L)
})

test_that("zeros that a unit's margins contradict are blended away, else reported", {
  # unit 2's table has nobody in row 2, but its margins need 5 people there
  cube <- array(c(1, 1, 1, 1,   1, 0, 1, 0), c(2, 2, 2))
  xs <- rbind(c(5, 5), c(5, 5))
  ys <- rbind(c(4, 6), c(2, 8))
  fitted <- fit_margins(cube, xs, ys)
  expect_identical(fitted$converged, c(TRUE, TRUE))
  expect_equal(fitted$cube[, , 1], matrix(c(2, 2, 3, 3), 2))
  expect_equal(rowSums(fitted$cube[, , 2]), c(5, 5))
  expect_equal(colSums(fitted$cube[, , 2]), c(2, 8))
  # a unit whose seed is empty cannot be fitted at all
  empty <- fit_margins(array(c(1, 1, 1, 1, 0, 0, 0, 0), c(2, 2, 2)), xs, ys)
  expect_identical(empty$converged, c(TRUE, FALSE))

  fit <- tramvel(x, y, method = "goodman")
  fit$unmet <- c("u03", "u07")
  out <- capture.output(print(summary(fit)))
  expect_true("  2 units miss their margins: u03, u07." %in% out)
  expect_true(any(grepl("no table with the estimate's zeros meets both margins", out)))
})

test_that("names of categories and units are carried through", {
  rownames(x) <- rownames(y) <- sprintf("station %02d", 1:30)
  fit <- tramvel(x, y, method = "yule", ref_row = "blue", ref_col = "green")
  expect_identical(dimnames(fit$counts),
                   list(origin = colnames(x), destination = colnames(y),
                        unit = rownames(x)))
  expect_identical(dimnames(coef(fit)), dimnames(fit$counts)[1:2])
  expect_identical(rownames(fit$margin_gaps), rownames(x))

  # without names: categories o1.., d1.., units numbered
  bare <- tramvel(unname(x), unname(y), method = "yule", ref_row = 1, ref_col = 1)
  expect_identical(dimnames(bare$counts),
                   list(origin = c("o1", "o2", "o3"),
                        destination = c("d1", "d2", "d3", "d4"),
                        unit = as.character(1:30)))
  # unit names may come from y alone
  from_y <- tramvel(unname(x), y, method = "yule", ref_row = 1, ref_col = 1)
  expect_identical(dimnames(from_y$counts)$unit, rownames(y))
  expect_identical(rownames(sim$x), sprintf("u%02d", 1:30))
})

test_that("the formula and matrix forms give the same fit", {
  matrix_fit <- tramvel(df[1:3], df[4:7], method = "yule")
  formula_fit <- tramvel(cbind(red_2, blue_2, green_2, none_2) ~
                           cbind(red_1, blue_1, none_1),
                         data = df, method = "yule")
  expect_identical(formula_fit$counts, matrix_fit$counts)
  expect_identical(formula_fit$call[[1]], quote(tramvel))

  # a sum of terms on the right, and new names given inside cbind()
  sum_fit <- tramvel(cbind(R = red_2, B = blue_2, G = green_2, N = none_2) ~
                       red_1 + blue_1 + none_1,
                     data = df, method = "yule")
  expect_identical(unname(sum_fit$counts), unname(matrix_fit$counts))
  expect_identical(colnames(sum_fit$table), c("R", "B", "G", "N"))
  expect_identical(rownames(sum_fit$table), c("red_1", "blue_1", "none_1"))
})

test_that("on the bundled data the default estimate beats the independence table", {
  truth <- apply(elections_truth, c(1, 2), sum)
  x <- as.matrix(elections[1:4])
  y <- as.matrix(elections[5:9])
  independence <- rowSums(independence_cube(x, y) *
                            rep(rowSums(x), each = 4 * 5), dims = 2L)
  fit <- tramvel(cbind(left_2, centre_2, right_2, new_2, abstain_2) ~
                   cbind(left_1, centre_1, right_1, abstain_1), data = elections)
  expect_equal(sum(fit$table), sum(truth))
  expect_lt(misallocated(fit$table, truth), misallocated(independence, truth) / 2)
})

# Input checks ----

test_that("bad input stops with an error naming the argument and the units", {
  bad <- function(m, unit, col, value) {
    m[unit, col] <- value
    m
  }
  with_factor <- data.frame(df[1:3], party = factor("a"))
  cases <- list(
    list(call = quote(tramvel(x, as.character(y))),
         error = "`y` must be a matrix or data frame with one row per unit and one column per category."),
    list(call = quote(tramvel(matrix(letters[1:6], 2), y)),
         error = "`x` must hold numeric counts, not character values."),
    list(call = quote(tramvel(with_factor, y)),
         error = "`x` must hold numeric counts; column 'party' is not numeric."),
    list(call = quote(tramvel(x[0, ], y[0, ])),
         error = "`x` needs at least one unit (row) and one category (column)."),
    list(call = quote(tramvel(bad(bad(x, 4, 1, NA), 9, 2, NA), y)),
         error = "`x` has missing counts in 2 units: u04, u09."),
    list(call = quote(tramvel(x, bad(y, 7, 3, Inf))),
         error = "`y` has infinite counts in 1 unit: u07."),
    list(call = quote(tramvel(x, bad(y, 2, 1, -1))),
         error = "`y` has negative counts in 1 unit: u02."),
    list(call = quote(tramvel(unname(x), bad(unname(y), 2, 1, -1))),
         error = "`y` has negative counts in 1 unit: 2."),
    list(call = quote(tramvel(bad(bad(bad(bad(bad(bad(x, 1, 1, -1), 2, 1, -1), 3, 1, -1),
                                          4, 1, -1), 5, 1, -1), 6, 1, -1), y)),
         error = "`x` has negative counts in 6 units: u01, u02, u03, u04, u05 and 1 more."),
    list(call = quote(tramvel(unname(x[-1, ]), unname(y))),
         error = "`x` has 29 units (rows) but `y` has 30."),
    list(call = quote(tramvel(x[-1, ], y)),
         error = "The units (row names) of `x` and `y` differ:\n  only in `y`: u01\nGive both the same units, or drop the row names to pair units by position."),
    list(call = quote(tramvel(`rownames<-`(x, rep("a", 30)), y)),
         error = "`x` has duplicated unit names (row names): a."),
    list(call = quote(tramvel(x, y, method = "bvn", ref_row = character(0))),
         error = "`ref_row` must be origin category names or positions."),
    list(call = quote(tramvel(x, y, method = "yule", ref_col = integer(0))),
         error = "`ref_col` must be destination category names or positions."),
    list(call = quote(tramvel(`colnames<-`(x, c("a", "a", "b")), y)),
         error = "`x` has duplicated category names: 'a'."),
    list(call = quote(tramvel(x, y, ref_row = "green", method = "bvn")),
         error = "`ref_row` names no origin category: 'green'. The origin categories are 'red', 'blue', 'none'."),
    list(call = quote(tramvel(x, y, ref_col = c(2, 5, 0), method = "bvn")),
         error = "`ref_col` must be between 1 and 4 (the number of destination categories), not 5, 0."),
    list(call = quote(tramvel(x, y, ref_row = 1.5, method = "bvn")),
         error = "`ref_row` must be origin category names or positions."),
    list(call = quote(tramvel(x, y, method = "goodman", ref_row = 1)),
         error = "Unused argument `ref_row`: method \"goodman\" takes no options."),
    list(call = quote(tramvel(x, y, method = "ipf")),
         error = "`method` must be one of \"auto\""),
    list(call = quote(tramvel(x, y, tol = -1)),
         error = "`tol` must be a single finite non-negative number, not -1."),
    list(call = quote(tramvel(x, y, drop_empty = NA)),
         error = "`drop_empty` must be TRUE or FALSE."),
    list(call = quote(tramvel(x, y, methd = "yule")),
         error = "Unused argument `methd`: method \"auto\" takes the options `link`, `tol`"),
    list(call = quote(tramvel(~ red_1 + blue_1, data = df)),
         error = "`formula` must have destination counts on the left and origin counts on the right, as in `cbind(d1, d2) ~ cbind(o1, o2)`."),
    list(call = quote(tramvel(0 * x, y, rescale = TRUE)),
         error = "Every unit has total 0; there is nothing to estimate."),
    # columns of a results file that are not categories
    list(call = quote(tramvel(cbind(x, total = rowSums(x)), y)),
         error = paste0("`x` has a column that is the sum of all the others in every unit, ",
                        "a total and not a category: 'total'. Taken as a category it would ",
                        "count every person twice. Leave it out (for example ",
                        "`x[, colnames(x) != \"total\"]`, or drop it from the formula).")),
    list(call = quote(tramvel(x, cbind(all = rowSums(y), y))),
         error = "`y` has a column that is the sum of all the others in every unit, a total and not a category: 'all'."),
    list(call = quote(tramvel(x, cbind(y, turnout = round(100 * y[, 4] / rowSums(y), 1)))),
         error = paste0("`y` has a column of shares or percentages, not counts like the other ",
                        "columns: 'turnout'. Leave it out (for example ",
                        "`y[, colnames(y) != \"turnout\"]`, or drop it from the formula). ",
                        "If it is a category, give its counts instead.")),
    list(call = quote(tramvel(cbind(x, red_share = x[, 1] / rowSums(x), pct = 100 * x[, 2] / rowSums(x)), y)),
         error = paste0("`x` has columns of shares or percentages, not counts like the other ",
                        "columns: 'red_share', 'pct'. Leave them out (for example ",
                        "`x[, !colnames(x) %in% c(\"red_share\", \"pct\")]`, or drop them ",
                        "from the formula). If they are categories, give their counts instead.")),
    # (counts that are all fractional are counts: see the scaling test)
    list(call = quote(tramvel(cbind(row = 1:30, x), y)),
         error = paste0("`x` has a column holding the row numbers 1, 2, ..., 30, not the counts ",
                        "of a category: 'row'. Leave it out (for example ",
                        "`x[, colnames(x) != \"row\"]`, or drop it from the formula).")),
    list(call = quote(tramvel(cbind(red_2, blue_2, green_2, none_2) ~
                                cbind(red_1, blue_1, none_1, all = red_1 + blue_1 + none_1),
                              data = df)),
         error = "`x` has a column that is the sum of all the others in every unit, a total and not a category: 'all'.")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$error, fixed = TRUE,
                 label = deparse(case$call))
  }
})

test_that("units with unequal totals are an error unless balanced, and rescaling scales y", {
  y2 <- y
  y2[5, 1] <- y2[5, 1] + 3
  y2[12, 2] <- y2[12, 2] - 40
  y2[20, 4] <- y2[20, 4] + 0.5
  expect_error(
    tramvel(x, y2),
    paste0("Origin and destination totals differ in 3 units; the largest differences:\n",
           "  unit u12: `x` total 249, `y` total 209\n",
           "  unit u05: `x` total 254, `y` total 257\n",
           "  unit u20: `x` total 219, `y` total 219.5\n",
           "Set `balance = \"entry_exit\"` to count the differences as people who ",
           "entered (new_voters) or left (exits) the electorate, or ",
           "`balance = \"rescale\"` to scale `y` to the totals of `x`."),
    fixed = TRUE
  )
  expect_error(tramvel(1000 * x, 1000 * y2),
               "  unit u12: `x` total 249,000, `y` total 209,000\n", fixed = TRUE)

  fit <- tramvel(x, y2, method = "yule", rescale = TRUE)
  expect_identical(fit$rescaled, c("u05", "u12", "u20"))
  expect_equal(rowSums(fit$y), rowSums(x))
  expect_equal(fit$y[12, ], y2[12, ] * sum(x[12, ]) / sum(y2[12, ]))
  expect_identical(unname(fit$y[-c(5, 12, 20), ]), unname(y[-c(5, 12, 20), ]))
  expect_equal(t(apply(fit$counts, c(2, 3), sum)), fit$y, tolerance = 1e-6,
               ignore_attr = TRUE)
  expect_identical(fit$balance, "rescale")

  # `rescale = TRUE` is the older name of `balance = "rescale"`: same fit
  named <- tramvel(x, y2, method = "yule", balance = "rescale")
  expect_identical(named$counts, fit$counts)
  expect_identical(named$rescaled, fit$rescaled)
  expect_identical(tramvel(x, y2, method = "yule", rescale = TRUE,
                           balance = "rescale")$counts, fit$counts)
  expect_error(tramvel(x, y2, rescale = TRUE, balance = "entry_exit"),
               paste0("`rescale = TRUE` is the older name of `balance = \"rescale\"` ",
                      "and cannot be combined with `balance = \"entry_exit\"`"),
               fixed = TRUE)
  expect_error(tramvel(x, y2, rescale = TRUE, balance = "error"),
               "cannot be combined with `balance = \"error\"`", fixed = TRUE)
  expect_output(print(named),
                "Destination counts were rescaled to the origin totals in 3 units",
                fixed = TRUE)

  # a unit with no one at the second election cannot be rescaled; the
  # error names the argument that asked for it
  y2[7, ] <- 0
  expect_error(tramvel(x, y2, rescale = TRUE),
               "`rescale = TRUE` cannot scale `y` in 1 unit whose `y` total is 0: u07.",
               fixed = TRUE)
  expect_error(tramvel(x, y2, balance = "rescale"),
               "`balance = \"rescale\"` cannot scale `y` in 1 unit", fixed = TRUE)
})

test_that("units with total 0 are an error unless dropped, with a message", {
  x0 <- x
  y0 <- y
  x0[c(3, 8), ] <- 0
  y0[c(3, 8), ] <- 0
  expect_error(tramvel(x0, y0),
               "2 units have total 0: u03, u08. Set `drop_empty = TRUE` to drop them.",
               fixed = TRUE)
  expect_message(fit <- tramvel(x0, y0, method = "yule", drop_empty = TRUE),
                 "Dropped 2 units with total 0: u03, u08.", fixed = TRUE)
  expect_identical(fit$dropped, c("u03", "u08"))
  expect_identical(dimnames(fit$counts)$unit, rownames(x)[-c(3, 8)])
  kept <- tramvel(x[-c(3, 8), ], y[-c(3, 8), ], method = "yule")
  expect_equal(unname(fit$counts), unname(kept$counts))
  expect_output(print(fit), "2 units with total 0 were dropped: u03, u08.", fixed = TRUE)

  # a unit empty only at the first election becomes empty once rescaled
  y0[3, ] <- y[3, ]
  expect_message(tramvel(x0, y0, method = "yule", rescale = TRUE, drop_empty = TRUE),
                 "Dropped 2 units", fixed = TRUE)
})

test_that("units named on both sides are matched by name, never by position", {
  shuffled <- y[c(30:1), ]
  expect_message(fit <- tramvel(x, shuffled, method = "goodman"),
                 "Matched the units of `y` to those of `x` by their row names",
                 fixed = TRUE)
  expect_equal(fit$counts, tramvel(x, y, method = "goodman")$counts)
  expect_identical(dimnames(fit$counts)$unit, rownames(x))
  # with rescaling too: each unit keeps its own y
  y2 <- y
  y2[4, ] <- 2 * y2[4, ]
  fit <- suppressMessages(tramvel(x, y2[30:1, ], method = "goodman", rescale = TRUE))
  expect_identical(fit$rescaled, "u04")
  expect_equal(fit$y, y, ignore_attr = TRUE)
  # units missing on both sides are listed
  other <- y
  rownames(other)[c(2, 9)] <- c("v02", "v09")
  expect_error(tramvel(x, other),
               "only in `x`: u02, u09\n  only in `y`: v02, v09", fixed = TRUE)
})

test_that("a qnorm of the user's is named before the reweighting uses it", {
  nudged <- function(p, ...) stats::qnorm(p, ...) + 1e-7
  messages <- with_global_qnorm(nudged, {
    out <- character()
    withCallingHandlers(
      tramvel(x, y, method = "bvn", ref_row = 1, ref_col = 1),
      warning = function(w) {
        out <<- c(out, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    out
  })
  expect_length(messages, 1L)
  expect_match(messages, "not R's own `stats::qnorm` but one from your workspace", fixed = TRUE)
  expect_match(messages, "Remove or rename it", fixed = TRUE)
  # methods that do not call qnorm say nothing
  with_global_qnorm(nudged, expect_no_warning(tramvel(x, y, method = "goodman")))
})

# The fit of `data` with `args`, and of the same data with its units,
# origins and destinations in the orders `units`, `rows`, `cols`, put back
# in the first order: the two must be the same to the last bit.
refit_in_order <- function(data, args, units, rows, cols) {
  fit <- function(x, y) suppressMessages(suppressWarnings(do.call(tramvel, c(list(x, y), args))))
  a <- fit(data$x, data$y)
  b <- fit(data$x[units, rows, drop = FALSE], data$y[units, cols, drop = FALSE])
  list(a = a, b = b,
       back = b$counts[rownames(a$table), colnames(a$table), dimnames(a$counts)$unit])
}

test_that("the same data in another order give the same table, for every method", {
  named <- function(d) {
    rownames(d$x) <- rownames(d$y) <- paste0("u", seq_len(nrow(d$x)))
    d[c("x", "y")]
  }
  reps <- named(list(x = outer(1:5, c(A = 50, B = 30, C = 20)),
                     y = outer(1:5, c(X = 40, Y = 35, Z = 25))))
  s501 <- simulate_elections(K = 30, I = 3, J = 3, size = 200, seed = 501)$x
  mirrored <- list(x = s501, y = `colnames<-`(s501[, 3:1], c("a", "b", "c")))
  tiny <- simulate_elections(K = 2, I = 4, J = 4, seed = 1)
  wide <- simulate_elections(K = 25, I = 15, J = 2, seed = 1)
  sim_data <- list(x = x, y = y)
  # each case: data, fit arguments, and the other order of units, origins
  # and destinations (the first four are the reported cases that moved)
  cases <- list(
    list(wide, list(method = "yule", start = "goodman"), 25:1, 1:15, 1:2),
    list(reps, list(method = "yule"), 5:1, 1:3, 1:3),
    list(reps, list(), 5:1, 1:3, 1:3),
    list(tiny, list(method = "yule", ref_row = "o1", ref_col = "d1"), 1:2, c(1, 4, 3, 2),
         c(1, 4, 3, 2)),
    list(mirrored, list(), 30:1, 1:3, 1:3),
    list(mirrored, list(method = "yule"), 30:1, 1:3, 1:3)
  )
  shuffle <- list(c(17:30, 1:16), c(3, 1, 2), c(2, 4, 1, 3))
  for (method in c("auto", "goodman", "bvn", "yule", "lp", "ensemble", "local",
                   "independence")) {
    cases[[length(cases) + 1L]] <- c(list(sim_data, list(method = method)), shuffle)
  }
  # references by name follow their categories; medians and start tables too
  cases[[length(cases) + 1L]] <- c(list(sim_data, list(method = "bvn", ref_row = "blue",
                                                       ref_col = c("green", "red"))), shuffle)
  cases[[length(cases) + 1L]] <- c(list(sim_data, list(method = "yule", combine = "median",
                                                       start = "goodman", link = "logit")),
                                   shuffle)
  for (case in cases) {
    label <- paste(deparse(case[[2]]), collapse = "")
    out <- refit_in_order(case[[1]], case[[2]], case[[3]], case[[4]], case[[5]])
    expect(identical(out$back, out$a$counts),
           sprintf("%s: in the other order the counts moved by up to %g", label,
                   max(abs(out$back - out$a$counts))))
    expect_identical(out$b$steps, out$a$steps, label = label)
    expect_identical(out$b$diagnostic, out$a$diagnostic, label = label)
    expect_identical(out$b$description, out$a$description, label = label)
  }
  # Units with the same shares leave the reweighting's pair correlations to
  # rounding (scores that are all alike, weighted by unequal totals), so
  # what it makes of them is an artefact of the last bits; it is at least
  # the same artefact in any order and at any scale.
  out <- refit_in_order(reps, list(method = "yule"), 5:1, 1:3, 1:3)
  for (c in c(10, 3)) {
    scaled <- suppressWarnings(tramvel(reps$x * c, reps$y * c, method = "yule"))
    expect_equal(scaled$proportions, out$a$proportions, tolerance = 1e-12, label = c)
  }

  # what a method reports besides the cube comes back in the caller's order
  for (method in c("ensemble", "lp", "yule")) {
    out <- refit_in_order(sim_data, list(method = method), shuffle[[1]], shuffle[[2]],
                          shuffle[[3]])
    expect_identical(dimnames(out$b$table), list(origin = colnames(x)[shuffle[[2]]],
                                                 destination = colnames(y)[shuffle[[3]]]))
    expect_identical(out$b$table[colnames(x), colnames(y)], out$a$table)
  }
  out <- refit_in_order(sim_data, list(method = "ensemble"), shuffle[[1]], shuffle[[2]],
                        shuffle[[3]])
  expect_identical(out$b$details$members$bvn[colnames(x), colnames(y)],
                   out$a$details$members$bvn)
  out <- refit_in_order(sim_data, list(method = "lp"), shuffle[[1]], shuffle[[2]], shuffle[[3]])
  expect_identical(out$b$details$table[colnames(x), colnames(y)], out$a$details$table)
  out <- refit_in_order(sim_data, list(method = "yule", ref_row = c("none", "red")),
                        shuffle[[1]], shuffle[[2]], shuffle[[3]])
  expect_identical(dimnames(out$b$iter), list(c("none", "red"), colnames(y)[shuffle[[3]]]))
  expect_identical(out$b$iter[, colnames(y)], out$a$iter)
  # a reference given by position is the caller's category at that position
  moved <- tramvel(x[, c(3, 1, 2)], y, method = "bvn", ref_row = 2, ref_col = 1)
  expect_identical(moved$ref_row, "red")
  expect_identical(moved$counts[colnames(x), , ],
                   tramvel(x, y, method = "bvn", ref_row = "red", ref_col = 1)$counts)
  # and the calibrated intervals follow their cells
  out <- refit_in_order(sim_data, list(), shuffle[[1]], shuffle[[2]], shuffle[[3]])
  ci_a <- confint(out$a)
  ci_b <- confint(out$b)
  at <- match_cells(ci_a$origin, ci_a$destination, ci_b$origin, ci_b$destination)
  expect_equal(ci_b[at, c("lower", "upper")], ci_a[c("lower", "upper")],
               ignore_attr = TRUE, tolerance = 1e-12)
})

# Methods ----

test_that("print shows the row percentages with names", {
  fit <- tramvel(cbind(red_2, blue_2, green_2, none_2) ~ cbind(red_1, blue_1, none_1),
                 data = df, method = "yule")
  expect_snapshot(print(fit))
  expect_snapshot(print(tramvel(x, y, method = "bvn", link = "logit",
                                ref_row = "none", ref_col = 2), digits = 0))
})

test_that("summary reports counts with totals, iterations and margin fit", {
  fit <- tramvel(x, y, method = "yule", ref_row = 1:2)
  s <- summary(fit)
  expect_s3_class(s, "summary.tramvel")
  expect_identical(dim(s$counts), c(4L, 5L))
  expect_identical(dimnames(s$counts),
                   list(origin = c(colnames(x), "total"),
                        destination = c(colnames(y), "total")))
  expect_equal(s$counts[1:3, 1:4], fit$table)
  expect_equal(s$counts["total", "total"], sum(x))
  expect_equal(s$counts[1:3, "total"], rowSums(fit$table))
  expect_equal(s$counts["total", 1:4], colSums(y))
  expect_equal(rowSums(s$percentages), c(red = 100, blue = 100, none = 100))
  expect_identical(s$iter, fit$iter)
  out <- capture.output(print(s))
  expect_true("Estimated counts:" %in% out)
  expect_true(any(grepl("^Iterations: .*\\(8 fits\\)", out)))
  expect_true("  Every unit meets both margins to 1e-12 of its total." %in% out)

  # regression runs no iterations
  out <- capture.output(print(summary(tramvel(x, y, method = "goodman"))))
  expect_false(any(grepl("^Iterations", out)))
})

test_that("print and summary say when the reweighting ran all its sweeps", {
  # on a real electorate the reweighting's stop (the change of the total of
  # the unit tables, about the number of units) is not reached in 10 sweeps
  e <- nz_electorate(2005, "Wellington Central")
  regions <- rep(c("a", "b"), length.out = nrow(x))
  note <- "The reweighting ran all 10 of its sweeps in"
  cases <- list(
    list(fit = tramvel(e$x, e$y, method = "bvn", ref_row = 1, ref_col = 1), fits = 1L,
         says = "of its sweeps in its fit: its stop"),
    list(fit = tramvel(e$x, e$y), fits = 16L, says = "in all 16 of its fits"),
    list(fit = tramvel(x, y, groups = regions, method = "yule", ref_row = 1), fits = 8L,
         says = note),
    # a large `tol` stops the sweeps early; the linear programme's passes
    # are no sweeps of the reweighting
    list(fit = tramvel(e$x, e$y, method = "bvn", ref_row = 1, ref_col = 1, tol = 10),
         fits = 1L, says = NULL),
    list(fit = tramvel(x, y, method = "lp", passes = 10), fits = NULL, says = NULL)
  )
  for (case in cases) {
    printed <- paste(capture.output(print(case$fit)), collapse = "\n")
    label <- case$fit$description
    if (is.null(case$says)) {
      expect_false(grepl(note, printed, fixed = TRUE), label = label)
    } else {
      expect_true(grepl(note, printed, fixed = TRUE) &&
                    grepl(case$says, printed, fixed = TRUE), label = label)
      s <- summary(case$fit)
      expect_length(s$iter, case$fits)
      expect_match(capture.output(print(s)), "ran all 10 iterations the reweighting allows",
                   all = FALSE, label = label)
    }
  }
})

test_that("as.data.frame gives the long form, overall and per unit", {
  y1 <- y
  y1[1, ] <- y1[1, ] * (sum(x[1, ]) - x[1, 2]) / sum(y1[1, ])
  x1 <- x
  x1[1, 2] <- 0 # no "blue" voters in unit 1
  fit <- tramvel(x1, y1, method = "yule")

  long <- as.data.frame(fit)
  expect_snapshot(print(head(long, 5)))
  expect_identical(names(long), c("origin", "destination", "count", "proportion"))
  expect_identical(nrow(long), 12L)
  expect_identical(levels(long$origin), colnames(x))
  expect_identical(levels(long$destination), colnames(y))
  expect_equal(long$count[long$origin == "blue" & long$destination == "green"],
               fit$table["blue", "green"])
  expect_equal(long$proportion, as.vector(coef(fit)))

  units <- as.data.frame(fit, per_unit = TRUE)
  expect_identical(names(units), c("unit", "origin", "destination", "count", "proportion"))
  expect_identical(nrow(units), 12L * 30L)
  expect_equal(units$count[units$unit == "u02" & units$origin == "none" &
                             units$destination == "red"],
               fit$counts["none", "red", "u02"])
  shares <- tapply(units$proportion, list(units$unit, units$origin), sum)
  expect_true(is.na(shares["u01", "blue"]))
  expected <- apply(fit$counts, c(3, 1), sum) / x1
  expected["u01", "blue"] <- NA
  expect_equal(shares, expected, ignore_attr = TRUE)
})

test_that("coef and the per-unit proportions agree on empty origins; nobs counts units", {
  x0 <- cbind(x, gone = 0)
  fit <- tramvel(x0, y, method = "goodman")
  expect_true(all(is.na(coef(fit)["gone", ])))
  units <- as.data.frame(fit, per_unit = TRUE)
  expect_true(all(is.na(units$proportion[units$origin == "gone"])))
  expect_identical(nobs(fit), 30L)
  x0[5, ] <- 0
  y0 <- y
  y0[5, ] <- 0
  expect_identical(nobs(suppressMessages(tramvel(x0, y0, method = "goodman",
                                                 drop_empty = TRUE))), 29L)
})

test_that("plot draws the heat map and leaves the graphics settings alone", {
  fit <- tramvel(x, y, method = "yule")
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  mar <- graphics::par("mar")
  expect_invisible(plot(fit))
  expect_identical(graphics::par("mar"), mar)
  grDevices::dev.off()
  expect_gt(file.size(path), 0)
})

test_that("the heat map draws every category name legibly at small sizes", {
  s <- simulate_elections(K = 200, I = 8, J = 9, seed = 1)
  parties <- c("Partido Popular", "PSOE", "Vox", "Sumar", "ERC",
               "Junts per Catalunya", "EH Bildu", "PNV", "Abstention")
  colnames(s$x) <- parties[-9]
  colnames(s$y) <- parties
  fit <- tramvel(s$x, s$y, method = "goodman")
  long <- fit
  rownames(long$proportions)[1] <- strrep("a", 168)

  # The calls that drew the names of one side, read from the recorded plot.
  drawn_names <- function(rec, names) {
    calls <- Filter(function(e) identical(e[[2]][[1]]$name, "C_text"), rec[[1]])
    args <- lapply(calls, function(e) e[[2]])
    hit <- Filter(function(a) length(a[[3]]) == length(names) &&
                    !is.matrix(a[[3]]), args)
    hit <- Filter(function(a) {
      shown <- gsub("\n", " ", a[[3]], fixed = TRUE)
      all(shown == names | (endsWith(shown, ".") &
                              startsWith(names, sub(".$", "", shown))))
    }, hit)
    expect_length(hit, 1L)
    a <- hit[[1]]
    list(text = a[[3]], x = a[[2]]$x, y = a[[2]]$y, cex = a[[8]],
         vertical = identical(a$srt, 90))
  }
  cases <- list(
    list(what = "480 x 480 png", fit = fit, open = function(f) grDevices::png(f, 480, 480)),
    list(what = "4 x 4 inch pdf", fit = fit, open = function(f) grDevices::pdf(f, 4, 4)),
    list(what = "a very long name", fit = long,
         open = function(f) grDevices::png(f, 480, 480))
  )
  for (case in cases) {
    path <- tempfile()
    case$open(path)
    grDevices::dev.control("enable")
    plot(case$fit)
    rec <- grDevices::recordPlot()
    csi <- graphics::par("csi")
    rows <- drawn_names(rec, rownames(case$fit$proportions))
    cols <- drawn_names(rec, colnames(case$fit$proportions))
    # cells measured from the drawing: the names stand half a line off them
    cell_w <- 0.5 * csi / (0.5 - rows$x[1])
    cell_h <- 0.5 * csi / (0.5 - cols$y[1])
    lines_of <- function(v) strsplit(v, "\n", fixed = TRUE)
    width_of <- function(v, cex) {
      vapply(lines_of(v), function(l) max(graphics::strwidth(l, "inches", cex = cex)), 1)
    }
    height_of <- function(v, cex) lengths(lines_of(v)) * cex * csi
    for (side in list(rows, cols)) expect_gte(side$cex, 0.6, label = case$what)
    # row names within their rows; column names within their columns
    expect_true(all(height_of(rows$text, rows$cex) <= cell_h), label = case$what)
    across <- if (cols$vertical) height_of(cols$text, cols$cex) else width_of(cols$text, cols$cex)
    expect_true(all(across <= cell_w), label = case$what)
    grDevices::dev.off()
    unlink(path)
  }
  # only the name that cannot fit is shortened, and it says so with a "."
  expect_match(rows$text[1], "^a+\\.$")
  expect_identical(gsub("\n", " ", rows$text[-1]), rownames(fit$proportions)[-1])
})

test_that("regression on many categories says how long it takes, and refuses past its limit", {
  # the time is announced before the programme starts (it cannot be interrupted)
  expect_message(tramvel:::announce_goodman(600, 2),
                 "Regression on 600 x 2 categories solves one quadratic programme in 1,200 cells, whose time grows with the cube of the cells: expect roughly 17 seconds (it cannot be interrupted).",
                 fixed = TRUE)
  expect_message(tramvel:::announce_goodman(1500, 2), "expect roughly 4.5 minutes", fixed = TRUE)
  expect_silent(tramvel:::announce_goodman(20, 50))
  # refused at once, by every path that runs regression
  x <- matrix(1:3, 3, 2001)
  y <- cbind(rowSums(x) / 2, rowSums(x) / 2)
  refused <- "Regression on 2,001 x 2 categories solves one quadratic programme in 4,002 cells, whose time grows with the cube of the cells: roughly 11 minutes, and it cannot be interrupted. It takes at most 4,000 cells: merge small categories into one (the other methods are slow at this size too)."
  expect_error(tramvel(x, y, method = "goodman"), refused, fixed = TRUE)
  expect_error(tramvel(x, y), refused, fixed = TRUE)
})
