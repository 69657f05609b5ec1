# The app's Table tab: the row percentages with their intervals, and the
# counts.

app_table_tab_ui <- function(id) {
  ns <- shiny::NS(id)
  h <- shiny::tags
  shiny::tagList(
    h$h4("Row percentages"),
    h$p(class = "small text-muted",
        "Of 100 voters of each first-election party (rows), how many chose each",
        "second-election option (columns); below each, its calibrated 95% interval."),
    h$div(class = "table-wrap", id = "table-percent", shiny::uiOutput(ns("table_pct"))),
    h$h4("Counts (people)"),
    h$div(class = "table-wrap", id = "table-count", shiny::uiOutput(ns("table_counts"))))
}

# `results` is app_results_server()'s result.
app_table_tab_server <- function(id, results) {
  shiny::moduleServer(id, function(input, output, session) {
    output$table_pct <- shiny::renderUI(shiny::HTML(app_table_html(results$cells(), "percent")))
    output$table_counts <- shiny::renderUI(shiny::HTML(app_table_html(results$cells(), "count")))
  })
}
