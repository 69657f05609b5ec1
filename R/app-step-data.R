# Step 1 of the app, "Data": where the two elections' results come from
# (the shipped example, two files, or one file with both), the files'
# errors in words, and the data read from them.

app_examples <- c(x = "election1.csv", y = "election2.csv")

app_data_ui <- function(id, max_bytes) {
  ns <- shiny::NS(id)
  h <- shiny::tags
  csv <- c(".csv", ".txt", ".tsv", "text/csv", "text/plain")
  shiny::tagList(
    h$div(class = "step-title", "1. Data"),
    shiny::radioButtons(ns("source"), "The results of the two elections", c(
      "Example shipped with the package" = "example",
      "Two CSV files, one per election" = "two",
      "One CSV file with both elections" = "one")),
    shiny::conditionalPanel(
      "input.source == 'two'", ns = ns,
      shiny::fileInput(ns("file1"), "First election (CSV)", accept = csv),
      shiny::fileInput(ns("file2"), "Second election (CSV)", accept = csv)),
    shiny::conditionalPanel(
      "input.source == 'one'", ns = ns,
      shiny::fileInput(ns("file_both"), "Both elections (CSV)", accept = csv)),
    h$p(class = "small text-muted",
        paste0("Files up to ", app_megabytes(max_bytes), ". Comma-, semicolon- ",
               "or tab-separated, with a header line of column names.")),
    shiny::uiOutput(ns("file_errors")))
}

# `state` is the app's shared state: its `oversized` (a file refused in the
# browser as too large), and the previous fit's `result` and `error`, which
# new data clear. Returns the reactives `files` (for "x" and "y": list(data,
# file, example, error)), `ready` (both sides read) and `source`.
app_data_server <- function(id, state) {
  shiny::moduleServer(id, function(input, output, session) {
    h <- shiny::tags
    read_upload <- function(upload) {
      if (is.null(upload)) return(NULL)
      tryCatch(list(data = app_read_csv(upload$datapath, upload$name), file = upload$name),
               error = function(e) list(error = conditionMessage(e), file = upload$name))
    }
    files <- shiny::reactive({
      switch(input$source %||% "example",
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
    list(files = files, ready = ready, source = shiny::reactive(input$source %||% "example"))
  })
}
