# Two elections given as data frames with a unit key, and units whose
# totals differ between the elections.

# Five stations at each election, three of them (a, b, c) at both; the
# second lists them in another order. The matched stations have equal
# totals at both elections.
first <- data.frame(unit = c("a", "b", "c", "d", "e"),
                    red = c(50, 20, 35, 10, 1000),
                    blue = c(30, 60, 40, 5, 204))
second <- data.frame(unit = c("c", "a", "f", "b", "g"),
                     red = c(40, 55, 100, 25, 8),
                     blue = c(30, 15, 150, 50, 9),
                     green = c(5, 10, 40, 5, 3))

# Matching units by key ----

test_that("units are matched by key, whatever the order, and the left-out ones reported", {
  expect_message(m <- match_units(first, second, by = "unit"),
                 paste0("Matched 3 units by `unit`; left out 2 units (1,219 people) ",
                        "found only in `x` (d, e) and 2 units (310 people) found ",
                        "only in `y` (f, g)."),
                 fixed = TRUE)
  expect_identical(m$x, cbind(red = c(a = 50, b = 20, c = 35),
                              blue = c(30, 60, 40)))
  expect_identical(m$y, cbind(red = c(a = 55, b = 25, c = 40),
                              blue = c(15, 50, 30), green = c(10, 5, 5)))
  expect_identical(m$only_x, c("d", "e"))
  expect_identical(m$only_y, c("f", "g"))
  expect_identical(m$by, c(x = "unit", y = "unit"))

  # the estimate uses each station's own counts, not its neighbour's
  expect_message(fit <- tramvel(first, second, by = "unit", method = "independence"),
                 "Matched 3 units")
  expect_identical(dimnames(fit$counts)$unit, c("a", "b", "c"))
  expect_equal(fit$counts[, , "b"], outer(c(20, 60), c(25, 50, 5)) / 80,
               ignore_attr = TRUE)
  expect_identical(fit$left_out, list(x = c("d", "e"), y = c("f", "g")))
  expect_output(print(fit),
                "Units matched by `unit`; left out 2 units found only in `x` and 2 units found only in `y`.",
                fixed = TRUE)
  expect_equal(fit$counts,
               tramvel(m$x, m$y, method = "independence")$counts)
})

test_that("the matching message covers one side, none, many keys and other key names", {
  renamed <- second
  names(renamed)[1] <- "station"
  many_y <- data.frame(unit = c("a", "b", "c", paste0("n", 1:7)),
                       red = c(55, 25, 40, rep(1, 7)), blue = c(25, 55, 35, rep(0, 7)))
  cases <- list(
    list(x = first[1:3, ], y = second[-c(3, 5), ], by = "unit",
         message = "Matched all 3 units of `x` and `y` by `unit`."),
    list(x = first[1:4, ], y = second[-c(3, 5), ], by = "unit",
         message = "Matched 3 units by `unit`; left out 1 unit (15 people) found only in `x` (d)."),
    list(x = first[1:3, ], y = renamed, by = c("unit", "station"),
         message = paste0("Matched 3 units by `unit` in `x` and `station` in `y`; ",
                          "left out 2 units (310 people) found only in `y` (f, g).")),
    list(x = first[1:3, ], y = many_y, by = "unit",
         message = paste0("left out 7 units (7 people) found only in `y` ",
                          "(n1, n2, n3, n4, n5 and 2 more).")),
    list(x = first[1:3, ], y = many_y[1:4, ], by = "unit",
         message = "left out 1 unit (1 person) found only in `y` (n1).")
  )
  for (case in cases) {
    expect_message(match_units(case$x, case$y, case$by), case$message,
                   fixed = TRUE, label = case$message)
  }
})

test_that("key kinds: text and factors match, whole numbers match across types", {
  as_factor <- transform(second, unit = factor(unit))
  m <- suppressMessages(match_units(first, as_factor, "unit"))
  expect_identical(rownames(m$y), c("a", "b", "c"))
  expect_identical(m$y[, "red"], c(a = 55, b = 25, c = 40))

  # integer and double keys are both numbers; large ones are written in full
  num_x <- data.frame(unit = c(100000L, 200000L, 7L), red = c(1, 2, 3))
  num_y <- data.frame(unit = c(7, 100000), red = c(3, 1))
  m <- suppressMessages(match_units(num_x, num_y, "unit"))
  expect_identical(rownames(m$x), c("100000", "7"))
  expect_identical(m$y[, "red"], c(`100000` = 1, `7` = 3))
  expect_identical(m$only_x, "200000")
})

test_that("keys that cannot be matched are errors that name them", {
  dup_x <- transform(first, unit = c("a", "b", "a", "c", "c"))
  dup_y <- transform(second, unit = c("c", "a", "a", "b", "g"))
  na_x <- transform(first, unit = c("a", NA, "c", NA, "e"))
  empty_y <- transform(second, unit = c("c", "a", "", "b", "g"))
  numbers <- transform(first, unit = 1:5)
  text_numbers <- transform(second, unit = c("3", "1", "6", "2", "7"))
  logical_key <- transform(first, unit = NA)
  with_party <- transform(second, party = "x")
  na_count <- second
  na_count$red[4] <- NA
  renamed <- second
  names(renamed)[1] <- "station"
  cases <- list(
    list(x = dup_x, y = second, by = "unit",
         error = "`x` has duplicated keys in its key column 'unit' (each key must name one unit): a, c."),
    list(x = first, y = dup_y, by = "unit",
         error = "`y` has duplicated keys in its key column 'unit' (each key must name one unit): a."),
    list(x = na_x, y = second, by = "unit",
         error = "`x` has missing keys (NA or empty) in its key column 'unit', in 2 rows: 2, 4. Every unit needs a key."),
    list(x = first, y = empty_y, by = "unit",
         error = "`y` has missing keys (NA or empty) in its key column 'unit', in 1 row: 3."),
    list(x = numbers, y = text_numbers, by = "unit",
         error = "The keys hold numbers in `x` (column 'unit') but text in `y` (column 'unit'), so they cannot be matched."),
    list(x = text_numbers, y = numbers, by = "unit",
         error = "The keys hold text in `x` (column 'unit') but numbers in `y` (column 'unit')"),
    list(x = logical_key, y = second, by = "unit",
         error = "The key column 'unit' of `x` must hold text or numbers, not logical values."),
    list(x = first, y = transform(second, unit = toupper(unit)), by = "unit",
         error = "`x` and `y` have no unit in common by `unit`: `x` has a, b, c and 2 more, `y` has C, A, F and 2 more."),
    list(x = first, y = renamed, by = "unit",
         error = "`by` names no column of `y`: 'unit'. The columns of `y` are 'station', 'red', 'blue', 'green'."),
    list(x = first, y = second, by = 1,
         error = "`by` must be the name of the key column, or two names"),
    list(x = first, y = second, by = c("unit", "unit", "unit"),
         error = "`by` must be the name of the key column, or two names"),
    list(x = as.matrix(first[-1]), y = second, by = "unit",
         error = "With `by`, `x` and `y` must be data frames with a key column and one count column per category; `x` is a matrix."),
    list(x = first, y = with_party, by = "unit",
         error = "`y` must hold numeric counts; column 'party' is not numeric."),
    list(x = first, y = na_count, by = "unit",
         error = "`y` has missing counts in 1 unit: b.")
  )
  for (case in cases) {
    expect_error(match_units(case$x, case$y, case$by), case$error, fixed = TRUE,
                 label = case$error)
    # tramvel() stops with the same error before estimating anything
    expect_error(tramvel(case$x, case$y, by = case$by), case$error, fixed = TRUE)
  }
  # a key column given without `by` is not taken for counts
  expect_error(tramvel(first, second),
               paste0("`x` must hold numeric counts; column 'unit' is not numeric. ",
                      "If it identifies the units, match them by it with `by = \"unit\"`."),
               fixed = TRUE)
  # the formula form has one data frame and no key
  expect_error(tramvel(red_2 ~ red_1, data = data.frame(red_1 = 1:3, red_2 = 1:3),
                       by = "unit"),
               "`by` matches the units of two data frames, one per election; with a formula",
               fixed = TRUE)
})

test_that("the shipped example files match and agree with their true table", {
  read <- function(name) utils::read.csv(system.file("extdata", name, package = "tramvel"))
  first <- read("election1.csv")
  second <- read("election2.csv")
  truth <- read("truth.csv")
  expect_message(m <- match_units(first, second, "unit"),
                 "Matched 227 units by `unit`; left out 13 units", fixed = TRUE)
  # the truth covers exactly the matched stations: its margins are their
  # counts, apart from the newcomers (origin) and leavers (destination)
  by_origin <- vapply(split(truth$count, truth$origin), sum, numeric(1))
  by_destination <- vapply(split(truth$count, truth$destination), sum, numeric(1))
  expect_equal(by_origin[colnames(m$x)], colSums(m$x))
  expect_equal(by_destination[colnames(m$y)], colSums(m$y))
  expect_equal(sum(truth$count[truth$origin == "new_voters" & truth$destination == "exits"]), 0)
  expect_equal(by_origin[["new_voters"]] - by_destination[["exits"]],
               sum(m$y) - sum(m$x))
})

# Electorate change ----

# Four units with hand-checkable margins: one gains 20 voters, one loses
# 20, one keeps its total and one is empty at the first election.
xb <- rbind(gain = c(a = 60, b = 40), lose = c(50, 50), same = c(30, 70),
            fresh = c(0, 0))
yb <- rbind(gain = c(a = 70, b = 50), lose = c(45, 35), same = c(40, 60),
            fresh = c(3, 7))

test_that("entry_exit adds newcomers and leavers as categories of their own", {
  fit <- tramvel(xb, yb, method = "independence", balance = "entry_exit")
  expect_identical(fit$balance, "entry_exit")
  expect_identical(fit$x[, "new_voters"], c(gain = 20, lose = 0, same = 0, fresh = 10))
  expect_identical(fit$y[, "exits"], c(gain = 0, lose = 20, same = 0, fresh = 0))
  expect_identical(fit$gained, c("gain", "fresh"))
  expect_identical(fit$lost, "lose")
  expect_identical(dimnames(fit$table),
                   list(origin = c("a", "b", "new_voters"),
                        destination = c("a", "b", "exits")))
  # independence within each unit, written out by hand
  expected <- list(
    gain = outer(c(60, 40, 20), c(70, 50, 0)) / 120,
    lose = outer(c(50, 50, 0), c(45, 35, 20)) / 100,
    same = outer(c(30, 70, 0), c(40, 60, 0)) / 100,
    fresh = outer(c(0, 0, 10), c(3, 7, 0)) / 10
  )
  for (unit in names(expected)) {
    expect_equal(fit$counts[, , unit], expected[[unit]], ignore_attr = TRUE,
                 label = unit)
  }
  expect_output(print(fit),
                "Electorate change: 2 units gained voters (30 new_voters), 1 unit lost voters (20 exits).",
                fixed = TRUE)
  expect_true("Electorate change: 2 units gained voters (30 new_voters), 1 unit lost voters (20 exits)." %in%
                capture.output(print(summary(fit))))

  # equal totals everywhere: the categories are still there, with no one
  same <- tramvel(xb[1:3, ], xb[1:3, ], method = "goodman", balance = "entry_exit")
  expect_identical(dim(same$counts), c(3L, 3L, 3L))
  expect_equal(sum(same$table["new_voters", ]) + sum(same$table[, "exits"]), 0)
  expect_output(print(same), "Electorate change: none (every unit has the same total at both elections).",
                fixed = TRUE)

  # the unit empty at the first election is an error without entry_exit
  expect_error(tramvel(xb, yb), "Origin and destination totals differ in 3 units", fixed = TRUE)
})

test_that("every method puts a unit's newcomers and leavers where its margins force them", {
  sim <- simulate_elections(K = 40, I = 3, J = 3, size = 300, seed = 21)
  # `grow` gains 20 voters and all its voters choose d1; `shrink` has only
  # o1 voters and loses 20: both tables are fixed by their margins
  x <- rbind(sim$x, grow = c(60, 40, 0), shrink = c(100, 0, 0))
  y <- rbind(sim$y, grow = c(120, 0, 0), shrink = c(30, 50, 0))
  y[3, ] <- y[3, ] + c(5, 0, 2)
  y[8, 1] <- y[8, 1] - 10
  grow <- rbind(c(60, 0, 0, 0), c(40, 0, 0, 0), 0, c(20, 0, 0, 0))
  shrink <- rbind(c(30, 50, 0, 20), 0, 0, 0)
  for (method in c("auto", "goodman", "bvn", "yule", "independence")) {
    fit <- suppressWarnings(tramvel(x, y, method = method, balance = "entry_exit"))
    expect_equal(fit$counts[, , "grow"], grow, ignore_attr = TRUE,
                 tolerance = 1e-8, label = method)
    expect_equal(fit$counts[, , "shrink"], shrink, ignore_attr = TRUE,
                 tolerance = 1e-8, label = method)
    expect_identical(fit$gained, c("u03", "grow"))
    expect_identical(fit$lost, c("u08", "shrink"))
    # every unit meets both margins, and no one goes from new_voters to exits
    rows <- t(apply(fit$counts, c(1, 3), sum))
    cols <- t(apply(fit$counts, c(2, 3), sum))
    expect_lt(max(abs(rows - fit$x) / rowSums(fit$x)), 1e-9)
    expect_lt(max(abs(cols - fit$y) / rowSums(fit$x)), 1e-9)
    expect_equal(rowSums(fit$x), pmax(rowSums(x), rowSums(y)))
    expect_equal(fit$table["new_voters", "exits"], 0)
    expect_identical(fit$unmet, character(0))
  }
})

test_that("entry_exit refuses categories that already have its names", {
  cases <- list(
    list(x = cbind(xb, new_voters = 1), y = cbind(yb, c = 1),
         error = "`x` already has a category named 'new_voters'. Rename it."),
    list(x = xb, y = cbind(yb, exits = 0),
         error = "`y` already has a category named 'exits'. Rename it."),
    list(x = cbind(xb, exits = 1, new_voters = 1), y = cbind(yb, c = 2),
         error = "`x` already has categories named 'new_voters', 'exits'. Rename them.")
  )
  for (case in cases) {
    expect_error(tramvel(case$x, case$y, balance = "entry_exit"), case$error,
                 fixed = TRUE, label = case$error)
  }
  expect_error(tramvel(xb, cbind(yb, exits = 0), balance = "entry_exit"),
               paste0("`balance = \"entry_exit\"` adds the origin category 'new_voters' ",
                      "and the destination category 'exits', but `y` already has"),
               fixed = TRUE)
  expect_error(tramvel(xb, yb, balance = "exits"), "`balance` must be one of \"error\", \"rescale\", \"entry_exit\", not \"exits\".", fixed = TRUE)
})

test_that("two files with a changing electorate go in, one table comes out", {
  read <- function(name) utils::read.csv(system.file("extdata", name, package = "tramvel"))
  first <- read("election1.csv")
  second <- read("election2.csv")
  fit <- suppressMessages(tramvel(first, second, by = "unit",
                                  balance = "entry_exit", method = "goodman"))
  m <- suppressMessages(match_units(first, second, "unit"))
  expect_identical(dimnames(fit$counts)$unit, rownames(m$x))
  expect_identical(fit$x[, colnames(m$x)], m$x)
  expect_identical(fit$y[, colnames(m$y)], m$y)
  expect_equal(sum(fit$table), sum(m$y) + sum(fit$y[, "exits"]))
  expect_identical(length(fit$left_out$x), 13L)
})

test_that("totals, shares and row numbers in results files are refused, naming them", {
  read <- function(name) utils::read.csv(system.file("extdata", name, package = "tramvel"))
  first <- read("election1.csv")
  second <- read("election2.csv")
  with_total <- function(d) `[[<-`(d, "total", value = rowSums(d[-1]))
  # as write.csv() with row names writes them, and read.csv() reads them back
  numbered <- cbind(X = seq_len(nrow(second)), second)
  set.seed(3)
  pct <- `[[<-`(first, "turnout %", value = round(100 * runif(nrow(first), 0.5, 0.9), 1))
  cases <- list(
    list(with_total(first), with_total(second),
         paste0("`x` has a column that is the sum of all the others in every unit, a total ",
                "and not a category: 'total'. Taken as a category it would count every ",
                "person twice. Leave it out (for example `x[, colnames(x) != \"total\"]`).")),
    list(first, with_total(second), "`y` has a column that is the sum of all the others"),
    list(first, numbered,
         paste0("`y` has a column holding the row numbers 1, 2, ..., ", nrow(second),
                ", not the counts of a category: 'X'. Leave it out (for example ",
                "`y[, colnames(y) != \"X\"]`).")),
    list(pct, second, "`x` has a column of shares or percentages, not counts like the other columns: 'turnout %'.")
  )
  for (case in cases) {
    expect_error(suppressMessages(tramvel(case[[1]], case[[2]], by = "unit",
                                          balance = "entry_exit")),
                 case[[3]], fixed = TRUE)
  }
  # bounds() reads the same columns
  expect_error(suppressMessages(bounds(with_total(first), with_total(second), by = "unit")),
               "a total and not a category: 'total'", fixed = TRUE)
})
