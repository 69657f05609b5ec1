# Fits by group: every group fitted on its own, the whole their sum.

# 60 units in three regions; no one in origin o3 in region "c" and no one in
# destination d2 in region "b" (their people moved to o1 and d1), so those
# categories are absent from one group each.
sim <- simulate_elections(K = 60, I = 3, J = 3, size = 300, seed = 21)
x <- sim$x
y <- sim$y
rownames(x) <- rownames(y) <- sprintf("u%02d", 1:60)
region <- rep(c("c", "a", "b"), each = 20)
x[region == "c", "o1"] <- x[region == "c", "o1"] + x[region == "c", "o3"]
x[region == "c", "o3"] <- 0
y[region == "b", "d1"] <- y[region == "b", "d1"] + y[region == "b", "d2"]
y[region == "b", "d2"] <- 0
fit <- tramvel(x, y, groups = region)

test_that("every group is the fit of its units alone, and the whole is their sum", {
  expect_identical(names(fit$groups), c("a", "b", "c"))
  expect_identical(unname(fit$group), region)
  expect_identical(names(fit$group), rownames(x))
  for (g in names(fit$groups)) {
    idx <- region == g
    alone <- tramvel(x[idx, ], y[idx, ])
    expect_s3_class(fit$groups[[g]], "tramvel")
    expect_identical(fit$groups[[g]]$table, alone$table, label = g)
    expect_identical(fit$groups[[g]]$steps, alone$steps, label = g)
    expect_identical(fit$counts[, , idx], alone$counts, label = g)
  }
  expect_equal(fit$table, Reduce(`+`, lapply(fit$groups, `[[`, "table")), tolerance = 1e-12)
  expect_identical(fit$proportions, tramvel:::row_proportions(fit$table))
  expect_identical(dimnames(fit$counts)$unit, rownames(x))
  expect_identical(fit$unmet, character(0))
  # a category absent in a group is left out of its fit and is 0 there
  expect_true(all(fit$groups$c$table["o3", ] == 0))
  expect_true(all(fit$groups$b$table[, "d2"] == 0))
  expect_identical(fit$groups$c$table[c("o1", "o2"), ],
                   tramvel(x[region == "c", 1:2], y[region == "c", ])$table)
  expect_match(fit$groups$c$description, "left out of the fit, with no one in any unit (0 in the table): 'o3'",
               fixed = TRUE)
  expect_identical(rownames(fit$table), colnames(x))
  expect_identical(colnames(fit$table), colnames(y))
})

test_that("one group gives the fit without groups", {
  for (method in c("auto", "goodman", "yule")) {
    plain <- tramvel(x, y, method = method)
    one <- tramvel(x, y, method = method, groups = rep("all", 60))
    expect_identical(one$table, plain$table, label = method)
    expect_identical(one$counts, plain$counts, label = method)
    expect_identical(one$groups$all$table, plain$table, label = method)
  }
})

test_that("the groups come from a column of x, y or data, or a vector, in any form", {
  first <- data.frame(unit = rownames(x), region = region, x, row.names = NULL)
  second <- data.frame(unit = rev(rownames(y)), y[60:1, ], row.names = NULL)
  by_key <- suppressMessages(tramvel(first, second, by = "unit", groups = "region"))
  expect_identical(by_key$table, fit$table)
  expect_identical(by_key$groups_by, "region")
  # in both files, agreeing for every matched unit (units only in one file are left out)
  second$region <- rev(region)
  both <- suppressMessages(tramvel(first[-1, ], second, by = "unit", groups = "region"))
  expect_identical(both$groups$c$table,
                   tramvel(x[region == "c", ][-1, ], y[region == "c", ][-1, ])$table)
  # the formula's data
  d <- data.frame(x, y, region = region)
  formula_fit <- tramvel(cbind(d1, d2, d3) ~ cbind(o1, o2, o3), data = d, groups = "region")
  expect_identical(formula_fit$table, fit$table)
  expect_identical(formula_fit$groups_by, "region")
  # a numeric column of a count matrix; numbers are sorted by value
  code <- c(c = 10, a = 2, b = 3)[region]
  numeric_fit <- tramvel(cbind(x, code = code), y, groups = "code")
  expect_identical(names(numeric_fit$groups), c("2", "3", "10"))
  expect_identical(unname(numeric_fit$table), unname(fit$table))
  # a factor keeps the order of its levels
  factor_fit <- tramvel(x, y, groups = factor(region, levels = c("c", "b", "a")))
  expect_identical(names(factor_fit$groups), c("c", "b", "a"))
  # a named vector is matched to the units by name, in any order
  named <- rev(setNames(region, rownames(x)))
  expect_identical(tramvel(x, y, groups = named)$table, fit$table)
  expect_identical(tramvel(x, y, groups = named)$group, fit$group)
  # dates are groups by their day, in order, and name them in the accessors
  day <- as.Date("2020-01-30") + unname(c(c = 0, a = 1, b = 33)[region])
  dated <- tramvel(x, y, groups = day)
  expect_identical(names(dated$groups), c("2020-01-30", "2020-01-31", "2020-03-03"))
  expect_identical(unname(dated$table), unname(fit$table))
  expect_identical(coef(dated, group = as.Date("2020-01-31")), coef(fit, group = "a"))
  # units dropped for having no one leave their groups with them
  x0 <- rbind(x, u61 = 0)
  y0 <- rbind(y, u61 = 0)
  dropped <- suppressMessages(tramvel(x0, y0, drop_empty = TRUE, groups = c(region, "d")))
  expect_identical(names(dropped$groups), c("a", "b", "c"))
  expect_identical(dropped$table, fit$table)
})

test_that("bad groups are errors that say what to give", {
  first <- data.frame(unit = rownames(x), region = region, x, row.names = NULL)
  second <- data.frame(unit = rownames(y), region = rev(region), y, row.names = NULL)
  d <- data.frame(x, y, region = region)
  cases <- list(
    list(quote(tramvel(x, y, groups = "regn")),
         "`groups` names no column of `x` or `y`: 'regn'. Give the name of the column that holds every unit's group, or a vector with one group per unit (row of `x`)."),
    list(quote(tramvel(x, y, groups = region[-1])),
         "`groups` must name a column or give one group per unit (row of `x`): it has 59 values, `x` has 60 rows."),
    list(quote(tramvel(x, y, groups = replace(region, c(4, 9), NA))),
         "`groups` is missing (NA or empty) for 2 units: u04, u09. Give every unit a group."),
    list(quote(tramvel(x, y, groups = list(region))),
         "`groups` must be the name of a column or a vector with one group per unit, not an object of class 'list'."),
    list(quote(tramvel(cbind(d1, d2, d3) ~ cbind(o1, o2, region), data = d, groups = "region")),
         "The group column 'region' is also counts in the formula; a group is not a category. Leave it out of the formula."),
    list(quote(tramvel(cbind(d1, d2, d3) ~ cbind(o1, o2, o3), data = d, groups = "regn")),
         "`groups` names no column of `data`: 'regn'."),
    list(quote(tramvel(first, second, by = "unit", groups = "unit")),
         "`groups` names the key column 'unit' of `by`; the groups must be a column of their own."),
    list(quote(tramvel(first, second, by = "unit", groups = "region")),
         "The group column 'region' of `x` and `y` differs in 40 units: u01, u02, u03, u04, u05 and 35 more. Give every unit one group (or drop the column from one side)."),
    list(quote(tramvel(x, y, groups = setNames(region, sprintf("v%02d", 1:60)))),
         "`groups` has names, so they must name the units, as the units' names in `x` and `y` do (each once): no group for u01, u02, u03, u04, u05 and 55 more and not units of the fit: v01, v02, v03, v04, v05 and 55 more. Name every unit's group by the unit's name, or drop the names (`unname(groups)`) to give the groups in the order of the rows of `x`."),
    list(quote(tramvel(x, y, groups = setNames(region, rep(rownames(x)[1:30], 2)))),
         "(each once): named twice: u01, u02, u03, u04, u05 and 25 more and no group for u31"),
    list(quote(tramvel(x, y, groups = c(0.1 + 0.2, 0.3, 1)[rep(1:3, each = 20)])),
         "`groups` has different numbers that print alike to 15 significant digits, so their groups could not be told apart by name: '0.3'. Round them (for example `round(groups, 10)`), or give the groups as text.")
  )
  for (case in cases) {
    expect_error(suppressMessages(eval(case[[1]])), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]]))
  }
  plain <- tramvel(x, y, method = "goodman")
  accessor_cases <- list(
    list(quote(coef(plain, group = "a")),
         "`group` is for fits by groups (`tramvel(..., groups = )`); this fit has none."),
    list(quote(coef(fit, group = "z")),
         "`group` must be TRUE (every group) or the name of one of the fit's groups ('a', 'b', 'c'), not \"z\"."),
    list(quote(summary(fit, group = TRUE)),
         "`group` must be the name of one of the fit's groups ('a', 'b', 'c'), not TRUE."),
    list(quote(confint(fit, group = c("a", "b"))),
         "`group` must be TRUE (every group) or the name of one of the fit's groups"),
    list(quote(as.data.frame(fit, group = TRUE, intervals = confint(fit))),
         "With `group = TRUE`, `intervals` must be the result of confint(fit, group = TRUE) on this fit.")
  )
  for (case in accessor_cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
})

test_that("a group with fewer units than origins is fitted, with a warning naming it", {
  tiny <- replace(region, 21:22, "tiny")
  # two warnings: the group is small, and its fit says which origins its
  # units cannot identify
  warned <- character()
  small <- withCallingHandlers(tramvel(x, y, groups = tiny), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_true("Group 'tiny' (2 units, 3 origins) has fewer units than origin categories with people in them: too few to estimate how their voters moved, so their tables rest on the method's assumptions, not on the data. They are fitted all the same and counted in the overall table; merge such groups with a neighbour, or fit without `groups`." %in% warned)
  expect_match(warned, "The fits of 1 of 4 groups warned: group 'tiny': Too few units for the table",
               fixed = TRUE, all = FALSE)
  expect_length(warned, 2L)
  expect_identical(names(small$groups), c("a", "b", "c", "tiny"))
  expect_identical(small$unmet, character(0))
  # one unit: its table is a fit to its margins like any other
  one <- suppressWarnings(tramvel(x, y, groups = replace(region, 1, "lone")))
  expect_equal(rowSums(one$groups$lone$table), x[1, ], ignore_attr = TRUE)
})

test_that("accessors show the whole, one group or every group", {
  expect_identical(coef(fit), fit$proportions)
  expect_identical(coef(fit, group = "b"), fit$groups$b$proportions)
  expect_identical(coef(fit, group = TRUE)[, , "c"], fit$groups$c$proportions)
  expect_identical(as.data.frame(fit, group = "a"), as.data.frame(fit$groups$a))
  stacked <- as.data.frame(fit, group = TRUE)
  expect_identical(levels(stacked$group), c("a", "b", "c"))
  expect_identical(stacked[stacked$group == "b", -1], as.data.frame(fit$groups$b),
                   ignore_attr = TRUE)
  per_unit <- as.data.frame(fit, group = TRUE, per_unit = TRUE)
  expect_identical(nrow(per_unit), 60L * 9L)
  expect_identical(tidy(fit, group = "c"), tidy(fit$groups$c))
  expect_identical(tidy(fit, group = TRUE)[-1], do.call(rbind, lapply(fit$groups, tidy)),
                   ignore_attr = TRUE)
  shown <- capture.output(print(fit))
  expect_match(shown[2], "fitted by groups: 3 groups, each fitted on its own with method \"auto\"; every group ran ensemble", fixed = TRUE)
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("Groups, each fitted on its own", out)))
  expect_identical(summary(fit, group = "a")$counts, summary(fit$groups$a)$counts)
  expect_identical(nobs(fit), 60L)
  expect_identical(bounds(fit), bounds(x, y))
})

test_that("intervals of the whole add the groups' intervals in counts", {
  whole <- confint(fit)
  parts <- lapply(fit$groups, confint, counts = TRUE)
  lower <- Reduce(`+`, lapply(parts, function(p) ifelse(is.na(p$lower), 0, p$lower)))
  upper <- Reduce(`+`, lapply(parts, function(p) ifelse(is.na(p$upper), 0, p$upper)))
  totals <- unname(rowSums(fit$table))[as.integer(whole$origin)]
  expect_equal(whole$lower, lower / totals)
  expect_equal(whole$upper, upper / totals)
  expect_identical(whole$estimate, as.vector(fit$proportions))
  expect_true(all(whole$lower <= whole$estimate & whole$estimate <= whole$upper))
  expect_identical(attr(whole, "derived"), "groups")
  expect_identical(confint(fit, group = "b"), confint(fit$groups$b))
  stacked <- confint(fit, group = TRUE)
  expect_identical(stacked[stacked$group == "c", -1], confint(fit$groups$c), ignore_attr = TRUE)
  expect_identical(attributes(stacked)[c("level", "type", "scale")],
                   list(level = 0.95, type = "calibrated", scale = "proportion"))
  expect_identical(confint(fit, parm = "o2")$origin, factor(rep("o2", 3), levels = colnames(x)))
  # the stacked intervals go with the stacked tables
  cells <- tidy(fit, group = TRUE, intervals = stacked)
  expect_identical(cells$conf.low[cells$group == "a"], tidy(fit$groups$a, conf.int = TRUE)$conf.low)
  expect_identical(summary(fit, intervals = whole)$intervals, whole)
  # the bootstrap resamples within every group
  set.seed(3)
  boot <- confint(fit, type = "bootstrap", R = 4)
  set.seed(3)
  expect_identical(confint(fit, type = "bootstrap", R = 4), boot)
  expect_true(all(boot$lower <= boot$upper))
})

test_that("a fit by groups reports its progress group by group, and its fits none", {
  # the progress that progressr's handlers show: one progressor, a step per
  # group, not a bar of every group's reference fits starting again
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  seen <- character()
  steps <- 0
  withCallingHandlers(
    tramvel(x, y, groups = region, method = "yule"),
    progression = function(p) {
      seen <<- c(seen, p$progressor_uuid)
      if (identical(p$type, "update")) steps <<- steps + p$amount
    })
  expect_length(unique(seen), 1L)
  expect_identical(steps, 3)
})

test_that("many groups that each run the ensemble are announced before they start", {
  # 100 groups of 20 units at 10 x 10: (10 * 10)^2 * 20 = 2e5 each, about 2 s
  s <- simulate_elections(K = 2000, I = 10, J = 10, seed = 4)
  many <- rep(1:100, each = 20)
  # (the message comes before the first group's fit, which is not waited for)
  expect_error(
    withCallingHandlers(tramvel(s$x, s$y, groups = many),
                        message = function(m) stop(conditionMessage(m), call. = FALSE)),
    paste0("100 of the 100 groups are small enough for the ensemble of method \"auto\", ",
           "which each runs on its own units (the reweighting for every pair of ",
           "categories): expect roughly 3.3 minutes in all on one core. Fewer, larger ",
           "groups, or `method = \"local\"`, cost far less."), fixed = TRUE)
  # a few small groups, or a method other than "auto", say nothing
  expect_no_message(tramvel(x, y, groups = region))
})

test_that("bootstrap intervals of rows the units do not identify are their bounds", {
  # a group of one unit: resampling it gives the same unit every time
  lone <- c(rep("many", 59), "one")
  grouped <- suppressWarnings(tramvel(x, y, groups = lone, method = "goodman"))
  one <- grouped$groups$one
  expect_identical(one$unidentified, colnames(x))
  set.seed(5)
  boot <- confint(grouped, type = "bootstrap", R = 5, group = "one")
  limits <- bounds(one)
  expect_identical(boot$lower, limits$lower)
  expect_identical(boot$upper, limits$upper)
  set.seed(5)
  counted <- confint(grouped, type = "bootstrap", R = 5, group = "one", counts = TRUE)
  expect_equal(counted$upper, limits$upper * unname(rowSums(one$table))[as.integer(counted$origin)])
  # the whole adds the reach of that group's bounds to the replicates'
  set.seed(5)
  whole <- suppressWarnings(confint(grouped, type = "bootstrap", R = 5, counts = TRUE))
  set.seed(5)
  replicates <- bootstrap_limits(grouped, NULL, NULL, 0.95, 5, TRUE,
                                 replicate_fit = grouped_replicate(grouped, TRUE))
  reach_up <- limits$upper * unname(rowSums(one$table))[as.integer(limits$origin)] - as.vector(one$table)
  expect_equal(whole$upper, as.vector(replicates$upper) + reach_up)
  expect_true(all(reach_up >= 0) && any(reach_up > 1))
})

test_that("fits by group are the same on every plan and leave the random state alone", {
  old <- two_workers()
  on.exit(future::plan(old), add = TRUE)
  set.seed(9)
  before <- .Random.seed
  parallel <- tramvel(x, y, groups = region)
  ci <- confint(parallel)
  expect_identical(.Random.seed, before)
  future::plan("sequential")
  expect_identical(parallel$table, fit$table)
  expect_identical(parallel$counts, fit$counts)
  expect_identical(lapply(parallel$groups, `[[`, "table"), lapply(fit$groups, `[[`, "table"))
  expect_identical(ci, confint(fit))
})

test_that("plots draw one group", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("ggalluvial")
  p <- plot_flows(fit, group = "a")
  expect_s3_class(p, "ggplot")
  expect_identical(p$labels$title, "Estimated transfers, group 'a'")
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit(unlink(file), add = TRUE)
  expect_identical(plot(fit, group = "b"), fit$groups$b)
  grDevices::dev.off()
})

# Fits by group with gross change: 60 units in the three regions, two kinds
# of exit whose rates differ by origin, and no one of kind "moved_out" in
# region "b" (those people stayed and voted d1 instead).
gsim <- simulate_elections(K = 60, I = 3, J = 3, size = 300, entry = 0.1, exit = 0.1,
                           exit_kinds = c(died = 1, moved_out = 1),
                           exit_by_origin = c(2, 1, 0.5), seed = 8)
gx <- gsim$x
gy <- gsim$y
g_entries <- gsim$entries
g_exits <- gsim$exits
rownames(gx) <- rownames(gy) <- rownames(g_entries) <- rownames(g_exits) <- rownames(x)
in_b <- region == "b"
gy[in_b, "d1"] <- gy[in_b, "d1"] + g_exits[in_b, "moved_out"]
g_exits[in_b, "moved_out"] <- 0
gfit <- tramvel(gx, gy, entries = g_entries, exits = g_exits, groups = region)

test_that("with entries and exits every group is the gross fit of its units alone", {
  expect_identical(names(gfit$groups), c("a", "b", "c"))
  expect_identical(dimnames(gfit$table),
                   list(origin = c("o1", "o2", "o3", "new_voters"),
                        destination = c("d1", "d2", "d3", "died", "moved_out")))
  pooled <- tramvel(gx, gy, entries = g_entries, exits = g_exits)
  for (g in names(gfit$groups)) {
    idx <- region == g
    alone <- tramvel(gx[idx, ], gy[idx, ], entries = g_entries[idx, , drop = FALSE],
                     exits = g_exits[idx, ])
    expect_identical(gfit$counts[, , idx], alone$counts, label = g)
    expect_identical(gfit$groups[[g]]$counts, alone$counts, label = g)
    expect_identical(gfit$groups[[g]]$gross, alone$gross, label = g)
    expect_identical(gfit$groups[[g]]$exit_rates, alone$exit_rates, label = g)
    expect_identical(gfit$groups[[g]]$steps, alone$steps, label = g)
    # the exit rates are the group's own, not those of all the units
    expect_false(isTRUE(all.equal(gfit$counts[1:3, 4, idx], pooled$counts[1:3, 4, idx])),
                 label = g)
  }
  expect_identical(gfit$gross, pooled$gross)
  expect_equal(gfit$table, Reduce(`+`, lapply(gfit$groups, `[[`, "table")), tolerance = 1e-12)
  expect_true(all(gfit$counts["new_voters", c("died", "moved_out"), ] == 0))
  expect_true(all(gfit$counts[, "moved_out", in_b] == 0))
  expect_identical(gfit$unmet, character(0))
  # the formula with column names of `data`, and an exit rate: each the
  # same as the fit of every group alone
  d <- data.frame(gx, gy, g_entries, g_exits, region = region)
  by_formula <- tramvel(cbind(d1, d2, d3) ~ cbind(o1, o2, o3), data = d, groups = "region",
                        entries = "new_voters", exits = c("died", "moved_out"))
  # (one column of entries is the kind `entries`)
  expect_identical(unname(by_formula$counts), unname(gfit$counts))
  # a rate below the real exits: the units whose entries it clips are
  # every group's own
  rate <- suppressMessages(tramvel(gx, gy, exit_rate = 0.06, groups = region,
                                   method = "goodman"))
  expect_gt(length(rate$gross$clipped), 0L)
  expect_setequal(unlist(lapply(rate$groups, function(f) f$gross$clipped)),
                  rate$gross$clipped)
  for (g in names(rate$groups)) {
    idx <- region == g
    alone <- suppressMessages(tramvel(gx[idx, ], gy[idx, ], exit_rate = 0.06,
                                      method = "goodman"))
    expect_identical(rate$counts[, , idx], alone$counts, label = g)
    expect_identical(rate$groups[[g]]$gross, alone$gross, label = g)
  }
})

test_that("accessors of a fit by groups with gross change show the new rows and columns at 0", {
  zero <- function(d) d$origin == "new_voters" & d$destination %in% c("died", "moved_out")
  ci <- confint(gfit)
  expect_true(all(ci$lower[zero(ci)] == 0 & ci$upper[zero(ci)] == 0))
  expect_true(all(ci$lower <= ci$estimate + 1e-12 & ci$estimate <= ci$upper + 1e-12))
  expect_identical(confint(gfit, group = "b"), confint(gfit$groups$b))
  set.seed(5)
  boot <- confint(gfit, type = "bootstrap", R = 3)
  expect_true(all(boot$upper[zero(boot)] == 0))
  b <- bounds(gfit)
  expect_true(all(b$upper[zero(b)] == 0))
  shown <- capture.output(print(summary(gfit, intervals = ci)))
  expect_true(any(grepl("Electorate change: .* entries .* exits \\(died, moved_out\\), given per", shown)))
  expect_true(any(grepl("Each group's exit rates per origin are estimated on its own units.",
                        shown, fixed = TRUE)))
  expect_true(any(grepl("^  new_voters", shown)))
  cells <- tidy(gfit, conf.int = TRUE)
  expect_identical(levels(cells$destination), c("d1", "d2", "d3", "died", "moved_out"))
  expect_true(all(cells$conf.high[zero(cells)] == 0))
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("ggalluvial")
  p <- plot_flows(gfit)
  expect_true(all(c("o:new_voters", "d:died", "d:moved_out") %in% p$data$stratum))
})

test_that("fits by group with gross change are the same on every plan", {
  set.seed(6)
  boot <- confint(gfit, type = "bootstrap", R = 3)
  ci <- confint(gfit)
  old <- two_workers()
  on.exit(future::plan(old), add = TRUE)
  parallel <- tramvel(gx, gy, entries = g_entries, exits = g_exits, groups = region)
  expect_identical(parallel$counts, gfit$counts)
  expect_identical(lapply(parallel$groups, `[[`, "counts"), lapply(gfit$groups, `[[`, "counts"))
  expect_identical(confint(parallel), ci)
  set.seed(6)
  expect_identical(confint(parallel, type = "bootstrap", R = 3), boot)
})

test_that("a group, or a fit, with no one at the second election is an error", {
  gone_x <- rbind(gx, g1 = c(10, 5, 5), g2 = c(3, 3, 4))
  gone_y <- rbind(gy, g1 = 0, g2 = 0)
  gone_entries <- rbind(g_entries, g1 = 0, g2 = 0)
  gone_exits <- rbind(g_exits, g1 = c(20, 0), g2 = c(5, 5))
  cases <- list(
    list(quote(tramvel(gone_x, gone_y, entries = gone_entries, exits = gone_exits,
                       groups = c(region, "gone", "gone"))),
         "Group 'gone' has no one at the second election: every person of the first roll left and no one joined, so there is no table to estimate. Merge such groups with a neighbour, or leave their units out."),
    list(quote(tramvel(gone_x[61:62, ], gone_y[61:62, ], entries = gone_entries[61:62, , drop = FALSE],
                       exits = gone_exits[61:62, ])),
         "No unit has anyone at the second election: every person of the first roll left and no one joined, so there is no table of the people who stayed or came to estimate.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
})
