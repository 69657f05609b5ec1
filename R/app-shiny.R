# The Shiny app of run_app(): its page (app_ui()) and its server
# (app_server()). inst/app/app.R builds the app from these two, so that
# shiny::testServer() can drive the server directly.

app_examples <- c(x = "election1.csv", y = "election2.csv")

app_css <- "
body { font-size: 15px; }
.transfer-table td, .transfer-table th { text-align: right; white-space: nowrap; padding: 4px 8px; }
.transfer-table th:first-child { text-align: left; }
.transfer-table thead th { white-space: normal; min-width: 4.5em; max-width: 9em; vertical-align: bottom; }
.transfer-table .ci { font-size: 0.78em; color: #555; }
.transfer-table tr.total td, .transfer-table td.total { font-weight: 600; }
.table-wrap { overflow-x: auto; max-width: 100%; }
.plot-box { min-width: 560px; }
.app-text { white-space: pre-wrap; margin-top: 0.3em; }
.step-title { margin-top: 0.6em; font-size: 1.1rem; font-weight: 600; }
.matching { font-size: 0.9em; }
.shiny-input-checkboxgroup .shiny-options-group { columns: 2; }
.downloads .btn { margin: 0 6px 6px 0; }
#status .progress { height: 1.2rem; }
.lead-note { color: #444; }
.nowrap { white-space: nowrap; }
.matching div + div { margin-top: 0.4em; }
@media (max-width: 576px) {
  .transfer-table { font-size: 0.85em; }
  .transfer-table td, .transfer-table th { padding: 3px 4px; }
}
"

# Refuses a file larger than the limit before it is sent (Shiny would
# otherwise send it and then fail with a bare error), and tells the server
# which file it was, so that the page can say so in words.
app_js <- function(max_bytes) {
  paste0("
function tramvelTooBig(files, id, ev) {
  for (var i = 0; files && i < files.length; i++) {
    var f = files[i];
    if (f.size > ", format(max_bytes, scientific = FALSE), ") {
      ev.stopImmediatePropagation();
      ev.stopPropagation();
      ev.preventDefault();
      Shiny.setInputValue('oversized', {input: id, name: f.name, size: f.size},
                          {priority: 'event'});
      return true;
    }
  }
  return false;
}
document.addEventListener('change', function (ev) {
  var el = ev.target;
  if (!el || el.type !== 'file' || !el.files) return;
  if (tramvelTooBig(el.files, el.id, ev)) el.value = '';
}, true);
// files dropped on a file box
document.addEventListener('drop', function (ev) {
  var box = ev.target && ev.target.closest && ev.target.closest('.shiny-input-container');
  var input = box && box.querySelector('input[type=file]');
  if (input && ev.dataTransfer) tramvelTooBig(ev.dataTransfer.files, input.id, ev);
}, true);
// Brings the progress, the error or the results into view: on a long page
// (and on a phone, where they come after the settings) they are out of sight.
$(document).on('shiny:connected', function () {
  Shiny.addCustomMessageHandler('tramvel-show', function (id) {
    setTimeout(function () {
      var el = document.getElementById(id);
      if (el) el.scrollIntoView({block: 'start'});
    }, 50);
  });
});
")
}

app_ui <- function() {
  h <- shiny::tags
  max_bytes <- getOption("tramvel.app.max_bytes", 25 * 1024^2)
  theme <- if (has_package("bslib")) bslib::bs_theme(version = 5, primary = "#1f5f8b")
  csv <- c(".csv", ".txt", ".tsv", "text/csv", "text/plain")
  shiny::fluidPage(
    theme = theme,
    title = "tramvel: vote transfers",
    h$head(h$style(shiny::HTML(app_css)), h$script(shiny::HTML(app_js(max_bytes))),
           h$meta(name = "viewport", content = "width=device-width, initial-scale=1")),
    h$h2("Vote transfers between two elections"),
    h$p(class = "lead-note",
        "Load the results of two elections, one row per polling unit, and",
        "estimate how the voters of each party at the first election split",
        "at the second (the R package tramvel, function tramvel())."),
    shiny::sidebarLayout(
      shiny::sidebarPanel(
        width = 4,
        h$div(class = "step-title", "1. Data"),
        shiny::radioButtons("source", "The results of the two elections", c(
          "Example shipped with the package" = "example",
          "Two CSV files, one per election" = "two",
          "One CSV file with both elections" = "one")),
        shiny::conditionalPanel(
          "input.source == 'two'",
          shiny::fileInput("file1", "First election (CSV)", accept = csv),
          shiny::fileInput("file2", "Second election (CSV)", accept = csv)),
        shiny::conditionalPanel(
          "input.source == 'one'",
          shiny::fileInput("file_both", "Both elections (CSV)", accept = csv)),
        h$p(class = "small text-muted",
            paste0("Files up to ", app_megabytes(max_bytes), ". Comma-, semicolon- ",
                   "or tab-separated, with a header line of column names.")),
        shiny::uiOutput("file_errors"),
        h$div(class = "step-title", "2. Columns"),
        shiny::uiOutput("columns"),
        shiny::uiOutput("matching"),
        h$div(class = "step-title", "3. Fit"),
        shiny::radioButtons("change", "People who joined or left the roll between the elections: what do you know?", c(
          "Only each election's totals" = "totals",
          "How many joined and left in each unit (columns of the files)" = "counts",
          "The share of the first roll that left (one rate for all units)" = "rate")),
        shiny::conditionalPanel(
          "input.change == 'totals'",
          shiny::radioButtons("balance", "Unequal totals", c(
            "Stop with an error (error)" = "error",
            "Count them as new voters and exits (entry_exit)" = "entry_exit",
            "Rescale the second election to the first (rescale)" = "rescale"))),
        shiny::conditionalPanel(
          "input.change == 'counts'",
          shiny::uiOutput("change_columns"),
          shiny::radioButtons("balance_rolls", "Where first roll + joined \u2212 left is not the second roll", c(
            "Stop with an error" = "error",
            "Rescale the second election to fit (small gaps)" = "rescale")),
          h$p(class = "small text-muted", id = "counts-assumption",
              "Who left is not known by party: the exits are spread over the first",
              "election's parties at rates estimated from all units (see",
              h$span(class = "nowrap", "?tramvel_electorate_change)."))),
        shiny::conditionalPanel(
          "input.change == 'rate'",
          shiny::numericInput("exit_rate", "Share of the first roll that left, in percent (8 means 8%)",
                              value = NA, min = 0, max = 99.9, step = 0.1),
          h$p(class = "small text-muted", id = "rate-assumption",
              "Each unit lost this share of its first roll, every party alike; who",
              "joined is what makes up its second roll (see",
              h$span(class = "nowrap", "?tramvel_electorate_change)."))),
        shiny::selectInput("method", "Method", c("auto", method_names()), selected = "auto"),
        h$p(class = "small text-muted",
            "\"auto\" (the default) chooses from the size of the problem; see ?tramvel_methods in R."),
        shiny::actionButton("run", "Estimate the table", class = "btn-primary")
      ),
      shiny::mainPanel(
        width = 8,
        shiny::uiOutput("status"),
        shiny::uiOutput("results")
      )
    )
  )
}

app_server <- function(input, output, session) {
  h <- shiny::tags
  state <- shiny::reactiveValues(oversized = NULL, running = FALSE, progress = NULL,
                                 result = NULL, error = NULL, note = NULL)
  job <- new.env()

  shiny::observeEvent(input$oversized, {
    o <- input$oversized
    state$oversized <- app_too_big(o$name, o$size, getOption("tramvel.app.max_bytes", 25 * 1024^2))
  })

  # One side's data: list(data, file, example, error).
  read_upload <- function(upload) {
    if (is.null(upload)) return(NULL)
    tryCatch(list(data = app_read_csv(upload$datapath, upload$name), file = upload$name),
             error = function(e) list(error = conditionMessage(e), file = upload$name))
  }
  files <- shiny::reactive({
    switch(input$source,
      example = lapply(app_examples, function(f) {
        path <- system.file("extdata", f, package = "tramvel")
        list(data = app_read_csv(path, f), example = f)
      }),
      two = list(x = read_upload(input$file1), y = read_upload(input$file2)),
      one = {
        both <- read_upload(input$file_both)
        list(x = both, y = both)
      })
  })
  # New data: the message about a refused file and the results of the
  # previous data go.
  shiny::observeEvent(list(input$file1, input$file2, input$file_both, input$source), {
    state$oversized <- NULL
    if (!state$running) {
      state$result <- NULL
      state$error <- NULL
    }
  }, ignoreInit = TRUE)

  output$file_errors <- shiny::renderUI({
    errs <- unique(Filter(Negate(is.null), lapply(files(), `[[`, "error")))
    if (!is.null(state$oversized)) errs <- c(state$oversized, errs)
    if (!length(errs)) return(NULL)
    h$div(id = "file-error", class = "alert alert-danger", role = "alert",
          h$div(class = "app-text", paste(errs, collapse = "\n")))
  })

  ready <- shiny::reactive({
    f <- files()
    !is.null(f$x$data) && !is.null(f$y$data)
  })

  # The columns offered as counts (and as counts of the people who joined
  # or left), and those ticked at first.
  column_choices <- shiny::reactive({
    shiny::req(ready())
    f <- files()
    dx <- f$x$data
    dy <- f$y$data
    one <- identical(input$source, "one")
    key_x <- app_guess_key(dx)
    cols_x <- setdiff(names(dx), key_x)
    if (one) {
      split <- app_split_columns(cols_x)
      picked_x <- split$x %||% character()
      picked_y <- split$y %||% character()
      cols_y <- cols_x
      key_y <- key_x
    } else {
      key_y <- if (key_x %in% names(dy)) key_x else app_guess_key(dy)
      picked_x <- cols_x
      cols_y <- setdiff(names(dy), key_y)
      picked_y <- cols_y
    }
    list(one = one, key_x = key_x, key_y = key_y, cols_x = cols_x, cols_y = cols_y,
         picked_x = picked_x, picked_y = picked_y)
  })

  output$columns <- shiny::renderUI({
    if (!ready()) {
      return(h$p(class = "text-muted", "Load the data first."))
    }
    f <- files()
    dx <- f$x$data
    dy <- f$y$data
    ch <- column_choices()
    one <- ch$one
    key_x <- ch$key_x
    key_y <- ch$key_y
    cols_x <- ch$cols_x
    cols_y <- ch$cols_y
    picked_x <- ch$picked_x
    picked_y <- ch$picked_y
    groups <- if (app_has_groups()) {
      shiny::selectInput("groups", "Groups column (optional: a table per group)",
                         c("(none)" = "", setdiff(names(dx), key_x)), selected = "")
    }
    shiny::tagList(
      shiny::selectInput("key", if (one) "Unit key column" else "Unit key column (first election)",
                         names(dx), selected = key_x),
      if (!one) shiny::selectInput("key_y", "Unit key column (second election)",
                                   names(dy), selected = key_y),
      shiny::checkboxGroupInput("cols_x", "Counts at the first election (untick what is not a count)",
                                cols_x, selected = picked_x),
      shiny::checkboxGroupInput("cols_y", "Counts at the second election",
                                cols_y, selected = picked_y),
      groups)
  })

  # The columns that count the people who joined (of the second election's
  # data) and left (of the first's). A column ticked here is not a count of
  # votes: it is unticked among the counts, and one ticked again among the
  # counts is unticked here, so that each column has one role (see
  # one_role() below).
  output$change_columns <- shiny::renderUI({
    if (!ready()) {
      return(h$p(class = "text-muted", "Load the data first."))
    }
    ch <- column_choices()
    shiny::tagList(
      shiny::checkboxGroupInput("entries", "Joined the roll: columns of the second election's data",
                                ch$cols_y, selected = character()),
      shiny::checkboxGroupInput("exits", "Left the roll: columns of the first election's data",
                                ch$cols_x, selected = character()),
      h$p(class = "small text-muted", "A column ticked here is no longer a count of votes (step 2)."))
  })
  # Ticked as entries or exits: every such column goes from the counts
  # (all of them, not only the one just ticked: the counts the server has
  # may not yet show an earlier untick). Ticked again as a count: only the
  # columns newly ticked go from the entries or exits, so that the counts
  # changing because of the first rule take nothing away.
  one_role <- function(change, counts) {
    shiny::observeEvent(input[[change]], {
      taken <- intersect(input[[counts]], input[[change]])
      if (length(taken)) {
        shiny::updateCheckboxGroupInput(session, counts, selected = setdiff(input[[counts]], taken))
      }
    })
    last <- NULL
    shiny::observeEvent(input[[counts]], ignoreNULL = FALSE, {
      added <- setdiff(input[[counts]], last)
      last <<- input[[counts]]
      taken <- intersect(input[[change]], added)
      if (length(taken)) {
        shiny::updateCheckboxGroupInput(session, change, selected = setdiff(input[[change]], taken))
      }
    })
  }
  one_role("entries", "cols_y")
  one_role("exits", "cols_x")

  # What the fit would be given, or an error message.
  fit_input <- shiny::reactive({
    shiny::req(ready(), input$key)
    f <- files()
    one <- identical(input$source, "one")
    by <- if (one) input$key else c(input$key, input$key_y %||% input$key)
    shiny::req(all(by %in% c(names(f$x$data), names(f$y$data))))
    groups <- if (app_has_groups() && length(input$groups) && nzchar(input$groups)) input$groups
    # What the user said about the people who joined and left, as
    # tramvel()'s arguments (or what is missing); columns of other data
    # ticked before the data changed are not taken.
    ch <- app_change_args(
      input$change %||% "totals", balance = input$balance,
      entries = intersect(input$entries, setdiff(names(f$y$data), by[length(by)])),
      exits = intersect(input$exits, setdiff(names(f$x$data), c(by[1L], groups))),
      rate_pct = input$exit_rate, balance_rolls = input$balance_rolls)
    entries <- ch$gross$entries
    exits <- ch$gross$exits
    # (columns ticked for other data are not taken: the boxes are being redrawn)
    cols_x <- setdiff(intersect(input$cols_x, names(f$x$data)), c(by[1L], groups, exits))
    cols_y <- setdiff(intersect(input$cols_y, names(f$y$data)), c(by[length(by)], entries))
    if (!length(cols_x) || !length(cols_y)) {
      return(list(error = "Tick at least one count column for each election."))
    }
    sides <- app_sides(f$x$data, f$y$data, by, cols_x, cols_y, groups, entries, exits)
    script_side <- function(side, columns) {
      list(file = f[[side]]$file, example = f[[side]]$example,
           read_args = attr(f[[side]]$data, "read_args"), columns = columns)
    }
    list(x = sides$x, y = sides$y, by = by, groups = groups, change = ch,
         entries = entries, exits = exits,
         script = list(x = script_side("x", names(sides$x)),
                       y = script_side("y", names(sides$y)), one = one))
  })

  output$matching <- shiny::renderUI({
    s <- fit_input()
    lines <- if (!is.null(s$error)) s$error else
      tryCatch(app_matching(s$x[setdiff(names(s$x), s$exits)],
                            s$y[setdiff(names(s$y), s$entries)], s$by, s$groups,
                            change = input$change %||% "totals"),
               error = function(e) structure(conditionMessage(e), class = "failed"))
    failed <- inherits(lines, "failed") || !is.null(s$error)
    h$div(id = "matching", class = paste("matching alert",
                                         if (failed) "alert-danger" else "alert-secondary"),
          if (failed) {
            shiny::tagList(
              h$strong("The data cannot be used yet"),
              " (x is the first election's data, y the second's):",
              h$div(class = "app-text", as.character(lines)))
          } else {
            lapply(lines, h$div)
          })
  })

  # ---- the fit, as a future ------------------------------------------------
  shiny::observeEvent(input$run, {
    if (state$running) return()
    s <- tryCatch(fit_input(), error = function(e) NULL)
    if (is.null(s) || !is.null(s$error) || !is.null(s$change$error)) {
      state$note <- s$error %||% s$change$error %||% "Load the data and choose the columns first."
      return()
    }
    state$error <- NULL
    state$note <- NULL
    state$result <- NULL
    args <- c(list(x = s$x, y = s$y),
              app_fit_args(s$by, s$change$balance, input$method, s$groups, s$change$gross))
    ledger <- tempfile("tramvel-app-")
    dir.create(ledger)
    job$ledger <- ledger
    job$fit_input <- s
    job$settings <- list(balance = s$change$balance, method = input$method,
                         gross = s$change$gross)
    job$started <- Sys.time()
    job$stage <- 0L
    job$steps <- NA_real_
    job$done <- 0
    job$warnings <- character()
    state$progress <- "Starting the fit..."
    state$running <- TRUE
    session$sendCustomMessage("tramvel-show", "status")
    parent <- Sys.getpid()
    job$future <- tryCatch(future::future({
      # Noted so that Cancel can end this process (not the app's session).
      if (Sys.getpid() != parent) {
        writeLines(Sys.info()[["nodename"]], file.path(ledger, Sys.getpid()))
      }
      options(progressr.enable = TRUE)
      # The package's error comes back as a value: signalled, Shiny would log
      # it as an error of the session. Its messages come back too, for the
      # page (such as entries clipped at 0 with an exit rate).
      messages <- character()
      tryCatch({
        fit <- withCallingHandlers(do.call(tramvel::tramvel, args), message = function(m) {
          messages <<- c(messages, conditionMessage(m))
          invokeRestart("muffleMessage")
        })
        list(fit = fit, ci = stats::confint(fit), messages = messages)
      }, error = function(e) list(error = conditionMessage(e)))
    }, seed = NULL, packages = "tramvel",
    globals = list(args = args, ledger = ledger, parent = parent)),
    error = function(e) e)
    # Not the future: Shiny would take it for a promise and hold every
    # output of the session until the fit is done.
    invisible(NULL)
  })

  progress_of <- function(p) {
    if (identical(p$type, "initiate")) {
      job$stage <- job$stage + 1L
      job$steps <- p$steps
      job$done <- 0
    } else if (identical(p$type, "update")) {
      job$done <- job$done + p$amount
    }
  }

  finish <- function() {
    state$running <- FALSE
    state$progress <- NULL
    f <- job$future
    warnings <- character()
    value <- if (inherits(f, "error")) f else tryCatch(
      withCallingHandlers(future::value(f),
        message = function(m) invokeRestart("muffleMessage"),
        warning = function(w) {
          warnings <<- c(warnings, conditionMessage(w))
          invokeRestart("muffleWarning")
        },
        progression = function(p) NULL),
      error = function(e) e)
    unlink(job$ledger, recursive = TRUE)
    if (inherits(value, "error")) value <- list(error = conditionMessage(value))
    session$sendCustomMessage("tramvel-show", "status")
    if (!is.null(value$error)) {
      state$error <- value$error
      return()
    }
    # The package's messages and warnings go to the diagnostics; not the
    # one about matching by key, which step 2 and the notes already say.
    said <- c(Filter(function(m) !startsWith(m, "Matched "), trimws(value$messages)), warnings)
    value$messages <- NULL
    state$result <- c(value, list(fit_input = job$fit_input, settings = job$settings,
                                  warnings = said,
                                  seconds = as.numeric(difftime(Sys.time(), job$started, units = "secs"))))
    shiny::updateSelectInput(session, "group", selected = "")
  }

  shiny::observe({
    shiny::req(state$running)
    f <- job$future
    done <- inherits(f, "error") || isTRUE(tryCatch(
      withCallingHandlers(future::resolved(f), progression = function(p) progress_of(p)),
      error = function(e) TRUE))
    if (done) {
      finish()
      return()
    }
    elapsed <- as.numeric(difftime(Sys.time(), job$started, units = "secs"))
    state$progress <- list(
      text = paste0("Fitting", if (job$stage > 0L) {
        paste0(": step ", job$stage, ", ", job$done, " of ", job$steps, " fits done")
      }, "; ", round(elapsed), " s elapsed."),
      share = if (job$stage > 0L && is.finite(job$steps) && job$steps > 0) job$done / job$steps else NA)
    shiny::invalidateLater(300)
  })

  shiny::observeEvent(input$cancel, {
    if (!state$running) return()
    restarted <- if (plan_in_session()) TRUE else restart_workers(job$ledger)
    state$running <- FALSE
    state$progress <- NULL
    state$note <- if (restarted) {
      "Cancelled: the fit was stopped."
    } else {
      paste("Cancelled: the result will be discarded, but the worker of your",
            "cluster may go on computing until the fit is done.")
    }
  })

  # The progress box is drawn once per fit (so that the Cancel button stays
  # the same element); its text and bar are redrawn as progress comes in.
  output$status <- shiny::renderUI({
    if (state$running) {
      return(h$div(id = "progress", class = "alert alert-info",
        shiny::uiOutput("progress_text"),
        h$p(class = "small", style = "margin: 6px 0 0 0",
            "The page stays usable. Cancel stops the fit."),
        shiny::actionButton("cancel", "Cancel", class = "btn-warning btn-sm")))
    }
    shiny::tagList(
      if (!is.null(state$error)) {
        h$div(id = "fit-error", class = "alert alert-danger", role = "alert",
              h$strong("The fit stopped with this message"),
              " (x is the first election's data, y the second's):",
              h$div(class = "app-text", state$error))
      },
      if (!is.null(state$note)) h$div(id = "fit-note", class = "alert alert-warning", state$note))
  })
  output$progress_text <- shiny::renderUI({
    p <- state$progress
    text <- if (is.list(p)) p$text else p
    share <- if (is.list(p)) p$share else NA
    shiny::tagList(
      h$div(id = "progress-text", text),
      h$div(class = "progress", h$div(
        class = paste("progress-bar", if (is.na(share)) "progress-bar-striped progress-bar-animated"),
        style = paste0("width: ", if (is.na(share)) 100 else round(100 * share), "%"))))
  })

  # ---- results ---------------------------------------------------------------
  group <- shiny::reactive({
    g <- input$group
    r <- state$result
    if (is.null(r) || is.null(g) || !nzchar(g) || !g %in% names(r$fit$groups)) NULL else g
  })
  intervals <- shiny::reactive({
    r <- state$result
    shiny::req(r)
    g <- group()
    if (is.null(g)) return(r$ci)
    shiny::withProgress(message = "Intervals for the group...", app_confint(r$fit, g))
  })
  cells <- shiny::reactive({
    r <- state$result
    shiny::req(r)
    app_cells(r$fit, group(), tryCatch(intervals(), error = function(e) NULL))
  })

  output$results <- shiny::renderUI({
    r <- state$result
    if (is.null(r)) {
      return(h$div(class = "text-muted", style = "margin-top: 1em",
                   "The estimated table, the diagrams and the downloads appear here."))
    }
    groups <- names(r$fit$groups)
    shiny::tagList(
      h$p(id = "fit-done", class = "small text-muted",
          paste0("Estimated from ", n_units(dim(r$fit$counts)[3L]), " in ",
                 formatC(r$seconds, format = "f", digits = 1), " s, by the method ",
                 r$fit$steps, if (identical(r$fit$method, "auto")) " (chosen by \"auto\")",
                 ". More under Diagnostics.")),
      if (length(r$warnings)) {
        h$div(id = "fit-said", class = "alert alert-warning py-2 small",
              paste0("The fit gave ", if (length(r$warnings) == 1L) "a message" else
                       paste(length(r$warnings), "messages"), ": see Diagnostics."))
      },
      if (length(groups)) {
        shiny::selectInput("group", "Table for", c("All units" = "", stats::setNames(groups, groups)))
      },
      shiny::tabsetPanel(
        id = "tabs",
        shiny::tabPanel("Table", value = "table",
          h$h4("Row percentages"),
          h$p(class = "small text-muted",
              "Of 100 voters of each first-election party (rows), how many chose each",
              "second-election option (columns); below each, its calibrated 95% interval."),
          h$div(class = "table-wrap", id = "table-percent", shiny::uiOutput("table_pct")),
          h$h4("Counts (people)"),
          h$div(class = "table-wrap", id = "table-count", shiny::uiOutput("table_counts"))),
        # Drawn at least 560 pixels wide: narrower, the labels and the
        # caption run off the picture; on a phone the diagram scrolls.
        shiny::tabPanel("Flow diagram", value = "flows",
          h$div(class = "table-wrap", h$div(class = "plot-box",
            shiny::plotOutput("flows", height = "520px")))),
        shiny::tabPanel("Heat map", value = "heatmap",
          h$div(class = "table-wrap", h$div(class = "plot-box",
            shiny::plotOutput("heatmap", height = "480px")))),
        shiny::tabPanel("Diagnostics", value = "diagnostics",
          shiny::uiOutput("diagnostics")),
        shiny::tabPanel("Downloads", value = "downloads",
          h$div(class = "downloads",
            h$h5("The table"),
            shiny::downloadButton("dl_long", "CSV, one row per cell"),
            shiny::downloadButton("dl_wide", "CSV, one row per origin"),
            h$h5("Diagrams"),
            shiny::downloadButton("dl_flows_png", "Flow diagram (PNG)"),
            shiny::downloadButton("dl_flows_pdf", "Flow diagram (PDF)"),
            shiny::downloadButton("dl_heat_png", "Heat map (PNG)"),
            shiny::downloadButton("dl_heat_pdf", "Heat map (PDF)"),
            h$h5("R script"),
            h$p(class = "small text-muted",
                "Reproduces this fit with tramvel() on your file(s); run it next to them."),
            shiny::downloadButton("dl_script", "R script")))))
  })

  output$table_pct <- shiny::renderUI(shiny::HTML(app_table_html(cells(), "percent")))
  output$table_counts <- shiny::renderUI(shiny::HTML(app_table_html(cells(), "count")))

  draw_flows <- function() {
    r <- state$result
    g <- group()
    p <- if (is.null(g)) plot_flows(r$fit) else plot_flows(r$fit, group = g)
    print(p)
  }
  draw_heatmap <- function() {
    r <- state$result
    g <- group()
    if (is.null(g)) plot(r$fit, intervals = r$ci) else plot(r$fit, group = g)
  }
  output$flows <- shiny::renderPlot({
    shiny::req(state$result)
    draw_flows()
  }, res = 96)
  output$heatmap <- shiny::renderPlot({
    shiny::req(state$result)
    draw_heatmap()
  }, res = 96)

  output$diagnostics <- shiny::renderUI({
    r <- state$result
    shiny::req(r)
    lines <- app_diagnostics(r$fit, r$ci, r$warnings)
    h$ul(id = "diagnostics-list", lapply(lines, h$li))
  })

  file_stub <- function() {
    g <- group()
    paste0("tramvel-transfers", if (!is.null(g)) paste0("-", gsub("[^A-Za-z0-9_-]+", "_", g)))
  }
  output$dl_long <- shiny::downloadHandler(
    filename = function() paste0(file_stub(), ".csv"),
    content = function(file) utils::write.csv(cells(), file, row.names = FALSE))
  output$dl_wide <- shiny::downloadHandler(
    filename = function() paste0(file_stub(), "-wide.csv"),
    content = function(file) utils::write.csv(app_wide(cells()), file, row.names = FALSE))
  plot_download <- function(draw, type, width, height) {
    shiny::downloadHandler(
      filename = function() paste0(file_stub(), "-", if (identical(draw, "flows")) "flows" else "heatmap",
                                   ".", type),
      content = function(file) {
        if (type == "png") {
          grDevices::png(file, width = width * 96, height = height * 96, res = 96)
        } else {
          grDevices::pdf(file, width = width, height = height)
        }
        on.exit(grDevices::dev.off())
        if (identical(draw, "flows")) draw_flows() else draw_heatmap()
      })
  }
  output$dl_flows_png <- plot_download("flows", "png", 10, 7)
  output$dl_flows_pdf <- plot_download("flows", "pdf", 10, 7)
  output$dl_heat_png <- plot_download("heatmap", "png", 9, 6)
  output$dl_heat_pdf <- plot_download("heatmap", "pdf", 9, 6)
  output$dl_script <- shiny::downloadHandler(
    filename = function() "tramvel-fit.R",
    content = function(file) {
      r <- state$result
      s <- r$fit_input
      writeLines(app_script(s$script, s$by, r$settings$balance, r$settings$method,
                            groups = s$groups, group = group(), gross = r$settings$gross), file)
    })
}
