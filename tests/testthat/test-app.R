# The browser app's helpers (reading uploads, matching in words, the R
# script it writes) and its server, driven by shiny::testServer(). The page
# itself is tested in a real browser: tests/browser/app-test.js.

example_file <- function(f) system.file("extdata", f, package = "tramvel")
# A directory removed when the calling test ends.
local_dir <- function(env = parent.frame()) {
  dir <- tempfile("tramvel-app-")
  dir.create(dir)
  do.call(on.exit, list(substitute(unlink(d, recursive = TRUE), list(d = dir)), add = TRUE),
          envir = env)
  dir
}
# The shipped rolls as a user's two files: the first election with the
# columns that count who left, the second with those that count who joined.
rolls_sides <- function() {
  r <- data.frame(unit = rownames(rolls), rolls)
  list(x = r[c("unit", "left_1", "centre_1", "right_1", "abstain_1", "died", "moved_out")],
       y = r[c("unit", "left_2", "centre_2", "right_2", "new_2", "abstain_2", "young", "moved_in")])
}
rolls_files <- function(dir) {
  s <- rolls_sides()
  utils::write.csv(s$x, file.path(dir, "rolls1.csv"), row.names = FALSE)
  utils::write.csv(s$y, file.path(dir, "rolls2.csv"), row.names = FALSE)
  list(file1 = list(datapath = file.path(dir, "rolls1.csv"), name = "rolls1.csv"),
       file2 = list(datapath = file.path(dir, "rolls2.csv"), name = "rolls2.csv"))
}
# shiny::testServer() attaches shiny, which says so between the test dots:
# attached quietly first, and detached when the calling test ends.
local_shiny <- function(env = parent.frame()) {
  skip_if_not_installed("shiny")
  if ("package:shiny" %in% search()) return(invisible())
  suppressPackageStartupMessages(attachNamespace("shiny"))
  withr::defer(detach("package:shiny"), envir = env)
}
example_fit <- function() {
  suppressMessages(tramvel(utils::read.csv(example_file("election1.csv")),
                           utils::read.csv(example_file("election2.csv")),
                           by = "unit", balance = "entry_exit"))
}

test_that("uploads that are not usable CSV files give a message that says why", {
  dir <- local_dir()
  write_file <- function(name, lines = NULL, raw = NULL) {
    path <- file.path(dir, name)
    if (!is.null(raw)) writeBin(raw, path) else writeLines(lines, path)
    path
  }
  cases <- list(
    list(path = { p <- file.path(dir, "empty.csv"); file.create(p); p },
         error = "The file 'empty.csv' is empty: it needs a header line"),
    list(path = write_file("picture.csv", raw = as.raw(c(0x89, 0x50, 0x4e, 0x47, 0, 0, 0x0d))),
         error = "The file 'picture.csv' is not a CSV file: it holds binary data, not text."),
    list(path = write_file("results.xlsx", raw = charToRaw("PK\x03\x04 no zip")),
         error = "The file 'results.xlsx' is not a CSV file: its name ends in '.xlsx'."),
    list(path = write_file("one.csv", c("unit|a|b", "u1|1|2")),
         error = "only one column was found ('unit|a|b'); the columns must be separated"),
    list(path = write_file("header.csv", "unit,a,b"),
         error = "The file 'header.csv' has column names but no rows"),
    list(path = write_file("ragged.csv", c("unit,a,b", "u1,1,2,3,4", "u2,1")),
         error = "The file 'ragged.csv' is not a CSV file: reading it failed"))
  for (case in cases) {
    expect_error(tramvel:::app_read_csv(case$path), case$error, fixed = TRUE,
                 info = basename(case$path))
  }
  big <- write_file("big.csv", c("unit,a", paste0("u", 1:2000, ",", 1:2000)))
  expect_error(tramvel:::app_read_csv(big, max_bytes = 1000),
               paste0("The file 'big.csv' is ", tramvel:::app_megabytes(file.size(big)),
                      "; the app takes files up to 0.0 MB."), fixed = TRUE)
})

test_that("semicolon files with decimal commas are read, and the script reads them alike", {
  dir <- local_dir()
  path <- file.path(dir, "first.csv")
  writeLines(c("Station;Left party;Right", "A;10,5;20", "B;3;4,25"), path)
  d <- tramvel:::app_read_csv(path)
  expect_equal(d[["Left party"]], c(10.5, 3))
  expect_equal(d$Right, c(20, 4.25))
  expect_identical(attr(d, "read_args"), list(sep = ";", dec = ",", check.names = FALSE))
  expect_identical(tramvel:::app_guess_key(d), "Station")
  tab <- file.path(dir, "tab.csv")
  writeLines(c("id\ta\tb", "1\t2\t3"), tab)
  expect_identical(attr(tramvel:::app_read_csv(tab), "read_args"),
                   list(sep = "\t", check.names = FALSE))
})

test_that("the key is a column that names every unit once, and text columns are not ticked as counts", {
  # a national file: the electorate and the place of every polling place,
  # both named like keys; only the place names a unit
  d <- data.frame(district = c("North", "North", "South"), place = c("p1", "p2", "p3"),
                  left = c(10, 20, 30), right = c(5, 6, 7))
  expect_identical(tramvel:::app_guess_key(d), "place")
  ch <- tramvel:::app_column_choices(d, d)
  expect_identical(ch$key_x, "place")
  expect_identical(ch$cols_x, c("district", "left", "right"))
  expect_identical(ch$picked_x, c("left", "right"))
  expect_identical(ch$picked_y, c("left", "right"))
  # a count column with a stray word stays ticked, so that the package's
  # error names it
  d$left <- c("10", "20 votes", "30")
  expect_identical(tramvel:::app_column_choices(d, d)$picked_x, c("left", "right"))
  # no column names every unit: the first named like a key
  expect_identical(tramvel:::app_guess_key(d[c(1, 1, 2), ]), "district")
})

test_that("columns of one file with both elections are split by their suffixes", {
  cases <- list(
    list(cols = c("left_1", "right_1", "left_2", "right_2", "new_2"),
         x = c("left_1", "right_1"), y = c("left_2", "right_2", "new_2")),
    list(cols = c("PP.a", "PS.a", "PP.b", "PS.b"), x = c("PP.a", "PS.a"), y = c("PP.b", "PS.b")),
    list(cols = c("left", "right"), x = NULL, y = NULL))
  for (case in cases) {
    split <- tramvel:::app_split_columns(case$cols)
    expect_identical(split$x, case$x, info = paste(case$cols, collapse = " "))
    expect_identical(split$y, case$y, info = paste(case$cols, collapse = " "))
  }
})

test_that("the matching summary counts the units and people left out on each side", {
  e1 <- utils::read.csv(example_file("election1.csv"))
  e2 <- utils::read.csv(example_file("election2.csv"))
  lines <- tramvel:::app_matching(e1, e2, "unit")
  m <- suppressMessages(match_units(e1, e2, by = "unit"))
  only_x <- e1[e1$unit %in% m$only_x, -1]
  expect_match(lines[1], paste0("^Matched ", nrow(m$x), " units"))
  expect_match(lines[2], paste0("Left out 13 units found only in the first election's data \\(",
                                format(sum(only_x), big.mark = ","), " people\\)"))
  expect_match(lines[3], "Left out 11 units found only in the second")
  # the gap in words, and what the choice under "Unequal totals" will do
  gap <- sum(m$y) - sum(m$x)
  expect_match(lines[4], paste0("In 221 units of 227 the totals differ between the elections (",
                                format(abs(gap), big.mark = ","), " people ",
                                if (gap < 0) "fewer" else "more", " at the second in all)"),
               fixed = TRUE)
  # fewer people at the second election: said as such, not as a negative count
  e2_fewer <- transform(e2, abstain = 0)
  m2 <- suppressMessages(match_units(e1, e2_fewer, by = "unit"))
  gap2 <- sum(m2$y) - sum(m2$x)
  expect_lt(gap2, 0)
  fewer <- tramvel:::app_matching(e1, e2_fewer, "unit")[4]
  expect_match(fewer, paste0("(", format(-gap2, big.mark = ","), " people fewer at the second in all)"),
               fixed = TRUE)
  expect_false(grepl("(-", fewer, fixed = TRUE))
  expect_false(grepl("-[0-9]", lines[4]))
  says <- c(error = "the fit\nwill stop|the fit will stop", entry_exit = "counted as new voters and exits",
            rescale = "rescaled to the first")
  for (balance in names(says)) {
    expect_match(tramvel:::app_matching(e1, e2, "unit", balance = balance)[4], says[[balance]],
                 info = balance)
  }
  # the package's own errors come through unchanged
  bad <- e1
  bad$unit[3] <- ""
  expect_error(tramvel:::app_matching(bad, e2, "unit"),
               "`x` has missing keys (NA or empty) in its key column 'unit'", fixed = TRUE)
})

test_that("what the user knows about who joined and left becomes tramvel()'s arguments", {
  args <- tramvel:::app_change_args
  expect_identical(args("totals", balance = "entry_exit", entries = "young", rate_pct = 5),
                   list(balance = "entry_exit", gross = NULL))
  expect_identical(args("counts", entries = c("young", "moved_in"), exits = character(),
                        balance_rolls = "rescale"),
                   list(balance = "rescale", gross = list(entries = c("young", "moved_in"))))
  expect_identical(args("counts", entries = NULL, exits = "died")$gross, list(exits = "died"))
  rate <- args("rate", balance = "entry_exit", rate_pct = 8.3)
  expect_identical(rate$balance, "error")
  expect_identical(rate$gross, list(exit_rate = 8.3 / 100))
  expect_identical(args("rate", rate_pct = 0)$gross$exit_rate, 0)
  errors <- list(
    list(change = "counts", error = "Tick the columns that count the people who joined"),
    list(change = "rate", rate = NA, error = "Give the share of the first roll that left as a percentage"),
    list(change = "rate", rate = NULL, error = "Give the share"),
    list(change = "rate", rate = 100, error = "Give the share"),
    list(change = "rate", rate = -1, error = "Give the share"),
    list(change = "rate", rate = "eight", error = "Give the share"))
  for (case in errors) {
    out <- args(case$change, entries = character(), rate_pct = case$rate)
    expect_match(out$error, case$error, fixed = TRUE, info = format(case$rate))
    expect_null(out$gross)
  }
  # the share written into the script reads back as the same number
  for (v in c(8.3 / 100, 0.1 + 0.2, 1 / 3, 0.08)) {
    expect_identical(eval(parse(text = tramvel:::exact_number(v))), v)
  }
  expect_identical(tramvel:::exact_number(0.08), "0.08")
})

test_that("the R script the app writes reproduces the fit", {
  dir <- local_dir()
  e1 <- utils::read.csv(example_file("election1.csv"))
  e2 <- utils::read.csv(example_file("election2.csv"))
  # a user's files: semicolons and decimal commas in one, a column to leave
  # out, and one file holding both elections
  first <- e1
  first$note <- "x"
  utils::write.csv2(first, file.path(dir, "first results.csv"), row.names = FALSE)
  utils::write.csv(e2, file.path(dir, "second.csv"), row.names = FALSE)
  both <- merge(stats::setNames(e1, c("unit", paste0(names(e1)[-1], "_1"))),
                stats::setNames(e2, c("unit", paste0(names(e2)[-1], "_2"))), by = "unit")
  utils::write.csv(both, file.path(dir, "both.csv"), row.names = FALSE)
  rolls_files(dir)
  r <- rolls_sides()
  side <- function(file, columns, example = NULL) {
    path <- file.path(dir, if (is.null(file)) "none" else file)
    list(file = file, example = example, columns = columns,
         read_args = if (is.null(example)) attr(tramvel:::app_read_csv(path), "read_args") else
           list(check.names = FALSE))
  }
  cases <- list(
    list(sides = list(x = side("first results.csv", c("unit", "left", "centre", "right", "abstain")),
                      y = side("second.csv", names(e2))),
         method = "goodman", balance = "entry_exit",
         fit = function() tramvel(e1[-6], e2, by = "unit", method = "goodman", balance = "entry_exit")),
    list(sides = list(x = side(NULL, names(e1), "election1.csv"),
                      y = side(NULL, names(e2), "election2.csv")),
         method = "auto", balance = "rescale",
         fit = function() tramvel(e1, e2, by = "unit", balance = "rescale")),
    list(sides = list(x = side("both.csv", grep("unit|_1$", names(both), value = TRUE)),
                      y = side("both.csv", grep("unit|_2$", names(both), value = TRUE)), one = TRUE),
         method = "independence", balance = "rescale",
         fit = function() tramvel(both[grep("unit|_1$", names(both))],
                                  both[grep("unit|_2$", names(both))], by = "unit",
                                  method = "independence", balance = "rescale")),
    # people who joined and left, counted in columns of the files
    list(sides = list(x = side("rolls1.csv", names(r$x)), y = side("rolls2.csv", names(r$y))),
         method = "goodman", balance = "error",
         gross = list(entries = c("young", "moved_in"), exits = c("died", "moved_out")),
         fit = function() tramvel(r$x, r$y, by = "unit", method = "goodman",
                                  entries = c("young", "moved_in"), exits = c("died", "moved_out"))),
    # or only the share of the first roll that left, given in percent
    list(sides = list(x = side("rolls1.csv", names(r$x)[1:5]), y = side("rolls2.csv", names(r$y)[1:6])),
         method = "auto", balance = "error",
         gross = tramvel:::app_change_args("rate", rate_pct = 8.3)$gross,
         fit = function() tramvel(r$x[1:5], r$y[1:6], by = "unit", exit_rate = 8.3 / 100)))
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE, after = FALSE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (case in cases) {
    script <- tramvel:::app_script(case$sides, "unit", case$balance, case$method,
                                   gross = case$gross)
    env <- new.env(parent = globalenv())
    out <- utils::capture.output(suppressMessages(eval(parse(text = script), envir = env)))
    want <- suppressMessages(case$fit())
    ci <- confint(want)
    cells <- utils::read.csv("transfers.csv")
    expect_equal(cells$count, as.data.frame(want)$count, tolerance = 1e-12, info = case$method)
    expect_equal(cells$proportion, as.data.frame(want)$proportion, tolerance = 1e-12)
    expect_equal(cells$lower, ci$lower, tolerance = 1e-12)
    expect_equal(cells$upper, ci$upper, tolerance = 1e-12)
    expect_identical(env$fit$steps, want$steps)
    expect_identical(env$fit$gross, want$gross)
  }
})

test_that("the table shown and the wide download hold the fit's numbers", {
  fit <- example_fit()
  ci <- confint(fit)
  cells <- tramvel:::app_cells(fit, ci = ci)
  html <- tramvel:::app_table_html(cells, "percent")
  cell <- regmatches(html, regexpr(
    "<td data-origin=\"centre\" data-destination=\"right\">[^/]*</span><br><span class=\"ci\">[^<]*",
    html))
  i <- cells$origin == "centre" & cells$destination == "right"
  expect_match(cell, sprintf(">%.1f</span>", 100 * cells$proportion[i]), fixed = TRUE)
  expect_match(cell, sprintf("%.1f&ndash;%.1f", 100 * ci$lower[i], 100 * ci$upper[i]), fixed = TRUE)
  wide <- tramvel:::app_wide(cells)
  expect_equal(unname(as.matrix(wide[2:7])), 100 * unname(coef(fit)))
  expect_equal(wide$total, unname(rowSums(fit$table)))
  expect_identical(names(wide)[2], "left (%)")
})

test_that("the app's mean width of the bounds is the one summary() prints", {
  # rolls with entries and exits: no one goes from an entry to an exit, so
  # those cells' bounds (0 to 0) say nothing and count in neither
  r <- rolls_sides()
  fit <- suppressMessages(tramvel(r$x, r$y, by = "unit", entries = c("young", "moved_in"),
                                  exits = c("died", "moved_out"), method = "goodman"))
  b <- bounds(fit)
  width <- formatC(100 * mean(summary(fit)$bound_widths, na.rm = TRUE), format = "f", digits = 1)
  all_cells <- formatC(100 * mean(b$upper - b$lower), format = "f", digits = 1)
  expect_false(identical(width, all_cells))
  expect_match(capture.output(print(summary(fit))), paste0("mean width ", width, " points"),
               fixed = TRUE, all = FALSE)
  expect_match(tramvel:::app_diagnostics(fit), paste0("in a range ", width, " points wide"),
               fixed = TRUE, all = FALSE)
})

test_that("the app's server fits the data, shows errors and writes the downloads", {
  local_shiny()
  fit <- example_fit()
  shiny::testServer(tramvel:::app_server, {
    session$setInputs(`data-source` = "example", `columns-key` = "unit", `columns-key_y` = "unit",
                      `columns-cols_x` = c("left", "centre", "right", "abstain"),
                      `columns-cols_y` = c("left", "centre", "right", "new", "abstain"),
                      `change-balance` = "error", `fit-method` = "auto")
    expect_match(paste(as.character(output[["columns-matching"]]$html)), "Matched 227 units")
    # unequal totals with balance = "error": the package's message
    session$setInputs(`fit-run` = 1)
    for (i in 1:50) if (state$running) session$elapse(200) else break
    expect_match(state$error, "Origin and destination totals differ in 221 units", fixed = TRUE)
    expect_null(state$result)
    session$setInputs(`change-balance` = "entry_exit", `fit-run` = 2)
    for (i in 1:50) if (state$running) session$elapse(200) else break
    expect_null(state$error)
    expect_equal(state$result$fit$table, fit$table)
    long <- utils::read.csv(output[["downloads-dl_long"]])
    expect_equal(long$count, as.data.frame(fit)$count)
    expect_equal(long$upper, confint(fit)$upper)
    expect_match(readLines(output[["downloads-dl_script"]]), "balance = \"entry_exit\", method = \"auto\"",
                 fixed = TRUE, all = FALSE)
    expect_match(paste(as.character(output[["diagnostics-diagnostics"]]$html)), "Contextual diagnostic: 0.0")
    # no count column ticked: said at once
    session$setInputs(`columns-cols_x` = character(0))
    expect_match(paste(as.character(output[["columns-matching"]]$html)),
                 "Tick at least one count column for each election.")
    # a click then says what is missing, and no earlier fit's error stays
    session$setInputs(`change-balance` = "error", `columns-cols_x` = c("left", "centre", "right", "abstain"),
                      `fit-run` = 3)
    for (i in 1:50) if (state$running) session$elapse(200) else break
    expect_match(state$error, "totals differ", fixed = TRUE)
    session$setInputs(`columns-cols_x` = character(0), `fit-run` = 4)
    expect_null(state$error)
    expect_identical(state$note, "Tick at least one count column for each election.")
  })
})

test_that("with a groups column the app fits by group and shows each group's table", {
  local_shiny()
  skip_if_not(tramvel:::app_has_groups(), "tramvel() takes no groups in this version")
  dir <- local_dir()
  e1 <- utils::read.csv(example_file("election1.csv"))
  e1$region <- substr(e1$unit, 1, 1)
  utils::write.csv(e1, file.path(dir, "first.csv"), row.names = FALSE)
  # the second file has the region too, a column of text
  e2 <- utils::read.csv(example_file("election2.csv"))
  e2$region <- substr(e2$unit, 1, 1)
  utils::write.csv(e2, file.path(dir, "second.csv"), row.names = FALSE)
  want <- suppressMessages(tramvel(e1, e2, by = "unit", groups = "region",
                                   balance = "entry_exit", method = "goodman"))
  shiny::testServer(tramvel:::app_server, {
    session$setInputs(`data-source` = "two",
                      `data-file1` = list(datapath = file.path(dir, "first.csv"), name = "first.csv"),
                      `data-file2` = list(datapath = file.path(dir, "second.csv"), name = "second.csv"))
    expect_match(paste(as.character(output[["columns-columns"]]$html)), "Groups column")
    session$setInputs(`columns-key` = "unit", `columns-key_y` = "unit", `columns-groups` = "region",
                      `columns-cols_x` = c("left", "centre", "right", "abstain", "region"),
                      `columns-cols_y` = c("left", "centre", "right", "new", "abstain", "region"),
                      `change-balance` = "entry_exit", `fit-method` = "goodman")
    # the groups column is no count on either side: the units match
    matching <- paste(as.character(output[["columns-matching"]]$html))
    expect_match(matching, "Matched 227 units", fixed = TRUE)
    expect_false(grepl("cannot be used yet", matching, fixed = TRUE))
    session$setInputs(`fit-run` = 1)
    for (i in 1:50) if (state$running) session$elapse(200) else break
    expect_null(state$error)
    expect_equal(state$result$fit$table, want$table)
    session$setInputs(`results-group` = "B")
    long <- utils::read.csv(output[["downloads-dl_long"]])
    expect_equal(long$count, as.data.frame(want, group = "B")$count)
    expect_equal(long$lower, confint(want, group = "B")$lower)
    expect_match(readLines(output[["downloads-dl_script"]]), "groups = \"region\"", fixed = TRUE, all = FALSE)
  })
})

test_that("the app fits the people who joined and left, with the package's messages and errors", {
  local_shiny()
  dir <- local_dir()
  uploads <- rolls_files(dir)
  r <- rolls_sides()
  gross <- list(entries = c("young", "moved_in"), exits = c("died", "moved_out"))
  want <- suppressMessages(do.call(tramvel, c(list(r$x, r$y, by = "unit"), gross)))
  said <- character()
  by_rate <- withCallingHandlers(tramvel(r$x[1:5], r$y[1:6], by = "unit", exit_rate = 0.08),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  clipped <- trimws(grep("^`exit_rate` implies negative entries", said, value = TRUE))
  expect_length(clipped, 1L)
  bad <- r$x
  bad$died[3] <- 5000
  utils::write.csv(bad, file.path(dir, "bad.csv"), row.names = FALSE)
  exceed <- tryCatch(suppressMessages(do.call(tramvel, c(list(bad, r$y, by = "unit"), gross))),
                     error = conditionMessage)
  expect_match(exceed, "`exits` exceed the first roll", fixed = TRUE)
  votes_x <- c("left_1", "centre_1", "right_1", "abstain_1")
  votes_y <- c("left_2", "centre_2", "right_2", "new_2", "abstain_2")
  run <- function(session, state, i) {
    session$setInputs(`fit-run` = i)
    for (k in 1:100) if (state$running) session$elapse(200) else break
  }
  shiny::testServer(tramvel:::app_server, {
    session$setInputs(`data-source` = "two", `data-file1` = uploads$file1, `data-file2` = uploads$file2)
    expect_match(paste(as.character(output[["change-change_columns"]]$html)), "Joined the roll")
    # the columns that count who joined and left are not counts of votes,
    # even where still ticked among them
    session$setInputs(`columns-key` = "unit", `columns-key_y` = "unit", `fit-method` = "auto",
                      `change-change` = "counts",
                      `columns-cols_x` = c(votes_x, "died"), `columns-cols_y` = c(votes_y, "young", "moved_in"),
                      `change-entries` = gross$entries, `change-exits` = gross$exits,
                      `change-balance_rolls` = "error")
    matching <- paste(as.character(output[["columns-matching"]]$html))
    expect_match(matching, paste0("Matched 200 units: ", tramvel:::format_num(sum(r$x[votes_x])),
                                  " people at the first election, ",
                                  tramvel:::format_num(sum(r$y[votes_y])), " at the second"),
                 fixed = TRUE)
    expect_match(matching, "as given under \"3. Fit\", account for that", fixed = TRUE)
    run(session, state, 1)
    expect_null(state$error)
    expect_equal(state$result$fit$table, want$table)
    expect_identical(dimnames(state$result$fit$table), dimnames(want$table))
    long <- utils::read.csv(output[["downloads-dl_long"]])
    expect_equal(long$count, as.data.frame(want)$count)
    expect_equal(long$upper, confint(want)$upper)
    expect_true(all(c("young", "moved_in") %in% long$origin) &&
                  all(c("died", "moved_out") %in% long$destination))
    expect_match(readLines(output[["downloads-dl_script"]]),
                 "entries = c(\"young\", \"moved_in\"), exits = c(\"died\", \"moved_out\"))",
                 fixed = TRUE, all = FALSE)
    # the note on electorate change reads as two paragraphs, not console lines
    diag <- paste(as.character(output[["diagnostics-diagnostics"]]$html))
    expect_match(diag, "<li>Who left is not observed: each unit's exits are spread over its origins by",
                 fixed = TRUE)
    # an exit rate that leaves some units with negative entries: the fit
    # runs, and the package's message is in the page
    session$setInputs(`change-change` = "rate", `change-exit_rate` = NA, `columns-cols_x` = votes_x,
                      `columns-cols_y` = votes_y)
    run(session, state, 2)
    expect_match(state$note, "Give the share of the first roll that left", fixed = TRUE)
    session$setInputs(`change-exit_rate` = 8)
    run(session, state, 3)
    expect_null(state$error)
    expect_equal(state$result$fit$table, by_rate$table)
    expect_match(paste(as.character(output[["results-results"]]$html)), "The fit gave a message: see Diagnostics.",
                 fixed = TRUE)
    expect_match(paste(as.character(output[["diagnostics-diagnostics"]]$html)), clipped, fixed = TRUE)
    expect_match(readLines(output[["downloads-dl_script"]]), "exit_rate = 0.08)", fixed = TRUE, all = FALSE)
    # exits above the roll: the package's message
    session$setInputs(`change-change` = "counts", `data-file1` = list(datapath = file.path(dir, "bad.csv"),
                                                                   name = "bad.csv"))
    run(session, state, 4)
    expect_identical(state$error, exceed)
    expect_null(state$result)
  })
})

test_that("run_app() says which package to install when shiny is missing", {
  ns <- asNamespace("tramvel")
  old <- get("has_package", envir = ns)
  set <- function(v) {
    unlockBinding("has_package", ns)
    assign("has_package", v, envir = ns)
    lockBinding("has_package", ns)
  }
  on.exit(set(old), add = TRUE)
  set(function(pkg) pkg != "shiny")
  expect_error(run_app(), "run_app() needs the package 'shiny': install it (Debian: apt-get install r-cran-shiny",
               fixed = TRUE)
})
