# Step 3 of the app, second part: the method, the Estimate button, and the
# fit itself, run as a future so that the page stays live, with its
# progress, Cancel, and the box that says why a fit stopped.

app_fit_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::tagList(
    shiny::selectInput(ns("method"), "Method", c("auto", method_names()), selected = "auto"),
    shiny::tags$p(class = "small text-muted",
                  "\"auto\" (the default) chooses from the size of the problem; see ?tramvel_methods in R."),
    shiny::actionButton(ns("run"), "Estimate the table", class = "btn-primary"))
}

# The progress, the error or the note of the last fit, above the results.
app_status_ui <- function(id) {
  shiny::uiOutput(shiny::NS(id, "status"))
}

# What the fit would be given, or list(error) with what the user has to
# do: `f` is app_data_server()'s files, `one` whether one file holds both
# elections, `cols` the columns step's choices and `ch` the change step's
# (app_change_server()).
app_fit_input <- function(f, one, cols, ch) {
  shiny::req(cols$key)
  by <- if (one) cols$key else c(cols$key, cols$key_y %||% cols$key)
  shiny::req(all(by %in% c(names(f$x$data), names(f$y$data))))
  groups <- if (app_has_groups() && length(cols$groups) && nzchar(cols$groups)) cols$groups
  # What the user said about the people who joined and left, as
  # tramvel()'s arguments (or what is missing); columns of other data
  # ticked before the data changed are not taken.
  change <- app_change_args(
    ch$change, balance = ch$balance,
    entries = intersect(ch$entries, setdiff(names(f$y$data), c(by[length(by)], groups))),
    exits = intersect(ch$exits, setdiff(names(f$x$data), c(by[1L], groups))),
    rate_pct = ch$rate_pct, balance_rolls = ch$balance_rolls)
  change$kind <- ch$change
  entries <- change$gross$entries
  exits <- change$gross$exits
  # The groups column is no count on either side (tramvel() takes it from
  # x or y, or both); columns ticked for other data are not taken.
  cols_x <- setdiff(intersect(cols$cols_x, names(f$x$data)), c(by[1L], groups, exits))
  cols_y <- setdiff(intersect(cols$cols_y, names(f$y$data)), c(by[length(by)], groups, entries))
  if (!length(cols_x) || !length(cols_y)) {
    return(list(error = "Tick at least one count column for each election."))
  }
  sides <- app_sides(f$x$data, f$y$data, by, cols_x, cols_y, groups, entries, exits)
  script_side <- function(side, columns) {
    list(file = f[[side]]$file, example = f[[side]]$example,
         read_args = attr(f[[side]]$data, "read_args"), columns = columns)
  }
  list(x = sides$x, y = sides$y, by = by, groups = groups, change = change,
       entries = entries, exits = exits,
       script = list(x = script_side("x", names(sides$x)),
                     y = script_side("y", names(sides$y)), one = one))
}

# `state` is the app's shared state (running, progress, result, error,
# note); `fit_input` the reactive of app_fit_input(). Each fit (with its
# intervals) runs as one future; its result goes to state$result, its
# error to state$error.
app_fit_server <- function(id, state, fit_input) {
  shiny::moduleServer(id, function(input, output, session) {
    h <- shiny::tags
    job <- new.env()
    status_id <- session$ns("status")

    shiny::observeEvent(input$run, {
      if (state$running) return()
      s <- tryCatch(fit_input(), error = function(e) NULL)
      # Whatever this click gives, the previous fit's error and note go.
      state$error <- NULL
      state$note <- NULL
      if (is.null(s) || !is.null(s$error) || !is.null(s$change$error)) {
        state$note <- s$error %||% s$change$error %||% "Load the data and choose the columns first."
        return()
      }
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
      state$progress <- "Starting the fit..."
      state$running <- TRUE
      session$sendCustomMessage("tramvel-show", status_id)
      job$future <- app_start_fit(args, ledger)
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
      session$sendCustomMessage("tramvel-show", status_id)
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

    # The progress box is drawn once per fit (so that the Cancel button
    # stays the same element); its text and bar are redrawn as progress
    # comes in.
    output$status <- shiny::renderUI({
      if (state$running) {
        return(h$div(id = "progress", class = "alert alert-info",
          shiny::uiOutput(session$ns("progress_text")),
          h$p(class = "small", style = "margin: 6px 0 0 0",
              "The page stays usable. Cancel stops the fit."),
          shiny::actionButton(session$ns("cancel"), "Cancel", class = "btn-warning btn-sm")))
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
  })
}

# Starts tramvel() on `args` (and confint() on the fit) as a future, which
# notes its process id in the directory `ledger` so that Cancel can end
# that process (not the app's session). The package's error comes back as
# a value: signalled, Shiny would log it as an error of the session. Its
# messages come back too, for the page (such as entries clipped at 0 with
# an exit rate). Returns the future, or the error of starting it.
app_start_fit <- function(args, ledger) {
  parent <- Sys.getpid()
  tryCatch(future::future({
    if (Sys.getpid() != parent) {
      writeLines(Sys.info()[["nodename"]], file.path(ledger, Sys.getpid()))
    }
    options(progressr.enable = TRUE)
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
}
