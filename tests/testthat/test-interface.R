# The R interface under unusual and hostile input: every input gives a
# right answer or an error that names the argument and the problem.

small_x <- rbind(u1 = c(a = 60, b = 40), u2 = c(30, 70), u3 = c(50, 50), u4 = c(20, 80))
small_y <- rbind(u1 = c(p = 50, q = 30, r = 20), u2 = c(40, 40, 20),
                 u3 = c(45, 35, 20), u4 = c(30, 50, 20))

test_that("duplicated category names are an error on every input path", {
  first <- data.frame(unit = c("a", "b", "c"), A = c(10, 20, 30), B = c(5, 5, 5),
                      B = c(7, 8, 9), check.names = FALSE)
  second <- data.frame(unit = c("a", "b", "c"), X = c(11, 16, 22), Y = c(11, 17, 22))
  counts <- data.frame(A = c(10, 20, 30), B = c(5, 5, 5), B = c(7, 8, 9),
                       check.names = FALSE)
  d <- data.frame(a1 = c(100, 250, 40), b1 = c(50, 60, 70), a2 = c(90, 240, 60))
  cases <- list(
    quote(tramvel(first, second, by = "unit", balance = "entry_exit")),
    quote(tramvel(first, second, by = "unit", balance = "rescale")),
    quote(match_units(first, second, by = "unit")),
    quote(bounds(first, second, by = "unit")),
    quote(tramvel(counts, second[-1], balance = "entry_exit")),
    quote(tramvel(as.matrix(counts), second[-1], balance = "entry_exit")),
    quote(tramvel(cbind(a2, B = b1) ~ cbind(B = a1, B = b1), data = d, balance = "entry_exit"))
  )
  for (case in cases) {
    expect_error(eval(case), "has duplicated category names: 'B'", fixed = TRUE,
                 label = deparse(case)[1])
  }
  # the key column given twice is not a category
  twice <- cbind(first[c(1, 2, 3)], unit = c("a", "b", "c"))
  expect_error(tramvel(twice, second, by = "unit", balance = "entry_exit"),
               "`x` has 2 columns named 'unit', the key column; keep one.", fixed = TRUE)
})

test_that("one origin or one destination category gives the table the margins fix", {
  x1 <- cbind(all = c(10, 20, 30))
  y2 <- cbind(a = c(4, 12, 10), b = c(6, 8, 20))
  for (method in c("auto", "goodman", "bvn", "yule", "independence")) {
    fit <- tramvel(x1, y2, method = method)
    expect_equal(fit$table, rbind(all = colSums(y2)), ignore_attr = TRUE, label = method)
    expect_equal(fit$counts["all", , ], t(y2), ignore_attr = TRUE, label = method)
    back <- tramvel(y2, x1, method = method)
    expect_equal(back$counts[, "all", ], t(y2), ignore_attr = TRUE, label = method)
    expect_match(fit$description, "with one origin category the margins fix", fixed = TRUE)
  }
  # options are still checked
  expect_error(tramvel(x1, y2, method = "bvn", ref_row = 2), "`ref_row` must be between 1 and 1")
  # a formula with `+` and a single-category simulation
  d <- data.frame(total = c(10, 20, 30), a = c(4, 12, 10), b = c(6, 8, 20))
  expect_equal(tramvel(a + b ~ total, data = d)$table, rbind(total = c(a = 26, b = 34)),
               ignore_attr = TRUE)
  sim <- simulate_elections(K = 20, I = 1, J = 3, seed = 1)
  fit <- tramvel(sim$x, sim$y)
  expect_equal(fit$table, apply(sim$truth, c(1, 2), sum), ignore_attr = TRUE)
  expect_output(print(summary(fit)), "Every unit meets both margins")
})

test_that("intervals for some origins are shown in their own rows, and only with their fit", {
  sim <- simulate_elections(K = 40, I = 4, J = 3, seed = 3)
  fit <- tramvel(sim$x, sim$y, method = "goodman")
  set.seed(2)
  ci <- confint(fit, parm = 2:3, type = "bootstrap", R = 5)
  out <- capture.output(print(summary(fit, intervals = ci)))
  at <- grep("bootstrap intervals", out, fixed = TRUE)
  shown <- out[at + seq_len(3)]
  expect_match(shown[2], "^o2 ")
  expect_match(shown[3], "^o3 ")
  o2 <- ci[ci$origin == "o2" & ci$destination == "d1", ]
  expect_match(shown[2], sprintf("%.1f [%.1f, %.1f]", 100 * o2$estimate, 100 * o2$lower,
                                 100 * o2$upper), fixed = TRUE)
  expect_false(any(grepl("^o1 |^o4 ", out[at + 1:4])))
  long <- as.data.frame(fit, intervals = ci)
  expect_equal(long$lower[long$origin == "o3"], ci$lower[ci$origin == "o3"])
  expect_true(all(is.na(long$lower[long$origin %in% c("o1", "o4")])))
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  expect_invisible(plot(fit, intervals = ci))
  grDevices::dev.off()
  # intervals of another fit with the same categories are refused
  other <- tramvel(sim$x, sim$y, method = "independence")
  expect_error(summary(other, intervals = ci), "must be the result of confint() on this fit",
               fixed = TRUE)
})

test_that("intervals land on their own cell when names hold spaces", {
  # "a" + "b c" and "a b" + "c" would be one cell if the two names were
  # pasted together
  set.seed(5)
  x <- matrix(rpois(40, 50), 10, 4, dimnames = list(NULL, c("a", "a b", "q", "r")))
  y <- `colnames<-`(x[, c(2, 1, 4, 3)], c("b c", "c", "z", "w"))
  fit <- tramvel(x, y, method = "goodman")
  ci <- confint(fit)
  long <- as.data.frame(fit, intervals = ci)
  expect_identical(long$lower, ci$lower)
  expect_identical(long$upper, ci$upper)
  tidied <- tidy(fit, intervals = ci)
  at <- match_cells(ci$origin, ci$destination, tidied$origin, tidied$destination)
  expect_identical(tidied$conf.low[at], ci$lower)
  expect_identical(match_cells(c("a", "a b"), c("b c", "c"), c("a b", "a"), c("c", "b c")),
                   c(2L, 1L))
})

test_that("only row names someone gave are unit keys, and each names one unit", {
  # sorted data frames keep R's row numbers: a's counts are row 2 of one
  # and row 3 of the other, and must not be paired with d's
  r1 <- data.frame(unit = c("b", "a", "c", "d"), A = c(10, 20, 30, 40), B = c(5, 15, 25, 35))
  r2 <- data.frame(unit = c("c", "d", "a", "b"), X = c(30, 50, 20, 10), Y = c(25, 25, 15, 5))
  x <- r1[order(r1$unit), -1]
  y <- r2[order(r2$unit), -1]
  expect_message(fit <- tramvel(x, y, balance = "entry_exit", method = "goodman"),
                 paste0("Paired the units of `x` and `y` by position: the row numbers of `x` ",
                        "and `y` were left by R from subsetting or sorting, and are not names ",
                        "of the units. To pair units by name, give both data frames the units' ",
                        "names as row names, or a key column with `by`."),
                 fixed = TRUE)
  expect_equal(unname(fit$y[, c("X", "Y")]), unname(as.matrix(y)))
  # paired right, every unit keeps its electorate
  expect_identical(c(fit$gained, fit$lost), character(0))
  keyed <- suppressMessages(tramvel(r1, r2, by = "unit", balance = "entry_exit",
                                    method = "goodman"))
  expect_equal(unname(fit$table), unname(keyed$table))
  # automatic row names say nothing; names given as text are keys
  expect_no_message(tramvel(as.data.frame(small_x),
                            as.data.frame(`rownames<-`(small_y, NULL)), method = "goodman"))
  expect_message(tramvel(as.data.frame(small_x), as.data.frame(small_y[4:1, ]),
                         method = "goodman"),
                 "Matched the units of `y` to those of `x` by their row names", fixed = TRUE)

  # a name given to two units is refused, whichever side has it
  twice <- `rownames<-`(small_x, c("u1", "u2", "u1", "u4"))
  cases <- list(
    list(quote(tramvel(twice, `rownames<-`(small_y, rownames(twice)))), "x"),
    list(quote(tramvel(small_x, `rownames<-`(small_y, c("u1", "u4", "u3", "u4")))), "y"),
    list(quote(tramvel(twice, unname(small_y))), "x")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]),
                 paste0("`", case[[2]], "` has duplicated unit names (row names): ",
                        if (case[[2]] == "x") "u1" else "u4",
                        ". Give every unit a name of its own, or drop the row names (`rownames(",
                        case[[2]], ") <- NULL`) to pair units by position."),
                 fixed = TRUE, label = deparse(case[[1]]))
  }
})

test_that("the formula reads counts, never the level codes of a factor", {
  d <- data.frame(a1 = factor(c(100, 250, 40)), b1 = c(50, 60, 70),
                  a2 = c(90, 240, 60), b2 = c(60, 70, 50))
  expect_error(tramvel(cbind(a2, b2) ~ cbind(a1, b1), data = d, balance = "entry_exit"),
               "The formula's variable `a1` must hold numeric counts, not a factor",
               fixed = TRUE)
  d$a1 <- as.character(d$a1)
  expect_error(tramvel(cbind(a2, b2) ~ a1 + b1, data = d),
               "The formula's variable `a1` must hold numeric counts, not values of class 'character'",
               fixed = TRUE)
  # expressions are categories named by their expression, and both sides
  # may use the same columns
  d$a1 <- c(100, 250, 40)
  fit <- tramvel(cbind(a2, b2) ~ cbind(I(a1 + b1)), data = d, balance = "entry_exit")
  expect_identical(rownames(fit$table), c("I(a1 + b1)", "new_voters"))
  same <- tramvel(cbind(a1, b1) ~ cbind(a1, b1), data = d, method = "goodman")
  expect_identical(dimnames(same$table), list(origin = c("a1", "b1"), destination = c("a1", "b1")))
  expect_equal(rowSums(same$table), colSums(same$table))
})

test_that("numeric keys are matched exactly and keep distinct labels", {
  for (keys in list(c(1e16, 1e16 + 2, 5), c(0.1 + 0.2, 0.3, 7))) {
    first <- data.frame(k = keys, p = c(1, 2, 3), q = c(3, 4, 5))
    second <- data.frame(k = rev(keys), p = c(30, 20, 10), q = c(50, 40, 30))
    m <- suppressMessages(match_units(first, second, by = "k"))
    expect_false(anyDuplicated(rownames(m$x)) > 0)
    expect_identical(as.numeric(rownames(m$x)), keys)
    expect_equal(unname(m$y[, "p"]), c(10, 20, 30))
  }
  expect_identical(rownames(m$x), c("0.30000000000000004", "0.3", "7"))
  expect_identical(tramvel:::key_labels(c(1e16 + 2, 1e5, 2.5)),
                   c("10000000000000002", "100000", "2.5"))
})

test_that("confint() gives the same intervals on every plan with a qnorm of the user's", {
  skip_on_cran()
  sim <- simulate_elections(K = 30, I = 3, J = 3, size = 200, seed = 4)
  local_closed_workers()
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  with_global_qnorm(function(p, ...) stats::qnorm(p, ...) * 0.8, {
    fit <- suppressWarnings(tramvel(sim$x, sim$y, method = "bvn", ref_row = 1, ref_col = 1))
    run <- function() {
      set.seed(3)
      suppressWarnings(confint(fit, type = "bootstrap", R = 4))
    }
    future::plan("sequential")
    sequential <- run()
    future::plan("multisession", workers = 2)
    expect_message(parallel <- run(), "the bootstrap replicates run in this session")
  })
  expect_identical(parallel, sequential)
})

test_that("a fit leaves the caller's random-number kind and state as it found them", {
  env <- globalenv()
  kind <- RNGkind()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  saved <- if (had) get(".Random.seed", envir = env)
  on.exit({
    RNGkind(kind[1], kind[2], kind[3])
    if (had) assign(".Random.seed", saved, envir = env)
  }, add = TRUE)
  for (method in c("yule", "bvn", "auto", "goodman")) {
    RNGkind("Mersenne-Twister", "Inversion", "Rejection")
    set.seed(1)
    state <- get(".Random.seed", envir = env)
    fit <- tramvel(small_x, small_y, method = method, ref_col = if (method != "goodman" && method != "auto") 1)
    expect_identical(RNGkind()[1], "Mersenne-Twister", label = method)
    expect_identical(get(".Random.seed", envir = env), state, label = method)
    # as in a fresh session: no random state yet, and none made
    rm(".Random.seed", envir = env)
    fit <- tramvel(small_x, small_y, method = method, ref_col = if (method != "goodman" && method != "auto") 1)
    expect_false(exists(".Random.seed", envir = env, inherits = FALSE), label = method)
    expect_identical(RNGkind()[1], "Mersenne-Twister", label = method)
  }
  set.seed(1)
  expect_equal(stats::runif(2), c(0.2655087, 0.3721239), tolerance = 1e-6)
})

test_that("entry_exit fits say that new_voters and exits are net figures", {
  sim <- simulate_elections(K = 60, I = 3, J = 3, entry = 0.05, exit = 0.05, seed = 5)
  fit <- tramvel(sim$x, sim$y, balance = "entry_exit", method = "goodman")
  for (out in list(capture.output(print(fit)), capture.output(print(summary(fit))),
                   capture.output(print(bounds(fit))))) {
    expect_true(any(grepl("net figures", out, fixed = TRUE)))
  }
  expect_true(any(grepl("these bounds hold only if new_voters and exits are the real flows",
                        capture.output(print(bounds(fit))), fixed = TRUE)))
  narrowest <- grep("narrowest", capture.output(print(summary(fit))), value = TRUE)
  expect_length(narrowest, 1L)
  expect_false(grepl("'new_voters' -> 'exits'", narrowest, fixed = TRUE))
  # a fit without electorate change says nothing of the kind
  plain <- tramvel(small_x, small_y)
  expect_false(any(grepl("net figures", capture.output(print(summary(plain))), fixed = TRUE)))
  expect_false(any(grepl("assumption", capture.output(print(bounds(plain))), fixed = TRUE)))
})

test_that("unclear inputs give errors that name the argument and the problem", {
  fit <- tramvel(small_x, small_y, method = "goodman")
  first <- data.frame(unit = c("a", "b"), red = c(5, 6), blue = c(1, 2))
  second <- data.frame(unit = c("a", "b"), red = c(4, 7), blue = c(2, 2))
  blank_names <- small_x
  colnames(blank_names) <- c("a", "")
  long_key <- strrep("k", 50000)
  evil <- data.frame(unit = c("a", "b", paste0("x\n\033[31mFAKE LINE")),
                     red = c(5, 6, 1), blue = c(1, 2, 1))
  cases <- list(
    # confint()
    list(quote(confint(fit, counts = NA)), "`counts` must be TRUE or FALSE, not NA."),
    list(quote(confint(fit, counts = "yes")), "`counts` must be TRUE or FALSE, not \"yes\"."),
    list(quote(confint(fit, counts = c(TRUE, FALSE))), "`counts` must be TRUE or FALSE, not a vector of length 2."),
    list(quote(confint(fit, type = "bootstrap", R = Inf)), "`R` must be a whole number of replicates from 2 to 100,000 (each is a whole fit, and percentiles do not need more), not Inf."),
    list(quote(confint(fit, lvl = 0.5)), "Unused argument `lvl` to confint()"),
    # bounds()
    list(quote(bounds(fit, per_unit = NA)), "`per_unit` must be TRUE or FALSE, not NA."),
    list(quote(bounds(small_x, small_y, per_unit = "yes")), "`per_unit` must be TRUE or FALSE"),
    list(quote(bounds(fit, perunit = TRUE)), "Unused argument `perunit` to bounds()"),
    list(quote(bounds(first, second, by = "unit")), "Origin and destination totals differ in 1 unit"),
    # choices
    list(quote(tramvel(small_x, small_y, balance = NA)), "`balance` must be one of \"error\", \"rescale\", \"entry_exit\", not NA."),
    list(quote(tramvel(small_x, small_y, balance = c("error", "rescale"))), "`balance` must be one of \"error\", \"rescale\", \"entry_exit\", not a vector of length 2."),
    list(quote(tramvel(small_x, small_y, method = NA)), "`method` must be one of \"auto\""),
    list(quote(print(fit, digits = NA)), "`digits` must be a whole number from 0 to 10, not NA."),
    list(quote(print(summary(fit), digits = -1)), "`digits` must be a whole number from 0 to 10"),
    # simulate_elections()
    list(quote(simulate_elections(K = 0)), "`K` must be a whole number of units from 1 to 1,000,000 (units are drawn one by one; a million take minutes), not 0."),
    list(quote(simulate_elections(K = 2.5)), "`K` must be a whole number of units from 1 to 1,000,000 (units are drawn one by one; a million take minutes), not 2.5."),
    list(quote(simulate_elections(I = Inf)), "`I` must be a whole number of categories, at least 1, not Inf."),
    list(quote(simulate_elections(J = "3")), "`J` must be a whole number of categories, at least 1, not \"3\"."),
    list(quote(simulate_elections(size = 0)), "`size` must be a single number of voters per unit from 1 to 100,000,000 (votes are drawn as whole numbers, which must stay below 2^31), not 0."),
    list(quote(simulate_elections(heterogeneity = -1)), "`heterogeneity` must be a single number from 0 to 10 (a standard deviation on the log scale), not -1."),
    list(quote(simulate_elections(spread = NA)), "`spread` must be a single number from 0 to 10 (a standard deviation on the log scale), not NA."),
    list(quote(simulate_elections(loyalty = Inf)), "`loyalty` must be a single number from -50 to 50 (the weight of staying is multiplied by exp(loyalty)), not Inf."),
    list(quote(simulate_elections(entry = 0.1, newcomers = c(1, Inf, 1, 1))), "Every weight must be finite."),
    list(quote(simulate_elections(transfer = rbind(c(1, 2), c(0, 0)))), "`transfer` has a row of zeros (row 2)"),
    list(quote(simulate_elections(world = "flat")), "`world` must be one of \"homogeneous\""),
    # the New Zealand data
    list(quote(nz_districts()), "`year` is missing: the data hold the elections of 2002, 2005 and 2008, one at a time, as in nz_districts(2005)."),
    list(quote(nz_electorate()), "`year` is missing: the data hold the elections of 2002, 2005 and 2008, one at a time, as in nz_electorate(2005, \"Wellington Central\")."),
    list(quote(nz_electorate(2005)), "`district` is missing: name one electorate of 2005, as nz_districts(2005) lists them."),
    list(quote(nz_districts(2004)), "`year` must be one of 2002, 2005"),
    list(quote(nz_electorate(2005, "Atlantis")), "`district` must be the name of one electorate of 2005"),
    # data frames and keys
    list(quote(tramvel(first["unit"], second, by = "unit")), "`x` has only its key column 'unit': it needs one count column per category as well."),
    list(quote(tramvel(first[0, ], second, by = "unit")), "`x` has no rows: it needs one row per unit."),
    list(quote(tramvel(small_x[0, ], small_y[0, ])), "`x` needs at least one unit (row) and one category (column). It has 0 rows and 2 columns."),
    list(quote(tramvel(setNames(first, c("unit", "", "blue")), second, by = "unit")), "`x` has 1 count column without a name (empty or NA) at position 2"),
    list(quote(tramvel(setNames(first, c("unit", NA, "blue")), second, by = "unit")), "`x` has 1 count column without a name (empty or NA) at position 2"),
    list(quote(tramvel(blank_names, small_y)), "`x` has 1 column without a name (empty or NA) at position 2"),
    list(quote(tramvel(data.frame(unit = c("a", long_key), red = 1:2, blue = 1:2),
                       data.frame(unit = c("a", NA), red = 1:2, blue = 1:2), by = "unit")),
         "`y` has missing keys"),
    # positions beyond the integers
    list(quote(tramvel(small_x, small_y, method = "yule", ref_row = 3e9)),
         "`ref_row` must be between 1 and 2 (the number of origin categories), not 3000000000."),
    list(quote(tramvel(small_x, small_y, method = "bvn", ref_col = -Inf)),
         "`ref_col` must be between 1 and 3 (the number of destination categories), not -Inf."),
    list(quote(confint(fit, parm = Inf)),
         "`parm` must be between 1 and 2 (the number of origin categories), not Inf."),
    list(quote(as.data.frame(fit, per_unit = NA)), "`per_unit` must be TRUE or FALSE, not NA."),
    # bounds on work that would run for hours
    list(quote(confint(fit, type = "bootstrap", R = 2^31)),
         "`R` must be a whole number of replicates from 2 to 100,000 (each is a whole fit, and percentiles do not need more), not 2147483648."),
    list(quote(simulate_elections(K = 1e9)),
         "`K` must be a whole number of units from 1 to 1,000,000 (units are drawn one by one; a million take minutes), not 1e+09."),
    list(quote(simulate_elections(size = 1e12)),
         "`size` must be a single number of voters per unit from 1 to 100,000,000 (votes are drawn as whole numbers, which must stay below 2^31), not 1e+12."),
    list(quote(simulate_elections(loyalty = 1000)),
         "`loyalty` must be a single number from -50 to 50 (the weight of staying is multiplied by exp(loyalty)), not 1000."),
    list(quote(simulate_elections(heterogeneity = 1e3)),
         "`heterogeneity` must be a single number from 0 to 10 (a standard deviation on the log scale), not 1000."),
    list(quote(simulate_elections(spread = 1e3)),
         "`spread` must be a single number from 0 to 10 (a standard deviation on the log scale), not 1000."),
    # plot() and tidy()
    list(quote(plot(fit, main = character())), "`main` must be a single character string, not an empty character vector."),
    list(quote(plot(fit, main = c("a", "b"))), "`main` must be a single character string, not a vector of length 2."),
    list(quote(plot(fit, xlab = NA)), "`xlab` must be a single character string, not NA."),
    list(quote(plot(fit, ylab = NULL)), "`ylab` must be a single character string, not NULL."),
    list(quote(plot(fit, type = "bars")), "`type` must be one of \"heatmap\", \"flows\", not \"bars\"."),
    list(quote(plot(fit, col = function(n) "red")), "`col` must be colours (names such as \"steelblue\", codes such as \"#4682B4\", or a palette such as `hcl.colors(50)`), not a function."),
    list(quote(plot(fit, col = c("red", "no such colour"))), "`col` must be colours"),
    # the reweighting's tolerance
    list(quote(tramvel(small_x, small_y, method = "bvn", tol = Inf)), "`tol` must be a single finite non-negative number, not Inf."),
    list(quote(tramvel(small_x, small_y, method = "local", tol = Inf)), "`tol` must be a single finite non-negative number, not Inf."),
    list(quote(tramvel(small_x, small_y, method = "yule", tol = matrix(1e-6, 1, 4))), "`tol` must be a single finite non-negative number, not a 1 x 4 matrix."),
    list(quote(tidy(fit, conf.int = TRUE, conf.level = 2)), "`conf.level` must be a single number between 0 and 1, not 2."),
    list(quote(tidy(fit, conf.int = TRUE, conf.level = "95%")), "`conf.level` must be a single number between 0 and 1, not \"95%\"."),
    # totals the arithmetic cannot hold
    list(quote(tramvel(overflowing, small_y)),
         "`x` has 1 unit whose total is above 1e+150 people, beyond which the arithmetic overflows: u2. Rescale every count (for example to thousands of people); the estimate scales with the counts."),
    list(quote(tramvel(small_x * c(4e147, 3e147, 2e147, 1.5e147), small_y)),
         "The units of `x` hold more than 1e+150 people in all, beyond which the arithmetic overflows; the largest are u1, u2, u3, u4. Rescale every count (for example to thousands of people); the estimate scales with the counts."),
    # units without a name
    list(quote(tramvel(na_named, small_y)),
         "`x` has 1 unit without a name (row name NA or empty) in row 2; name every unit, or none (then units are paired by position)."),
    list(quote(tramvel(small_x, blank_named)),
         "`y` has 2 units without a name (row name NA or empty) in rows 1, 3; name every unit, or none (then units are paired by position)."),
    # 64-bit integers too large to be numbers, and where they cannot be read
    list(quote(match_units(data.frame(unit = bit64::as.integer64(c("9007199254740993", "2")),
                                      red = c(5, 6), blue = c(1, 2)), second, by = "unit")),
         "The key column 'unit' of `x` holds 64-bit integers too large to be exact as numbers (2^53 or more), such as 9007199254740993. Convert it with `as.character()` if it is a key, on both sides."),
    list(quote(tramvel(cbind(p, q) ~ cbind(wide, b), data = data.frame(b = c(1, 1), p = c(2, 2), q = c(1, 1)))),
         "The formula's variable `wide` must hold numeric counts, not 64-bit integers (class 'integer64', as data.table::fread() reads large numbers); convert it with `as.numeric()`.")
  )
  overflowing <- small_x
  overflowing["u2", ] <- c(1e308, 1e308)
  na_named <- small_x
  rownames(na_named)[2] <- NA
  blank_named <- small_y
  rownames(blank_named)[c(1, 3)] <- ""
  wide <- bit64::as.integer64(c(1, 2))
  for (case in cases) {
    # (matching by key says what it matched before the error)
    expect_error(suppressMessages(eval(case[[1]])), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]])[1])
  }
  # keys in messages are shortened and escaped: no forged lines
  msg <- tryCatch(suppressMessages(tramvel(evil, second, by = "unit", balance = "error")),
                  error = conditionMessage)
  msg <- c(msg, tryCatch(match_units(data.frame(unit = c("a", long_key, long_key), red = 1, blue = 2),
                                     second, by = "unit"), error = conditionMessage))
  m <- NULL
  expect_message(m <- match_units(evil, second, by = "unit"), "x\\n\\033[31mFAKE LINE", fixed = TRUE)
  messages <- c(msg, tryCatch(match_units(data.frame(unit = c("a", long_key), red = 1, blue = 2),
                                          second, by = "unit"), message = conditionMessage))
  expect_true(all(nchar(messages) < 1000))
  expect_false(any(grepl("\033", messages, fixed = TRUE)))
  expect_false(any(grepl("\nFAKE", messages, fixed = TRUE)))
})

test_that("printing says what the diagnostic and the iteration cap mean", {
  two <- tramvel(small_x[1:2, ], small_y[1:2, ], method = "auto")
  out <- capture.output(print(two))
  expect_false(any(grepl("NA <=", out, fixed = TRUE)))
  # two units are within the ensemble's budget: the reason printed is the size
  expect_true(any(grepl("(a 2 x 3 table from 2 units, small enough for the ensemble of methods",
                        out, fixed = TRUE)))
  sim <- simulate_elections(K = 50, I = 3, J = 3, seed = 8)
  fit <- suppressWarnings(tramvel(sim$x, sim$y, method = "bvn", tol = 0))
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("ran all 10 iterations the reweighting allows", out, fixed = TRUE)))
  expect_true(any(grepl("still meet every unit's margins", out, fixed = TRUE)))
})

test_that("plots of large tables and long names draw", {
  sim <- simulate_elections(K = 80, I = 30, J = 30, size = 2000, seed = 9)
  fit <- tramvel(sim$x, sim$y, method = "goodman")
  ci <- structure(cbind(as.data.frame(fit)[c("origin", "destination")],
                        estimate = as.vector(coef(fit)), lower = as.vector(coef(fit)) * 0.9,
                        upper = pmin(as.vector(coef(fit)) * 1.1, 1)),
                  scale = "proportion")
  long <- tramvel(`colnames<-`(small_x, c(strrep("a", 168), "b")), small_y)
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = 800, height = 600)
  expect_invisible(plot(fit, intervals = ci))
  expect_invisible(plot(long))
  grDevices::dev.off()
})

test_that("count columns and keys that are numbers underneath a class are read as numbers", {
  first <- data.frame(unit = c(11, 12, 13, 14), a = small_x[, 1], b = small_x[, 2])
  second <- data.frame(unit = c(11, 12, 13, 14), p = small_y[, 1], q = small_y[, 2],
                       r = small_y[, 3])
  plain <- suppressMessages(tramvel(first, second, by = "unit", method = "goodman"))
  classed <- first
  classed$a <- I(classed$a)                                 # AsIs, as I() makes it
  classed$b <- structure(classed$b, class = "votes")        # a classed numeric
  # 64-bit integers, as data.table::fread() reads large whole numbers
  wide <- second
  wide$unit <- bit64::as.integer64(wide$unit)
  wide$p <- bit64::as.integer64(wide$p)
  variants <- list(
    list(x = classed, y = second), list(x = first, y = wide), list(x = classed, y = wide)
  )
  for (v in variants) {
    fit <- suppressMessages(tramvel(v$x, v$y, by = "unit", method = "goodman"))
    expect_identical(fit$table, plain$table)
    expect_identical(fit$x, plain$x)
    expect_identical(fit$y, plain$y)
  }
  # without a key, and in a formula
  expect_identical(tramvel(classed[-1], wide[-1], method = "goodman")$table,
                   tramvel(first[-1], second[-1], method = "goodman")$table)
  expect_identical(tramvel(cbind(p, q, r) ~ cbind(a, b), data = cbind(classed, wide[-1]),
                           method = "goodman")$table,
                   tramvel(cbind(p, q, r) ~ cbind(a, b), data = cbind(first, second[-1]),
                           method = "goodman")$table)
  # other classes are still not counts
  dated <- first
  dated$a <- as.Date(dated$a, origin = "1970-01-01")
  expect_error(tramvel(dated, second, by = "unit"),
               "`x` must hold numeric counts; column 'a' is not numeric.", fixed = TRUE)
})

test_that("a 1 x 1 table has bootstrap intervals too", {
  fit <- tramvel(matrix(c(5, 7, 9), 3, 1), matrix(c(5, 7, 9), 3, 1))
  set.seed(1)
  ci <- confint(fit, type = "bootstrap", R = 5)
  expect_identical(nrow(ci), 1L)
  expect_identical(c(ci$lower, ci$upper), c(1, 1))
})
