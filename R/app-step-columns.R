# Step 2 of the app, "Columns": the unit key of each side, the columns that
# count votes, the optional groups column, and the box that says how the
# units match (or why the data cannot be used yet).

app_columns_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::tagList(
    shiny::tags$div(class = "step-title", "2. Columns"),
    shiny::uiOutput(ns("columns")),
    shiny::uiOutput(ns("matching")))
}

# `data` is app_data_server()'s result; `fit_input` a function returning
# what the fit would be given (app_fit_input()), for the matching box: it
# depends on step 3 too, so it is passed in rather than computed here.
# Returns the reactives `choices` (the columns offered and those ticked at
# first) and `chosen` (key, counts and groups as set), and `untick(side,
# columns)`, which unticks columns among the counts of "x" or "y".
app_columns_server <- function(id, data, fit_input) {
  shiny::moduleServer(id, function(input, output, session) {
    h <- shiny::tags
    choices <- shiny::reactive({
      shiny::req(data$ready())
      f <- data$files()
      app_column_choices(f$x$data, f$y$data, one = identical(data$source(), "one"))
    })

    output$columns <- shiny::renderUI({
      if (!data$ready()) {
        return(h$p(class = "text-muted", "Load the data first."))
      }
      f <- data$files()
      ch <- choices()
      groups <- if (app_has_groups()) {
        shiny::selectInput(session$ns("groups"), "Groups column (optional: a table per group)",
                           c("(none)" = "", setdiff(names(f$x$data), ch$key_x)), selected = "")
      }
      shiny::tagList(
        shiny::selectInput(session$ns("key"),
                           if (ch$one) "Unit key column" else "Unit key column (first election)",
                           names(f$x$data), selected = ch$key_x),
        if (!ch$one) shiny::selectInput(session$ns("key_y"), "Unit key column (second election)",
                                        names(f$y$data), selected = ch$key_y),
        shiny::checkboxGroupInput(session$ns("cols_x"),
                                  "Counts at the first election (untick what is not a count)",
                                  ch$cols_x, selected = ch$picked_x),
        shiny::checkboxGroupInput(session$ns("cols_y"), "Counts at the second election",
                                  ch$cols_y, selected = ch$picked_y),
        groups)
    })

    output$matching <- shiny::renderUI({
      s <- fit_input()
      lines <- if (!is.null(s$error)) s$error else
        tryCatch(app_matching(s$x[setdiff(names(s$x), s$exits)],
                              s$y[setdiff(names(s$y), s$entries)], s$by, s$groups,
                              change = s$change$kind, balance = s$change$balance),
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

    untick <- function(side, columns) {
      id <- if (side == "x") "cols_x" else "cols_y"
      shiny::updateCheckboxGroupInput(session, id, selected = setdiff(input[[id]], columns))
    }
    list(choices = choices,
         chosen = shiny::reactive(list(key = input$key, key_y = input$key_y,
                                       cols_x = input$cols_x, cols_y = input$cols_y,
                                       groups = input$groups)),
         counts = list(x = shiny::reactive(input$cols_x), y = shiny::reactive(input$cols_y)),
         untick = untick)
  })
}

# The columns offered as counts, and those ticked at first: every column
# but the key, ticked where it holds counts (app_count_like(): a column of
# names, such as the electorate of a polling place, is offered but not
# ticked). With one file for both elections, the columns are split by
# their suffixes.
app_column_choices <- function(dx, dy, one = FALSE) {
  key_x <- app_guess_key(dx)
  cols_x <- setdiff(names(dx), key_x)
  numeric_x <- cols_x[vapply(dx[cols_x], app_count_like, logical(1))]
  if (one) {
    split <- app_split_columns(numeric_x)
    picked_x <- split$x %||% character()
    picked_y <- split$y %||% character()
    cols_y <- cols_x
    key_y <- key_x
  } else {
    key_y <- if (key_x %in% names(dy)) key_x else app_guess_key(dy)
    picked_x <- numeric_x
    cols_y <- setdiff(names(dy), key_y)
    picked_y <- cols_y[vapply(dy[cols_y], app_count_like, logical(1))]
  }
  list(one = one, key_x = key_x, key_y = key_y, cols_x = cols_x, cols_y = cols_y,
       picked_x = picked_x, picked_y = picked_y)
}

# Whether a column looks like counts: numbers, or text most of whose
# values read as numbers (a count column with a stray "12 votes" stays
# ticked, so that the package's error names it, rather than a party
# silently left out).
app_count_like <- function(v) {
  if (is.numeric(v)) return(TRUE)
  v <- trimws(as.character(v))
  v <- v[!is.na(v) & nzchar(v)]
  length(v) > 0L && mean(!is.na(suppressWarnings(as.numeric(v)))) >= 0.5
}
