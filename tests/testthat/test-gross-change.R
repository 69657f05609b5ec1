# Gross electorate change: entries and exits per unit, or an exit rate.

# Two units whose rolls add up: a loses 10 and gains 15, b gains 10.
gx <- rbind(a = c(p = 60, q = 40), b = c(p = 30, q = 70))
gy <- rbind(a = c(p = 55, q = 50), b = c(p = 50, q = 60))
g_entries <- c(15, 10)
g_exits <- c(10, 0)

# A unit's table meets all its margins, entries and exits included, and
# no one goes from an entry row to an exit column.
expect_gross_margins <- function(fit, x, y, entries, exits) {
  full_x <- cbind(x, entries)
  full_y <- cbind(y, exits)
  expect_equal(unname(t(apply(fit$counts, c(1, 3), sum))), unname(full_x), tolerance = 1e-9)
  expect_equal(unname(t(apply(fit$counts, c(2, 3), sum))), unname(full_y), tolerance = 1e-9)
  E <- ncol(as.matrix(entries))
  L <- ncol(as.matrix(exits))
  expect_true(all(fit$counts[ncol(x) + seq_len(E), ncol(y) + seq_len(L), ] == 0))
}

test_that("entries and exits by kind become origin rows and destination columns", {
  sim <- simulate_elections(K = 30, I = 3, J = 3, size = 200, entry = 0.1, exit = 0.1,
                            entry_kinds = c(young = 1, moved_in = 1),
                            exit_kinds = c(died = 1, moved_out = 1),
                            exit_by_origin = c(2, 1, 0.5), seed = 3)
  # the simulator's counts and truth fit together
  expect_equal(unname(sim$x + 0 * sim$x), unname(t(apply(sim$truth[1:3, , ], c(1, 3), sum))))
  expect_equal(unname(sim$exits), unname(t(apply(sim$truth[1:3, 4:5, ], c(2, 3), sum))))
  expect_equal(rowSums(sim$x) + rowSums(sim$entries) - rowSums(sim$exits), rowSums(sim$y))
  for (method in c("goodman", "independence", "yule")) {
    fit <- tramvel(sim$x, sim$y, entries = sim$entries, exits = sim$exits, method = method)
    expect_identical(dimnames(fit$table),
                     list(origin = c("o1", "o2", "o3", "young", "moved_in"),
                          destination = c("d1", "d2", "d3", "died", "moved_out")),
                     label = method)
    expect_gross_margins(fit, sim$x, sim$y, sim$entries, sim$exits)
    expect_length(fit$unmet, 0)
  }
  # one vector each: the kinds are named `entries` and `exits`
  fit <- tramvel(sim$x, sim$y, entries = rowSums(sim$entries), exits = rowSums(sim$exits),
                 method = "goodman")
  expect_identical(rownames(fit$table)[4], "entries")
  expect_identical(colnames(fit$table)[4], "exits")
})

test_that("exits are spread in proportion where their rates cannot be estimated, and by exit_weights", {
  independence_table <- function(stay, entries, y) {
    # the stayers' table under independence, with the exit column added
    n <- sum(stay) + entries
    rbind(cbind(outer(stay, y) / n), entries * y / n)
  }
  # two units, two origins: too few units to estimate exit rates by origin
  fit <- tramvel(gx, gy, entries = g_entries, exits = g_exits, method = "independence")
  expect_identical(fit$gross$weights, "estimated")
  expect_identical(estimate_exit_weights(gx, cbind(exits = g_exits)),
                   matrix(1, 2, 1, dimnames = list(c("p", "q"), "exits")))
  expect_identical(fit$counts, tramvel(gx, gy, entries = g_entries, exits = g_exits,
                                       exit_weights = c(1, 1), method = "independence")$counts)
  # unit a: p loses 6 and q 4 of the 10 exits (60:40); the 54 + 36 who
  # stayed and the 15 entries split over the second election independently
  expected <- cbind(independence_table(c(54, 36), 15, c(55, 50)), c(6, 4, 0))
  expect_equal(unname(fit$counts[, , "a"]), unname(expected), tolerance = 1e-9)
  expect_equal(unname(fit$counts[, , "b"]),
               unname(cbind(independence_table(c(30, 70), 10, c(50, 60)), 0)),
               tolerance = 1e-9)
  # p's voters leave three times as often as q's: 10 * 180 / 220 and 10 * 40 / 220
  weighted <- tramvel(gx, gy, entries = g_entries, exits = g_exits,
                      exit_weights = c(q = 1, p = 3), method = "independence")
  expect_equal(unname(weighted$counts[1:2, "exits", "a"]), c(90, 20) / 11)
  expect_equal(unname(weighted$counts[, , "a"]),
               unname(cbind(independence_table(c(60 - 90 / 11, 40 - 20 / 11), 15,
                                               c(55, 50)), c(90 / 11, 20 / 11, 0))),
               tolerance = 1e-9)
  # no origin loses more than it has: p (weight 1, q 0) loses all its 60,
  # q the other 10
  split <- split_exits(rbind(c(60, 40), c(60, 40), c(0, 40)), cbind(c(70, 30, 5)), c(1, 0))
  expect_equal(split[, , 1], rbind(c(60, 10), c(30, 0), c(0, 5)))
  # two kinds of exit are spread the same way
  split <- split_exits(rbind(c(60, 40)), cbind(6, 4), c(1, 1))
  expect_equal(split[1, , ], rbind(c(3.6, 2.4), c(2.4, 1.6)))
  # ... unless each kind has weights of its own
  split <- split_exits(rbind(c(60, 40)), cbind(6, 4), cbind(c(1, 0), c(1, 1)))
  expect_equal(split[1, , ], cbind(c(6, 0), c(2.4, 1.6)))
  # the kinds are spread together: an origin that cannot hold what every
  # kind asks of it loses all its people, split over the kinds as they
  # asked (30 and 30 * 50 / 140), and the rest goes to the others, the same
  # whichever kind comes first
  split <- split_exits(rbind(c(10, 90)), cbind(30, 30), cbind(c(1, 0), c(5, 1)))
  expect_equal(split[1, 1, ], 10 * c(30, 75 / 7) / (30 + 75 / 7))
  expect_equal(colSums(split[1, , ]), c(30, 30))
  expect_equal(split_exits(rbind(c(10, 90)), cbind(30, 30), cbind(c(5, 1), c(1, 0)))[1, , 2:1],
               split[1, , ])
})

test_that("estimated exit weights recover exit rates that differ by origin", {
  # every unit has its own exit rate, so the regression needs many units
  sim <- simulate_elections(K = 2000, I = 3, J = 3, size = 500, heterogeneity = 0,
                            exit = 0.1, exit_by_origin = c(2, 1, 0.5), seed = 6)
  w <- estimate_exit_weights(sim$x, sim$exits)
  expect_equal(unname(w[, 1]), 0.1 * c(2, 1, 0.5), tolerance = 0.3)
  fit <- tramvel(sim$x, sim$y, exits = sim$exits, exit_weights = "estimated",
                 method = "goodman")
  plain <- tramvel(sim$x, sim$y, exits = sim$exits, exit_weights = c(1, 1, 1),
                   method = "goodman")
  # the default estimates them
  expect_identical(tramvel(sim$x, sim$y, exits = sim$exits, method = "goodman")$counts,
                   fit$counts)
  truth <- rowSums(sim$truth, dims = 2L)[1:3, "exits"]
  expect_lt(sum(abs(fit$table[1:3, "exits"] - truth)),
            sum(abs(plain$table[1:3, "exits"] - truth)) / 2)
  expect_match(paste(capture.output(print(fit)), collapse = " "), "estimated by regression")
})

test_that("estimated exit rates are drawn toward the common rate as far as they are uncertain", {
  # every origin leaves at the same rate, and the units' own rates vary:
  # the regression's rates differ by noise, the estimate keeps little of it
  gap <- vapply(1:5, function(seed) {
    sim <- simulate_elections(K = 60, I = 3, J = 3, size = 300, exit = 0.1,
                              exit_by_origin = c(1, 1, 1), seed = seed)
    n <- rowSums(sim$x)
    raw <- stats::lm.wfit(sim$x / n, sim$exits / n, n)$coefficients
    common <- sum(sim$exits) / sum(sim$x)
    w <- estimate_exit_weights(sim$x, sim$exits)[, 1]
    # every rate between the common one and the regression's
    expect_true(all(abs(w - common) <= abs(raw - common) &
                      sign(w - common) %in% c(0, sign(raw - common))))
    c(raw = max(abs(raw - common)), estimate = max(abs(w - common)))
  }, numeric(2))
  expect_lt(sum(gap["estimate", ]), sum(gap["raw", ]) / 4)
  sim <- simulate_elections(K = 60, I = 3, J = 3, size = 300, exit = 0.1,
                            exit_by_origin = c(1, 1, 1), seed = 1)
  exits <- sim$exits
  common <- sum(exits) / sum(sim$x)
  # a kind with no exits, and an origin with no one, are spread in
  # proportion; the other origins' rates are still estimated
  x <- cbind(sim$x, o4 = 0)
  w <- estimate_exit_weights(x, cbind(a = exits[, 1], none = 0))
  expect_identical(unname(w[, "none"]), rep(1, 4))
  expect_equal(unname(w[4, "a"]), common)
  expect_equal(w[1:3, "a"], estimate_exit_weights(sim$x, exits)[, 1],
               ignore_attr = TRUE)
})

test_that("confint and bounds of a rate fit read its fractional entries as counts", {
  # the rate makes every unit's entries and exits fractional: a results
  # file with such a column beside whole counts would be refused as
  # percentages, but these are the fit's own counts
  sim <- simulate_elections(K = 30, I = 3, J = 3, size = 200, entry = 0.1, exit = 0.1,
                            seed = 4)
  x <- sim$x
  y <- sim$y
  fit <- suppressMessages(tramvel(x, y, exit_rate = 0.07, method = "goodman"))
  expect_gt(mean(fit$x[, "entries"] != round(fit$x[, "entries"])), 0.75)
  ci <- confint(fit)
  b <- bounds(fit)
  cell <- ci$origin == "entries" & ci$destination == "exits"
  expect_identical(c(ci$upper[cell], b$upper[b$origin == "entries" & b$destination == "exits"]),
                   c(0, 0))
})

test_that("the rate path derives exits and entries, and clips negative entries", {
  x <- rbind(gx, c = c(p = 50, q = 50))
  y <- rbind(gy, c = c(p = 40, q = 40))
  expect_message(
    fit <- tramvel(x, y, exit_rate = 0.1, method = "goodman"),
    paste0("`exit_rate` implies negative entries in 1 unit (the second roll is below ",
           "what the rate leaves of the first); their entries were set to 0 and ",
           "their exits to the drop in the roll: c (20)."), fixed = TRUE)
  expect_identical(fit$x[, "entries"], c(a = 15, b = 20, c = 0))
  expect_identical(fit$y[, "exits"], c(a = 10, b = 10, c = 20))
  expect_identical(fit$gross$clipped, "c")
  expect_gross_margins(fit, x, y, fit$x[, "entries"], fit$y[, "exits"])
  # one rate per origin: exits are each origin's rate times its people
  fit <- tramvel(gx, gy, exit_rate = c(p = 0.2, q = 0.05), method = "independence")
  expect_equal(unname(fit$counts[1:2, "exits", ]), rbind(c(12, 6), c(2, 3.5)))
  expect_equal(unname(fit$x[, "entries"]), c(19, 19.5))
  expect_match(paste(capture.output(print(fit)), collapse = "\n"),
               "in proportion to their people times the weights p 0.2, q 0.05")
})

test_that("entries and exits come as column names, matrices or named vectors", {
  first <- data.frame(unit = c("a", "b"), p = gx[, "p"], q = gx[, "q"], died = g_exits)
  second <- data.frame(unit = c("b", "a"), young = rev(g_entries), p = gy[2:1, "p"],
                       q = gy[2:1, "q"])
  reference <- tramvel(gx, gy, entries = g_entries, exits = g_exits, method = "goodman")
  keyed <- suppressMessages(tramvel(first, second, by = "unit", entries = "young",
                                    exits = "died", method = "goodman"))
  expect_equal(keyed$counts, reference$counts)
  d <- data.frame(p1 = gx[, "p"], q1 = gx[, "q"], p2 = gy[, "p"], q2 = gy[, "q"],
                  young = c(5, 4), moved = c(10, 6), died = g_exits, row.names = c("a", "b"))
  by_formula <- tramvel(cbind(p = p2, q = q2) ~ cbind(p = p1, q = q1), data = d,
                        entries = c("young", "moved"), exits = "died", method = "goodman")
  expect_identical(rownames(by_formula$table), c("p", "q", "young", "moved"))
  expect_equal(colSums(by_formula$table), colSums(reference$table))
  # names of a vector are matched to the units
  named <- tramvel(gx, gy, entries = c(b = 10, a = 15), exits = g_exits, method = "goodman")
  expect_equal(named$counts, reference$counts)
  # one side given: the other is what the rolls imply
  implied <- tramvel(gx, gy, entries = g_entries, method = "goodman")
  expect_equal(implied$counts, reference$counts)
  expect_identical(implied$gross$derived, "exits")
})

test_that("bad entries, exits and rates are errors that name the unit and the number", {
  run <- function(...) tramvel(gx, gy, method = "goodman", ...)
  cases <- list(
    list(quote(run(entries = c(-5, 10), exits = g_exits)),
         "`entries` is negative in 1 unit: a (-5)."),
    list(quote(run(entries = g_entries, exits = c(NA, 0))),
         "`exits` is missing or infinite (NA, NaN, Inf) in 1 unit: a."),
    list(quote(run(entries = c(1, 2, 3), exits = g_exits)),
         "`entries` has 3 values per kind but there are 2 units; give one per unit."),
    list(quote(run(entries = g_entries, exits = c(200, 0))),
         "`exits` exceed the first roll (total of `x`) in 1 unit: a (200 > 100)."),
    # only the exits given: the error names them, not the entries they imply
    list(quote(run(exits = c(200, 0))),
         "`exits` exceed the first roll (total of `x`) in 1 unit: a (200 > 100)."),
    list(quote(run(entries = c(200, 10))),
         "`entries` exceed the second roll (total of `y`) in 1 unit: a (200 > 105)."),
    list(quote(run(entries = c(200, 10), exits = g_exits)),
         "`entries` exceed the second roll (total of `y`) in 1 unit: a (200 > 105)."),
    list(quote(run(entries = c(15, 12), exits = g_exits)),
         paste0("First roll + entries - exits differs from the second roll in 1 unit; ",
                "the largest differences:\n  unit b: 100 + 12 - 0 = 112, second roll ",
                "(total of `y`) 110\nCheck the counts; where the gaps are small (say, ",
                "late corrections), `balance = \"rescale\"` scales each such unit's `y` ",
                "to first roll + entries - exits.")),
    list(quote(run(entries = c(15, 0))),
         "The rolls and the given `entries` imply negative exits in 1 unit: b (-10). Give `exits` as well, or check the counts."),
    list(quote(run(entries = c(a = 15, z = 10), exits = g_exits)),
         "The names of `entries` are not the units' names: z, b are found on one side only. Name the units as in `x` and `y`, or drop the names to match by position."),
    list(quote(run(entries = cbind(p = g_entries), exits = g_exits)),
         "`entries` adds the origin category 'p', but `x` already has a category of that name. Rename it (as a matrix, the kinds take its column names)."),
    list(quote(run(entries = "young", exits = g_exits)),
         "`entries` names no column of `y`: 'young'. The columns of `y` are 'p', 'q'."),
    list(quote(run(entries = list(1, 2), exits = g_exits)),
         "`entries` must be a numeric vector with one count per unit, a matrix with one row per unit and one column per kind, or column names; not an object of class 'list'."),
    list(quote(run(exit_rate = 1)),
         "`exit_rate` must be a share of the first roll from 0 to below 1, one number or one per origin category (2), not 1."),
    list(quote(run(exit_rate = c(0.1, -0.2))),
         "`exit_rate` must be a share of the first roll from 0 to below 1, one number or one per origin category (2), not -0.2."),
    list(quote(run(exit_rate = c(0.1, 0.1, 0.1))),
         "`exit_rate` must be a share of the first roll from 0 to below 1, one number or one per origin category (2), not a vector of length 3."),
    list(quote(run(exit_rate = 0.1, exits = g_exits)),
         "`exit_rate` derives each unit's exits from its first roll and its entries from the second; give either `exit_rate` or `entries` and `exits`, not both."),
    list(quote(run(exit_rate = c(0.1, 0.2), exit_weights = c(1, 2))),
         "`exit_rate` with one rate per origin says how the exits spread over the origins; `exit_weights` cannot be given with it."),
    list(quote(run(entries = g_entries, exits = g_exits, exit_weights = c(-1, 1))),
         "`exit_weights` must be \"estimated\", one positive number (the same weight for every origin), or one finite non-negative number per origin category (2: 'p', 'q'), in that order or named by them, not all 0; not a vector of length 2."),
    list(quote(run(exit_rate = 0.1, exit_weights = "estimated")),
         "`exit_weights = \"estimated\"` estimates each origin's exit rate from how exits vary between units; exits from one `exit_rate` do not vary that way. Give the exits per unit, or weights."),
    list(quote(run(exit_weights = c(1, 1))),
         "`exit_weights` says how exits spread over the origins; give the exits as well (`exits`, `entries` or `exit_rate`)."),
    list(quote(run(entries = g_entries, exits = g_exits, balance = "entry_exit")),
         "`balance = \"entry_exit\"` estimates the net change from the rolls alone; with `entries`, `exits` or `exit_rate` the change is given. Give one of them, not both.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
  # a formula's entries or exits that are also its counts would be counted
  # twice: every unit's rolls would differ
  d <- data.frame(p1 = gx[, "p"], q1 = gx[, "q"], p2 = gy[, "p"], q2 = gy[, "q"],
                  young = g_entries, died = g_exits)
  expect_error(tramvel(cbind(p2, q2, young) ~ cbind(p1, q1), data = d, entries = "young",
                       exits = "died"),
               paste0("The entries column 'young' is also counts in the formula; entries are ",
                      "an origin row of their own, not a category. Leave it out of the formula."),
               fixed = TRUE)
  expect_error(tramvel(cbind(p2, q2) ~ cbind(p1, q1, died), data = d, entries = "young",
                       exits = "died"),
               "The exits column 'died' is also counts in the formula; exits are a destination column",
               fixed = TRUE)
  # small gaps: balance = "rescale" scales y to first roll + entries - exits
  fit <- run(entries = c(15, 12), exits = g_exits, balance = "rescale")
  expect_equal(unname(fit$y["b", 1:2]), unname(gy["b", ]) * 112 / 110)
  expect_identical(fit$rescaled, "b")
})

test_that("confint, bounds, summary, tidy and the flow diagram show the new rows and columns", {
  sim <- simulate_elections(K = 40, I = 3, J = 3, size = 300, entry = 0.1, exit = 0.1,
                            exit_by_origin = c(2, 1, 0.5), seed = 5)
  fit <- tramvel(sim$x, sim$y, entries = sim$entries, exits = sim$exits)
  ci <- confint(fit)
  cell <- ci$origin == "new_voters" & ci$destination == "exits"
  expect_identical(c(ci$lower[cell], ci$upper[cell], ci$estimate[cell]), c(0, 0, 0))
  expect_true(all(ci$lower <= ci$estimate + 1e-12 & ci$estimate <= ci$upper + 1e-12))
  b <- bounds(fit)
  expect_identical(c(b$lower[cell], b$upper[cell]), c(0, 0))
  shown <- capture.output(print(summary(fit, intervals = ci)))
  expect_true(any(grepl("^  new_voters", shown)))
  expect_true(any(grepl("Electorate change: .* entries .* exits, given per unit.", shown)))
  expect_true(any(grepl("Who left is not observed", shown)))
  cells <- tidy(fit, intervals = ci)
  expect_identical(levels(cells$origin), c("o1", "o2", "o3", "new_voters"))
  expect_identical(levels(cells$destination), c("d1", "d2", "d3", "exits"))
  expect_identical(glance(fit)$origins, 4L)
  set.seed(2)
  boot <- confint(fit, type = "bootstrap", R = 3)
  expect_identical(boot$upper[cell], 0)
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("ggalluvial")
  p <- plot_flows(fit)
  expect_true(all(c("o:new_voters", "d:exits") %in% p$data$stratum))
})

test_that("gross fits scale with the counts and are the same on every plan", {
  sim <- simulate_elections(K = 60, I = 3, J = 4, size = 300, entry = 0.1, exit = 0.08,
                            exit_kinds = c(died = 1, moved_out = 1),
                            exit_by_origin = c(2, 1, 0.5), seed = 11)
  fit <- tramvel(sim$x, sim$y, entries = sim$entries, exits = sim$exits, method = "yule")
  for (c in c(7, 10, 3)) {
    scaled <- tramvel(c * sim$x, c * sim$y, entries = c * sim$entries,
                      exits = c * sim$exits, method = "yule")
    expect_equal(scaled$counts, c * fit$counts, tolerance = 1e-9, label = c)
  }
  set.seed(4)
  boot <- confint(fit, type = "bootstrap", R = 4)
  old <- two_workers()
  on.exit(future::plan(old), add = TRUE)
  parallel <- tramvel(sim$x, sim$y, entries = sim$entries, exits = sim$exits, method = "yule")
  expect_identical(parallel$counts, fit$counts)
  set.seed(4)
  expect_identical(confint(fit, type = "bootstrap", R = 4), boot)
})

test_that("simulated gross change draws exits by origin and entries by kind", {
  sim <- simulate_elections(K = 300, I = 2, J = 2, size = 1000, heterogeneity = 0,
                            entry = 0.2, exit = 0.2,
                            entry_kinds = c(young = 1, moved_in = 1),
                            exit_kinds = c(died = 1, moved_out = 1),
                            exit_by_origin = cbind(died = c(2, 0.5), moved_out = 1),
                            newcomers = rbind(young = c(0.9, 0.1), moved_in = c(0.2, 0.8)),
                            seed = 2)
  pooled <- rowSums(sim$truth, dims = 2L)
  # deaths at 0.1 times 2 and 0.5; moves out at 0.1 from what deaths left
  expect_equal(unname(pooled[1:2, "died"] / colSums(sim$x)), c(0.2, 0.05), tolerance = 0.05)
  expect_equal(unname(pooled[1:2, "moved_out"] / colSums(sim$x)), c(0.08, 0.095),
               tolerance = 0.05)
  expect_equal(unname(prop.table(pooled[c("young", "moved_in"), 1:2], 1)),
               rbind(c(0.9, 0.1), c(0.2, 0.8)), tolerance = 0.05)
  expect_identical(colnames(sim$entries), c("young", "moved_in"))
  expect_equal(unname(sim$entries), unname(t(apply(sim$truth[3:4, , ], c(1, 3), sum))))
  cases <- list(
    list(list(exit = 0.1, exit_by_origin = c(1, 2, 3)),
         "`exit_by_origin` must be non-negative relative exit rates, one per origin category (2), or a matrix with one row per origin and one column per kind of exit (1)."),
    list(list(entry = 0.1, entry_kinds = c(0.5, 0.5)),
         "`entry_kinds` must be positive shares named by kind, such as c(young = 0.4, moved_in = 0.6)."),
    list(list(entry = 0.1, entry_kinds = c(o1 = 1)),
         "The kinds of entry and exit become categories of the truth; 'o1' is taken by the categories of `transfer`. Rename them.")
  )
  for (case in cases) {
    expect_error(do.call(simulate_elections, c(list(K = 5, I = 2, J = 2), case[[1]])),
                 case[[2]], fixed = TRUE)
  }
})

test_that("a unit with only entries and a unit whose people all left are fitted", {
  x <- rbind(gx, opened = c(p = 0, q = 0), emptied = c(p = 20, q = 10))
  y <- rbind(gy, opened = c(p = 5, q = 15), emptied = c(p = 0, q = 0))
  entries <- c(g_entries, 20, 0)
  exits <- c(g_exits, 0, 30)
  fit <- tramvel(x, y, entries = entries, exits = exits)
  expect_gross_margins(fit, x, y, entries, exits)
  expect_equal(unname(fit$counts[, , "opened"]), rbind(0, 0, c(5, 15, 0)) + matrix(0, 3, 3))
  expect_equal(unname(fit$counts[, , "emptied"]), cbind(0, 0, c(20, 10, 0)) + matrix(0, 3, 3))
  expect_length(fit$unmet, 0)
})

test_that("the default fits stayers' problems with categories that have no one in them", {
  # the ensemble (the default on small problems) fits the categories with
  # people only; its member tables must still line up with the exit columns
  sim <- simulate_elections(K = 30, I = 3, J = 3, size = 300, entry = 0.1, exit = 0.1,
                            entry_kinds = c(young = 0.5, moved_in = 0.5),
                            exit_kinds = c(died = 0.5, moved = 0.5), seed = 5)
  no_o3 <- sim$x
  no_o3[, 1] <- no_o3[, 1] + no_o3[, 3]
  no_o3[, 3] <- 0
  few_o3 <- sim$x
  few_o3[, 1] <- few_o3[, 1] + few_o3[, 3] - pmin(few_o3[, 3], 2)
  few_o3[, 3] <- pmin(few_o3[, 3], 2)
  one_kind <- sim$entries
  one_kind[, "young"] <- rowSums(one_kind)
  one_kind[, "moved_in"] <- 0
  cases <- list(
    "an origin no one was in" = list(x = no_o3, entries = sim$entries, weights = NULL),
    "an origin whose people all left" = list(x = few_o3, entries = sim$entries,
                                             weights = c(0, 0, 1)),
    "an entry kind no one took" = list(x = sim$x, entries = one_kind, weights = NULL)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- tramvel(case$x, sim$y, entries = case$entries, exits = sim$exits,
                   exit_weights = case$weights)
    expect_identical(fit$steps, "ensemble", label = name)
    expect_gross_margins(fit, case$x, sim$y, case$entries, sim$exits)
    ci <- confint(fit)
    expect_false(anyNA(ci$lower[ci$origin %in% colnames(case$x)[colSums(case$x) > 0]]),
                 label = name)
  }
  # all o3's people left: its row holds exits only
  fit <- tramvel(few_o3, sim$y, entries = sim$entries, exits = sim$exits,
                 exit_weights = c(0, 0, 1))
  expect_equal(sum(fit$table["o3", c("d1", "d2", "d3")]), 0)
  expect_equal(sum(fit$table["o3", ]), sum(few_o3[, 3]))
})

test_that("gross change at national scale meets every unit's margins", {
  set.seed(12)
  K <- 20000
  x <- matrix(rpois(3 * K, 200), K, 3, dimnames = list(NULL, c("a", "b", "c")))
  exits <- rbinom(K, rowSums(x), 0.05)
  entries <- rpois(K, 25)
  # the second roll is the first less the exits plus the entries
  y <- t(vapply(seq_len(K), function(k) {
    rmultinom(1, sum(x[k, ]) - exits[k] + entries[k], c(0.3, 0.3, 0.2, 0.2))
  }, numeric(4)))
  fit <- tramvel(x, y, entries = entries, exits = exits, method = "goodman")
  expect_gross_margins(fit, x, y, entries, exits)
  expect_length(fit$unmet, 0)
  expect_equal(sum(fit$table[, "exits"]), sum(exits))
})

test_that("the exits' split does not depend on the order of the units, categories or kinds", {
  sim <- simulate_elections(K = 100, I = 3, J = 3, size = 300, entry = 0.1, exit = 0.1,
                            entry_kinds = c(young = 1, moved_in = 1),
                            exit_kinds = c(died = 1, moved_out = 1),
                            exit_by_origin = cbind(died = c(2, 1, 0.5), moved_out = 1),
                            seed = 21)
  set.seed(3)
  u <- sample(100)
  o <- c(3, 1, 2)
  for (method in c("auto", "bvn", "lp")) {
    fit <- tramvel(sim$x, sim$y, entries = sim$entries, exits = sim$exits, method = method)
    moved <- tramvel(sim$x[u, o], sim$y[u, 3:1], entries = sim$entries[u, 2:1],
                     exits = sim$exits[u, 2:1], method = method)
    expect_identical(moved$table[rownames(fit$table), colnames(fit$table)], fit$table,
                     label = method)
  }
  # the kinds are spread together: swapping the two exit kinds' columns of
  # the shipped rolls gives the same table
  first <- as.matrix(rolls[c("left_1", "centre_1", "right_1", "abstain_1")])
  second <- as.matrix(rolls[c("left_2", "centre_2", "right_2", "new_2", "abstain_2")])
  fit <- tramvel(first, second, entries = as.matrix(rolls[c("young", "moved_in")]),
                 exits = as.matrix(rolls[c("died", "moved_out")]), method = "goodman")
  swapped <- tramvel(first, second, entries = as.matrix(rolls[c("young", "moved_in")]),
                     exits = as.matrix(rolls[c("moved_out", "died")]), method = "goodman")
  expect_identical(swapped$table[, colnames(fit$table)], fit$table)
})

test_that("entries and exits as columns of a data frame follow the units' rows as x and y do", {
  d <- data.frame(p1 = c(60, 30, 50), q1 = c(40, 70, 50), p2 = c(55, 50, 45),
                  q2 = c(50, 60, 50), young = c(15, 10, 5), died = c(10, 0, 10))
  reference <- tramvel(d[c("p1", "q1")], d[c("p2", "q2")], entries = d["young"],
                       exits = d["died"], method = "goodman")
  # sorted: the rows keep R's old numbers (3, 1, 2), which name no unit
  sorted <- d[order(d$p1), ]
  fit <- suppressMessages(tramvel(sorted[c("p1", "q1")], sorted[c("p2", "q2")],
                                  entries = sorted["young"], exits = sorted["died"],
                                  method = "goodman"))
  expect_equal(unname(fit$counts), unname(reference$counts[, , order(d$p1)]))
  # with balance = "rescale" the wrong match would have passed silently
  rescaled <- suppressMessages(tramvel(sorted[c("p1", "q1")], sorted[c("p2", "q2")],
                                       entries = sorted["young"], exits = sorted["died"],
                                       method = "goodman", balance = "rescale"))
  expect_identical(rescaled$rescaled, character())
  # a data frame with row names given to it is matched by them
  named <- d[c("young", "died")]
  rownames(named) <- c("a", "b", "c")
  x <- d[c("p1", "q1")]
  y <- d[c("p2", "q2")]
  rownames(x) <- rownames(y) <- c("a", "b", "c")
  keyed <- tramvel(x, y, entries = named[3:1, "young", drop = FALSE],
                   exits = named[3:1, "died", drop = FALSE], method = "goodman")
  expect_equal(unname(keyed$counts), unname(reference$counts))
})

test_that("exit_weights as one number spreads the exits in proportion", {
  sim <- simulate_elections(K = 30, I = 3, J = 3, size = 200, entry = 0.1, exit = 0.1,
                            exit_by_origin = c(2, 1, 1), seed = 4)
  fit <- function(w) tramvel(sim$x, sim$y, entries = sim$entries, exits = sim$exits,
                             exit_weights = w, method = "goodman")
  equal <- fit(c(1, 1, 1))
  for (w in list(1, 2.5)) expect_identical(fit(w)$counts, equal$counts)
  expect_match(paste(capture.output(print(fit(1))), collapse = " "),
               "in proportion to their people")
  for (w in list(0, -1, NA_real_, Inf, c(a = 1))) {
    expect_error(fit(w), "`exit_weights` must be \"estimated\", one positive number",
                 fixed = TRUE)
  }
})

test_that("estimated exit rates are kept only as far as the second election bears them out", {
  base <- list(K = 300, I = 3, J = 3, size = 400, entry = 0.15, exit = 0.15,
               exit_kinds = c(died = 1, moved_out = 1), seed = 7)
  left_by_origin <- function(sim) rowSums(sim$truth, dims = 2L)[1:3, c("died", "moved_out")]
  fits <- function(sim) {
    lapply(list(default = NULL, proportional = 1), function(w) {
      tramvel(sim$x, sim$y, entries = sim$entries, exits = sim$exits, exit_weights = w,
              method = "goodman")
    })
  }
  # deaths follow the units' age, which also raises o1's share: the
  # regression's death rates come out far apart though every party of a
  # unit leaves at the same rate; the second election says so, and the
  # exits are spread in proportion
  placed <- do.call(simulate_elections, c(base, list(
    context = 1, context_votes = cbind(c(0.8, 0, -0.8)),
    context_exits = cbind(died = 1, moved_out = 0))))
  rates <- estimate_exit_weights(placed$x, placed$exits)
  expect_gt(rates["o1", "died"] / rates["o3", "died"], 2)
  f <- fits(placed)
  expect_identical(f$default$exit_rates$kept, 0)
  expect_equal(f$default$counts, f$proportional$counts, tolerance = 1e-9)
  expect_gross_margins(f$default, placed$x, placed$y, placed$entries, placed$exits)
  expect_match(paste(capture.output(print(f$default)), collapse = " "),
               "the second election bore out none of their spread, so every origin of a unit loses the same share")
  # o1's voters do die three times as often: the rates are kept, and the
  # exits' origins come out closer to the truth than in proportion
  aged <- do.call(simulate_elections, c(base, list(
    exit_by_origin = cbind(died = c(3, 1, 0.3), moved_out = 1))))
  f <- fits(aged)
  expect_gt(f$default$exit_rates$kept, 0.5)
  expect_identical(dimnames(f$default$exit_rates$weights),
                   list(c("o1", "o2", "o3"), c("died", "moved_out")))
  gap <- vapply(f, function(fit) {
    sum(abs(fit$table[1:3, c("died", "moved_out")] - left_by_origin(aged)))
  }, numeric(1))
  expect_lt(gap[["default"]], gap[["proportional"]] / 2)
  expect_gross_margins(f$default, aged$x, aged$y, aged$entries, aged$exits)
  # a second election with one category cannot judge: in proportion
  one <- tramvel(aged$x, cbind(all = rowSums(aged$y)), entries = aged$entries,
                 exits = aged$exits, method = "goodman")
  expect_identical(one$exit_rates$kept, 0)
  # weights given: nothing is kept or dropped
  expect_null(f$proportional$exit_rates$kept)
})
