#' A browser app for estimating transfer tables
#'
#' Starts a Shiny app that does the whole job of [tramvel()] from a web
#' page, for people who do not write R: load the results of two elections
#' (two CSV files, one file holding both, or the example shipped with the
#' package), choose the unit key, the count columns, what is known about
#' the people who joined or left the roll between the elections and the
#' method, and read the estimated transfer table with its intervals, the
#' flow diagram, the heat map and the fit's diagnostics in words. The table downloads as CSV (long and wide), the diagrams as PNG
#' and PDF, and an R script reproduces the fit with `tramvel()` on the same
#' files, giving the same numbers.
#'
#' @section What the app does with the files:
#' Each file is read with [utils::read.csv()], with the separator (comma,
#' semicolon or tab) taken from its first line and, for semicolons, the
#' decimal comma; the R script the app writes reads it the same way. The
#' key column is guessed (a column named like `unit`, `id`, `key`, `code`,
#' or the first column of text) and every other column is ticked as a
#' count column: untick a column of names or notes. The matching of units
#' by key is shown as soon as the columns are set (see [match_units()]),
#' and any error of the package (a column that is not numeric, a missing or
#' duplicated key, unequal totals with `balance = "error"`) is shown in the
#' page with the package's own message. Files larger than `max_size_mb`
#' are refused before they are sent, with a message that says so.
#'
#' @section People who joined or left the roll:
#' The app offers the three cases of [tramvel_electorate_change]. If only each election's totals are known, unequal totals stop
#' the fit, count as new voters and exits (`balance = "entry_exit"`, net
#' change only) or are rescaled. If the files count, per unit, the people
#' who joined (columns of the second election's file) and left (columns of
#' the first's), tick those columns: they become `entries` and `exits`,
#' are no longer counts of votes, and the table gets one row per kind of
#' entry and one column per kind of exit. If only the share of the first
#' roll that left is known, give it in percent: it becomes `exit_rate`.
#' The package's messages (such as entries clipped at 0 with an exit rate)
#' and warnings are listed under Diagnostics.
#'
#' @section Long fits, progress and Cancel:
#' Each fit (with its intervals, [confint()][confint.tramvel]) runs as one
#' [future::future()], so the page stays live: it shows how many of the
#' fits of the current step are done (the progress that the package
#' reports through `progressr`) and the time elapsed, and a Cancel button
#' stops the fit. If your [future::plan()] runs futures in the R session
#' itself (the default, sequential plan), the app runs its fits on one
#' background R session of its own, started with the app (a one-worker
#' `future::cluster` plan, set while the app runs; your plan is set again
#' when it stops). Otherwise the fit runs on one worker of your plan, and
#' the fits inside it run one after another there. Cancel ends the worker
#' process running the fit and sets the plan again, which starts a fresh
#' worker; with a cluster object you made yourself, which the app cannot
#' restart, the result is discarded but the worker may go on computing
#' until it is done. Intervals for a group are computed in the app's
#' session when the group is chosen.
#'
#' @param port The port to listen on; `NULL` (default) picks a free one.
#'   The address is printed when the app starts.
#' @param launch.browser Whether to open the app in the browser (the
#'   default in interactive sessions).
#' @param max_size_mb The largest file, in megabytes, the app accepts
#'   (default 25: a national election's polling-place results take a few).
#' @param ... Further arguments to [shiny::runApp()], such as `host`.
#' @return Nothing useful; the app runs until it is stopped (Ctrl-C or
#'   Esc in the R session).
#' @section Requirements:
#' The packages shiny (Debian: `r-cran-shiny`) and, for its look, bslib
#' (`r-cran-bslib`); ggplot2 and ggalluvial for the flow diagram. From the
#' package's directory, `make app` starts it on <http://127.0.0.1:8080>.
#' @examples
#' \dontrun{
#' run_app()                   # opens the app in the browser
#' run_app(port = 8080, launch.browser = FALSE)
#' }
#' @export
run_app <- function(port = NULL, launch.browser = interactive(),
                    max_size_mb = 25, ...) {
  app_require()
  max_size_mb <- check_number(max_size_mb, "max_size_mb", min = 0.001,
                              what = "a positive number of megabytes")
  if (is.null(port)) port <- httpuv::randomPort()
  port <- check_number(port, "port", min = 1, max = 65535, whole = TRUE)
  dir <- system.file("app", package = "tramvel")
  if (!nzchar(dir)) {
    stop("The app's files are missing from the installed package tramvel ",
         "(inst/app); reinstall it.", call. = FALSE)
  }
  old <- options(shiny.maxRequestSize = ceiling(max_size_mb * 1024^2) + 65536,
                 tramvel.app.max_bytes = max_size_mb * 1024^2)
  on.exit(options(old), add = TRUE)
  if (plan_in_session()) {
    # A background R session of the app's own, so that the page stays live
    # during a fit and Cancel can end it; the user's plan is set again at
    # the end.
    previous <- future::plan("list")
    on.exit(suppressWarnings(future::plan(previous)), add = TRUE, after = FALSE)
    future::plan(future::cluster, workers = 1L, rscript_libs = .libPaths())
  }
  args <- list(...)
  host <- args$host %||% "127.0.0.1"
  message("tramvel app: open http://", host, ":", port,
          " in your browser (Ctrl-C or Esc here stops it).")
  shiny::runApp(dir, port = port, launch.browser = launch.browser, ...)
  invisible(NULL)
}

app_require <- function() {
  require_packages("shiny", "run_app()")
}

# Whether tramvel() takes a groups column (the app's group controls appear
# only then).
app_has_groups <- function() {
  "groups" %in% names(formals(tramvel.default))
}

# ---------------------------------------------------------------------------
# Reading and checking the uploaded files (no Shiny needed)

# The arguments read.csv() needs for the file at `path`: the separator
# found most often in its first line (comma, semicolon or tab), and a
# decimal comma with semicolons, as spreadsheets in much of Europe write
# them. Only the arguments that differ from read.csv()'s defaults.
app_csv_args <- function(path) {
  first <- tryCatch(readLines(path, n = 1L, warn = FALSE), error = function(e) "")
  first <- if (length(first)) first else ""
  counts <- vapply(c(",", ";", "\t"), function(s) {
    lengths(regmatches(first, gregexpr(s, first, fixed = TRUE)))
  }, numeric(1))
  sep <- names(counts)[which.max(counts)]
  args <- list(check.names = FALSE)
  if (sep == ";") args <- c(list(sep = ";", dec = ","), args)
  if (sep == "\t") args <- c(list(sep = "\t"), args)
  args
}

# Reads one uploaded file as a data frame, or stops with a message that
# says, in plain words, what is wrong with it. `name` is the file's name as
# the user knows it, `path` where it is; `max_bytes` the largest size taken.
app_read_csv <- function(path, name = basename(path),
                         max_bytes = getOption("tramvel.app.max_bytes", 25 * 1024^2)) {
  size <- file.size(path)
  if (is.na(size)) stop("The file '", name, "' could not be found.", call. = FALSE)
  if (size > max_bytes) {
    stop(app_too_big(name, size, max_bytes), call. = FALSE)
  }
  if (size == 0) {
    stop("The file '", name, "' is empty: it needs a header line with the ",
         "column names and one line per unit.", call. = FALSE)
  }
  if (grepl("\\.(xlsx|xlsm|xls|ods|zip|gz|pdf|docx?|json|rds|rdata|sav|dta)$",
            tolower(name))) {
    stop(app_not_csv(name, paste0("its name ends in '",
                                  sub(".*(\\.[^.]+)$", "\\1", name), "'")), call. = FALSE)
  }
  con <- file(path, "rb")
  head <- readBin(con, "raw", n = 65536L)
  close(con)
  if (any(head == as.raw(0L))) {
    stop(app_not_csv(name, "it holds binary data, not text"), call. = FALSE)
  }
  args <- app_csv_args(path)
  data <- tryCatch(
    do.call(utils::read.csv, c(list(path), args)),
    error = function(e) {
      stop(app_not_csv(name, paste0("reading it failed (", conditionMessage(e), ")")),
           call. = FALSE)
    },
    warning = function(w) {
      stop(app_not_csv(name, paste0("reading it failed (", conditionMessage(w), ")")),
           call. = FALSE)
    })
  if (ncol(data) < 2L) {
    stop(app_not_csv(name, paste0("only one column was found (",
                                  quote_list(shown_names(names(data))),
                                  "); the columns must be separated by commas, ",
                                  "semicolons or tabs")), call. = FALSE)
  }
  if (nrow(data) == 0L) {
    stop("The file '", name, "' has column names but no rows: it needs one ",
         "line per unit.", call. = FALSE)
  }
  attr(data, "read_args") <- args
  data
}

app_not_csv <- function(name, why) {
  paste0("The file '", name, "' is not a CSV file: ", why, ". Save the ",
         "results as CSV (comma-separated values: a header line with the ",
         "column names, then one line per unit), for example with ",
         "\"Save as > CSV\" in a spreadsheet.")
}

app_too_big <- function(name, size, max_bytes) {
  paste0("The file '", name, "' is ", app_megabytes(size), "; the app takes ",
         "files up to ", app_megabytes(max_bytes), ". Keep only the columns ",
         "the fit needs, or run tramvel() in R, which has no such limit ",
         "(the app's limit is run_app()'s `max_size_mb`).")
}

app_megabytes <- function(bytes) {
  paste(formatC(bytes / 1024^2, format = "f", digits = 1), "MB")
}

# The column that most likely holds the unit key: one named like a key,
# else the first column of text, else the first column; among these, the
# first whose values are all given and all different (a file with the
# electorate and the polling place of every unit has two columns named
# like keys, and only the place names a unit).
app_guess_key <- function(data) {
  cols <- names(data)
  named <- grep("^(unit|units|id|key|code|station|precinct|place|polling.?place|section|mesa|district)s?$",
                cols, ignore.case = TRUE)
  text <- which(!vapply(data, is.numeric, logical(1)))
  candidates <- cols[unique(c(named, text))]
  unique_key <- Filter(function(col) {
    v <- data[[col]]
    !anyNA(v) && !anyDuplicated(v)
  }, candidates)
  if (length(unique_key)) return(unique_key[[1L]])
  if (length(candidates)) candidates[[1L]] else cols[[1L]]
}

# For one file with both elections: which count columns belong to the
# first election and which to the second, from suffixes such as `_1`/`_2`,
# `.1`/`.2`, `1`/`2` or `_a`/`_b`. Returns NULL when no such split is found.
app_split_columns <- function(cols) {
  for (pair in list(c("1", "2"), c("a", "b"), c("old", "new"), c("before", "after"))) {
    pattern <- function(s) paste0("[._ -]?", s, "$")
    one <- grepl(pattern(pair[1L]), cols, ignore.case = TRUE)
    two <- grepl(pattern(pair[2L]), cols, ignore.case = TRUE)
    if (any(one) && any(two) && !any(one & two)) {
      return(list(x = cols[one], y = cols[two]))
    }
  }
  NULL
}

# ---------------------------------------------------------------------------
# The fit and its results in words and tables

# What the user knows about the people who joined and left the roll
# between the elections, as tramvel()'s arguments: `change` is "totals"
# (only each election's totals: `balance` says how unequal ones are
# treated), "counts" (the columns of the second election's data that count
# the people who joined, `entries`, and of the first election's data that
# count those who left, `exits`; `balance_rolls` says what to do where the
# rolls do not add up) or "rate" (`rate_pct`, the percentage of the first
# roll that left). Returns list(balance, gross) with `gross` the list of
# tramvel()'s `entries`, `exits` or `exit_rate` (NULL for "totals"), and
# `percent` for a rate; or list(error) with what the user has to do.
app_change_args <- function(change = "totals", balance = "error", entries = NULL,
                            exits = NULL, rate_pct = NULL, balance_rolls = "error") {
  switch(change %||% "totals",
    totals = list(balance = balance %||% "error", gross = NULL),
    counts = {
      if (!length(entries) && !length(exits)) {
        return(list(error = paste(
          "Tick the columns that count the people who joined the roll (second",
          "election) or who left it (first election): at least one.")))
      }
      gross <- list()
      if (length(entries)) gross$entries <- as.character(entries)
      if (length(exits)) gross$exits <- as.character(exits)
      list(balance = balance_rolls %||% "error", gross = gross)
    },
    rate = {
      p <- suppressWarnings(as.numeric(rate_pct))
      if (length(p) != 1L || !is.finite(p) || p < 0 || p >= 100) {
        return(list(error = paste(
          "Give the share of the first roll that left as a percentage from 0",
          "to below 100 (8 for 8%).")))
      }
      # The share the app passes and the script writes: the same number.
      list(balance = "error", gross = list(exit_rate = p / 100), percent = p)
    },
    stop("Unknown choice of electorate change: ", change, call. = FALSE))
}

# The arguments of the tramvel() call the app makes, without the data;
# `gross` is app_change_args()'s.
app_fit_args <- function(by, balance, method, groups = NULL, gross = NULL) {
  args <- list(by = by, balance = balance, method = method)
  if (!is.null(groups)) args$groups <- groups
  c(args, gross)
}

# The x and y of the call: the key (and the groups column), the chosen
# count columns of each side and the columns that count the people who
# left (`exits`, of x) and joined (`entries`, of y), which tramvel() takes
# out by name.
app_sides <- function(data_x, data_y, by, cols_x, cols_y, groups = NULL,
                      entries = NULL, exits = NULL) {
  by <- rep_len(by, 2L)
  list(x = data_x[unique(c(by[1L], groups, setdiff(cols_x, exits), exits))],
       y = data_y[unique(c(by[2L], setdiff(cols_y, entries), entries))])
}

# What matching by key did, in plain words (text), or an error with the
# package's message. Also says how many matched units have unequal totals
# and, by `change` (see app_change_args()), where to say what to do with
# them. `x` and `y` hold only the key and the counts of votes.
app_matching <- function(x, y, by, groups = NULL, change = "totals", balance = "error") {
  by <- rep_len(by, 2L)
  # the groups column is no count, on either side
  if (!is.null(groups)) {
    x <- x[names(x) != groups]
    y <- y[names(y) != groups | names(y) == by[2L]]
  }
  m <- suppressMessages(match_units(x, y, by = by))
  people <- function(d, key, keys) {
    rows <- as.character(d[[key]]) %in% keys
    sum(vapply(d[rows, names(d) != key, drop = FALSE], sum, numeric(1), na.rm = TRUE))
  }
  lines <- paste0("Matched ", n_units(nrow(m$x)), ": ",
                  format_num(round(sum(m$x))), " people at the first election, ",
                  format_num(round(sum(m$y))), " at the second.")
  for (side in c("x", "y")) {
    keys <- m[[paste0("only_", side)]]
    if (!length(keys)) next
    d <- if (side == "x") x else y
    key <- by[[if (side == "x") 1L else 2L]]
    lines <- c(lines, paste0(
      "Left out ", n_units(length(keys)), " found only in the ",
      if (side == "x") "first" else "second", " election's data (",
      n_people(people(d, key, keys)), "): ", list_units(keys), "."))
  }
  if (!length(m$only_x) && !length(m$only_y)) {
    lines <- c(lines, "No unit was left out.")
  }
  differ <- abs(rowSums(m$x) - rowSums(m$y)) > 1e-8 * pmax(1, rowSums(m$x))
  if (any(differ)) {
    gap <- round(sum(m$y) - sum(m$x))
    lines <- c(lines, paste0(
      "In ", n_units(sum(differ)), " of ", nrow(m$x), " the totals differ ",
      "between the elections (", if (gap == 0) {
        "the same number of people in all"
      } else {
        paste0(format_num(abs(gap)), if (abs(gap) == 1) " person " else " people ",
               if (gap < 0) "fewer" else "more", " at the second in all")
      }, "): ", if (!identical(change, "totals")) {
        "the people who joined and left, as given under \"3. Fit\", account for that."
      } else {
        switch(balance %||% "error",
          entry_exit = "they are counted as new voters and exits (under \"Unequal totals\").",
          rescale = "the second election is rescaled to the first (under \"Unequal totals\").",
          paste("\"Stop with an error\" is chosen under \"Unequal totals\", and the fit",
                "will stop: choose how to treat them there."))
      }))
  }
  lines
}

# The table of one group (NULL: all units) as a data frame: origin,
# destination, count, proportion and, given the intervals, lower and upper.
app_cells <- function(fit, group = NULL, ci = NULL) {
  cells <- if (is.null(group)) as.data.frame(fit) else as.data.frame(fit, group = group)
  cells <- cells[c("origin", "destination", "count", "proportion")]
  if (!is.null(ci)) {
    at <- match(paste(cells$origin, cells$destination, sep = "\r"),
                paste(ci$origin, ci$destination, sep = "\r"))
    cells$lower <- ci$lower[at]
    cells$upper <- ci$upper[at]
  }
  cells
}

app_confint <- function(fit, group = NULL) {
  if (is.null(group)) stats::confint(fit) else stats::confint(fit, group = group)
}

# The wide table: one row per origin, its row percentages per destination,
# and its total.
app_wide <- function(cells) {
  origins <- levels(cells$origin)
  dests <- levels(cells$destination)
  pct <- matrix(NA_real_, length(origins), length(dests))
  pct[cbind(as.integer(cells$origin), as.integer(cells$destination))] <- 100 * cells$proportion
  counts <- tapply(cells$count, cells$origin, sum)
  out <- data.frame(origin = origins, pct, total = as.vector(counts[origins]),
                    check.names = FALSE)
  names(out)[seq_along(dests) + 1L] <- paste0(dests, " (%)")
  out
}

# The HTML of a table of row percentages with intervals ("percent") or of
# counts with totals ("count"), as shown in the page. Every cell carries
# the origin and destination it belongs to (data attributes), so that the
# browser test can read the page.
app_table_html <- function(cells, what = c("percent", "count"), digits = 1) {
  what <- match.arg(what)
  origins <- levels(cells$origin)
  dests <- levels(cells$destination)
  esc <- function(s) {
    s <- gsub("&", "&amp;", s, fixed = TRUE)
    s <- gsub("<", "&lt;", s, fixed = TRUE)
    s <- gsub(">", "&gt;", s, fixed = TRUE)
    gsub("\"", "&quot;", s, fixed = TRUE)
  }
  pct <- function(v) formatC(100 * v, format = "f", digits = digits)
  cell <- function(i, j) {
    row <- cells[cells$origin == origins[i] & cells$destination == dests[j], ]
    text <- if (what == "percent") {
      main <- paste0("<span class=\"est\">", pct(row$proportion), "</span>")
      if (!is.null(row$lower) && !is.na(row$lower)) {
        paste0(main, "<br><span class=\"ci\">", pct(row$lower), "&ndash;",
               pct(row$upper), "</span>")
      } else main
    } else {
      format_num(round(row$count))
    }
    paste0("<td data-origin=\"", esc(origins[i]), "\" data-destination=\"",
           esc(dests[j]), "\">", text, "</td>")
  }
  row_totals <- tapply(cells$count, cells$origin, sum)[origins]
  col_totals <- tapply(cells$count, cells$destination, sum)[dests]
  head <- paste0("<tr><th>from \\ to</th>",
                 paste0("<th>", esc(dests), "</th>", collapse = ""),
                 "<th>total</th></tr>")
  body <- vapply(seq_along(origins), function(i) {
    paste0("<tr><th>", esc(origins[i]), "</th>",
           paste(vapply(seq_along(dests), function(j) cell(i, j), ""), collapse = ""),
           "<td class=\"total\">", format_num(round(row_totals[[i]])), "</td></tr>")
  }, "")
  foot <- if (what == "count") {
    paste0("<tr class=\"total\"><th>total</th>",
           paste0("<td>", format_num(round(col_totals)), "</td>", collapse = ""),
           "<td>", format_num(round(sum(cells$count))), "</td></tr>")
  }
  # eight destinations or more: the compact style (smaller type), so that
  # the table fits beside the settings
  paste0("<table class=\"table table-sm transfer-table", if (length(dests) >= 8L) " compact",
         "\" data-what=\"", what, "\">",
         "<thead>", head, "</thead><tbody>", paste(body, collapse = ""), foot,
         "</tbody></table>")
}

# The summary's diagnostics in plain words, one sentence or short
# paragraph each.
app_diagnostics <- function(fit, ci = NULL, warnings = character()) {
  s <- summary(fit)
  K <- dim(fit$counts)[3L]
  out <- c(
    paste0("The table was estimated from ", n_units(K), " (",
           format_num(round(sum(fit$table))), " people)."),
    sub("([^.])$", "\\1.", fit$description))
  if (!is.null(fit$chosen) && identical(fit$method, "auto")) {
    d <- fit$diagnostic
    out <- c(out, if (is.na(d)) {
      "The contextual diagnostic could not be computed (too few units)."
    } else {
      paste0("Contextual diagnostic: ", formatC(d, format = "f", digits = 3), ". ",
             if (d > 0.03) {
               paste("Above 0.03: how units vote seems to depend on their own",
                     "make-up, which biases plain regression; treat the table with care.")
             } else {
               paste("At most 0.03: nothing suggests that how units vote depends on",
                     "their own make-up.")
             })
    })
  }
  out <- c(out, if (length(s$unmet)) {
    paste0(n_units(length(s$unmet)), if (length(s$unmet) == 1L) " misses" else " miss",
           " its margins (the estimate has no one where the unit's totals need someone): ",
           list_units(s$unmet), ".")
  } else {
    "Every unit's estimated table adds up to its own totals at both elections."
  })
  if (identical(s$steps, "em") && length(s$iter) && any(s$iter >= s$iter_cap)) {
    out <- c(out, paste0("EM stopped at its cap of ", s$iter_cap, " iterations before its ",
                         "table settled; the estimate may move a little with more."))
  } else if (length(s$iter) && length(s$iter_cap) && any(s$iter >= s$iter_cap)) {
    out <- c(out, paste0(sum(s$iter >= s$iter_cap), " of ", length(s$iter),
                         " reweighting fits used all ", s$iter_cap,
                         " sweeps allowed; the estimate may move a little with more."))
  }
  if (!is.null(ci)) {
    width <- 100 * mean(ci$upper - ci$lower)
    out <- c(out, paste0(
      "The intervals (", interval_phrase(ci), ") are ",
      formatC(width, format = "f", digits = 1), " percentage points wide on ",
      "average. They show how far the package's methods disagree on these data, ",
      "calibrated on real elections with a known answer; they are not sampling ",
      "intervals and do not shrink with more units."))
  }
  # the mean width summary() prints: without the cells that are 0 by
  # construction (entries to exits) or that no one reached
  if (any(!is.na(s$bound_widths))) {
    out <- c(out, paste0(
      "What the totals alone allow: each row percentage lies, on average, in a ",
      "range ", formatC(100 * mean(s$bound_widths, na.rm = TRUE), format = "f", digits = 1),
      " points wide whatever the method (see bounds() in R)."))
  }
  notes <- gsub("`x`", "the first election's data", gsub("`y`", "the second election's data", s$notes))
  c(out, gsub("\n", " ", notes), warnings)
}

# ---------------------------------------------------------------------------
# The R script that reproduces the fit

# `sides`: for "x" and "y", a list with `file` (the name the script reads,
# or NULL for the shipped example `example`), `read_args` (extra arguments
# of read.csv()), `columns` (key, groups and counts, in order); `one` is
# TRUE when one file holds both elections. `gross` is the list of
# tramvel()'s `entries`, `exits` or `exit_rate` (app_change_args()).
app_script <- function(sides, by, balance, method, groups = NULL,
                       group = NULL, when = Sys.time(), gross = NULL) {
  dq <- function(v) paste(deparse(v, width.cutoff = 500L), collapse = " ")
  read_call <- function(side) {
    s <- sides[[side]]
    path <- if (!is.null(s$example)) {
      paste0("system.file(\"extdata\", ", dq(s$example), ", package = \"tramvel\")")
    } else {
      dq(s$file)
    }
    args <- vapply(names(s$read_args), function(a) paste0(a, " = ", dq(s$read_args[[a]])), "")
    paste0("read.csv(", paste(c(path, args), collapse = ", "), ")")
  }
  one_file <- isTRUE(sides$one)
  reading <- if (one_file) {
    c(paste0("both <- ", read_call("x")),
      paste0("x <- both[", dq(sides$x$columns), "]"),
      paste0("y <- both[", dq(sides$y$columns), "]"))
  } else {
    c(paste0("first <- ", read_call("x")),
      paste0("second <- ", read_call("y")),
      paste0("x <- first[", dq(sides$x$columns), "]"),
      paste0("y <- second[", dq(sides$y$columns), "]"))
  }
  files <- unique(unlist(lapply(sides[c("x", "y")], function(s) s$file)))
  fit_args <- c(paste0("by = ", dq(if (length(unique(by)) == 1L) by[1L] else by)),
                paste0("balance = ", dq(balance)),
                paste0("method = ", dq(method)),
                if (!is.null(groups)) paste0("groups = ", dq(groups)),
                if (!is.null(gross$entries)) paste0("entries = ", dq(gross$entries)),
                if (!is.null(gross$exits)) paste0("exits = ", dq(gross$exits)),
                if (!is.null(gross$exit_rate)) paste0("exit_rate = ", exact_number(gross$exit_rate)))
  g <- if (!is.null(group)) paste0(", group = ", dq(group)) else ""
  c("# Reproduces the transfer table estimated in the tramvel app",
    paste0("# on ", format(when, "%Y-%m-%d %H:%M"), ", with tramvel ",
           as.character(utils::packageVersion("tramvel")), "."),
    if (length(files)) {
      c(paste0("# It reads ", paste0("'", files, "'", collapse = " and "),
               " from the working directory:"),
        "# put the script next to the file(s), or change the paths below.")
    },
    "library(tramvel)",
    "",
    reading,
    "",
    if (is.null(gross)) {
      "# matching by key, how unequal totals are treated, the method"
    } else if (!is.null(gross$exit_rate)) {
      paste0("# matching by key, the method, and the share of the first roll that left (",
             format(100 * gross$exit_rate, digits = 15), "%)")
    } else {
      paste0("# matching by key, the method, the columns that count the people who ",
             "joined (of y) and left (of x)")
    },
    paste0("fit <- tramvel(x, y, ", paste(fit_args, collapse = ", "), ")"),
    paste0("ci <- confint(fit", g, ")     # the calibrated intervals"),
    "fit",
    if (is.null(group)) "summary(fit, intervals = ci)",
    "",
    "# the table, one row per cell: counts, row proportions and intervals",
    paste0("cells <- as.data.frame(fit", g, ")"),
    "at <- match(paste(cells$origin, cells$destination), paste(ci$origin, ci$destination))",
    "cells$lower <- ci$lower[at]",
    "cells$upper <- ci$upper[at]",
    "print(cells)",
    "write.csv(cells, \"transfers.csv\", row.names = FALSE)",
    "",
    "# the diagrams",
    paste0("plot(fit", g, ")                      # heat map"),
    paste0("if (requireNamespace(\"ggalluvial\", quietly = TRUE)) print(plot_flows(fit", g, "))"))
}

# A number as R code that reads back as the same double: the shortest of
# 15 to 17 significant digits that does (0.083, not 0.08300000000000001).
exact_number <- function(v) {
  for (digits in 15:17) {
    text <- sprintf("%.*g", digits, v)
    if (identical(as.numeric(text), v)) break
  }
  text
}
